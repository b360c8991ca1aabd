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

namespace updater {

namespace fs = std::filesystem;

// Progress over all bundles of one pack run: bytes of file data read.
struct PackProgress {
    ProgressReporter reporter;
    std::uint64_t done = 0;
};

// Writes `files` (already measured, in name order) to `zip_path`, replacing
// a file there. Each entry is streamed from its file when libzip writes the
// archive, deflated when the measurement found that smaller, stored
// otherwise; an entry whose bytes no longer match the measured size and
// checksum fails the write with "build file changed while packing: <name>".
// No bundle is left at `zip_path` after a failure. Other messages: "cannot
// create bundle: <path> (<libzip>)", "cannot add bundle entry: <name>
// (<libzip>)", "cannot write bundle: <path> (<libzip>)".
bool write_bundle_zip(const fs::path& zip_path, const std::vector<const BuildFile*>& files,
                      PackProgress& progress, std::string& error);

}  // namespace updater
