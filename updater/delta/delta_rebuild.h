// Rebuilding one file on the player's side from its installed base and a
// compressed delta, with memory bounded whatever the file's size: the delta
// is streamed through zstd (window at most 8 MiB) into librsync's patch,
// which reads the base through our own 64-bit positioned reads, and the
// output is capped at the declared size and hashed as it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/apply/staged_verify.h"

namespace updater {

namespace fs = std::filesystem;

// Up to `capacity` bytes of delta into `buffer`: the count, 0 at the end, a
// negative value for a read error.
using DeltaReader = std::function<std::int64_t(void* buffer, std::size_t capacity)>;

// One file to rebuild.
struct DeltaTarget {
    std::string name;  // for messages and progress: the file's path in the build
    fs::path base;     // the installed file
    std::uint64_t base_size = 0;
    std::string base_sha256;
    fs::path output;  // where the new file goes (its parent must exist)
    std::uint64_t size = 0;
    std::string sha256;
};

// Whether the installed base is the one the delta was made against. On a
// mismatch `matches` is false and `why` says what differs ("missing", "not a
// regular file", "size <n>, expected <m>", "sha256 differs"); false only when
// the base exists but cannot be read ("cannot read file for sha256: ...").
bool check_delta_base(const DeltaTarget& target, bool& matches, std::string& why, std::string& error);

// The same without the SHA-256: kind and size alone, which cost nothing to
// read. A rebuild whose result matches its SHA-256 proves the base right.
bool check_delta_base_shape(const DeltaTarget& target, bool& matches, std::string& why, std::string& error);

// Progress over all the files of one rebuild: bytes written.
struct DeltaProgress {
    ProgressReporter reporter;
    std::uint64_t done = 0;
};

// Rebuilds `target.output` from the base and the delta that `read` yields.
// The base's shape must have been checked. Fails, leaving no file at the output,
// with "cannot read delta for <name>", "delta for <name> is damaged
// (<reason>)", "delta for <name> is truncated", "delta for <name> writes
// more than its declared <n> bytes", "delta for <name> writes <n> bytes,
// expected <m>", "rebuilt <name> does not match its sha256 (got <x>,
// expected <y>)", "base of <name> changed while rebuilding", "cannot write
// rebuilt file: <path>".
bool rebuild_from_delta(const DeltaTarget& target, const DeltaReader& read, DeltaProgress& progress,
                        std::string& error);

}  // namespace updater
