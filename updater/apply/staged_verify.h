// The progress reporter of staged-file verification: the first report and
// the last always go out, those between at most one per 120 ms, so that a
// sink that redraws a screen is not flooded by thousands of small files.
#pragma once

#include <cstdint>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

struct ProgressReporter {
    const ProgressSink* sink = nullptr;  // nothing is reported when null or empty
    std::uint64_t total = 0;
    std::string stage;   // ProgressRecord::stage
    bool bytes = false;  // ProgressRecord::bytes
    bool reported = false;            // a report has gone out
    std::int64_t last_report_ns = 0;  // steady clock, valid once `reported`
};

// Reports (name, done, total, percent) unless the sink is empty, or the call
// is not `forced` and less than 120 ms (or a negative time) has passed since
// the last report.
void report_progress(ProgressReporter& reporter, const std::string& name, std::uint64_t done, bool forced);

// The same with the steady-clock reading given, so that the throttle can be
// checked without waiting.
void report_progress_at(ProgressReporter& reporter, const std::string& name, std::uint64_t done, bool forced,
                        std::int64_t now_ns);

// done / total x 100 clamped to 0..100; for total 0: 100 once anything is
// done, else 0.
double progress_percent(std::uint64_t done, std::uint64_t total);

}  // namespace updater
