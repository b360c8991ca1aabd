// The job's configuration from the caller's record and its run on a thread
// of the library.
#include "capi/update_job.h"

#include <exception>
#include <new>
#include <system_error>

#include "capi/utf8_text.h"
#include "updater/common/path_text.h"

namespace kovrel_capi {
namespace {

constexpr std::uint32_t kKnownFlags = KOVREL_UPDATE_ALLOW_UNSIGNED | KOVREL_UPDATE_ALLOW_DOWNGRADE |
                                      KOVREL_UPDATE_FULL_VERIFY | KOVREL_UPDATE_NO_LAUNCH;

// A text field: absent (NULL) is allowed only where `required` is false.
kovrel_update_code text_field(const char* value, const char* name, bool required, std::string& out,
                              std::string& message) {
    if (!value) {
        if (!required) return KOVREL_UPDATE_OK;
        message = std::string("configuration field ") + name + " is NULL";
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    out = value;
    if (required && out.empty()) {
        message = std::string("configuration field ") + name + " is empty";
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    if (!is_valid_utf8(out)) {
        message = std::string("configuration field ") + name + " is not valid UTF-8";
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    return KOVREL_UPDATE_OK;
}

updater::JobKind job_kind(std::int32_t kind) {
    switch (kind) {
        case KOVREL_UPDATE_JOB_CHECK:
            return updater::JobKind::check;
        case KOVREL_UPDATE_JOB_VERIFY:
            return updater::JobKind::verify;
        case KOVREL_UPDATE_JOB_REPAIR:
            return updater::JobKind::repair;
        default:
            return updater::JobKind::update;
    }
}

std::int32_t line_kind(updater::JobNote::Kind kind) {
    switch (kind) {
        case updater::JobNote::Kind::warning:
            return KOVREL_UPDATE_LINE_WARNING;
        case updater::JobNote::Kind::route:
            return KOVREL_UPDATE_LINE_ROUTE;
        case updater::JobNote::Kind::finding:
            return KOVREL_UPDATE_LINE_FINDING;
        default:
            return KOVREL_UPDATE_LINE_INFO;
    }
}

void run(kovrel_update_job& job) {
    updater::JobResult result;
    try {
        updater::JobSinks sinks;
        sinks.log = [&job](const std::string& line) {
            if (job.line_callback)
                job.line_callback(job.callback_context, KOVREL_UPDATE_LINE_LOG, line.c_str());
        };
        sinks.note = [&job](const updater::JobNote& note) {
            if (!job.line_callback) return;
            // A finding's line names its file and state, as a console shows it.
            const std::string text = note.kind == updater::JobNote::Kind::finding && note.text.empty()
                                         ? note.state + ": " + note.path
                                         : note.text;
            job.line_callback(job.callback_context, line_kind(note.kind), text.c_str());
        };
        sinks.progress = [&job](const updater::JobProgress& progress) {
            {
                std::lock_guard<std::mutex> hold(job.mutex);
                job.progress = progress;
            }
            if (job.progress_callback) {
                kovrel_update_progress record;
                progress_record(progress, record);
                job.progress_callback(job.callback_context, &record);
            }
        };
        updater::run_client_job(job.request, sinks, &job.cancel, result);
    } catch (const std::bad_alloc&) {
        result.code = updater::JobCode::failed;
        result.message = "out of memory";
    } catch (const std::exception& e) {
        result.code = updater::JobCode::failed;
        result.message = std::string("internal error: ") + e.what();
    } catch (...) {
        result.code = updater::JobCode::failed;
        result.message = "internal error";
    }
    {
        std::lock_guard<std::mutex> hold(job.mutex);
        job.result = std::move(result);
        job.progress.phase = updater::JobPhase::done;
        job.state = JobState::ended;
    }
    job.ended.notify_all();
}

}  // namespace

kovrel_update_code configure_job(const kovrel_update_config& config, kovrel_update_job& job,
                                 std::string& message) {
    if (config.kind < KOVREL_UPDATE_JOB_CHECK || config.kind > KOVREL_UPDATE_JOB_REPAIR) {
        message = "configuration field kind is " + std::to_string(config.kind) + ", not a kind of job";
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    if ((config.flags & ~kKnownFlags) != 0) {
        message = "configuration flags " + std::to_string(config.flags & ~kKnownFlags) +
                  " are unknown to this library (ABI version " + std::to_string(KOVREL_UPDATE_ABI_VERSION) +
                  ")";
        return KOVREL_UPDATE_TOO_NEW;
    }
    if (config.reserved != 0) {
        message = "configuration field reserved is not 0";
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    updater::JobRequest& request = job.request;
    request.kind = job_kind(config.kind);
    std::string install_dir, downloads_dir, restart_exe, platform, helper;
    kovrel_update_code code = KOVREL_UPDATE_OK;
    if ((code = text_field(config.manifest, "manifest", true, request.manifest, message)) !=
            KOVREL_UPDATE_OK ||
        (code = text_field(config.install_dir, "install_dir", true, install_dir, message)) !=
            KOVREL_UPDATE_OK ||
        (code = text_field(config.downloads_dir, "downloads_dir", false, downloads_dir, message)) !=
            KOVREL_UPDATE_OK ||
        (code = text_field(config.restart_exe, "restart_exe", false, restart_exe, message)) !=
            KOVREL_UPDATE_OK ||
        (code = text_field(config.platform, "platform", false, platform, message)) != KOVREL_UPDATE_OK ||
        (code = text_field(config.helper, "helper", false, helper, message)) != KOVREL_UPDATE_OK ||
        (code = text_field(config.ca_file, "ca_file", false, request.ca_file, message)) != KOVREL_UPDATE_OK)
        return code;
    request.install_dir = updater::path_from_utf8(install_dir);
    if (!downloads_dir.empty()) request.downloads_dir = updater::path_from_utf8(downloads_dir);
    if (!restart_exe.empty()) request.restart_exe = updater::path_from_utf8(restart_exe);
    if (!platform.empty()) request.platform = platform;
    if (!helper.empty()) request.helper = updater::path_from_utf8(helper);
    request.allow_unsigned = (config.flags & KOVREL_UPDATE_ALLOW_UNSIGNED) != 0;
    request.allow_downgrade = (config.flags & KOVREL_UPDATE_ALLOW_DOWNGRADE) != 0;
    request.full = (config.flags & KOVREL_UPDATE_FULL_VERIFY) != 0;
    request.launch_helper = (config.flags & KOVREL_UPDATE_NO_LAUNCH) == 0;
    request.max_rate = config.max_rate;
    job.progress_callback = config.progress_callback;
    job.line_callback = config.line_callback;
    job.callback_context = config.callback_context;
    return KOVREL_UPDATE_OK;
}

kovrel_update_code start_job(kovrel_update_job& job, std::string& message) {
    {
        std::lock_guard<std::mutex> hold(job.mutex);
        if (job.state != JobState::created) {
            message =
                job.state == JobState::running ? "the job is running already" : "the job has ended already";
            return job.state == JobState::running ? KOVREL_UPDATE_RUNNING : KOVREL_UPDATE_ENDED;
        }
        job.state = JobState::running;
    }
    try {
        job.thread = std::thread(run, std::ref(job));
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> hold(job.mutex);
        job.state = JobState::created;
        message = std::string("cannot start the job's thread: ") + e.what();
        return KOVREL_UPDATE_FAILED;
    }
    return KOVREL_UPDATE_OK;
}

void progress_record(const updater::JobProgress& progress, kovrel_update_progress& out) {
    out.size = sizeof(kovrel_update_progress);
    out.phase = static_cast<std::int32_t>(progress.phase);
    out.bytes_done = progress.bytes_done;
    out.bytes_total = progress.bytes_total;
    out.files_done = progress.files_done;
    out.files_total = progress.files_total;
    out.bytes_per_second = progress.bytes_per_second;
}

}  // namespace kovrel_capi
