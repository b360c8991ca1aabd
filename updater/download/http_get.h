// HTTP GETs through libcurl: the transport under the downloader, one at a
// time or several together. Each follows redirects within the options'
// rules, reports the final answer's status and validators, hands the body of
// a 2xx answer to a sink, and classes every failure as transient (worth
// another attempt) or permanent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/download/download.h"

namespace updater {

struct HttpGetRequest {
    std::string url;
    std::uint64_t range_from = 0;    // > 0 (and no range_length): "Range: bytes=<n>-"
    std::uint64_t range_length = 0;  // > 0: "Range: bytes=<from>-<from + length - 1>"
    std::string if_range;            // sent with a range only
    bool no_cache = false;           // "Cache-Control: no-cache"
    std::string if_none_match;       // an ETag from an earlier answer; a 304 then means unchanged
    std::string if_modified_since;   // a Last-Modified from an earlier answer, sent as it came
    bool accept_compressed = false;  // "Accept-Encoding" (what libcurl decodes); never with a range
    std::int64_t timeout_ms = 0;     // > 0: the whole transfer, connection included, fails past it
    // The receive buffer, bytes; 0: 256 KiB. Several transfers at once each
    // hold one, and the TLS layer's buffers grow to its size.
    std::size_t receive_buffer = 0;
};

struct HttpAnswer {
    long status = 0;  // of the final answer; 0 when none arrived
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::int64_t retry_after_ms = -1;  // the Retry-After delay (seconds or a date); -1: none
    std::int64_t content_length = -1;  // -1: not given
    std::string content_type;
    std::string url;     // of the final answer, after redirects; set once the transfer ended
    bool http2 = false;  // the final answer came over HTTP/2; set once the transfer ended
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

// Transfers that run together over libcurl's multi interface: streams of one
// connection where the server offers HTTP/2, else a connection each. Every
// callback (sinks included) runs inside batch_wait, on the caller's thread.
struct HttpGetBatch {
    struct State;
    std::unique_ptr<State> state;  // libcurl's multi handle and the running transfers
    HttpGetBatch();
    ~HttpGetBatch();  // ends whatever still runs, calling no sink
};

struct BatchResult {
    std::size_t tag = 0;  // as given to batch_start
    bool ok = false;      // as http_get's result
    HttpAnswer answer;
    std::string reason;
    bool transient = false;
};

// Starts a GET of `request` in `batch` under `tag` (unique among the running
// ones), its body to `sink`, as http_get would make it.
bool batch_start(HttpGetBatch& batch, std::size_t tag, const HttpGetRequest& request,
                 const DownloadOptions& options, const HttpBodySink& sink, std::string& reason);

// Transfers started and not yet reported by batch_wait.
std::size_t batch_running(const HttpGetBatch& batch);

// Moves the running transfers on, waiting at most `wait_ms` for something to
// happen, and appends those that ended to `finished`. False only when
// libcurl's multi interface itself fails.
bool batch_wait(HttpGetBatch& batch, std::int64_t wait_ms, const DownloadOptions& options,
                std::vector<BatchResult>& finished, std::string& reason);

}  // namespace updater
