// The downloader against curl on the same URL: a bundle (1 GiB by default)
// served by nginx on 127.0.0.1, fetched by `curl -s -o /dev/null` (the
// transfer alone), by `curl -s -o <file>` (the transfer written to a file),
// and by download_artifact, which also checks the CRC-32 or the SHA-256 as
// it writes, then renames the file. Each downloader run is a child process of its own, so that
// its peak resident memory is its own. Then a cut at half: a run cancelled
// once half the file is on disk, and the run that resumes it, with the
// bytes fetched twice.
//
// The two checked downloads take turns at running first after curl's.
//
//   download_bench [--mib N] [--runs N] [--dir DIR]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/common/crc32.h"
#include "updater/download/download.h"
#include "updater/hash/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::run_program;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

// Child mode: one download_artifact run. Prints "<fetched> <peak KiB>".
// With cut_half, the run cancels itself once half the file is written.
int child_main(int argc, char** argv) {
    if (argc != 8) return 2;
    const std::string url = argv[2];
    const fs::path downloads = argv[3];
    updater::DownloadArtifact artifact;
    artifact.file = argv[4];
    artifact.size_bytes = std::strtoull(argv[5], nullptr, 10);
    artifact.checksum = argv[6];
    artifact.hash_algorithm = artifact.checksum.size() == 64 ? "sha256" : "crc32";
    const bool cut_half = std::string(argv[7]) == "cut";
    std::atomic<bool> cancel{false};
    updater::DownloadOptions options;
    options.allow_http = true;
    options.cancel = &cancel;
    updater::Updater updater;
    if (cut_half)
        updater.progress = [&](const updater::ProgressRecord& record) {
            if (record.done >= artifact.size_bytes / 2) cancel = true;
        };
    updater::DownloadResult result;
    std::string error;
    const bool ok = updater::download_artifact(updater, url, artifact, downloads, options, result, error);
    if (!ok && !cut_half) {
        std::cerr << "download_bench: " << error << "\n";
        return 1;
    }
    std::cout << result.fetched << " " << bench::own_peak_rss_kib() << "\n";
    return 0;
}

struct ChildResult {
    double seconds = 0;
    unsigned long long fetched = 0;
    long peak_kib = 0;
};

