// Sums of sizes that come from outside (a manifest, a server): a sum that
// wrapped around (two sizes of 2^63 make 0) would pass a free-space check, so
// it stops at the largest value, which no disk holds.
#pragma once

#include <cstdint>
#include <limits>

namespace updater {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

}  // namespace updater
