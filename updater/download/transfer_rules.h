// The rules every transfer of the downloader follows, whatever it fetches:
// when a failure is worth another attempt and how long to wait first, the
// cancel flag, the bandwidth limit, and how often progress is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "updater/apply/updater.h"
#include "updater/download/download.h"
#include "updater/download/http_get.h"

namespace updater {

// The options' cancel flag is set.
bool transfer_cancelled(const DownloadOptions& options);

// Sleeps in short steps so that a cancel is seen within a tenth of a second;
// false when cancelled.
bool pause_unless_cancelled(std::int64_t milliseconds, const DownloadOptions& options);

// After a failed attempt: false with "download failed: <url>: <reason>"
// (and " (gave up after <n> attempts)" once the attempts are spent) when the
// failure is permanent or the attempts are spent; else logs the retry
// ("<what> attempt <n> of <max> failed (<reason>); retrying in <ms> ms"), sets
// `pause` to the server's Retry-After when it gave one, else the growing
// back-off, both capped, and doubles the back-off.
bool plan_retry(Updater& updater, const char* what, const std::string& url, int attempt,
                const std::string& reason, bool transient, const HttpAnswer& answer,
                const DownloadOptions& options, std::int64_t& backoff, std::int64_t& pause,
                std::string& error);

// plan_retry, then the pause ("download failed: <url>: cancelled" when a
// cancel comes during it).
bool wait_to_retry(Updater& updater, const char* what, const std::string& url, int attempt,
                   const std::string& reason, bool transient, const HttpAnswer& answer,
                   const DownloadOptions& options, std::int64_t& backoff, std::string& error);

// The bandwidth limit: a receiver that stops reading makes the sender slow
// down through TCP's own flow control. One per transfer, or one shared by
// transfers that run together, which then share the limit.
struct RateLimit {
    std::uint64_t received = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// Counts `length` more bytes and pauses while ahead of options.max_rate;
// false when cancelled during the pause.
bool keep_to_rate(RateLimit& limit, std::size_t length, const DownloadOptions& options);

// Progress of one transfer to the Updater's `progress`, at most every 100 ms
// or every 1%, whichever comes first, so a fast local transfer still shows
// its steps.
struct TransferProgress {
    Updater* updater = nullptr;
    std::string name;
    std::uint64_t total = 0;
    std::chrono::steady_clock::time_point last{};
    std::uint64_t last_done = 0;
    void report(std::uint64_t done, bool force);
};

}  // namespace updater