ChildResult run_child(const std::string& self, const std::string& url, const fs::path& downloads,
                      const std::string& name, std::uint64_t size, const std::string& crc, bool cut) {
    const fs::path out = downloads.parent_path() / "child.txt";
    const std::string command = "'" + self + "' --child '" + url + "' '" + downloads.string() + "' " + name +
                                " " + std::to_string(size) + " " + crc + (cut ? " cut" : " whole") + " > '" +
                                out.string() + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) bench::die("the download child failed");
    ChildResult result;
    result.seconds = seconds_since(start);
    std::ifstream in(out);
    in >> result.fetched >> result.peak_kib;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child") return child_main(argc, argv);
    int mib = 1024, runs = 4;  // even: each check goes first as often
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--mib")
            mib = std::atoi(argv[i + 1]);
        else if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--dir")
            dir = argv[i + 1];
        else
            bench::die("unknown option " + option);
    }
    if (mib <= 0 || runs <= 0) bench::die("--mib and --runs take numbers above 0");
    if (dir.empty()) dir = fs::temp_directory_path() / ("kovrel-download-bench-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir / "servers" / "root", ec);
    const std::string self = fs::canonical("/proc/self/exe").string();

    // The bundle, written in pieces so that this process stays small.
    const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
    std::uint32_t crc = updater::kCrc32Initial;
    updater::Sha256Stream sha256;
    updater::sha256_start(sha256);
    {
        std::ofstream out(dir / "servers" / "root" / "bundle.zip", std::ios::binary);
        bench::Random random{0x9E3779B97F4A7C15ull};
        std::string buffer(1 << 20, '\0');
        for (int i = 0; i < mib; ++i) {
            random.fill(buffer);
            crc = updater::crc32_update(crc, buffer.data(), buffer.size());
            updater::sha256_add(sha256, buffer.data(), buffer.size());
            out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        }
        if (!out) bench::die("cannot write the bundle");
    }
    const std::string crc_text = updater::crc32_text(crc);
    const std::string sha256_text = updater::sha256_finish_hex(sha256);

    const bench::Servers servers = bench::start_servers(dir / "servers");
    const std::string url = "http://127.0.0.1:" + servers.ports.at("http_port") + "/bundle.zip";
    const fs::path downloads = dir / "downloads";
    run_program({"sync"});

    std::vector<double> curl_null, curl_file, ours, ours_sha256;
    long peak = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        if (run_program({"curl", "-s", "-o", "/dev/null", url}) != 0) bench::die("curl failed");
        curl_null.push_back(seconds_since(start));

        fs::remove_all(downloads, ec);
        fs::create_directories(downloads, ec);
        run_program({"sync"});
        start = Clock::now();
        if (run_program({"curl", "-s", "-o", (downloads / "bundle.zip").string(), url}) != 0)
            bench::die("curl failed");
        curl_file.push_back(seconds_since(start));

        // Writing into memory that a deleted file freed seconds before is
        // slower on this kind of machine (the kernel's copy into the new
        // page-cache pages took several times as long, whatever the
        // checksum), and the first run after curl's file meets it most:
        // 1-3 s of a 2 s download. So the two checks take turns at going
        // first, and each run is printed.
        const bool sha256_first = run % 2 == 1;
        double seconds[2] = {0, 0};  // CRC-32, SHA-256
        for (const bool strong : {sha256_first, !sha256_first}) {
            fs::remove_all(downloads, ec);
            run_program({"sync"});
            const ChildResult child =
                run_child(self, url, downloads, "bundle.zip", size, strong ? sha256_text : crc_text, false);
            (strong ? ours_sha256 : ours).push_back(child.seconds);
            seconds[strong ? 1 : 0] = child.seconds;
            peak = std::max(peak, child.peak_kib);
            if (child.fetched != size)
                bench::die("the download fetched " + std::to_string(child.fetched) + " bytes");
        }
        std::printf("run %d (%s first after curl -o file): CRC-32 %.3f s, SHA-256 %.3f s\n", run + 1,
                    sha256_first ? "SHA-256" : "CRC-32", seconds[0], seconds[1]);
    }

    // A cut at half, then the resume.
    fs::remove_all(downloads, ec);
    const ChildResult cut = run_child(self, url, downloads, "bundle.zip", size, crc_text, true);
    std::uint64_t kept = 0;
    {
        std::error_code size_ec;
        kept = fs::file_size(downloads / "bundle.zip.part", size_ec);
        if (size_ec) bench::die("the cut run left no .part");
    }
    const ChildResult resumed = run_child(self, url, downloads, "bundle.zip", size, crc_text, false);
    const long long refetched =
        static_cast<long long>(cut.fetched + resumed.fetched) - static_cast<long long>(size);

    // The floors below which no checked download into a file can go here:
    // curl's own writing of the file (above), and one SHA-256 stream.
    double sha256_seconds = 0;
    {
        std::string digest, error;
        const auto start = Clock::now();
        if (!updater::file_sha256_hex(dir / "servers" / "root" / "bundle.zip", digest, error))
            bench::die(error);
        sha256_seconds = seconds_since(start);
    }

    bench::stop_servers();
    fs::remove_all(dir, ec);

    const double mb = static_cast<double>(size) / 1e6;
    std::printf("download of a %d MiB bundle from nginx on 127.0.0.1, median of %d runs\n", mib, runs);
    std::printf("  curl -o /dev/null           %7.3f s  %7.1f MB/s\n", median(curl_null),
                mb / median(curl_null));
    std::printf("  curl -o file                %7.3f s  %7.1f MB/s  (%.2fx curl -o /dev/null)\n",
                median(curl_file), mb / median(curl_file), median(curl_file) / median(curl_null));
    std::printf("  SHA-256 of the file alone   %7.3f s  %7.1f MB/s  (%.2fx curl -o /dev/null)\n",
                sha256_seconds, mb / sha256_seconds, sha256_seconds / median(curl_null));
    std::printf("  download_artifact, CRC-32   %7.3f s  %7.1f MB/s  (checked as written, renamed)\n",
                median(ours), mb / median(ours));
    std::printf("  download_artifact, SHA-256  %7.3f s  %7.1f MB/s\n", median(ours_sha256),
                mb / median(ours_sha256));
    std::printf("  ratio to curl -o /dev/null  %7.2fx CRC-32, %.2fx SHA-256 (target: within 1.1x)\n",
                median(ours) / median(curl_null), median(ours_sha256) / median(curl_null));
    std::printf("  ratio to curl -o file       %7.2fx CRC-32, %.2fx SHA-256\n",
                median(ours) / median(curl_file), median(ours_sha256) / median(curl_file));
    std::printf("  peak resident memory        %7.1f MiB (target: under 16 MiB)\n", peak / 1024.0);
    std::printf("cut at half: %llu bytes kept in the .part, %llu fetched by the resume\n",
                static_cast<unsigned long long>(kept), static_cast<unsigned long long>(resumed.fetched));
    std::printf("  fetched twice               %lld bytes, %.4f%% of the file (target: under 1%%)\n",
                refetched, 100.0 * static_cast<double>(refetched) / static_cast<double>(size));
    return 0;
}
