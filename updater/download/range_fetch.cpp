// The ranged fetch over http_get's batches, and its twin over a local file.
// Requests are started in file order; a request that carries the next part
// of a span split over several waits for the part before it, so each span is
// fed in order without buffering anything between requests.
#include "updater/download/range_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "updater/common/path_text.h"
#include "updater/download/http_get.h"
#include "updater/download/transfer_rules.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;

// Reads as much as a local read or a receive buffer hands over at once.
constexpr std::size_t kReadChunk = 256 * 1024;
// Each of the transfers at once has its own receive buffer, and under
// Windows' TLS (Schannel) its connection's buffers grow to that size too:
// with a quarter of the whole download's, a 100,000-file fetch under Wine
// peaked 2.5 MiB lower, and one transfer still takes 2 GB/s over loopback.
constexpr std::size_t kRangeReceiveBuffer = 64 * 1024;
// Answers of 5xx to one range before the ranges are given up for the whole
// file (a transfer that is cut or refused keeps every attempt).
constexpr int kRangeServerErrorAttempts = 3;

// Feeds the bytes at file position [at, at + size) to the spans they belong
// to, skipping the gaps between spans. `cursor` is the first span not yet
// wholly fed, at most `last_span`; a span's `done` follows its last byte.
bool feed_spans(const SpanSource& spans, const RangeSink& sink, std::size_t& cursor, std::size_t last_span,
                std::uint64_t at, const char* data, std::size_t size, std::string& error) {
    while (size > 0 && cursor <= last_span) {
        const ByteSpan span = spans[cursor];
        const std::uint64_t end = span.offset + span.length;
        if (at < span.offset) {
            const std::size_t skip =
                static_cast<std::size_t>(std::min<std::uint64_t>(span.offset - at, size));
            at += skip;
            data += skip;
            size -= skip;
            continue;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, size));
        if (!sink.data(cursor, data, take, error)) return false;
        at += take;
        data += take;
        size -= take;
        if (at == end) {
            if (sink.done && !sink.done(cursor, error)) return false;
            ++cursor;
        }
    }
    return true;
}

// Whole decimal digits at `at`, advancing past them; at most 19 of them, so
// the value fits.
bool read_number(const std::string& text, std::size_t& at, std::uint64_t& value) {
    const std::size_t begin = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 19)
        value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
    return at > begin && (at == text.size() || text[at] < '0' || text[at] > '9');
}

// "bytes <first>-<last>/<total>", nothing else.
bool parse_content_range(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                         std::uint64_t& total) {
    if (text.size() < 6 || ascii_lower(text.substr(0, 6)) != "bytes ") return false;
    std::size_t at = 6;
    if (!read_number(text, at, first) || at >= text.size() || text[at++] != '-') return false;
    if (!read_number(text, at, last) || at >= text.size() || text[at++] != '/') return false;
    return read_number(text, at, total) && at == text.size();
}

// Why `head` is not the answer to "bytes=<from>-<end - 1>" of a file of
// `file_size` bytes (0: not known); empty when it is.
std::string not_the_range(const HttpAnswer& head, std::uint64_t from, std::uint64_t end,
                          std::uint64_t file_size) {
    const std::string asked = "bytes " + std::to_string(from) + "-" + std::to_string(end - 1);
    if (head.status != 206)
        return "answered " + std::to_string(head.status) + (head.status == 200 ? " (the whole file)" : "") +
               " to a request for " + asked;
    if (ascii_lower(head.content_type).compare(0, 10, "multipart/") == 0)
        return "answered " + asked + " with a multipart body";
    std::uint64_t first = 0, last = 0, total = 0;
    if (!parse_content_range(head.content_range, first, last, total) || first != from || last != end - 1 ||
        last >= total)
        return "answered " + asked + " with Content-Range \"" + head.content_range + "\"";
    if (file_size > 0 && total != file_size)
        return "the file there is " + std::to_string(total) + " bytes, expected " + std::to_string(file_size);
    if (head.content_length >= 0 && static_cast<std::uint64_t>(head.content_length) != end - from)
        return "answered " + asked + " with a Content-Length of " + std::to_string(head.content_length);
    return std::string();
}

