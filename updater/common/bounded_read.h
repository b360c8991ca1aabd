// Reading a file whose size is known beforehand without asking the system
// for much more than is left of it. Wine's ReadFile touches every page of
// the buffer it is given, whatever arrives: a pack job's 16 MiB buffer read
// from a 300-byte file made 16 MiB resident, on every job (300 MiB for a
// pack on 15 cores), and a 256 KiB hashing buffer did the same on every
// hashing thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace updater {

// How many bytes to ask for next from a file expected to hold
// `expected_size` bytes, `done` of them read already, into a buffer of
// `capacity`: what is left and one byte more (so that a file that grew is
// seen, and its end found, without a second request), once past the
// expected size the whole buffer. Always at least 1 when capacity is.
std::size_t next_read_size(std::size_t capacity, std::uint64_t expected_size, std::uint64_t done);

}  // namespace updater
