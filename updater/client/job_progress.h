// A job's progress as its caller sees it: the module's progress records
// (stages "check", "verify", "rebuild", "extract", downloads without a
// stage) turned into JobProgress with the job's phase, counts of bytes or
// files, and the rate of the current download.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "updater/client/client_job.h"
#include "updater/common/sinks.h"

namespace updater {

struct JobProgressState {
    std::function<void(const JobProgress& progress)> sink;  // may be empty
    JobPhase phase = JobPhase::starting;                    // the step the job is in
    // The current download's rate is measured from its first record; a new
    // name, or a restart from fewer bytes, starts the measure again.
    std::string rate_name;
    std::chrono::steady_clock::time_point rate_start{};
    std::uint64_t rate_from = 0;
    std::uint64_t last_done = 0;
};

// Enters `phase` and reports it, with no counts yet.
void enter_job_phase(JobProgressState& state, JobPhase phase);

// The JobProgress for one record seen at `now`: stage "check" is the scan,
// "verify", "rebuild" and "extract" the staging (files for "verify"), a
// record without a stage a download (the manifest's while the job fetches
// it).
JobProgress job_progress_from(JobProgressState& state, const ProgressRecord& record,
                              std::chrono::steady_clock::time_point now);

// A ProgressSink that reports each record through the state's sink.
ProgressSink job_progress_sink(JobProgressState& state);

}  // namespace updater
