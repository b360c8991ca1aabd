// CRC-32 on libdeflate, which uses the processor's carry-less multiply where
// it has one (in 32-bit code too), about three times zlib's speed here; zlib
// remains only for libzip's own work.
#include "updater/common/crc32.h"

#include <libdeflate.h>

#include <cstdio>

namespace updater {

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

std::string crc32_text(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
    return text;
}

}  // namespace updater
