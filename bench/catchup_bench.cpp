// Catch-up benchmark: a series of five builds (each changes about 2% of the
// small files (--change-percent), adds and removes a few, and rewrites one large file), each
// packed from the one before it with `kovrel-update-tool pack --history`
// and served by nginx on 127.0.0.1 (tests/download/servers.py, https with
// its test CA). Players 1, 2 and 4 builds behind, each holding the record
// of its build (so that the change list since it stands for the index),
// run `kovrel-update-tool update` against
// the latest manifest; for each, the route the tool chose, the bytes nginx
// sent against the stored size of the files that differ, the requests, and
// the time against curl of the whole full bundle in the same run; the
// installation is then compared with build 5 byte for byte. The same update
// then runs through the C interface (capi_update_probe, a C program polling
// one job) on a fresh installation: its bytes from nginx, wall time and peak
// memory beside the tool's, as ratios. Then a check with nothing new and a
// repair of one damaged file of the installation the updates left (bytes of
// documents and payload against the targets), and
// `verify-install --full` of a large installation against sha256sum of the
// same files, on every core and on one.
//
// Figures are printed, never asserted: only a wrong result (an installation
// that is not build 5, a failing command) stops it.
//
//   catchup_bench [--small-files N] [--large-files N] [--large-mib N]
//                 [--verify-files N] [--runs N] [--change-percent N] [--dir DIR] [--keep]
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/workload.h"
#include "updater/documents/updater_state.h"
#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::file_size_or_zero;
using bench::line_starting;
using bench::median;
using bench::mib;
using bench::Random;
using bench::read_text;
using bench::seconds_since;
using bench::Served;
using bench::served_since;
using Clock = std::chrono::steady_clock;

constexpr int kBuilds = 5;

struct Settings {
    int small_files = 20000;
    int large_files = 3;
    int large_mib = 16;
    int verify_files = 64;  // of large_mib each, for verify-install --full
    int runs = 3;
    int change_percent = 2;  // of the small files, changed in each build
    fs::path dir;
    bool keep = false;
};

// Runs argv (found on PATH) with its standard output into `out` (none:
// /dev/null) and its errors into `err`; returns the exit code, -1 when it
// did not exit normally.
int run(std::vector<std::string> args, const fs::path& out = {}, const fs::path& err = {}) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty())
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What run_with_peak saw of one child.
struct Peak {
    int exit_code = -1;
    double seconds = 0;
    double peak_mib = 0;  // the child's own peak resident set
};

// Runs argv like run(), under GNU time for the peak resident set. Not
// wait4's ru_maxrss of a child spawned from here: Linux carries the
// spawning process's own resident set into it across the exec, so it would
// show this benchmark's size; GNU time forks from a process of 2 MiB.
Peak run_with_peak(const std::vector<std::string>& args, const fs::path& dir, const std::string& name) {
    Peak peak;
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", (dir / (name + ".peak")).string()};
    timed.insert(timed.end(), args.begin(), args.end());
    const auto start = Clock::now();
    peak.exit_code = run(timed, dir / (name + ".out"), dir / (name + ".err"));
    peak.seconds = seconds_since(start);
    peak.peak_mib = std::atof(read_text(dir / (name + ".peak")).c_str()) / 1024.0;
    return peak;
}

void write_bytes(const fs::path& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + path.string());
}

// Text-like content from a small vocabulary (scripts, configs), which
// deflate takes to about a third, so that stored sizes differ from sizes.
void fill_text(Random& random, std::string& out, std::size_t size) {
    static const char* const words[] = {"stone", "river", "north", "gate", "ember", "quest", "level", "shard",
                                        "night", "guild", "tower", "map",  "spell", "armor", "npc",   "loot"};
    out.clear();
    while (out.size() < size) {
        const std::uint64_t r = random.next();
        out += words[r % 16];
        out += (r >> 8) % 11 == 0 ? '\n' : ' ';
    }
    out.resize(size);
}

// ---- the series of builds -------------------------------------------------

// A build as the versions of its files: a file's bytes follow from its path
// and version alone, so a file unchanged since the build before is a hard
// link to it.
using Versions = std::map<std::string, int>;

std::uint64_t seed_of(const std::string& path, int version) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return (h ^ (static_cast<std::uint64_t>(version) * 0x9E3779B97F4A7C15ull)) | 1;
}

