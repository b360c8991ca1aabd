// Making the delta of one file against its previous version, on the studio's
// side: an rsync-style block delta (librsync) of the new file against the
// signature of the old one, compressed with zstd in a window small enough
// that rebuilding it stays within a few MiB whatever the file's size.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// The largest zstd window a delta is written with and read back with:
// 2^23 bytes, 8 MiB, which bounds the decoder's memory.
constexpr int kDeltaWindowLog = 23;

// What a delta was made of and came to.
struct MadeDelta {
    std::uint64_t size = 0;   // bytes of the compressed delta written
    std::uint32_t crc = 0;    // its CRC-32, as a bundle entry names it
    std::string base_sha256;  // of the old file, read while signing it
    std::uint64_t base_size = 0;
    std::string sha256;  // of the new file, read while making the delta
    std::uint64_t target_size = 0;
};

// The signature block length for a base of `base_size` bytes: 1 KiB for
// files up to 512 MiB, then the power of two that keeps the signature at
// 2^19 blocks (its table stays in tens of MiB on the studio's machine), at
// most 64 KiB. Smaller blocks cost signature memory when packing and save
// delta bytes around every change.
std::size_t delta_block_length(std::uint64_t base_size);

// Writes to `delta_path` (replacing a file there) the compressed delta that
// turns `base` into `target`. `read_bytes` (may be null) counts the bytes
// read from both files, for progress from another thread. Fails with "cannot read build file: <path>",
// "cannot write delta: <path>" or "cannot make delta for <path>: <reason>";
// no file is left at `delta_path` after a failure.
bool make_file_delta(const fs::path& base, const fs::path& target, const fs::path& delta_path,
                     MadeDelta& made, std::atomic<std::uint64_t>* read_bytes, std::string& error);

}  // namespace updater
