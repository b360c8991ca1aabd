// The module's one CRC-32: the checksum of the apply plan's texts, of the
// staged-file verification and of stored zip entries. The same polynomial and
// start value as zlib's crc32, so every text matches what zlib would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace updater {

// The CRC of no bytes; also the value to start a running CRC from.
constexpr std::uint32_t kCrc32Initial = 0;

// Continues `crc` over `size` bytes at `data`; chunks fed in order give the
// CRC of their concatenation. Any length, including above 4 GiB.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// Eight lower-case hexadecimal digits with leading zeros.
std::string crc32_text(std::uint32_t crc);

}  // namespace updater
