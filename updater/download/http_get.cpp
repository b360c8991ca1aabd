// The transport under the downloader, over libcurl's easy interface: the same
// code in both builds (OpenSSL natively, Windows' own TLS and certificate
// store in the mingw build). Certificate and host checks stay at libcurl's
// defaults, which check both; nothing here turns them off.
#include "updater/download/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "updater/download/proxy.h"

namespace updater {

namespace {

// curl_global_init is not thread-safe; the first transfer of the process
// makes the one call.
bool global_init_once() {
    static std::once_flag flag;
    static CURLcode code = CURLE_OK;
    std::call_once(flag, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code == CURLE_OK;
}

// One transfer's handle and what its callbacks fill in. libcurl keeps
// pointers into it, so it stays where it was made until it is freed.
struct EasyTransfer {
    CURL* curl = nullptr;  // made by configure, after libcurl's global setup
    curl_slist* headers = nullptr;
    HttpBodySink sink;
    HttpAnswer answer;
    std::string stop_reason;  // set when the sink stopped the transfer
    bool stop_transient = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string range;
    bool https = false;
    std::int64_t stall_floor = 0;
    EasyTransfer() = default;
    EasyTransfer(const EasyTransfer&) = delete;
    EasyTransfer& operator=(const EasyTransfer&) = delete;
    ~EasyTransfer() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

std::string trim(const char* data, std::size_t size) {
    std::size_t begin = 0;
    while (begin < size && (data[begin] == ' ' || data[begin] == '\t')) ++begin;
    while (size > begin && (data[size - 1] == '\r' || data[size - 1] == '\n' || data[size - 1] == ' ' ||
                            data[size - 1] == '\t'))
        --size;
    return std::string(data + begin, size - begin);
}

bool header_is(const std::string& name, const char* wanted) {
    if (name.size() != std::strlen(wanted)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// Retry-After is either whole seconds or an HTTP date.
std::int64_t retry_after_ms(const std::string& value) {
    if (value.empty()) return -1;
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        if (value.size() > 9) return -1;
        return std::strtoll(value.c_str(), nullptr, 10) * 1000;
    }
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1) return -1;
    const time_t now = time(nullptr);
    return when > now ? static_cast<std::int64_t>(when - now) * 1000 : 0;
}

// Every answer's header lines, redirects included: a status line starts the
// record of a new answer, so only the final answer's fields remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    EasyTransfer& transfer = *static_cast<EasyTransfer*>(user);
    const std::size_t length = size * count;
    if (length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        transfer.answer = HttpAnswer();
        const std::string line = trim(data, length);
        const std::size_t space = line.find(' ');
        if (space != std::string::npos)
            transfer.answer.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
        return length;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', length));
    if (!colon) return length;
    const std::string name(data, colon - data);
    const std::string value = trim(colon + 1, length - (colon + 1 - data));
    HttpAnswer& answer = transfer.answer;
    if (header_is(name, "etag"))
        answer.etag = value;
    else if (header_is(name, "last-modified"))
        answer.last_modified = value;
    else if (header_is(name, "content-range"))
        answer.content_range = value;
    else if (header_is(name, "content-type"))
        answer.content_type = value;
    else if (header_is(name, "retry-after"))
        answer.retry_after_ms = retry_after_ms(value);
    else if (header_is(name, "content-length")) {
        char* end = nullptr;
        const long long parsed = std::strtoll(value.c_str(), &end, 10);
        if (end != value.c_str() && *end == '\0' && parsed >= 0) answer.content_length = parsed;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    EasyTransfer& transfer = *static_cast<EasyTransfer*>(user);
    const std::size_t length = size * count;
    if (transfer.sink(transfer.answer, data, length, transfer.stop_reason, transfer.stop_transient))
        return length;
    if (transfer.stop_reason.empty()) transfer.stop_reason = "stopped";
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
}

// Called by libcurl about once a second even while nothing arrives
// (connecting, a stall): a cancel ends the transfer there too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

bool is_https(const std::string& url) {
    static const char prefix[] = "https://";
    if (url.size() < sizeof prefix - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof prefix; ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Whether another attempt may succeed where this one failed.
bool transient_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_PARTIAL_FILE:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_WEIRD_SERVER_REPLY:
            return true;
        default:
            return false;
    }
}

bool transient_status(long status) { return status >= 500 || status == 408 || status == 429; }

// Every option of one transfer: the same for a single GET and for one of
// several run together.
bool configure(EasyTransfer& transfer, const HttpGetRequest& request, const DownloadOptions& options,
               std::string& reason) {
    if (!global_init_once()) {
        reason = "cannot initialise libcurl";
        return false;
    }
    transfer.curl = curl_easy_init();
    if (!transfer.curl) {
        reason = "cannot create a libcurl handle";
        return false;
    }
    CURL* curl = transfer.curl;
    transfer.https = is_https(request.url);
    // A redirect may never leave TLS; plain http is followed only from
    // plain http and only where it is allowed at all.
    const char* protocols = options.allow_http ? "http,https" : "https";
    const char* redirect_protocols = transfer.https ? "https" : protocols;
    // The bandwidth limit is the downloader's own (libcurl 7.88's let short
    // transfers through unlimited, seen here); a limit below the stall floor
    // would read as a stall.
    transfer.stall_floor =
        options.max_rate > 0 && static_cast<std::int64_t>(options.max_rate) < options.stall_floor * 2
            ? std::max<std::int64_t>(static_cast<std::int64_t>(options.max_rate) / 2, 1)
            : options.stall_floor;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.error_buffer);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(transfer.stall_floor));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_seconds));
    if (request.timeout_ms > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kovrel-updater");
    // HTTP/2 where the server offers it over TLS (several transfers then
    // share one connection); HTTP/1.1 otherwise.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // The system's proxy where libcurl does not read it itself (Windows'
    // Internet settings); the environment's otherwise.
    const std::string proxy = system_proxy_for(request.url);
    if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // A bigger receive buffer than the default 16 KiB takes more of a fast
    // link per read; still a fixed, small amount of memory. The sink gets
    // the body in pieces of at most CURL_MAX_WRITE_SIZE (16 KiB) whatever
    // this size (seen here: 65,536 calls for 1 GiB), so nothing above it may
    // count on larger pieces.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE,
                     static_cast<long>(request.receive_buffer ? request.receive_buffer : 256 * 1024));
    if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    // Windows' TLS checks revocation through the network; a private CA or an
    // offline machine has no answer to give, which must not count as revoked.
    // A certificate that is known to be revoked still fails.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (request.accept_compressed) {
        // A document (the manifest, its signature) may come compressed, as
        // servers and CDNs send JSON to clients that ask: "" offers exactly
        // the codings this libcurl decodes, and the sink gets the decoded
        // bytes, whose length the caller bounds.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    } else {
        // The body is an exact copy of a file, which a range or a resume
        // addresses by offset: no content coding.
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    if (options.cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, options.cancel);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    if (request.range_length > 0) {
        transfer.range = std::to_string(request.range_from) + "-" +
                         std::to_string(request.range_from + request.range_length - 1);
        curl_easy_setopt(curl, CURLOPT_RANGE, transfer.range.c_str());
    } else if (request.range_from > 0) {
        transfer.range = std::to_string(request.range_from) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, transfer.range.c_str());
    }
    if (!transfer.range.empty() && !request.if_range.empty())
        transfer.headers = curl_slist_append(transfer.headers, ("If-Range: " + request.if_range).c_str());
    if (request.no_cache) transfer.headers = curl_slist_append(transfer.headers, "Cache-Control: no-cache");
    // The validators go back exactly as the server gave them (a weak ETag
    // included: nginx's compression makes its ETags weak), not as a time
    // libcurl would format again.
    if (!request.if_none_match.empty())
        transfer.headers =
            curl_slist_append(transfer.headers, ("If-None-Match: " + request.if_none_match).c_str());
    if (!request.if_modified_since.empty())
        transfer.headers =
            curl_slist_append(transfer.headers, ("If-Modified-Since: " + request.if_modified_since).c_str());
    if (transfer.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers);
    return true;
}

