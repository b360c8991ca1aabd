// The exports of kovrel_update.h. Each one catches everything below it and
// turns it into a code and a message: nothing raised, no C++ type and no
// memory of this library's heap reaches the caller.
#include "kovrel_update.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "capi/update_job.h"
#include "capi/utf8_text.h"
#include "updater/common/path_text.h"

namespace {

using kovrel_capi::copy_text_out;

// The last failure's message of each calling thread, so that two threads'
// failures never mix. A table of the library's own rather than a
// thread_local string: a thread_local with a destructor registers it with
// the thread's exit, which then runs into an unloaded DLL when a game frees
// the library (a plugin reload) while its threads live on.
struct LastMessages {
    // Guards the map. fail() may take it while its caller holds a job's mutex; nothing here takes
    // a job's mutex while holding this one, and that order must stay so.
    std::mutex mutex;
    // A successful call does not clear its thread's entry, so the text means something only right
    // after a failure.
    std::map<std::thread::id, std::string> by_thread;
};

LastMessages& last_messages() {
    // Built on first use, which C++ makes safe when several threads arrive at once, and
    // independent of the order in which static objects are initialised.
    static LastMessages messages;
    return messages;
}

std::string last_message() {
    LastMessages& messages = last_messages();
    std::lock_guard<std::mutex> hold(messages.mutex);
    const auto found = messages.by_thread.find(std::this_thread::get_id());
    // The return value is copied while the lock is still held. A thread that has had no failure
    // gets an empty text.
    return found == messages.by_thread.end() ? std::string() : found->second;
}

// Stores the message for the calling thread and hands `code` back, so that an export can record
// and return a failure in one statement. It allocates and may throw, which is why exports call it
// inside guarded().
kovrel_update_code fail(kovrel_update_code code, const std::string& message) {
    LastMessages& messages = last_messages();
    std::lock_guard<std::mutex> hold(messages.mutex);
    messages.by_thread[std::this_thread::get_id()] = message;
    return code;
}

// Runs `body` with every exception turned into KOVREL_UPDATE_FAILED.
template <typename Body>
kovrel_update_code guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
    } catch (...) {
        // Recording the message can itself run out of memory. The inner try keeps that second
        // exception from crossing the C boundary; the code is still returned, only without a new
        // message.
        try {
            return fail(KOVREL_UPDATE_FAILED, "internal error");
        } catch (...) {
        }
        return KOVREL_UPDATE_FAILED;
    }
    // Reached only after bad_alloc, whose handler is empty, so the failed allocation's exception
    // is already gone when this message is built.
    try {
        return fail(KOVREL_UPDATE_FAILED, "out of memory");
    } catch (...) {
    }
    return KOVREL_UPDATE_FAILED;
}

kovrel_update_code null_argument(const char* function, const char* argument) {
    return fail(KOVREL_UPDATE_BAD_ARGUMENT, std::string(function) + ": " + argument + " is NULL");
}

// A record the caller passes in or out: its size must be this version's.
kovrel_update_code check_record_size(const char* function, const char* record, std::uint32_t size,
                                     std::size_t known) {
    // Only the exact size passes, since version 1 has no earlier layout to accept. A progress
    // record is 48 bytes: 40 gives BAD_ARGUMENT and 56 gives TOO_NEW. Callers run this before they
    // touch any field after `size`, because a shorter record would be read or written past its
    // end.
    if (size < known)
        return fail(KOVREL_UPDATE_BAD_ARGUMENT,
                    std::string(function) + ": " + record + " size " + std::to_string(size) +
                        " is smaller than any version's (" + std::to_string(known) + ")");
    if (size > known)
        return fail(KOVREL_UPDATE_TOO_NEW, std::string(function) + ": " + record + " size " +
                                               std::to_string(size) + " is larger than this library knows (" +
                                               std::to_string(known) + ", ABI version " +
                                               std::to_string(KOVREL_UPDATE_ABI_VERSION) + ")");
    return KOVREL_UPDATE_OK;
}

