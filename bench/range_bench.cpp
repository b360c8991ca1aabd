// Ranged fetches from nginx on 127.0.0.1: many small spans scattered over a
// large file (the entries of a full bundle that differ), fetched one request
// at a time and four at a time, over plain HTTP/1.1, TLS and HTTP/2, with
// the requests sent, the bytes fetched, the time and the process's peak
// resident memory (which stays flat however much is fetched).
//
//   range_bench [--mib N] [--spans N] [--span-kib N] [--dir DIR]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/download/range_fetch.h"

// Writes one large file, lets local servers offer it, and fetches the same evenly spaced spans
// through each protocol, first with one transfer and then with four. A single span list serves all
// six runs; only the URL and the parallel setting change between them. The sink counts bytes and
// keeps none, so the peak memory shown is not inflated by stored spans. The servers must be
// running before the first fetch, and the first fetch that fails ends the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::run_program;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 512, spans = 2000, span_kib = 24;
    fs::path dir = fs::temp_directory_path() / "kovrel-range-bench";
    // Flags are taken in pairs with their values; an unknown flag, or a last one without a value,
    // is passed over silently.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--spans") spans = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--span-kib") span_kib = std::strtoull(argv[i + 1], nullptr, 10);
        if (flag == "--dir") dir = argv[i + 1];
    }
    const std::uint64_t size = mib << 20;
    // With the defaults, 536870912 / 2000 gives a stride of 268435 bytes, well above the 24576 of
    // a span. A stride no shorter than a span keeps spans from overlapping and the last one inside
    // the file.
    const std::uint64_t stride = size / spans;
    if (stride < span_kib * 1024) bench::die("spans do not fit in the file");
    std::error_code ec;
    // Whatever --dir names is deleted with all its contents, here and again at the end.
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "servers" / "root", ec);
    {
        // The inner scope closes the stream, flushing the file to its full size before the servers
        // start.
        std::ofstream out(dir / "servers" / "root" / "full.zip", std::ios::binary);
        std::vector<char> block(1 << 20, 'k');
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), block.size());
    }
    const std::map<std::string, std::string> ports = bench::start_servers(dir / "servers").ports;

    updater::RangeFetch fetch;
    fetch.file_size = size;
    for (std::uint64_t i = 0; i < spans; ++i) fetch.spans.push_back({i * stride, span_kib * 1024});
    std::cout << "range_bench: " << spans << " spans of " << span_kib << " KiB over " << mib
              << " MiB (one every " << stride / 1024 << " KiB)\n";
    const std::pair<const char*, std::string> servers[] = {
        {"http/1.1", "http://127.0.0.1:" + ports.at("http_port") + "/full.zip"},
        {"https/1.1", "https://127.0.0.1:" + ports.at("https_port") + "/full.zip"},
        {"https/2", "https://127.0.0.1:" + ports.at("h2_port") + "/full.zip"},
    };
    for (const auto& server : servers) {
        for (int parallel : {1, 4}) {
            updater::DownloadOptions options;
            // Needed for the plain http URL; the two https runs share the setting.
            options.allow_http = true;
            options.ca_file = (dir / "servers" / "ca.pem").string();
            options.parallel_transfers = parallel;
            updater::Updater updater;
            updater.log = [](const std::string&) {};
            std::uint64_t delivered = 0;
            updater::RangeSink sink;
            sink.data = [&](std::size_t, const char*, std::size_t n, std::string&) {
                delivered += n;
                return true;
            };
            // Set before the clock starts, so the time covers the fetch alone.
            fetch.source = server.second;
            updater::RangeFetchResult result;
            std::string error;
            const auto start = Clock::now();
            if (!updater::fetch_ranges(updater, fetch, options, sink, result, error)) bench::die(error);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            std::cout << "  " << server.first << ", " << parallel << " at once: " << result.requests
                      << " requests (" << result.http2_requests << " over HTTP/2), " << result.fetched / 1024
                      << " KiB fetched for " << delivered / 1024 << " KiB of spans, " << seconds
                      << " s, peak RSS " << bench::own_peak_rss_kib() << " KiB\n";
        }
    }
    bench::stop_servers();
    fs::remove_all(dir, ec);
    return 0;
}