// What a finished transfer comes to, as http_get reports it.
bool outcome(EasyTransfer& transfer, CURLcode code, const DownloadOptions& options, std::string& reason,
             bool& transient) {
    CURL* curl = transfer.curl;
    HttpAnswer& answer = transfer.answer;
    transient = false;
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        answer.url = effective;
    long version = 0;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
        answer.http2 = version == CURL_HTTP_VERSION_2_0;
    if (code == CURLE_OK) {
        if (answer.status >= 200 && answer.status < 300) return true;
        reason = "unexpected HTTP status " + std::to_string(answer.status);
        return false;
    }
    if (!transfer.stop_reason.empty()) {
        reason = transfer.stop_reason;
        transient = transfer.stop_transient;
        return false;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        if (status > 0) answer.status = status;
        reason = "HTTP status " + std::to_string(answer.status);
        transient = transient_status(answer.status);
        return false;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        reason = "cancelled";
        return false;
    }
    if (code == CURLE_TOO_MANY_REDIRECTS) {
        reason = "more than " + std::to_string(options.max_redirects) + " redirects";
        return false;
    }
    if (code == CURLE_UNSUPPORTED_PROTOCOL && status >= 300 && status < 400) {
        char* target = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
        reason = std::string("redirect refused") +
                 (transfer.https ? " (https to a plain or other protocol)" : "") + ": " +
                 url_for_messages(target ? target : "");
        return false;
    }
    if (code == CURLE_OPERATION_TIMEDOUT && answer.status >= 200) {
        reason = "stalled: under " + std::to_string(transfer.stall_floor) + " bytes per second for " +
                 std::to_string(options.stall_seconds) + " s";
        transient = true;
        return false;
    }
    // libcurl's own words ("Unrecognized or bad HTTP Content or
    // Transfer-Encoding") do not say that it was the body that failed.
    reason = code == CURLE_BAD_CONTENT_ENCODING
                 ? std::string("the body does not decode as its Content-Encoding says: ") +
                       curl_easy_strerror(code)
                 : std::string(curl_easy_strerror(code));
    if (transfer.error_buffer[0])
        reason += std::string(" (") + trim(transfer.error_buffer, std::strlen(transfer.error_buffer)) + ")";
    transient = transient_code(code);
    return false;
}

