// Listing the regular files of a directory tree, for packing a build: the
// names exactly as the file system holds them, so that the packer can judge
// them (UTF-8, letter case) before any of them reaches a bundle.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

struct TreeEntry {
    fs::path::string_type relative;  // below the root, "/" between names, never empty
    bool regular = false;            // false: neither a regular file nor a directory
};

// Appends every entry below `root` that is not a directory, in no particular
// order. Directories are descended; a symbolic link (Windows: any reparse
// point) is followed when it names a regular file and reported as not regular
// otherwise, so that a link to a directory never makes the walk loop. Fails
// with "cannot list directory: <path> (<reason>)".
bool list_tree_entries(const fs::path& root, std::vector<TreeEntry>& entries, std::string& error);

}  // namespace updater
