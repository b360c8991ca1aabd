/*
 * Picks a read size from the bytes still expected.
 */
#include "updater/common/bounded_read.h"

namespace updater {

std::size_t next_read_size(std::size_t capacity, std::uint64_t expected_size, std::uint64_t done) {
    if (done > expected_size) return capacity;
    const std::uint64_t left = expected_size - done;
    // With 300 left it asks for 301; left equal to capacity asks for capacity, never more.
    return left < capacity ? static_cast<std::size_t>(left) + 1 : capacity;
}

}  // namespace updater
