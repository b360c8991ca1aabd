// One HTTP GET through libcurl: the transport under the downloader. It
// follows redirects within the options' rules, reports the final answer's
// status and validators, hands the body of a 2xx answer to a sink, and
// classes every failure as transient (worth another attempt) or permanent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/download/download.h"

namespace updater {

struct HttpGetRequest {
    std::string url;
    std::uint64_t range_from = 0;  // > 0: "Range: bytes=<n>-"
    std::string if_range;          // sent with a range only
    bool no_cache = false;         // "Cache-Control: no-cache"
};

struct HttpAnswer {
    long status = 0;  // of the final answer; 0 when none arrived
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::int64_t retry_after_ms = -1;  // the Retry-After delay (seconds or a date); -1: none
    std::int64_t content_length = -1;  // -1: not given
    std::string url;                   // of the final answer, after redirects; set once the transfer ended
};

// Takes body bytes of a 2xx answer in order; returns false with a reason to
// stop the transfer, which then fails permanently with that reason unless
// `transient` is set.
using HttpBodySink = std::function<bool(const HttpAnswer& head, const char* data, std::size_t size,
                                        std::string& reason, bool& transient)>;

// False with `reason` and `transient` when the transfer failed (an HTTP
// status of 400 or above included: `answer.status` tells which); true when
// the whole body of a 2xx answer reached the sink.
bool http_get(const HttpGetRequest& request, const DownloadOptions& options, const HttpBodySink& sink,
              HttpAnswer& answer, std::string& reason, bool& transient);

}  // namespace updater