void write_file_version(const fs::path& file, const std::string& path, int version, const Settings& s) {
    Random random{seed_of(path, version)};
    std::string data;
    if (path.compare(0, 4, "big/") == 0) {
        // Written in pieces so that this process stays small.
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary);
        data.resize(1 << 20);
        for (int i = 0; i < s.large_mib; ++i) {
            random.fill(data);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        if (!out) die("cannot write " + file.string());
        return;
    }
    const std::size_t size = 1024 + random.next() % (7 * 1024 + 1);
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".txt") == 0) {
        fill_text(random, data, size);
    } else {
        data.resize(size);
        random.fill(data);
    }
    write_bytes(file, data);
}

std::string small_name(int i) {
    return "data/d" + std::to_string(i % 200) + "/f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt");
}

// Builds 1..5 under dir/builds/<n>.
std::vector<Versions> make_series(const fs::path& builds, const Settings& s) {
    std::vector<Versions> series(kBuilds + 1);
    Versions& first = series[1];
    for (int i = 0; i < s.small_files; ++i) first[small_name(i)] = 1;
    for (int j = 0; j < s.large_files; ++j) first["big/pack" + std::to_string(j) + ".pak"] = 1;
    Random pick{777};
    int next_name = s.small_files;
    for (int n = 2; n <= kBuilds; ++n) {
        Versions v = series[n - 1];
        std::vector<std::string> small;
        for (const auto& file : v)
            if (file.first.compare(0, 5, "data/") == 0) small.push_back(file.first);
        const int changes = std::max(1, static_cast<int>(small.size()) * s.change_percent / 100);
        for (int c = 0; c < changes; ++c) v[small[pick.next() % small.size()]] = n;
        const int churn = std::max(1, s.small_files / 2000);  // added and removed
        for (int c = 0; c < churn; ++c) {
            v.erase(small[pick.next() % small.size()]);
            v[small_name(next_name++)] = n;
        }
        if (s.large_files > 0) v["big/pack" + std::to_string((n - 2) % s.large_files) + ".pak"] = n;
        series[n] = v;
    }
    for (int n = 1; n <= kBuilds; ++n) {
        const fs::path root = builds / std::to_string(n);
        for (const auto& file : series[n]) {
            const fs::path target = root / file.first;
            std::error_code ec;
            const auto before = n > 1 ? series[n - 1].find(file.first) : series[n].end();
            if (n > 1 && before != series[n - 1].end() && before->second == file.second) {
                fs::create_directories(target.parent_path(), ec);
                fs::create_hard_link(builds / std::to_string(n - 1) / file.first, target, ec);
                if (!ec) continue;
            }
            write_file_version(target, file.first, file.second, s);
        }
    }
    return series;
}

// ---- installations ----------------------------------------------------------

// A copy of build `number` with the helper a client ships and state.json
// naming that build (no record of what the updater installed).
void make_installation(const fs::path& install, const fs::path& build, int number) {
    std::error_code ec;
    fs::remove_all(install, ec);
    if (run({"cp", "-r", build.string(), install.string()}) != 0) die("cannot copy " + build.string());
    fs::create_directories(install / "mydata", ec);
    fs::copy_file(KOVREL_HELPER_EXE, install / "mydata" / "KOVRELUpdateApply.exe",
                  fs::copy_options::overwrite_existing, ec);
    if (ec) die("cannot copy the helper: " + ec.message());
    updater::UpdaterState state;
    state.installed_build = state.verified_build = number;
    state.platform = "win32";
    std::string error;
    if (!updater::write_updater_state(state, install / "mydata" / "state.json", error)) die(error);
}

// A player whose updater has seen the installed build holds its record (an
// update there, or a check of it, writes one): verify-install of that
// build's own folder writes it here.
void write_record(const fs::path& dir, const fs::path& served, const fs::path& install, int number) {
    if (run({KOVREL_UPDATE_TOOL_EXE, "verify-install",
             (served / std::to_string(number) / "manifest.json").string(), install.string(),
             "--allow-unsigned"},
            dir / "record.out", dir / "record.err") != 0)
        die("verify-install of build " + std::to_string(number) + " failed:\n" +
            read_text(dir / "record.err"));
}

