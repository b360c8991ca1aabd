/*
 * Writes a map of names to contents as files below a root and reads a directory back into such a
 * map, so trees compare as plain values. The checked writer uses the reader to learn which names
 * the file system really kept. Generated contents come from fixed seeds and are the same in every
 * run.
 */
#include "tests/support/build_trees.h"

#include <fstream>
#include <random>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"

namespace updater_test {

void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& file : tree) write_file(root / updater::path_from_utf8(file.first), file.second);
}

bool try_write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& file : tree) {
        const fs::path path = root / updater::path_from_utf8(file.first);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return false;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.second.data(), static_cast<std::streamsize>(file.second.size()));
        if (!out) return false;
    }
    // The names as the file system gives them back, which differ where it
    // converted or mapped a name.
    const Tree made = read_tree(root);
    // Where case is ignored, "A" and "a" become one file, so 1 is read back for 2. Files already
    // below root also count and give false.
    if (made.size() != tree.size()) return false;
    for (const auto& file : tree)
        if (made.count(file.first) == 0) return false;
    return true;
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

// Replays the edits of each build from 2 on, so a build contains all earlier ones and grows by 4
// KiB. Build 2 overwrites at 74, 145 and 16 KiB, inserts at 26 and deletes at 43. With the default
// size, build 17 would delete at 328 KiB of 324, and erase throws.
std::string edited_pack_file(int build, std::size_t size) {
    std::string bytes = random_bytes(size, 1);
    for (int n = 2; n <= build; ++n) {
        const std::string fresh = random_bytes(16 * 1024, static_cast<unsigned>(n) * 7);
        for (int edit = 0; edit < 3; ++edit)
            bytes.replace(static_cast<std::size_t>((n * 37 + edit * 71) % 200) * 1024, 2048, fresh,
                          static_cast<std::size_t>(edit) * 2048, 2048);
        bytes.insert(static_cast<std::size_t>(n * 13) * 1024, fresh.substr(8192, 8192));
        bytes.erase(static_cast<std::size_t>(n * 19 + 5) * 1024, 4096);
    }
    return bytes;
}

}  // namespace updater_test
