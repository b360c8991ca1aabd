// Parts of one file fetched by HTTP range requests, or read from a local
// copy of it, through one interface: an update that needs only some entries
// of a build's full bundle fetches just their bytes from the bundle on the
// server (or reads them from a bundle in a folder).
//
// Over HTTP, every request asks for one range ("Range: bytes=a-b", never
// several in one request: some servers answer those with the whole file,
// others with 416), a few run at once (HTTP/2 streams on one connection
// where the server offers it), and the bytes go straight to the caller's
// sink: nothing holds a whole body. Only a 206 whose Content-Range is
// exactly the range asked is used; any other answer to a range means that
// this server does not serve ranges, which the result says apart from every
// other failure, so that the caller can download the whole file instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/download/download.h"
#include "updater/download/range_plan.h"

namespace updater {

namespace fs = std::filesystem;

struct RangeSink {
    // Bytes of span `span` (an index into the fetch's spans), in order
    // within the span. Spans may be fed interleaved, since requests run
    // together; a span split over several requests is still fed in order.
    // False with an error stops the whole fetch with that error.
    std::function<bool(std::size_t span, const char* data, std::size_t size, std::string& error)> data;
    // The span's last byte has been fed (its checksum can be checked now).
    // False with an error stops the whole fetch with that error. May be
    // empty.
    std::function<bool(std::size_t span, std::string& error)> done;
};

struct RangeFetch {
    std::string source;           // "https://", "http://" or "file://" URL of the whole file
    std::uint64_t file_size = 0;  // the whole file's size; 0: not known
    std::vector<ByteSpan> spans;  // as plan_range_requests takes them
    // Instead of `spans`, when set: the spans at(0) .. at(span_count - 1),
    // lent by a caller that holds them itself.
    std::size_t span_count = 0;
    std::function<ByteSpan(std::size_t)> span_at;
    SpanSource span_source() const { return span_at ? SpanSource(span_count, span_at) : SpanSource(spans); }
    std::string progress_name;  // the `progress` records' name; empty: the source's last path element
};

struct RangeFetchResult {
    bool ranges_unsupported = false;   // the server answered a range otherwise than with that range
    bool ranges_failing = false;       // a range kept failing (transiently) past its attempts
    std::uint64_t fetched = 0;         // body bytes received or read, gaps and retries included
    std::uint64_t requests = 0;        // range requests sent, retries included; 0 for a local file
    std::uint64_t http2_requests = 0;  // of those, answered over HTTP/2
    int retries = 0;                   // requests sent again after a transient failure
};

// Fetches the spans of `fetch.source` into `sink`. Over HTTP(S), with the
// requests plan_range_requests makes, options.parallel_transfers at a time,
// under the downloader's rules (check_url_scheme, TLS, proxies, timeouts,
// options.max_rate over all of them together, cancel). Progress goes to the
// Updater's `progress` (done/total: bytes of the requests), retries to its
// `log`.
//
// A request that fails transiently (a body cut short, a stall, 5xx, 408,
// 429, a connection refused or reset) is sent again like a download's
// attempt (options.max_attempts per request, the same growing pause,
// Retry-After honoured), from the byte it had reached. When the server
// answers a range with anything but a 206 whose Content-Range is exactly
// "bytes <first>-<last>/<total>" for the range asked (and <total> is
// fetch.file_size when that is given), or with a body longer than the range
// or a Content-Length other than its length, the fetch fails at once with
// `ranges_unsupported` set and "range requests not served: <url>: <what the
// server did>": a 200 (the whole file), a 416, another range, a multipart
// answer. Other failures: "download failed: <url>: <reason>" as for a
// download (an HTTP error such as a 404 with its status), the spans' own
// errors ("byte span <i> ..."), "byte span <i> ends past the file's <n>
// bytes", or the sink's error. A request that keeps failing transiently
// fails the fetch with `ranges_failing` set and "range requests keep
// failing: <url>: <reason> (<n> attempts)": after options.max_attempts, or
// already after the third answer of 5xx (a cache whose range fetches from
// its origin fail, while it serves a whole GET, answers every range so), so
// that the caller can download the whole file instead. A "file://" source
// is read as read_ranges reads a path.
bool fetch_ranges(Updater& updater, const RangeFetch& fetch, const DownloadOptions& options,
                  const RangeSink& sink, RangeFetchResult& result, std::string& error);

// The same over a local file (a full bundle in a folder), by plain reads in
// file order; fetch.source is not used. Fails with "cannot read <path>
// (<reason>)", "<path> is <n> bytes, expected <m>" when fetch.file_size is
// given and differs, the spans' errors, or the sink's.
bool read_ranges(Updater& updater, const fs::path& path, const RangeFetch& fetch, const RangeSink& sink,
                 RangeFetchResult& result, std::string& error);

// The local path of a "file://" URL: "file:///srv/a.zip", "file://localhost/srv/a.zip",
// "file:///C:/a.zip" (a drive on Windows), with "%" escapes decoded. False
// with "unsupported URL: <url>" for another host or a malformed escape.
bool file_url_path(const std::string& url, fs::path& path, std::string& error);

}  // namespace updater