struct MultiHandle {
    CURLM* multi = curl_multi_init();
    ~MultiHandle() {
        if (multi) curl_multi_cleanup(multi);
    }
};

}  // namespace

bool http_get(const HttpGetRequest& request, const DownloadOptions& options, const HttpBodySink& sink,
              HttpAnswer& answer, std::string& reason, bool& transient) {
    answer = HttpAnswer();
    transient = false;
    EasyTransfer transfer;
    transfer.sink = sink;
    if (!configure(transfer, request, options, reason)) return false;
    const CURLcode code = curl_easy_perform(transfer.curl);
    const bool ok = outcome(transfer, code, options, reason, transient);
    answer = transfer.answer;
    return ok;
}

struct HttpGetBatch::State {
    MultiHandle handle;
    // Running transfers by tag; each removed from the multi handle before
    // it is freed.
    std::map<std::size_t, std::unique_ptr<EasyTransfer>> running;
    ~State() {
        for (auto& entry : running) curl_multi_remove_handle(handle.multi, entry.second->curl);
    }
};

HttpGetBatch::HttpGetBatch() = default;
HttpGetBatch::~HttpGetBatch() = default;

bool batch_start(HttpGetBatch& batch, std::size_t tag, const HttpGetRequest& request,
                 const DownloadOptions& options, const HttpBodySink& sink, std::string& reason) {
    if (!global_init_once()) {
        reason = "cannot initialise libcurl";
        return false;
    }
    if (!batch.state) {
        batch.state.reset(new HttpGetBatch::State());
        if (!batch.state->handle.multi) {
            batch.state.reset();
            reason = "cannot create a libcurl multi handle";
            return false;
        }
        // Streams of one HTTP/2 connection where the server offers it.
        curl_multi_setopt(batch.state->handle.multi, CURLMOPT_PIPELINING,
                          static_cast<long>(CURLPIPE_MULTIPLEX));
    }
    if (batch.state->running.count(tag)) {
        reason = "transfer " + std::to_string(tag) + " is already running";
        return false;
    }
    std::unique_ptr<EasyTransfer> transfer(new EasyTransfer());
    transfer->sink = sink;
    if (!configure(*transfer, request, options, reason)) return false;
    // Waits for a connection that can carry another stream rather than
    // opening one of its own, when one is being set up.
    curl_easy_setopt(transfer->curl, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(transfer->curl, CURLOPT_PRIVATE,
                     reinterpret_cast<char*>(static_cast<std::uintptr_t>(tag)));
    if (curl_multi_add_handle(batch.state->handle.multi, transfer->curl) != CURLM_OK) {
        reason = "cannot start a transfer";
        return false;
    }
    batch.state->running[tag] = std::move(transfer);
    return true;
}

std::size_t batch_running(const HttpGetBatch& batch) { return batch.state ? batch.state->running.size() : 0; }

bool batch_wait(HttpGetBatch& batch, std::int64_t wait_ms, const DownloadOptions& options,
                std::vector<BatchResult>& finished, std::string& reason) {
    if (!batch.state || batch.state->running.empty()) return true;
    CURLM* multi = batch.state->handle.multi;
    int still_running = 0;
    CURLMcode code = curl_multi_perform(multi, &still_running);
    if (code == CURLM_OK && still_running > 0)
        code =
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait_ms, 0)), nullptr);
    if (code == CURLM_OK) code = curl_multi_perform(multi, &still_running);
    if (code != CURLM_OK) {
        reason = curl_multi_strerror(code);
        return false;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        char* private_data = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &private_data);
        const std::size_t tag = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(private_data));
        auto found = batch.state->running.find(tag);
        if (found == batch.state->running.end()) continue;
        BatchResult result;
        result.tag = tag;
        EasyTransfer& transfer = *found->second;
        result.ok = outcome(transfer, message->data.result, options, result.reason, result.transient);
        result.answer = transfer.answer;
        curl_multi_remove_handle(multi, transfer.curl);
        batch.state->running.erase(found);
        finished.push_back(std::move(result));
    }
    return true;
}

}  // namespace updater
