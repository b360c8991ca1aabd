// The job behind the C interface's opaque handle: the module's JobRequest
// built from the caller's configuration, the library thread that runs it,
// and what the caller reads while it runs (a progress snapshot) and after
// it has ended (the JobResult).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "kovrel_update.h"
#include "updater/client/client_job.h"

enum class JobState { created, running, ended };

struct kovrel_update_job {
    updater::JobRequest request;
    kovrel_update_progress_fn progress_callback = nullptr;
    kovrel_update_line_fn line_callback = nullptr;
    void* callback_context = nullptr;

    std::atomic<bool> cancel{false};
    std::mutex mutex;               // guards state, progress and result
    std::condition_variable ended;  // notified once state becomes ended
    JobState state = JobState::created;
    updater::JobProgress progress;
    updater::JobResult result;  // complete once state is ended
    std::thread thread;         // joined by kovrel_update_job_destroy
};

namespace kovrel_capi {

// The job's request from `config`, whose size the caller has already
// checked: every text checked as UTF-8 and copied. KOVREL_UPDATE_OK, or a
// code with `message`.
kovrel_update_code configure_job(const kovrel_update_config& config, kovrel_update_job& job,
                                 std::string& message);

// Starts the job's thread; `message` set on failure (no thread to be had).
kovrel_update_code start_job(kovrel_update_job& job, std::string& message);

// The C record of a progress snapshot.
void progress_record(const updater::JobProgress& progress, kovrel_update_progress& out);

}  // namespace kovrel_capi