// The ended job's code, else RUNNING or NOT_STARTED with a message.
kovrel_update_code ended_or_why(const char* function, kovrel_update_job& job) {
    // Reads the state and the result, so the caller must hold the job's mutex.
    switch (job.state) {
        case JobState::created:
            return fail(KOVREL_UPDATE_NOT_STARTED, std::string(function) + ": the job was never started");
        case JobState::running:
            return fail(KOVREL_UPDATE_RUNNING, std::string(function) + ": the job is still running");
        default:
            // The job has ended. Its code is returned without fail(), so a job that failed leaves
            // no last message on this thread; its text is fetched with KOVREL_UPDATE_TEXT_MESSAGE.
            return static_cast<kovrel_update_code>(job.result.code);
    }
}

// Expects a checked `which`. kovrel_update_job_text refuses numbers outside 0 to 8 and answers 8,
// the progress name, itself, so only 7, the helper's command line, reaches the default.
std::string text_of(const updater::JobResult& result, std::int32_t which) {
    switch (which) {
        case KOVREL_UPDATE_TEXT_MESSAGE:
            return result.message;
        case KOVREL_UPDATE_TEXT_PATCH_NOTES:
            return result.patch_notes;
        case KOVREL_UPDATE_TEXT_ROUTE:
            return result.route;
        case KOVREL_UPDATE_TEXT_ROUTE_WHY:
            return result.route_why;
        case KOVREL_UPDATE_TEXT_SIGNER:
            return result.signer;
        case KOVREL_UPDATE_TEXT_PLAN_FILE:
            return result.plan_file.empty() ? std::string() : updater::path_to_utf8(result.plan_file);
        case KOVREL_UPDATE_TEXT_HELPER_EXE:
            return result.helper_exe.empty() ? std::string() : updater::path_to_utf8(result.helper_exe);
        default:
            return kovrel_capi::utf8_from_wide(result.helper_command_line);
    }
}

}  // namespace

