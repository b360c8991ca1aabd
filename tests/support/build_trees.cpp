#include "tests/support/build_trees.h"

#include <random>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"

namespace updater_test {

void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& file : tree) write_file(root / updater::path_from_utf8(file.first), file.second);
}

Tree read_tree(const fs::path& root, const std::vector<std::string>& skip) {
    Tree tree;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = updater::path_to_utf8(it->path().lexically_relative(root));
        bool skipped = false;
        for (const std::string& prefix : skip)
            skipped = skipped || name.compare(0, prefix.size(), prefix) == 0;
        if (!skipped) tree[name] = read_file(it->path());
    }
    return tree;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
}

}  // namespace updater_test
