// Builds as data for the packing tests: a tree of files written from a map
// of UTF-8 names to contents, and the same map read back from a directory.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

using Tree = std::map<std::string, std::string>;  // UTF-8 name with "/" -> contents

void write_tree(const fs::path& root, const Tree& tree);

// The same for names a file system may not hold (":" on Windows, two names
// differing only in case): false, without raising, when a file could not be
// made as named and read back under that name.
bool try_write_tree(const fs::path& root, const Tree& tree);

// Every regular file below `root` (UTF-8 names, "/" separators), except
// those whose name starts with one of `skip`.
Tree read_tree(const fs::path& root, const std::vector<std::string>& skip = {});

// Bytes that deflate cannot shrink, from a fixed seed.
std::string random_bytes(std::size_t size, unsigned seed);

// A large file as a game's pack file changes: `size` random bytes in build
// 1, and in each later build three scattered 2 KiB overwrites, an 8 KiB
// insertion and a 4 KiB deletion (all within the first 256 KiB), so that
// each build's delta is small and chains of them are worth fetching.
std::string edited_pack_file(int build, std::size_t size = 256 * 1024);

}  // namespace updater_test
