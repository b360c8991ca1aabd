// A build directory as the packer sees it: every file with its name, size,
// checksum and, once compressed, where its deflated stream is kept, after
// every name has passed the tests the client would apply. A build of a
// hundred thousand files is held in a few megabytes: names in large blocks,
// no path per file (one is joined when the file is opened), digests as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/pack/name_store.h"
#include "updater/platform/fs.h"

namespace updater {

namespace fs = std::filesystem;

using Sha256Digest = std::array<unsigned char, 32>;

struct BuildFile {
    std::string_view name;           // UTF-8, "/" between names; NUL-terminated, in a NameStore
    const fs::path* root = nullptr;  // the file is root / name (build_file_path)
    std::uint64_t size = 0;
    std::uint64_t deflated_size = 0;  // what deflate makes of it (at most size); only when compressed
    std::uint64_t spool_offset = 0;   // with deflate: where the stream starts there
    FileStamp stamp;                  // size and time before pack first read it (stamp_build_files)
    Sha256Digest sha256{};            // only when has_sha256
    std::uint32_t crc = 0;
    int spool = -1;           // with deflate: the spool file holding the stream
    bool deflate = false;     // deflating makes it smaller; only when compressed
    bool has_sha256 = false;  // compressed, and the platform's hash did not fail
};

// What check_build_stamps needs of a file once nothing else of it is.
struct BuildStamp {
    std::string_view name;  // in the tree's NameStore
    FileStamp stamp;
};

struct BuildTree {
    // On the heap, as the names are, so that the files' pointers survive a
    // move of the tree.
    std::unique_ptr<fs::path> root;
    NameStore names;
    std::vector<BuildFile> files;              // byte-wise order of names; empty once released
    std::vector<BuildStamp> released;          // the files' stamps once release_build_files took them
    std::vector<std::string> protected_names;  // under "mydata" or "_updater": left out
};

// The file on disk.
fs::path build_file_path(const BuildFile& file);

// The CRC-32 as 8 lower-case hexadecimal digits, as the manifest gives it.
std::string build_file_checksum(const BuildFile& file);

// The SHA-256 as 64 lower-case hexadecimal digits; empty without one.
std::string build_file_sha256_hex(const BuildFile& file);

// Keeps `hex` (from the hash's hexadecimal form) as the file's digest; one
// that is not 64 hexadecimal digits (the platform's hash failed) leaves the
// file without one.
void set_build_file_sha256(BuildFile& file, const std::string& hex);

// Lists `root` and judges every name: one that is not UTF-8, that the path
// policy refuses, that is not a regular file or that differs from another only
// in letter case fails the scan, each logged as "[Updater] Refusing to pack:
// <reason>", the error naming the first and the count. Protected names are
// logged as "[Updater] Leaving out protected path: <name>" and left out.
// Nothing is read before every name has passed.
bool list_build_tree(Updater& updater, const fs::path& root, BuildTree& tree, std::string& error);

// Reads every file once for its size and checksum, on `jobs` threads (0: one
// per core). Fails with "cannot read build file: <path>".
bool measure_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error);

// Takes every file's stamp (size and last-write time, one query each) on
// `jobs` threads (0: one per core), before pack first reads any of them.
// Fails with "cannot read build file: <path> (<reason>)".
bool stamp_build_files(std::vector<BuildFile>& files, unsigned jobs, std::string& error);

// Keeps only each file's name and stamp, for check_build_stamps, once
// nothing else of the files is needed: pointers to them no longer hold.
void release_build_files(BuildTree& tree);

// Takes every file's stamp again, once pack has read everything it will read
// of the build, and fails with "build file changed while packing: <name>"
// for the first file in name order whose size or last-write time is no
// longer the one stamp_build_files took, or that is gone: its bundle entry,
// delta or checksums may then come from different reads. One query per
// file, nothing read again; the files or, once released, their stamps.
bool check_build_stamps(const BuildTree& tree, unsigned jobs, std::string& error);

// Whether two files hold the same bytes. Fails with "cannot read build file".
bool same_file_contents(const fs::path& a, const fs::path& b, bool& same, std::string& error);

// The deflate level of the bundles (zlib's and zip's default).
constexpr int kDeflateLevel = 6;

}  // namespace updater
