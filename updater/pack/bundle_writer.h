// Writing one bundle: a zip file of build files under their names, entries
// in byte-wise name order with fixed times and attributes, so that the same
// files always give the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/staged_verify.h"
#include "updater/pack/build_tree.h"
#include "updater/pack/file_compression.h"

namespace updater {

namespace fs = std::filesystem;

// Progress over all bundles of one pack run: bytes of file data read.
struct PackProgress {
    ProgressReporter reporter;
    std::uint64_t done = 0;
};

// Writes `files` (already measured, in name order) to `zip_path`, replacing
// a file there. A file the compression stage deflated goes in as its stream
// from `spool`, copied as it is; a file marked `deflate` without a stream
// there is deflated by libzip; any other is stored, streamed from its file,
// and fails the write with "build file changed while packing: <name>" when
// its bytes no longer match the measured size and checksum.
// No bundle is left at `zip_path` after a failure. Other messages: "cannot
// create bundle: <path> (<libzip>)", "cannot add bundle entry: <name>
// (<libzip>)", "cannot write bundle: <path> (<libzip>)".
bool write_bundle_zip(const fs::path& zip_path, const std::vector<const BuildFile*>& files,
                      const CompressionSpool* spool, PackProgress& progress, std::string& error);

}  // namespace updater
