// Large build files deflated in pieces on every core. A file is cut into
// pieces of a fixed size; each piece is deflated by itself with the 32 KiB
// before it as its dictionary (so matches still reach across the cut) and
// ends on a byte boundary with an empty stored block, the last one with the
// final block. A piece whose samples a fast deflate cannot shrink (data that
// is compressed already) goes as stored blocks without being searched for
// matches. The pieces put end to end are one ordinary deflate stream that
// any zip reader inflates, and since the cuts depend only on the file's
// size, the stream is the same whatever the number of jobs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/pack/build_tree.h"

namespace updater {

namespace fs = std::filesystem;

// The size of a piece: a few per core keep every core busy on one file, and
// a job holds about three pieces at a time.
constexpr std::uint64_t kDeflatePiece = 4u << 20;

// Where the pieces go: one spool file, written in order by whichever job
// holds the next piece.
struct PieceSpool {
    fs::path path;
    std::FILE* file = nullptr;  // not owned
    std::uint64_t end = 0;      // the next write's offset
    int index = -1;             // the spool's index in CompressionSpool::files
};

// Deflates `files` (each with `size` as listed) in pieces on `jobs` threads,
// fills in their size, CRC-32, checksum and deflated size, and marks them
// `deflate` with their place in the spool where the stream is smaller than
// the file (the stream stays in the spool unused otherwise). `read_bytes`
// counts the bytes read. Fails with "cannot read build file: <path>",
// "build file changed while packing: <name>" (its size is no longer the
// listed one), "cannot deflate <path>" or "cannot write compressed data:
// <path> (<reason>)".
bool deflate_in_pieces(const std::vector<BuildFile*>& files, unsigned jobs, PieceSpool& spool,
                       std::atomic<std::uint64_t>* read_bytes, const std::function<void()>& tick,
                       std::string& error);

}  // namespace updater
