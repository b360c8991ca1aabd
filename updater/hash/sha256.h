// SHA-256 of buffers, streams and files, through libsodium: the strong
// checksum of bundles, downloads and delta bases, where a CRC-32 would find
// damage but not tampering. Client side only; the helper does not link it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// A running SHA-256. The state is kept opaque so that no public header
// needs libsodium's.
struct Sha256Stream {
    alignas(16) unsigned char state[128];
};

void sha256_start(Sha256Stream& stream);
void sha256_add(Sha256Stream& stream, const void* data, std::size_t size);
// 64 lower-case hexadecimal digits. The stream must be started again before
// it is used after this.
std::string sha256_finish_hex(Sha256Stream& stream);

// 64 lower-case hexadecimal digits of the bytes.
std::string sha256_hex(const void* data, std::size_t size);

// The file's SHA-256 as 64 lower-case hexadecimal digits. Fails with
// "cannot read file for sha256: <path> (<reason>)".
bool file_sha256_hex(const fs::path& file, std::string& hex, std::string& error);

// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(const std::string& text);

}  // namespace updater
