// The retry rule, cancel, bandwidth limit and progress pacing shared by the
// whole-file download, the document fetch and the ranged fetch.
#include "updater/download/transfer_rules.h"

#include <algorithm>

#include "updater/common/clock.h"

namespace updater {

// A failed attempt goes to wait_to_retry, which lets plan_retry decide whether to go on and for
// how long to pause, then sleeps in pause_unless_cancelled; keep_to_rate sleeps there too, so a
// cancel ends either wait. The caller holds the back-off and must pass the same variable for each
// attempt, or the doubling is lost.
bool transfer_cancelled(const DownloadOptions& options) { return options.cancel && options.cancel->load(); }

bool pause_unless_cancelled(std::int64_t milliseconds, const DownloadOptions& options) {
    while (milliseconds > 0) {
        if (transfer_cancelled(options)) return false;
        const std::int64_t step = std::min<std::int64_t>(milliseconds, 100);
        pause_for(step);
        milliseconds -= step;
    }
    // Catches a cancel that came during the last step, and one already set when the pause is zero.
    return !transfer_cancelled(options);
}

bool plan_retry(Updater& updater, const char* what, const std::string& url, int attempt,
                const std::string& reason, bool transient, const HttpAnswer& answer,
                const DownloadOptions& options, std::int64_t& backoff, std::int64_t& pause,
                std::string& error) {
    if (!transient) {
        error = "download failed: " + url_for_messages(url) + ": " + reason;
        return false;
    }
    if (attempt >= options.max_attempts) {
        error = "download failed: " + url_for_messages(url) + ": " + reason + " (gave up after " +
                std::to_string(attempt) + " attempts)";
        return false;
    }
    // A Retry-After of 0 counts as given and means no wait; only a negative value falls back to
    // the back-off. With a back-off of 1000 and a cap of 3000, the pauses run 1000, 2000, 3000,
    // 3000.
    pause = std::min(answer.retry_after_ms >= 0 ? answer.retry_after_ms : backoff, options.max_backoff_ms);
    if (updater.log)
        updater.log("[Updater] " + std::string(what) + " attempt " + std::to_string(attempt) + " of " +
                    std::to_string(options.max_attempts) + " failed (" + reason + "); retrying in " +
                    std::to_string(pause) + " ms");
    backoff = std::min(backoff * 2, options.max_backoff_ms);
    return true;
}

bool wait_to_retry(Updater& updater, const char* what, const std::string& url, int attempt,
                   const std::string& reason, bool transient, const HttpAnswer& answer,
                   const DownloadOptions& options, std::int64_t& backoff, std::string& error) {
    std::int64_t pause = 0;
    if (!plan_retry(updater, what, url, attempt, reason, transient, answer, options, backoff, pause, error))
        return false;
    if (!pause_unless_cancelled(pause, options)) {
        error = "download failed: " + url_for_messages(url) + ": cancelled";
        return false;
    }
    return true;
}

bool keep_to_rate(RateLimit& limit, std::size_t length, const DownloadOptions& options) {
    if (options.max_rate == 0) return true;
    limit.received += length;
    // The time all bytes so far should have taken: 3,000,000 bytes at a limit of 1,000,000 are due
    // at 3000 ms, so after 2000 ms the pause is 1000.
    const std::int64_t due = static_cast<std::int64_t>(limit.received * 1000 / options.max_rate);
    const std::int64_t spent = elapsed_ms(limit.start, std::chrono::steady_clock::now());
    return due <= spent || pause_unless_cancelled(due - spent, options);
}

void TransferProgress::report(std::uint64_t done, bool force) {
    if (!updater || !updater->progress) return;
    const auto now = std::chrono::steady_clock::now();
    // Skipped only when both too soon and too small a step. A total under 100 makes the step 0, so
    // each call reports.
    if (!force && now - last < std::chrono::milliseconds(100) && done - last_done < total / 100) return;
    last = now;
    last_done = done;
    ProgressRecord record;
    record.name = name;
    record.done = done;
    record.total = total;
    // An empty transfer counts as complete, which also avoids dividing by zero.
    record.percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
    updater->progress(record);
}

}  // namespace updater