extern "C" {

KOVREL_UPDATE_API int32_t KOVREL_UPDATE_CALL kovrel_update_abi_version(void) {
    return KOVREL_UPDATE_ABI_VERSION;
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_last_message(char* buffer,
                                                                                   size_t buffer_size,
                                                                                   size_t* needed) {
    return guarded([&] {
        // Its own failure leaves the message it was asked for in place.
        std::string ignored;
        // last_message() returns a copy and has released its lock before the caller's buffer is
        // written.
        return copy_text_out(last_message(), buffer, buffer_size, needed, ignored);
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_create(const kovrel_update_config* config, kovrel_update_job** job) {
    return guarded([&] {
        // Checked first because the next line writes through it. From then on each failure, a NULL
        // config included, leaves the caller's pointer NULL.
        if (!job) return null_argument("kovrel_update_job_create", "job");
        *job = nullptr;
        if (!config) return null_argument("kovrel_update_job_create", "config");
        const kovrel_update_code size = check_record_size("kovrel_update_job_create", "config", config->size,
                                                          sizeof(kovrel_update_config));
        if (size != KOVREL_UPDATE_OK) return size;
        auto* made = new kovrel_update_job;
        std::string message;
        // No lock is needed: the caller has not been given the pointer yet, so no other thread can
        // know this job.
        const kovrel_update_code code = kovrel_capi::configure_job(*config, *made, message);
        if (code != KOVREL_UPDATE_OK) {
            delete made;
            return fail(code, "kovrel_update_job_create: " + message);
        }
        *job = made;
        // The caller now owns the job and gives it back through kovrel_update_job_destroy.
        return KOVREL_UPDATE_OK;
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_add_trusted_key(kovrel_update_job* job, const char* key_file) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_add_trusted_key", "job");
        if (!key_file) return null_argument("kovrel_update_job_add_trusted_key", "key_file");
        const std::string text = key_file;
        if (text.empty())
            return fail(KOVREL_UPDATE_BAD_ARGUMENT, "kovrel_update_job_add_trusted_key: key_file is empty");
        // Refused here, so that only valid UTF-8 reaches path_from_utf8 below.
        if (!kovrel_capi::is_valid_utf8(text))
            return fail(KOVREL_UPDATE_BAD_ARGUMENT,
                        "kovrel_update_job_add_trusted_key: key_file is not valid UTF-8");
        // One lock covers both the state check and the append, so no other holder of this mutex
        // can change the state between the two.
        std::lock_guard<std::mutex> hold(job->mutex);
        if (job->state != JobState::created)
            return fail(job->state == JobState::running ? KOVREL_UPDATE_RUNNING : KOVREL_UPDATE_ENDED,
                        "kovrel_update_job_add_trusted_key: the job has started already");
        // Only the path is stored. The file is not opened here, so a missing or unreadable key
        // does not make this call fail.
        job->request.trusted_key_files.push_back(updater::path_from_utf8(text));
        return KOVREL_UPDATE_OK;
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_start(kovrel_update_job* job) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_start", "job");
        std::string message;
        const kovrel_update_code code = kovrel_capi::start_job(*job, message);
        // A successful start leaves the thread's last message as it was; a failure gets the
        // function's name in front of the reason start_job gave.
        return code == KOVREL_UPDATE_OK ? code : fail(code, "kovrel_update_job_start: " + message);
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_cancel(kovrel_update_job* job) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_cancel", "job");
        std::lock_guard<std::mutex> hold(job->mutex);
        if (job->state == JobState::created)
            return fail(KOVREL_UPDATE_NOT_STARTED, "kovrel_update_job_cancel: the job was never started");
        if (job->state == JobState::ended)
            return fail(KOVREL_UPDATE_ENDED, "kovrel_update_job_cancel: the job has ended already");
        // Only sets a flag, so OK means that the request was recorded and not that the job has
        // stopped. Use kovrel_update_job_wait to learn how it ended.
        job->cancel.store(true);
        return KOVREL_UPDATE_OK;
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_poll(kovrel_update_job* job, kovrel_update_progress* progress) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_poll", "job");
        if (!progress) return null_argument("kovrel_update_job_poll", "progress");
        const kovrel_update_code size = check_record_size("kovrel_update_job_poll", "progress",
                                                          progress->size, sizeof(kovrel_update_progress));
        if (size != KOVREL_UPDATE_OK) return size;
        // The numbers are copied under one lock, so they belong to the same moment. The name is
        // left out, which avoids copying a string on each poll; kovrel_update_job_text delivers
        // it.
        updater::JobProgress snapshot;
        {
            std::lock_guard<std::mutex> hold(job->mutex);
            snapshot.phase = job->progress.phase;
            snapshot.bytes_done = job->progress.bytes_done;
            snapshot.bytes_total = job->progress.bytes_total;
            snapshot.files_done = job->progress.files_done;
            snapshot.files_total = job->progress.files_total;
            snapshot.bytes_per_second = job->progress.bytes_per_second;
        }
        // Done after the lock is released, so the caller's record is never written while the job's
        // mutex is held.
        kovrel_capi::progress_record(snapshot, *progress);
        return KOVREL_UPDATE_OK;
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_wait(kovrel_update_job* job,
                                                                               uint32_t timeout_ms) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_wait", "job");
        std::unique_lock<std::mutex> hold(job->mutex);
        // wait_for lets go of the mutex while it sleeps, so the job can take it and change the
        // state, and the predicate keeps an early wake-up from ending the wait. A timeout of 0
        // skips this, and so does a job never started, which would otherwise sleep for nothing.
        if (job->state == JobState::running && timeout_ms > 0)
            job->ended.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                [job] { return job->state == JobState::ended; });
        // Still running is an answer here, not a failure: a game asks every
        // frame, and no message is kept for it.
        if (job->state == JobState::running) return KOVREL_UPDATE_RUNNING;
        // Only a created or an ended job gets here: the first gives NOT_STARTED with a message,
        // the second its own code.
        return ended_or_why("kovrel_update_job_wait", *job);
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL
kovrel_update_job_result(kovrel_update_job* job, kovrel_update_result* result) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_result", "job");
        if (!result) return null_argument("kovrel_update_job_result", "result");
        const kovrel_update_code size = check_record_size("kovrel_update_job_result", "result", result->size,
                                                          sizeof(kovrel_update_result));
        if (size != KOVREL_UPDATE_OK) return size;
        std::lock_guard<std::mutex> hold(job->mutex);
        // Unlike in kovrel_update_job_wait, a job still running counts as a failure here: it sets
        // a message and leaves the caller's record untouched.
        if (job->state != JobState::ended) return ended_or_why("kovrel_update_job_result", *job);
        const updater::JobResult& r = job->result;
        // The job's outcome goes into the record, while the return value only says whether the
        // record was filled. A refused update therefore returns KOVREL_UPDATE_OK with `code` set
        // to 3.
        result->code = static_cast<kovrel_update_code>(r.code);
        result->installed_build = r.installed_build;
        result->offered_build = r.offered_build;
        // The record is plain C with fixed-width fields, so each bool becomes exactly 1 or 0.
        result->update_available = r.update_available ? 1 : 0;
        result->up_to_date = r.up_to_date ? 1 : 0;
        result->signed_manifest = r.signed_manifest ? 1 : 0;
        result->reserved = 0;
        result->bytes_to_fetch = r.bytes_to_fetch;
        result->bytes_fetched = r.bytes_fetched;
        result->files_checked = r.files_checked;
        result->files_missing = r.files_missing;
        result->files_damaged = r.files_damaged;
        return KOVREL_UPDATE_OK;
    });
}

KOVREL_UPDATE_API kovrel_update_code KOVREL_UPDATE_CALL kovrel_update_job_text(kovrel_update_job* job,
                                                                               int32_t which, char* buffer,
                                                                               size_t buffer_size,
                                                                               size_t* needed) {
    return guarded([&] {
        if (!job) return null_argument("kovrel_update_job_text", "job");
        // text_of does not check its number, so 9 or -1 has to be stopped here.
        if (which < KOVREL_UPDATE_TEXT_MESSAGE || which > KOVREL_UPDATE_TEXT_PROGRESS_NAME)
            return fail(KOVREL_UPDATE_BAD_ARGUMENT,
                        "kovrel_update_job_text: " + std::to_string(which) + " names no text");
        std::string text;
        {
            // The text is copied inside this block, and the lock is gone before the caller's
            // buffer is written.
            std::lock_guard<std::mutex> hold(job->mutex);
            if (which == KOVREL_UPDATE_TEXT_PROGRESS_NAME) {
                // Allowed in any state. While the job runs the name may change between a call that
                // asks for the size and the one that fetches the text, so the second can again
                // find its buffer too small.
                text = job->progress.name;
            } else {
                if (job->state != JobState::ended) return ended_or_why("kovrel_update_job_text", *job);
                text = text_of(job->result, which);
            }
        }
        std::string message;
        const kovrel_update_code code = copy_text_out(text, buffer, buffer_size, needed, message);
        return code == KOVREL_UPDATE_OK ? code : fail(code, "kovrel_update_job_text: " + message);
    });
}

KOVREL_UPDATE_API void KOVREL_UPDATE_CALL kovrel_update_job_destroy(kovrel_update_job* job) {
    if (!job) return;
    try {
        // Set whatever the state, without the checks of kovrel_update_job_cancel: a job that never
        // started or has ended is simply freed below.
        job->cancel.store(true);
        // A finished thread stays joinable until it is joined, and destroying a joinable
        // std::thread terminates the process, so ended jobs are joined too. No lock is held here,
        // as the job's thread may need the mutex to finish. The call blocks until that thread
        // returns.
        if (job->thread.joinable()) job->thread.join();
    } catch (...) {
        // join fails only on a thread that cannot be joined (the job's own,
        // from a callback): the job is then left, never freed under it.
        return;
    }
    // The job's own thread is over by now, but other callers are not held off: no other thread may
    // still be using this pointer.
    delete job;
}

KOVREL_UPDATE_API const char* KOVREL_UPDATE_CALL kovrel_update_code_name(kovrel_update_code code) {
    // Names the interface's own codes, 100 to 104; the codes a job can end with are left to
    // job_code_name.
    switch (code) {
        case KOVREL_UPDATE_BUFFER_TOO_SMALL:
            return "buffer_too_small";
        case KOVREL_UPDATE_RUNNING:
            return "running";
        case KOVREL_UPDATE_NOT_STARTED:
            return "not_started";
        case KOVREL_UPDATE_ENDED:
            return "ended";
        case KOVREL_UPDATE_TOO_NEW:
            return "too_new";
        default:
            break;
    }
    // Keeps the cast below to the range 0 to 8. A negative number, or one such as 50, is answered
    // here.
    if (code < KOVREL_UPDATE_OK || code > KOVREL_UPDATE_DAMAGED) return "unknown";
    return updater::job_code_name(static_cast<updater::JobCode>(code));
}

}  // extern "C"
