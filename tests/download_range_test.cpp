// Ranged fetches: how spans become requests (a table), then the fetch
// against nginx (ranges over HTTP/1.1, TLS and HTTP/2, one range per request
// as its access log shows) and against the fault server's answers to ranges,
// and the same interface over a local file. Each row checks every span's
// bytes and their order, the counts and the message.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/support/download_servers.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/download/range_fetch.h"
#include "updater/download/range_plan.h"

namespace updater {
namespace {

using updater_test::patterned_bytes;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

const fs::path kServerDir = KOVREL_DOWNLOAD_SERVERS;
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// Ranges run four at a time as streams of one HTTP/2 connection where the
// server offers it: the libcurl of every build, the Windows builds' own
// (scripts/setup.sh), must have HTTP/2 for that.
TEST(HttpVersions, Http2IsBuiltIn) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << "libcurl " << info->version << " without HTTP/2";
}

// (spans) -> the requests, or the start of the refusal.
TEST(RangePlanTest, SpansBecomeRequests) {
    struct Case {
        const char* name;
        std::vector<ByteSpan> spans;
        std::vector<RangeRequest> expected;  // {offset, length, first_span, last_span}
        const char* error;                   // nullptr: planned
    };
    const Case cases[] = {
        {"nothing", {}, {}, nullptr},
        {"one span", {{100, 50}}, {{100, 50, 0, 0}}, nullptr},
        {"touching spans share a request", {{0, 10}, {10, 20}}, {{0, 30, 0, 1}}, nullptr},
        {"a gap of 1 KiB is fetched however small the spans",
         {{0, 10}, {10 + KiB, 5}},
         {{0, 10 + KiB + 5, 0, 1}},
         nullptr},
        {"a larger gap is not fetched for small spans",
         {{0, 10}, {10 + KiB + 1, 5}},
         {{0, 10, 0, 0}, {10 + KiB + 1, 5, 1, 1}},
         nullptr},
        {"a gap of 64 KiB is fetched for spans eight times larger",
         {{0, 512 * KiB - 5}, {512 * KiB - 5 + 64 * KiB, 5}},
         {{0, 576 * KiB, 0, 1}},
         nullptr},
        {"a gap of one byte more is not",
         {{0, MiB}, {MiB + 64 * KiB + 1, 5}},
         {{0, MiB, 0, 0}, {MiB + 64 * KiB + 1, 5, 1, 1}},
         nullptr},
        {"the smallest gaps take the eighth first",
         {{0, 16 * KiB}, {19 * KiB, 8 * KiB}, {29 * KiB, 8 * KiB}},
         {{0, 16 * KiB, 0, 0}, {19 * KiB, 18 * KiB, 1, 2}},
         nullptr},
        {"three near, one far",
         {{0, 100}, {200, 100}, {1000, 1}, {MiB, 10}},
         {{0, 1001, 0, 2}, {MiB, 10, 3, 3}},
         nullptr},
        {"exactly 8 MiB is one request", {{5, 8 * MiB}}, {{5, 8 * MiB, 0, 0}}, nullptr},
        {"a byte more is two", {{5, 8 * MiB + 1}}, {{5, 8 * MiB, 0, 0}, {8 * MiB + 5, 1, 0, 0}}, nullptr},
        {"20 MiB in 8 MiB pieces",
         {{0, 20 * MiB}},
         {{0, 8 * MiB, 0, 0}, {8 * MiB, 8 * MiB, 0, 0}, {16 * MiB, 4 * MiB, 0, 0}},
         nullptr},
        {"a small span joins a long span's last piece",
         {{0, 20 * MiB}, {20 * MiB + 10, 100}},
         {{0, 8 * MiB, 0, 0}, {8 * MiB, 8 * MiB, 0, 0}, {16 * MiB, 4 * MiB + 110, 0, 1}},
         nullptr},
        {"a span that would pass 8 MiB begins a request",
         {{0, 8 * MiB - 10}, {8 * MiB - 5, 100}},
         {{0, 8 * MiB - 10, 0, 0}, {8 * MiB - 5, 100, 1, 1}},
         nullptr},
        {"a long span after a short one is not split to fill the first",
         {{0, 10}, {20, 9 * MiB}},
         {{0, 10, 0, 0}, {20, 8 * MiB, 1, 1}, {20 + 8 * MiB, MiB, 1, 1}},
         nullptr},
        {"far into a large file", {{(5ull << 30) + 7, 3}}, {{(5ull << 30) + 7, 3, 0, 0}}, nullptr},
        {"an empty span", {{0, 10}, {20, 0}}, {}, "byte span 1 is empty"},
        {"overlapping spans",
         {{0, 10}, {9, 5}},
         {},
         "byte span 1 begins before the end of the span before it"},
        {"spans out of order",
         {{100, 10}, {0, 5}},
         {},
         "byte span 1 begins before the end of the span before it"},
        {"past the largest offset", {{~0ull - 5, 10}}, {}, "byte span 0 runs past the largest offset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RangeRequest> requests;
        std::string error;
        const bool ok = plan_range_requests(c.spans, requests, error);
        // The same spans lent through an accessor plan the same requests.
        std::vector<RangeRequest> lent_requests;
        std::string lent_error;
        const SpanSource lent(c.spans.size(), [&c](std::size_t i) { return c.spans[i]; });
        EXPECT_EQ(plan_range_requests(lent, lent_requests, lent_error), ok);
        EXPECT_EQ(lent_error, error);
        ASSERT_EQ(lent_requests.size(), requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_TRUE(lent_requests[i].offset == requests[i].offset &&
                        lent_requests[i].length == requests[i].length &&
                        lent_requests[i].first_span == requests[i].first_span &&
                        lent_requests[i].last_span == requests[i].last_span);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_OK(ok, error);
        ASSERT_EQ(requests.size(), c.expected.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            EXPECT_EQ(requests[i].offset, c.expected[i].offset);
            EXPECT_EQ(requests[i].length, c.expected[i].length);
            EXPECT_EQ(requests[i].first_span, c.expected[i].first_span);
            EXPECT_EQ(requests[i].last_span, c.expected[i].last_span);
        }
        // Every byte of every span is in exactly one request, in order.
        std::uint64_t covered = 0, spans_total = 0;
        for (const ByteSpan& span : c.spans) spans_total += span.length;
        for (std::size_t s = 0; s < c.spans.size(); ++s)
            for (const RangeRequest& request : requests) {
                const std::uint64_t from = std::max(request.offset, c.spans[s].offset);
                const std::uint64_t to =
                    std::min(request.offset + request.length, c.spans[s].offset + c.spans[s].length);
                if (to > from) {
                    covered += to - from;
                    EXPECT_TRUE(s >= request.first_span && s <= request.last_span);
                }
            }
        EXPECT_EQ(covered, spans_total);
    }
}

// The spans every fetch below asks for, in a file of 9 MiB and a bit: two
// that share a request, one beyond the merge gap, one longer than a request
// (split in two), and one that joins the long one's last piece: four
// requests.
const std::uint64_t kFileSize = 9 * MiB + 300 * KiB;
const std::vector<ByteSpan> kSpans = {{0, 100},
                                      {150, 1000},
                                      {100 * KiB, 100 * KiB},
                                      {300 * KiB, 8 * MiB + 500 * KiB},
                                      {8 * MiB + 800 * KiB + 10, 100}};
constexpr std::uint64_t kRequests = 4;

// The bytes of kSpans' requests, gaps included.
std::uint64_t requested_bytes() {
    std::vector<RangeRequest> requests;
    std::string error;
    EXPECT_TRUE(plan_range_requests(kSpans, requests, error)) << error;
    EXPECT_EQ(requests.size(), kRequests);
    std::uint64_t total = 0;
    for (const RangeRequest& request : requests) total += request.length;
    return total;
}

class RangeFetchTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        settings = updater_test::download_server_settings(kServerDir);
        ASSERT_EQ(settings.count("h2_port"), 1u) << "servers not started: " << path_text(kServerDir);
        served = "r" + dir.filename().string();
        for (char& c : served)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        bytes = patterned_bytes(kFileSize, 5);
        options.allow_http = true;
        options.first_backoff_ms = 10;
        options.max_backoff_ms = 1000;
        options.max_attempts = 4;
        options.ca_file = path_to_utf8(kServerDir / "ca.pem");
        updater.log = [this](const std::string& line) { log += line + "\n"; };
        updater.progress = [this](const ProgressRecord& record) { last_progress = record; };
    }
    // The file under <served>/<name> on every server; its URL on `base`.
    std::string publish(const std::string& base, const std::string& name) {
        write_file(kServerDir / "root" / served / name, bytes);
        return base + served + "/" + name;
    }
    std::string server(const char* scheme, const char* port) const {
        return std::string(scheme) + "://127.0.0.1:" + settings.at(port) + "/";
    }
    // Fetches kSpans of `source` into `got`, checking that each span's bytes
    // come in order and that `done` follows its last byte, once.
    bool fetch(const std::string& source, std::uint64_t file_size, std::string& error) {
        got.assign(kSpans.size(), std::string());
        done.assign(kSpans.size(), 0);
        order_broken = false;
        RangeSink sink;
        sink.data = [this](std::size_t span, const char* data, std::size_t size, std::string&) {
            if (done[span] > 0) order_broken = true;
            got[span].append(data, size);
            return true;
        };
        sink.done = [this](std::size_t span, std::string&) {
            if (got[span].size() != kSpans[span].length) order_broken = true;
            ++done[span];
            return true;
        };
        RangeFetch request;
        request.source = source;
        request.file_size = file_size;
        request.spans = kSpans;
        log.clear();
        return fetch_ranges(updater, request, options, sink, result, error);
    }
    void expect_all_spans() {
        for (std::size_t i = 0; i < kSpans.size(); ++i) {
            SCOPED_TRACE("span " + std::to_string(i));
            EXPECT_TRUE(got[i] == bytes.substr(kSpans[i].offset, kSpans[i].length));
            EXPECT_EQ(done[i], 1);
        }
        EXPECT_FALSE(order_broken);
        EXPECT_EQ(last_progress.done, last_progress.total);
    }

    std::map<std::string, std::string> settings;
    std::string served, bytes, log;
    DownloadOptions options;
    Updater updater;
    RangeFetchResult result;
    ProgressRecord last_progress;
    std::vector<std::string> got;
    std::vector<int> done;
    bool order_broken = false;
};

// One table over the servers: what each answer to a range comes to.
TEST_F(RangeFetchTest, AnswersToRanges) {
    struct Case {
        const char* name;
        const char* scheme;
        const char* port;
        const char* fault;  // the fault server's first path element; nullptr for nginx
        bool ok;
        bool unsupported;     // result.ranges_unsupported
        const char* message;  // in the error on failure, in the log on success ("" for none)
        int retries;
        std::uint64_t file_size;  // what the caller expects; 0: not given
    };
    const Case cases[] = {
        {"nginx over http", "http", "http_port", nullptr, true, false, "", 0, kFileSize},
        {"nginx over https", "https", "https_port", nullptr, true, false, "", 0, kFileSize},
        {"nginx over HTTP/2", "https", "h2_port", nullptr, true, false, "", 0, kFileSize},
        {"nginx, file size not given", "http", "http_port", nullptr, true, false, "", 0, 0},
        {"nginx, another file than expected", "http", "http_port", nullptr, false, true,
         "the file there is 9744384 bytes, expected 9744385", 0, kFileSize + 1},
        {"one range per request", "http", "fault_port", "ranges", true, false, "", 0, kFileSize},
        {"cut mid-range, resumed", "http", "fault_port", "rangecut", true, false,
         "Range request attempt 1 of 4 failed", 1, kFileSize},
        {"503, then the range", "http", "fault_port", "503", true, false, "failed (HTTP status 503)", 1,
         kFileSize},
        {"200 to a range", "http", "fault_port", "range200", false, true, "range requests not served: ", 0,
         kFileSize},
        {"a server without ranges", "http", "fault_port", "norangesupport", false, true,
         "answered 200 (the whole file) to a request for bytes ", 0, kFileSize},
        {"416", "http", "fault_port", "range416", false, true, "answered 416 to a request for bytes ", 0,
         kFileSize},
        {"another range than asked", "http", "fault_port", "rangewrong", false, true,
         "with Content-Range \"bytes ", 0, kFileSize},
        {"a multipart answer", "http", "fault_port", "multipart", false, true, "with a multipart body", 0,
         kFileSize},
        {"a body longer than the range", "http", "fault_port", "rangelong", false, true,
         "sent more than the ", 0, kFileSize},
        {"a Content-Length shorter than the range", "http", "fault_port", "rangeshort", false, true,
         "with a Content-Length of ", 0, kFileSize},
        {"404", "http", "fault_port", "404", false, false, "HTTP status 404", 0, kFileSize},
        // A cache whose range fetches from its origin fail: every range 503,
        // on every request running, so the retries are not counted here.
        {"every range 503, a whole GET served", "http", "fault_port", "range503", false, false,
         "range requests keep failing: ", -1, kFileSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name =
            std::string(c.fault ? c.fault : c.port) + std::to_string(&c - cases) + ".zip";
        const std::string url =
            publish(server(c.scheme, c.port) + (c.fault ? std::string(c.fault) + "/" : std::string()), name);
        std::string error;
        const bool ok = fetch(url, c.file_size, error);
        EXPECT_EQ(ok, c.ok) << error;
        EXPECT_EQ(result.ranges_unsupported, c.unsupported) << error;
        // Given up after three answers of 5xx, not after every attempt.
        EXPECT_EQ(result.ranges_failing, std::string(c.message).find("keep failing") != std::string::npos)
            << error;
        if (c.retries >= 0) {
            EXPECT_EQ(result.retries, c.retries) << log;
        }
        if (c.ok) {
            expect_all_spans();
            EXPECT_EQ(result.requests, kRequests + c.retries);
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_NE(error.find(url_for_messages(url)), std::string::npos) << error;
        }
        // A cut range resumes at the byte reached: nothing is fetched twice.
        if (c.ok) {
            EXPECT_EQ(result.fetched, requested_bytes());
        }
        if (c.ok && std::string(c.port) == "h2_port" && !updater_test::running_under_wine()) {
            // libcurl's Schannel code offers no ALPN under Wine (it asks
            // ntdll for wine_get_version), so TLS servers never get to offer
            // HTTP/2 there; HttpVersions.Http2IsBuiltIn covers that build.
            EXPECT_EQ(result.http2_requests, kRequests);
        }
        if (c.ok && !c.fault) {
            // nginx saw each request once, each asking for one range.
            const std::vector<std::string> lines =
                updater_test::nginx_log_lines(kServerDir, served + "/" + name, kRequests);
            EXPECT_EQ(lines.size(), kRequests);
            for (const std::string& line : lines) {
                EXPECT_NE(line.find("\" 206 "), std::string::npos) << line;
                EXPECT_NE(line.find("range=\"bytes="), std::string::npos) << line;
                EXPECT_EQ(line.find(','), std::string::npos) << line;
            }
        }
    }
}

// The same spans from a local copy of the file, by path and by file:// URL.
TEST_F(RangeFetchTest, LocalFilesServeTheSameInterface) {
    const fs::path file = dir / "bundle dir" / "full.zip";
    write_file(file, bytes);
    std::string url = "file://";
    std::string generic = path_to_utf8(file);
    std::replace(generic.begin(), generic.end(), '\\', '/');
    if (generic[0] != '/') url += "/";  // a drive: "file:///C:/..."
    for (char c : generic) url += c == ' ' ? std::string("%20") : std::string(1, c);
    std::string error;
    ASSERT_OK(fetch(url, kFileSize, error), error);
    expect_all_spans();
    EXPECT_EQ(result.requests, 0u);
    std::uint64_t spans_total = 0;
    for (const ByteSpan& span : kSpans) spans_total += span.length;
    EXPECT_EQ(result.fetched, spans_total) << "no gap is read";

    RangeFetch request;
    request.file_size = kFileSize + 1;
    request.spans = kSpans;
    RangeSink sink;
    sink.data = [](std::size_t, const char*, std::size_t, std::string&) { return true; };
    EXPECT_FALSE(read_ranges(updater, file, request, sink, result, error));
    EXPECT_NE(error.find("is 9744384 bytes, expected 9744385"), std::string::npos) << error;
    request.file_size = 0;
    request.spans = {{kFileSize - 10, 11}};
    EXPECT_FALSE(read_ranges(updater, file, request, sink, result, error));
    EXPECT_EQ(error, "byte span 0 ends past the file's 9744384 bytes");
    EXPECT_FALSE(read_ranges(updater, dir / "missing.zip", request, sink, result, error));
    EXPECT_EQ(error.rfind("cannot read ", 0), 0u) << error;
}

// A sink or a span check that fails stops the fetch with its own error.
TEST_F(RangeFetchTest, TheCallersErrorStopsTheFetch) {
    const std::string url = publish(server("http", "http_port"), "stop.zip");
    RangeFetch request;
    request.source = url;
    request.spans = kSpans;
    RangeSink sink;
    sink.data = [](std::size_t, const char*, std::size_t, std::string&) { return true; };
    sink.done = [](std::size_t span, std::string& error) {
        if (span != 2) return true;
        error = "checksum mismatch in span 2";
        return false;
    };
    std::string error;
    EXPECT_FALSE(fetch_ranges(updater, request, options, sink, result, error));
    EXPECT_EQ(error, "checksum mismatch in span 2");
    EXPECT_FALSE(result.ranges_unsupported);
}

}  // namespace
}  // namespace updater
