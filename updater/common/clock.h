// Time helpers: the UTC time text of documents, steady-clock pauses and
// elapsed-milliseconds arithmetic for log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace updater {

// Current system time in whole seconds, UTC, as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();

// Returns after at least `milliseconds` have passed on the steady clock;
// zero or less returns at once. Early wake-ups sleep again.
void pause_for(std::int64_t milliseconds);

// Whole milliseconds between two steady-clock readings, truncated.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                        std::chrono::steady_clock::time_point end);

}  // namespace updater
