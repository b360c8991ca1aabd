// The module's progress records as a job's progress.
#include "updater/client/job_progress.h"

namespace updater {

void enter_job_phase(JobProgressState& state, JobPhase phase) {
    state.phase = phase;
    if (!state.sink) return;
    JobProgress progress;
    progress.phase = phase;
    state.sink(progress);
}

JobProgress job_progress_from(JobProgressState& state, const ProgressRecord& record,
                              std::chrono::steady_clock::time_point now) {
    JobProgress progress;
    progress.name = record.name;
    const bool download = record.stage.empty();
    if (record.stage == "check")
        progress.phase = JobPhase::scanning;
    else if (record.stage == "verify" || record.stage == "rebuild" || record.stage == "extract")
        progress.phase = JobPhase::staging;
    else if (download)
        progress.phase =
            state.phase == JobPhase::fetching_manifest ? JobPhase::fetching_manifest : JobPhase::downloading;
    else
        progress.phase = state.phase;
    // "done" never passes a non-zero total, whatever a record says.
    const std::uint64_t done = record.total > 0 && record.done > record.total ? record.total : record.done;
    if (record.bytes || download) {
        progress.bytes_done = done;
        progress.bytes_total = record.total;
    } else {
        progress.files_done = done;
        progress.files_total = record.total;
    }
    if (download) {
        if (record.name != state.rate_name || record.done < state.last_done) {
            state.rate_name = record.name;
            state.rate_start = now;
            state.rate_from = record.done;
        }
        state.last_done = record.done;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - state.rate_start).count();
        if (elapsed > 0)
            progress.bytes_per_second =
                (record.done - state.rate_from) * 1000u / static_cast<std::uint64_t>(elapsed);
    }
    return progress;
}

ProgressSink job_progress_sink(JobProgressState& state) {
    return [&state](const ProgressRecord& record) {
        const JobProgress progress = job_progress_from(state, record, std::chrono::steady_clock::now());
        if (state.sink) state.sink(progress);
    };
}

}  // namespace updater
