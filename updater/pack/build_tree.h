// A build directory as the packer sees it: every file with its name, size,
// checksum and, once compressed, where its deflated stream is kept, after
// every name has passed the tests the client would apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/platform/fs.h"

namespace updater {

namespace fs = std::filesystem;

struct BuildFile {
    std::string name;  // UTF-8, "/" between names
    fs::path path;     // the file on disk
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string checksum;             // crc as 8 lower-case hexadecimal digits
    std::string sha256;               // 64 lower-case hexadecimal digits; only when compressed
    bool deflate = false;             // deflating makes it smaller; only when compressed
    std::uint64_t deflated_size = 0;  // what deflate makes of it (at most size); only when compressed
    int spool = -1;                   // with deflate: the spool file holding the stream
    std::uint64_t spool_offset = 0;   // with deflate: where the stream starts there
    FileStamp stamp;                  // size and time before pack first read it (stamp_build_files)
};

struct BuildTree {
    std::vector<BuildFile> files;              // byte-wise order of names
    std::vector<std::string> protected_names;  // under "mydata" or "_updater": left out
};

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

// Takes every file's stamp again, once pack has read everything it will read
// of the build, and fails with "build file changed while packing: <name>"
// for the first file in name order whose size or last-write time is no
// longer the one stamp_build_files took, or that is gone: its bundle entry,
// delta or checksums may then come from different reads. One query per
// file, nothing read again.
bool check_build_stamps(const std::vector<BuildFile>& files, unsigned jobs, std::string& error);

// Whether two files hold the same bytes. Fails with "cannot read build file".
bool same_file_contents(const fs::path& a, const fs::path& b, bool& same, std::string& error);

// The deflate level of the bundles (zlib's and zip's default).
constexpr int kDeflateLevel = 6;

}  // namespace updater
