// The two callbacks through which every operation reports: log lines and
// progress records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace updater {

// Takes one UTF-8 line (starting "[Updater] "); the sink adds nothing.
using LogSink = std::function<void(const std::string& line)>;

struct ProgressRecord {
    std::string name;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double percent = 0.0;  // 0 to 100
    // What is being done, for a caller that shows several stages: "verify"
    // (files), "rebuild" (delta bytes written), "extract" (a bundle's bytes
    // written), "read", "delta" and "write" (pack's bytes); empty where an
    // operation names none.
    std::string stage;
    bool bytes = false;  // done and total count bytes, not files
};

// May be empty: then nothing reports progress.
using ProgressSink = std::function<void(const ProgressRecord& record)>;

}  // namespace updater
