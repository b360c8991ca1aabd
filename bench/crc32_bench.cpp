// Throughput of the module's CRC-32 against zlib's crc32 over one buffer in
// memory, so that a Windows build (32-bit or 64-bit, under Wine) shows what
// its own code reaches. Fails when the two disagree.
//
//   crc32_bench [MiB] [passes]      defaults: 64 MiB, 8 passes
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "updater/common/crc32.h"

namespace {

using Clock = std::chrono::steady_clock;

double best_seconds(int passes, const std::vector<unsigned char>& data, std::uint32_t& crc,
                    std::uint32_t (*sum)(const std::vector<unsigned char>&)) {
    double best = 1e9;
    for (int i = 0; i < passes; ++i) {
        const auto start = Clock::now();
        crc = sum(data);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (seconds < best) best = seconds;
    }
    return best;
}

std::uint32_t module_crc(const std::vector<unsigned char>& data) {
    return updater::crc32_update(updater::kCrc32Initial, data.data(), data.size());
}

// zlib takes at most 4 GiB - 1 bytes per call (uInt); 1 MiB pieces keep the
// calls like the module's reads.
std::uint32_t zlib_crc(const std::vector<unsigned char>& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
        const std::size_t size = data.size() - at < (1u << 20) ? data.size() - at : (1u << 20);
        crc = crc32(crc, data.data() + at, static_cast<uInt>(size));
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 64;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 8;
    if (mib < 1 || passes < 1) {
        std::fprintf(stderr, "usage: crc32_bench [MiB] [passes]\n");
        return 2;
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(mib) << 20);
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (unsigned char& byte : data) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state);
    }
    std::uint32_t ours = 0, theirs = 0;
    const double m = best_seconds(passes, data, ours, module_crc);
    const double z = best_seconds(passes, data, theirs, zlib_crc);
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("crc32 over %ld MiB in memory, %d-bit build, best of %d passes\n", mib,
                static_cast<int>(sizeof(void*) * 8), passes);
    std::printf("  module  %8.1f MB/s  (%s)\n", mb / m, updater::crc32_text(ours).c_str());
    std::printf("  zlib    %8.1f MB/s  (%s)\n", mb / z, updater::crc32_text(theirs).c_str());
    std::printf("  module/zlib speed %.2f\n", z / m);
    if (ours != theirs) {
        std::fprintf(stderr, "crc32_bench: the module's CRC differs from zlib's\n");
        return 1;
    }
    return 0;
}