std::string last_path_element(const std::string& url) {
    std::string shown = url_for_messages(url);
    const std::size_t query = shown.find('?');
    if (query != std::string::npos) shown.erase(query);
    return shown.substr(shown.rfind('/') + 1);
}

// The spans checked and planned, and checked against the file's size.
bool plan_fetch(const RangeFetch& fetch, std::uint64_t file_size, std::vector<RangeRequest>& requests,
                std::string& error) {
    const SpanSource spans = fetch.span_source();
    if (!plan_range_requests(spans, requests, error)) return false;
    if (file_size > 0 && !spans.empty()) {
        const ByteSpan last = spans[spans.size() - 1];
        if (last.offset + last.length > file_size) {
            error = "byte span " + std::to_string(spans.size() - 1) + " ends past the file's " +
                    std::to_string(file_size) + " bytes";
            return false;
        }
    }
    return true;
}

// One request's progress through its attempts.
struct RequestState {
    enum Phase { waiting, running, finished } phase = waiting;
    std::uint64_t next = 0;  // the first byte not yet fed
    std::size_t cursor = 0;  // the first span not yet wholly fed
    int attempt = 0;         // attempts begun
    std::int64_t backoff = 0;
    Clock::time_point not_before{};
    bool judged = false;      // this attempt's answer has been checked
    std::string unsupported;  // why this attempt's answer is not the range asked
    std::string sink_error;   // the caller's sink stopped the fetch
};

}  // namespace

bool file_url_path(const std::string& url, fs::path& path, std::string& error) {
    error = "unsupported URL: " + url_for_messages(url);
    if (ascii_lower(url.substr(0, 7)) != "file://") return false;
    const std::size_t slash = url.find('/', 7);
    if (slash == std::string::npos) return false;
    const std::string host = ascii_lower(url.substr(7, slash - 7));
    if (!host.empty() && host != "localhost") return false;
    std::string decoded;
    for (std::size_t i = slash; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '?' || c == '#') return false;
        if (c != '%') {
            decoded += c;
            continue;
        }
        if (i + 2 >= url.size()) return false;
        const std::string hex = url.substr(i + 1, 2);
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        const char byte = static_cast<char>(std::stoi(hex, nullptr, 16));
        if (byte == '\0') return false;
        decoded += byte;
        i += 2;
    }
    // "/C:/x" names the drive's path on Windows, where a path has a root
    // name; elsewhere it is the path as written.
    const fs::path drive = path_from_utf8(decoded.substr(1));
    path = drive.has_root_name() ? drive : path_from_utf8(decoded);
    error.clear();
    return true;
}

bool read_ranges(Updater& updater, const fs::path& path, const RangeFetch& fetch, const RangeSink& sink,
                 RangeFetchResult& result, std::string& error) {
    result = RangeFetchResult();
    std::vector<RangeRequest> requests;
    const SpanSource spans = fetch.span_source();
    if (!plan_range_requests(spans, requests, error)) return false;
    std::FILE* file = open_file(path, "rb");
    if (!file) {
        error = "cannot read " + path_text(path) + " (" + last_error_text() + ")";
        return false;
    }
    struct Closer {
        std::FILE* file;
        ~Closer() { std::fclose(file); }
    } closer{file};
    std::uint64_t size = 0;
    std::error_code ec;
    if (!file_size(path, size, ec)) {
        error = "cannot read " + path_text(path) + " (" + ec.message() + ")";
        return false;
    }
    if (fetch.file_size > 0 && size != fetch.file_size) {
        error = path_text(path) + " is " + std::to_string(size) + " bytes, expected " +
                std::to_string(fetch.file_size);
        return false;
    }
    if (!plan_fetch(fetch, size, requests, error)) return false;

    TransferProgress progress;
    progress.updater = &updater;
    progress.name = fetch.progress_name.empty() ? path_text(path.filename()) : fetch.progress_name;
    for (std::size_t i = 0; i < spans.size(); ++i) progress.total += spans[i].length;
    std::vector<char> buffer(kReadChunk);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const ByteSpan span = spans[i];
        if (!seek_file(file, span.offset)) {
            error = "cannot read " + path_text(path) + " (" + last_error_text() + ")";
            return false;
        }
        for (std::uint64_t left = span.length; left > 0;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, want, file) != want) {
                error = "cannot read " + path_text(path) + " (" +
                        (std::ferror(file) ? last_error_text() : std::string("ended early")) + ")";
                return false;
            }
            if (!sink.data(i, buffer.data(), want, error)) return false;
            left -= want;
            result.fetched += want;
            progress.report(result.fetched, false);
        }
        if (sink.done && !sink.done(i, error)) return false;
    }
    progress.report(result.fetched, true);
    return true;
}