// Waits for the helper the tool launched; dies when it failed or never ends.
double wait_for_helper(const fs::path& install) {
    const fs::path log = install / "mydata" / "logs" / "helper.log";
    const auto start = Clock::now();
    while (seconds_since(start) < 600) {
        const std::string text = read_text(log);
        if (text.find("Helper finished successfully") != std::string::npos) return seconds_since(start);
        if (text.find("Helper failed") != std::string::npos) die("the helper failed:\n" + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the helper did not finish in 600 s:\n" + read_text(log));
}

// Every file of build 5 is in the installation with the same bytes; any
// other file outside mydata/ must be one of build `installed` that build 5
// lacks (kept without a record of what the updater installed). Returns how
// many such files were kept.
int check_equals_build(const fs::path& install, const fs::path& build, const Versions& latest,
                       const Versions& installed) {
    for (const auto& file : latest)
        if (read_text(install / file.first) != read_text(build / file.first))
            die("after the update, " + file.first + " differs from build 5's");
    int kept = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(install, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = it->path().lexically_relative(install).generic_string();
        if (relative.compare(0, 6, "mydata") == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || latest.count(relative)) continue;
        if (!installed.count(relative))
            die("after the update, " + relative + " is neither build 5's nor the player's");
        ++kept;
    }
    if (ec) die("cannot list " + install.string() + ": " + ec.message());
    return kept;
}

struct IndexEntries {
    std::map<std::string, updater::FileIndexEntry> by_path;
};

IndexEntries read_index(const fs::path& file) {
    IndexEntries entries;
    updater::FileIndexHeader header;
    std::string error;
    if (!updater::read_file_index_file(
            file, header,
            [&](const updater::FileIndexEntry& entry, std::string&) {
                entries.by_path[entry.path] = entry;
                return true;
            },
            error))
        die(error);
    return entries;
}

// The stored size, in the full bundle, of the files of the index that the
// build under `old_build` lacks or holds with other bytes.
std::uint64_t differing_stored_bytes(const IndexEntries& index, const fs::path& old_build, int& files) {
    std::uint64_t bytes = 0;
    files = 0;
    for (const auto& item : index.by_path) {
        const updater::FileIndexEntry& entry = item.second;
        const fs::path old = old_build / entry.path;
        std::string digest, error;
        if (file_size_or_zero(old) == entry.size && updater::file_sha256_hex(old, digest, error) &&
            digest == entry.sha256)
            continue;
        bytes += entry.stored_size;
        ++files;
    }
    return bytes;
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--keep") {
            s.keep = true;
            continue;
        }
        if (i + 1 >= argc) die(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--small-files")
            s.small_files = std::atoi(value.c_str());
        else if (option == "--large-files")
            s.large_files = std::atoi(value.c_str());
        else if (option == "--large-mib")
            s.large_mib = std::atoi(value.c_str());
        else if (option == "--verify-files")
            s.verify_files = std::atoi(value.c_str());
        else if (option == "--runs")
            s.runs = std::atoi(value.c_str());
        else if (option == "--change-percent")
            s.change_percent = std::atoi(value.c_str());
        else if (option == "--dir")
            s.dir = value;
        else
            die("unknown option " + option);
    }
    if (s.small_files < 100 || s.large_files < 0 || s.large_mib < 1 || s.verify_files < 1 || s.runs < 1 ||
        s.change_percent < 1 || s.change_percent > 100)
        die("--small-files takes 100 or more, --large-mib, --verify-files and --runs 1 or more, "
            "--change-percent 1 to 100");
    if (s.dir.empty())
        s.dir = fs::temp_directory_path() / ("kovrel-catchup-bench-" + std::to_string(getpid()));
    return s;
}

// ---- verify-install --full against sha256sum ---------------------------------

void bench_verify(const Settings& s, const fs::path& dir, bool have_taskset) {
    const fs::path build = dir / "verify" / "build";
    const fs::path pack = dir / "verify" / "pack";
    {
        Settings large = s;
        for (int j = 0; j < s.verify_files; ++j) {
            const std::string path = "big/v" + std::to_string(j) + ".pak";
            write_file_version(build / path, path, 1, large);
        }
    }
    if (run({KOVREL_UPDATE_TOOL_EXE, "pack", build.string(), pack.string(), "--build", "1"}, {},
            dir / "pack-verify.err") != 0)
        die("pack of the verify build failed:\n" + read_text(dir / "pack-verify.err"));
    std::vector<std::string> files;
    for (int j = 0; j < s.verify_files; ++j)
        files.push_back((build / ("big/v" + std::to_string(j) + ".pak")).string());

    // The installation is the build's folder itself: verify-install only
    // reads it (and writes its record under mydata/).
    const auto time_of = [&](std::vector<std::string> args, bool one_core) {
        if (one_core) args.insert(args.begin(), {"taskset", "-c", "0"});
        const auto start = Clock::now();
        const bool ours = args.back() == "--full";
        const int code = run(args, dir / (ours ? "verify.out" : "sums.out"), dir / "verify.err");
        const double seconds = seconds_since(start);
        if (code != 0) die("failed: " + args[one_core ? 3 : 0] + "\n" + read_text(dir / "verify.err"));
        return seconds;
    };
    std::vector<std::string> verify = {
        KOVREL_UPDATE_TOOL_EXE, "verify-install",   (pack / "manifest.json").string(),
        build.string(),         "--allow-unsigned", "--full"};
    std::vector<std::string> sums = {"sha256sum"};
    sums.insert(sums.end(), files.begin(), files.end());
    // coreutils' sha256sum here uses no SHA instructions; OpenSSL's digest
    // does where the processor has them, as the tool's hashing does, so it
    // is printed as the second floor.
    std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
    openssl.insert(openssl.end(), files.begin(), files.end());
    const bool have_openssl = run({"openssl", "version"}) == 0;

    const std::uint64_t bytes = static_cast<std::uint64_t>(s.verify_files) * s.large_mib << 20;
    std::printf(
        "verify-install --full of %d files of %d MiB (%.0f MiB, in the page cache) vs sha256sum, "
        "median of %d runs\n",
        s.verify_files, s.large_mib, mib(bytes), s.runs);
    time_of(sums, false);  // both read from the page cache
    for (const bool one_core : {false, true}) {
        if (one_core && !have_taskset) {
            std::printf("  one core: taskset not found, skipped\n");
            continue;
        }
        std::vector<double> ours, theirs, digest;
        for (int r = 0; r < s.runs; ++r) {
            ours.push_back(time_of(verify, one_core));
            theirs.push_back(time_of(sums, one_core));
            if (have_openssl) digest.push_back(time_of(openssl, one_core));
        }
        std::printf(
            "  %-11s verify-install %7.3f s %7.1f MB/s, sha256sum %7.3f s %7.1f MB/s: %.2fx "
            "(target: at most %s)\n",
            one_core ? "one core" : "every core", median(ours), bytes / 1e6 / median(ours), median(theirs),
            bytes / 1e6 / median(theirs), median(ours) / median(theirs), one_core ? "1.05x" : "0.6x");
        if (have_openssl)
            std::printf("  %-11s openssl dgst -sha256 %7.3f s %7.1f MB/s: verify-install %.2fx\n", "",
                        median(digest), bytes / 1e6 / median(digest), median(ours) / median(digest));
    }
    std::printf("  %s\n", line_starting(read_text(dir / "verify.out"), "build ").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, into a file too
    const fs::path& dir = s.dir;
    std::error_code ec;
    fs::create_directories(dir / "servers" / "root", ec);
    if (ec) die("cannot create " + dir.string() + ": " + ec.message());
    cpu_set_t affinity;
    const int usable = sched_getaffinity(0, sizeof affinity, &affinity) == 0 ? CPU_COUNT(&affinity) : -1;
    std::printf("cores: %u online, %d usable by this process\n", std::thread::hardware_concurrency(), usable);
    const bool have_taskset = run({"taskset", "-c", "0", "true"}) == 0;

    // The series, packed each from the build before it into the served root.
    auto start = Clock::now();
    const std::vector<Versions> series = make_series(dir / "builds", s);
    const fs::path served = dir / "servers" / "root" / "series";
    for (int n = 1; n <= kBuilds; ++n) {
        const std::string number = std::to_string(n);
        std::vector<std::string> args = {
            KOVREL_UPDATE_TOOL_EXE,     "pack",    (dir / "builds" / number).string(),
            (served / number).string(), "--build", number};
        if (n > 1)
            args.insert(args.end(), {"--previous", (dir / "builds" / std::to_string(n - 1)).string(),
                                     "--from-build", std::to_string(n - 1), "--history", served.string()});
        if (run(args, {}, dir / "pack.err") != 0)
            die("pack of build " + number + " failed:\n" + read_text(dir / "pack.err"));
    }
    const std::string full_name = "build-5-full.zip";
    const std::uint64_t full_size = file_size_or_zero(served / "5" / full_name);
    std::printf(
        "series of %d builds: %zu files in build 5 (%d small of 1-8 KiB at first, %d of %d MiB), "
        "made and packed in %.1f s\n",
        kBuilds, series[kBuilds].size(), s.small_files, s.large_files, s.large_mib, seconds_since(start));
    std::printf("  build 5's full bundle %.1f MiB; patch bundles:", mib(full_size));
    for (int n = 2; n <= kBuilds; ++n) {
        std::uint64_t patch = 0;
        for (const auto& entry : fs::directory_iterator(served / std::to_string(n), ec))
            if (entry.path().filename().string().find("-from-") != std::string::npos)
                patch += file_size_or_zero(entry.path());
        std::printf(" %d->%d %.2f MiB%s", n - 1, n, mib(patch), n < kBuilds ? "," : "\n");
    }

    std::printf("  build 5's documents: manifest.json %.1f KiB (%.1f KiB gzipped), file index %.1f KiB\n",
                file_size_or_zero(served / "5" / "manifest.json") / 1024.0,
                file_size_or_zero(served / "5" / "manifest.json.gz") / 1024.0,
                file_size_or_zero(served / "5" / "build-5-index.gz") / 1024.0);

    const bench::Servers servers = bench::start_servers(dir / "servers");
    const std::string& ca = servers.ca;
    const std::string base = "https://127.0.0.1:" + servers.ports.at("https_port") + "/series/5/";
    const std::string manifest_url = base + "manifest.json";
    const fs::path& access_log = servers.access_log;
    const IndexEntries index = read_index(served / "5" / "build-5-index.gz");
    const fs::path install = dir / "install";
    const bool have_zsync =
        run({"sh", "-c", "command -v zsync && command -v zsyncmake"}, dir / "which.out") == 0;
    const std::string zsync_url =
        "http://127.0.0.1:" + servers.ports.at("http_port") + "/series/5/build-5.tar.zsync";
    if (have_zsync) {
        const fs::path tar = served / "5" / "build-5.tar";
        if (run({"tar", "-C", (dir / "builds" / "5").string(), "--sort=name", "-cf", tar.string(), "."}) !=
                0 ||
            run({"zsyncmake", "-u", "build-5.tar", "-o", (served / "5" / "build-5.tar.zsync").string(),
                 tar.string()},
                {}, dir / "zsyncmake.err") != 0)
            die("zsyncmake failed:\n" + read_text(dir / "zsyncmake.err"));
    }

    for (const int behind : {1, 2, 4}) {
        const int installed = kBuilds - behind;
        make_installation(install, dir / "builds" / std::to_string(installed), installed);
        write_record(dir, served, install, installed);
        int differing_files = 0;
        const std::uint64_t differing =
            differing_stored_bytes(index, dir / "builds" / std::to_string(installed), differing_files);
        run({"sync"});

        const std::uint64_t log_from = file_size_or_zero(access_log);
        const Peak tool = run_with_peak({KOVREL_UPDATE_TOOL_EXE, "update", manifest_url, install.string(),
                                         "--allow-unsigned", "--ca-file", ca},
                                        dir, "update");
        const double tool_seconds = tool.seconds;
        if (tool.exit_code != 0)
            die("update from build " + std::to_string(installed) + " failed:\n" +
                read_text(dir / "update.err"));
        const double helper_seconds = wait_for_helper(install);
        const Served got = served_since(access_log, log_from);

        start = Clock::now();
        if (run({"curl", "-s", "--cacert", ca, "-o", "/dev/null", base + full_name}) != 0) die("curl failed");
        const double curl_seconds = seconds_since(start);

        const int kept =
            check_equals_build(install, dir / "builds" / "5", series[kBuilds], series[installed]);
        const std::string out = read_text(dir / "update.out");
        std::printf("build %d -> 5 (%d behind): %d files differ, %.2f MiB stored in the full bundle\n",
                    installed, behind, differing_files, mib(differing));
        std::printf("  %s\n  %s\n", line_starting(out, "update through").c_str(),
                    line_starting(out, "installed build").c_str());
        if (out.find("\nfetched ") != std::string::npos)
            std::printf("  tool: %s\n", line_starting(out, "fetched").c_str());
        std::printf(
            "  nginx sent %.2f MiB of bundle in %d requests (%d ranged): %.2fx the differing files' stored "
            "size; documents (manifest, signature, index or change list, history) %.1f KiB, %.1f%% of the "
            "payload (target for a 100,000-file game one behind: under 10%%); in all %.2f MiB in %d "
            "requests: %.2fx (target: at most %s)\n",
            mib(got.bundle_bytes), got.bundle_requests, got.ranged_requests,
            static_cast<double>(got.bundle_bytes) /
                static_cast<double>(std::max<std::uint64_t>(1, differing)),
            (got.bytes - got.bundle_bytes) / 1024.0,
            100.0 * static_cast<double>(got.bytes - got.bundle_bytes) /
                static_cast<double>(std::max<std::uint64_t>(1, got.bundle_bytes)),
            mib(got.bytes), got.requests,
            static_cast<double>(got.bytes) / static_cast<double>(std::max<std::uint64_t>(1, differing)),
            behind == 1 ? "1.2x" : "1.3x");
        // A peer's figure beside ours, only where Debian's zsync is
        // installed: a tar of build 5 and its control file on the same
        // nginx (plain http: zsync has no TLS), a tar of the installed build
        // as its seed, every byte nginx sent counted, control file included.
        if (have_zsync) {
            const fs::path seed = dir / "zsync-seed.tar";
            const fs::path out_tar = dir / "zsync-out.tar";
            fs::remove(out_tar, ec);
            if (run({"tar", "-C", (dir / "builds" / std::to_string(installed)).string(), "--sort=name", "-cf",
                     seed.string(), "."}) != 0)
                die("tar of the seed failed");
            const std::uint64_t zsync_from = file_size_or_zero(access_log);
            if (run({"zsync", "-q", "-i", seed.string(), "-o", out_tar.string(), zsync_url},
                    dir / "zsync.out", dir / "zsync.err") != 0)
                die("zsync failed:\n" + read_text(dir / "zsync.err"));
            const Served peer = served_since(access_log, zsync_from);
            std::printf(
                "  zsync (seed: a tar of build %d): nginx sent %.2f MiB in %d requests: %.2fx\n", installed,
                mib(peer.bytes), peer.requests,
                static_cast<double>(peer.bytes) / static_cast<double>(std::max<std::uint64_t>(1, differing)));
        } else if (behind == 1) {
            std::printf("  zsync: not installed (Debian's zsync), not compared\n");
        }
        std::printf(
            "  update %.2f s until the tool exits (+%.2f s until the helper finished) vs curl of the "
            "full bundle %.2f s: %.2fx\n",
            tool_seconds, helper_seconds, curl_seconds, tool_seconds / curl_seconds);
        std::printf(
            "  installation equals build 5%s\n",
            kept ? (", and keeps " + std::to_string(kept) +
                    " files of its own build that build 5 lacks (no record of what the updater installed)")
                       .c_str()
                 : "");

        // The same update through the C interface, as a game runs it, on a
        // fresh installation of the same build.
        make_installation(install, dir / "builds" / std::to_string(installed), installed);
        write_record(dir, served, install, installed);
        run({"sync"});
        const std::uint64_t capi_log_from = file_size_or_zero(access_log);
        const Peak capi =
            run_with_peak({KOVREL_CAPI_PROBE_EXE, manifest_url, install.string(), ca}, dir, "capi");
        if (capi.exit_code != 0)
            die("the C interface's update from build " + std::to_string(installed) + " failed:\n" +
                read_text(dir / "capi.err"));
        wait_for_helper(install);
        const Served capi_got = served_since(access_log, capi_log_from);
        check_equals_build(install, dir / "builds" / "5", series[kBuilds], series[installed]);
        std::printf(
            "  C interface: nginx sent %.2f MiB (tool %.2f MiB: %.3fx, target the same), %.2f s (tool %.2f "
            "s: "
            "%.3fx, target within 1.05x), peak %.1f MiB (tool %.1f MiB: %+.2f MiB, target within 1 MiB); "
            "installation equals build 5\n",
            mib(capi_got.bytes), mib(got.bytes),
            static_cast<double>(capi_got.bytes) / static_cast<double>(std::max<std::uint64_t>(1, got.bytes)),
            capi.seconds, tool_seconds, capi.seconds / std::max(tool_seconds, 1e-9), capi.peak_mib,
            tool.peak_mib, capi.peak_mib - tool.peak_mib);
    }

    // A check with nothing new, on the installation the last update left
    // at build 5 (it keeps the manifest it accepted, with the validators).
    {
        const std::uint64_t log_from = file_size_or_zero(access_log);
        if (run({KOVREL_UPDATE_TOOL_EXE, "check", manifest_url, install.string(), "--allow-unsigned",
                 "--ca-file", ca},
                dir / "check.out", dir / "check.err") != 0)
            die("check failed:\n" + read_text(dir / "check.err"));
        const Served got = served_since(access_log, log_from);
        std::printf(
            "check with nothing new: nginx sent %llu bytes, headers included (%llu of body), in %d requests "
            "(target: at most 1 KB; the manifest is %llu bytes; TLS handshakes not counted)%s\n",
            static_cast<unsigned long long>(got.sent), static_cast<unsigned long long>(got.bytes),
            got.requests, static_cast<unsigned long long>(file_size_or_zero(served / "5" / "manifest.json")),
            read_text(install / "mydata" / "logs" / "update-tool.log").find("not modified") !=
                    std::string::npos
                ? ", answered 304"
                : "");
    }

    // Repairs of one damaged file of the installation the updates left at
    // build 5. Its update came through the change list since its build, so
    // the first repair fetches the whole index (where each entry lies); the
    // second finds it kept with the documents of the installed build.
    for (int round = 0; round < 2; ++round) {
        // A small deflated file, so that the entry's stored size is not
        // its size; another one each round.
        std::string victim = index.by_path.begin()->first;
        int skip = round;
        for (const auto& item : index.by_path)
            if (item.first.compare(0, 5, "data/") == 0 &&
                item.second.method == updater::kIndexMethodDeflate && skip-- == 0) {
                victim = item.first;
                break;
            }
        std::string bytes = read_text(install / victim);
        bytes[bytes.size() / 2] ^= 0x20;
        write_bytes(install / victim, bytes);
        // The update's helper log says "finished" already.
        fs::remove(install / "mydata" / "logs" / "helper.log", ec);
        const std::uint64_t log_from = file_size_or_zero(access_log);
        start = Clock::now();
        if (run({KOVREL_UPDATE_TOOL_EXE, "repair", manifest_url, install.string(), "--allow-unsigned",
                 "--ca-file", ca},
                dir / "repair.out", dir / "repair.err") != 0)
            die("repair failed:\n" + read_text(dir / "repair.err"));
        const double tool_seconds = seconds_since(start);
        wait_for_helper(install);
        const Served got = served_since(access_log, log_from);
        if (read_text(install / victim) != read_text(dir / "builds" / "5" / victim))
            die("repair left " + victim + " damaged");
        const updater::FileIndexEntry& entry = index.by_path.at(victim);
        const std::string out = read_text(dir / "repair.out");
        std::printf("repair of one damaged file, %s (%s, %llu bytes, entry %llu bytes stored):\n",
                    round == 0 ? "the first after an update through a change list" : "the index kept",
                    victim.c_str(), static_cast<unsigned long long>(entry.size),
                    static_cast<unsigned long long>(entry.stored_size));
        std::printf("  %s\n", line_starting(out, "fetched").c_str());
        std::printf(
            "  nginx sent %llu bytes of the full bundle in %d requests: %.2fx the entry; documents %llu "
            "bytes; in all %llu bytes in %d requests, %llu with headers (target: the entry plus 4 KB, %llu "
            "bytes)\n",
            static_cast<unsigned long long>(got.bundle_bytes), got.bundle_requests,
            static_cast<double>(got.bundle_bytes) /
                static_cast<double>(std::max<std::uint64_t>(1, entry.stored_size)),
            static_cast<unsigned long long>(got.bytes - got.bundle_bytes),
            static_cast<unsigned long long>(got.bytes), got.requests,
            static_cast<unsigned long long>(got.sent),
            static_cast<unsigned long long>(entry.stored_size + 4096));
        if (round == 0)
            std::printf(
                "  floor here: the entry plus the file index (%llu bytes), where alone each entry's place in "
                "the full bundle is; an update through a change list never fetched it, and it is kept "
                "after\n",
                static_cast<unsigned long long>(entry.stored_size +
                                                file_size_or_zero(served / "5" / "build-5-index.gz")));
        std::printf("  repair %.2f s until the tool exits (every file hashed)\n", tool_seconds);
    }
    bench::stop_servers();

    bench_verify(s, dir, have_taskset);
    std::printf("peak memory of the tool for a 100,000-entry index: measured elsewhere, not here\n");
    if (!s.keep) fs::remove_all(dir, ec);
    return 0;
}
