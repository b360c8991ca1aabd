// POSIX directory walk over std::filesystem in its error_code form; names
// are the file system's bytes, unconverted.
#include <system_error>

#include "updater/common/path_text.h"
#include "updater/platform/text.h"
#include "updater/platform/tree.h"

namespace updater {

// Walks one directory and calls itself for each real subdirectory, gathering that level's entries
// in a separate list so the directory name can be put in front: "a.txt" found in "sub" becomes
// "sub/a.txt". The first failure ends the whole walk, and entries already appended to the caller's
// list stay there.
bool list_tree_entries(const fs::path& root, std::vector<TreeEntry>& entries, std::string& error) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        error = "cannot list directory: " + path_text(root) + " (" + system_error_text(ec.value()) + ")";
        return false;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const fs::path::string_type name = path.filename().native();
        std::error_code kind_ec;
        // Looks at the link itself, so a link to a directory is not descended.
        const fs::file_status link_status = fs::symlink_status(path, kind_ec);
        if (!kind_ec && link_status.type() == fs::file_type::directory) {
            std::vector<TreeEntry> below;
            if (!list_tree_entries(path, below, error)) return false;
            for (TreeEntry& entry : below) entries.push_back({name + "/" + entry.relative, entry.regular});
            continue;
        }
        // Follows links this time; a dangling one is listed as not regular.
        const fs::file_status status = fs::status(path, kind_ec);
        entries.push_back({name, !kind_ec && status.type() == fs::file_type::regular});
    }
    // A failed increment turns the iterator into the end value, so the loop stops as if finished
    // and the error shows here.
    if (ec) {
        error = "cannot list directory: " + path_text(root) + " (" + system_error_text(ec.value()) + ")";
        return false;
    }
    return true;
}

}  // namespace updater