bool fetch_ranges(Updater& updater, const RangeFetch& fetch, const DownloadOptions& options,
                  const RangeSink& sink, RangeFetchResult& result, std::string& error) {
    result = RangeFetchResult();
    const std::string& url = fetch.source;
    if (ascii_lower(url.substr(0, 7)) == "file://") {
        fs::path path;
        if (!file_url_path(url, path, error)) return false;
        return read_ranges(updater, path, fetch, sink, result, error);
    }
    if (!check_url_scheme(url, options.allow_http, error)) return false;
    std::vector<RangeRequest> requests;
    if (!plan_fetch(fetch, fetch.file_size, requests, error)) return false;
    const SpanSource spans = fetch.span_source();

    const std::size_t parallel = static_cast<std::size_t>(std::max(options.parallel_transfers, 1));
    TransferProgress progress;
    progress.updater = &updater;
    progress.name = fetch.progress_name.empty() ? last_path_element(url) : fetch.progress_name;
    for (const RangeRequest& request : requests) progress.total += request.length;
    std::uint64_t done = 0;
    // One bandwidth limit over all the transfers; each transfer's stall
    // floor is judged against its share of it, else a limited transfer
    // would read as stalled.
    RateLimit rate;
    DownloadOptions per_transfer = options;
    if (options.max_rate > 0) per_transfer.max_rate = std::max<std::uint64_t>(options.max_rate / parallel, 1);

    std::vector<RequestState> states(requests.size());
    for (std::size_t r = 0; r < requests.size(); ++r) {
        states[r].next = requests[r].offset;
        states[r].cursor = requests[r].first_span;
        states[r].backoff = std::max<std::int64_t>(options.first_backoff_ms, 0);
    }
    // After the states: its transfers' sinks point into them, and its end
    // stops what still runs without calling them.
    HttpGetBatch batch;
    std::vector<BatchResult> ended;
    std::size_t finished = 0, scan_from = 0;
    while (finished < requests.size()) {
        if (transfer_cancelled(options)) {
            error = "download failed: " + url_for_messages(url) + ": cancelled";
            return false;
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next_due = Clock::time_point::max();
        while (scan_from < requests.size() && states[scan_from].phase == RequestState::finished) ++scan_from;
        for (std::size_t r = scan_from; r < requests.size() && batch_running(batch) < parallel; ++r) {
            RequestState& state = states[r];
            if (state.phase != RequestState::waiting) continue;
            // The next part of a split span waits for the part before it.
            if (r > 0 && requests[r - 1].last_span == requests[r].first_span &&
                states[r - 1].phase != RequestState::finished)
                continue;
            if (state.not_before > now) {
                next_due = std::min(next_due, state.not_before);
                continue;
            }
            const std::uint64_t end = requests[r].offset + requests[r].length;
            HttpGetRequest request;
            request.url = url;
            request.range_from = state.next;
            request.range_length = end - state.next;
            request.receive_buffer = kRangeReceiveBuffer;
            const HttpBodySink body = [&, r, end](const HttpAnswer& head, const char* data, std::size_t size,
                                                  std::string& reason, bool&) {
                RequestState& st = states[r];
                if (!st.judged) {
                    st.judged = true;
                    st.unsupported = not_the_range(head, st.next, end, fetch.file_size);
                    if (!st.unsupported.empty()) {
                        reason = st.unsupported;
                        return false;
                    }
                }
                if (size > end - st.next) {
                    st.unsupported = "sent more than the " + std::to_string(requests[r].length) +
                                     " bytes of the range asked";
                    reason = st.unsupported;
                    return false;
                }
                if (!feed_spans(spans, sink, st.cursor, requests[r].last_span, st.next, data, size,
                                st.sink_error)) {
                    if (st.sink_error.empty()) st.sink_error = "stopped";
                    reason = st.sink_error;
                    return false;
                }
                st.next += size;
                result.fetched += size;
                done += size;
                progress.report(done, false);
                if (!keep_to_rate(rate, size, options)) {
                    reason = "cancelled";
                    return false;
                }
                return true;
            };
            state.judged = false;
            state.unsupported.clear();
            ++state.attempt;
            ++result.requests;
            std::string reason;
            if (!batch_start(batch, r, request, per_transfer, body, reason)) {
                error = "download failed: " + url_for_messages(url) + ": " + reason;
                return false;
            }
            state.phase = RequestState::running;
        }
        // Until the next event, or the first retry's pause ends; at most a
        // tenth of a second, so that a cancel is seen.
        std::int64_t wait = 100;
        if (next_due != Clock::time_point::max())
            wait = std::min<std::int64_t>(
                wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_due - now).count() + 1);
        if (batch_running(batch) == 0) {
            // Only retries are left, each waiting for its pause to end.
            pause_unless_cancelled(wait, options);
            continue;
        }
        ended.clear();
        std::string reason;
        if (!batch_wait(batch, wait, options, ended, reason)) {
            error = "download failed: " + url_for_messages(url) + ": " + reason;
            return false;
        }
        for (const BatchResult& end : ended) {
            RequestState& state = states[end.tag];
            const RangeRequest& request = requests[end.tag];
            const std::uint64_t request_end = request.offset + request.length;
            if (end.answer.http2) ++result.http2_requests;
            if (!state.sink_error.empty()) {
                error = state.sink_error;
                return false;
            }
            // An answer with no body byte is judged here: an empty 200, a
            // 416, a 206 of nothing.
            if (state.unsupported.empty() && !state.judged && (end.ok || end.answer.status == 416))
                state.unsupported = not_the_range(end.answer, state.next, request_end, fetch.file_size);
            if (!state.unsupported.empty()) {
                result.ranges_unsupported = true;
                error = "range requests not served: " + url_for_messages(url) + ": " + state.unsupported;
                return false;
            }
            std::string why = end.reason;
            bool transient = end.transient;
            if (end.ok && state.next == request_end) {
                state.phase = RequestState::finished;
                ++finished;
                continue;
            }
            if (end.ok) {
                // Ended cleanly before the range's end: a connection closed
                // by a server that declared no length is a cut like any.
                why = "body cut short at " + std::to_string(state.next - request.offset) + " of " +
                      std::to_string(request.length) + " bytes";
                transient = true;
            }
            // A cache that cannot fetch ranges from its origin answers each
            // one 5xx at once, however long it is asked; the whole file may
            // still come through it. Three such answers are enough to tell.
            const bool server_error = transient && end.answer.status >= 500;
            if (transient && (state.attempt >= options.max_attempts ||
                              (server_error && state.attempt >= kRangeServerErrorAttempts))) {
                result.ranges_failing = true;
                error = "range requests keep failing: " + url_for_messages(url) + ": " + why + " (" +
                        std::to_string(state.attempt) + " attempts)";
                return false;
            }
            std::int64_t pause = 0;
            if (!plan_retry(updater, "Range request", url, state.attempt, why, transient, end.answer, options,
                            state.backoff, pause, error))
                return false;
            ++result.retries;
            state.phase = RequestState::waiting;
            state.not_before = Clock::now() + std::chrono::milliseconds(pause);
        }
    }
    progress.report(done, true);
    return true;
}

}  // namespace updater
