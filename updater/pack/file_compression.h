// Each file of a build read once and deflated once, on every core, into
// spool files that both bundles then copy from without deflating again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/pack/build_tree.h"

namespace updater {

namespace fs = std::filesystem;

// Files up to this size are deflated in one piece by libdeflate, which needs
// the whole input in memory; larger ones are deflated in pieces by zlib at
// the bundles' level, so that a job never holds more than about twice this.
constexpr std::uint64_t kWholeDeflateLimit = 16u << 20;

// The deflated streams of one pack run: one spool file per job in `dir`.
struct CompressionSpool {
    fs::path dir;
    std::vector<fs::path> files;  // index = BuildFile::spool
};

// Reads every file once for its size and checksum and deflates it; where the
// stream is smaller than the file, it is kept in the spool and the file is
// marked `deflate` with its place there, else the file is stored as it is.
// Files go whole or in pieces by the size in their stamp (stamp_build_files
// first). `dir` is created and must not exist beforehand; the caller removes it.
// `read_bytes` (may be null) counts the bytes read, for progress from another
// thread. Fails with "cannot read build file: <path>", "cannot write
// compressed data: <path> (<reason>)" or "cannot deflate <path>".
bool compress_build_files(std::vector<BuildFile>& files, const fs::path& dir, unsigned jobs,
                          CompressionSpool& spool, std::uint64_t* read_bytes,
                          const std::function<void()>& tick, std::string& error);

}  // namespace updater
