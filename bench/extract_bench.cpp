// Extraction benchmark: makes the apply benchmark's two workloads (20,000
// small files of 1-16 KiB in 200 directories; 40 files of 25 MiB), zips each
// with Debian's zip twice (default deflate, and -0 stored, since random bytes
// do not compress), and measures in the same run the module's extraction, in
// a child process of its own, against "unzip -q" of the same bundle and
// "cp -r" of the unpacked tree. Prints medians of wall seconds, ratios and
// peak resident memory.
//
//   extract_bench [--runs N] [--dir DIR] [--workload small|large|both]
//                 [--small-files N] [--large-files N] [--large-mib N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::FileSpec;
using bench::Random;
using bench::Workload;
using Clock = std::chrono::steady_clock;

// One timed child: wall seconds and its peak resident memory.
struct Timed {
    double seconds = 0;
    long peak_kib = 0;
};

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Runs argv (found on PATH) and waits with wait4. The rusage peak of a
// spawned child also counts the address space it replaced at exec (its
// parent's, shared until then), so every command is started from a small
// freshly started copy of this program ("--measure"), whose own footprint is
// then the only addition to the figure; it writes "seconds peak_kib" to
// `result_file`.
Timed spawn_and_wait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) die("cannot wait for " + args[0]);
    Timed t;
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0] + " " + args[1]);
    return t;
}

int measure_mode(const char* result_file, int argc, char** argv) {
    const Timed t = spawn_and_wait(std::vector<std::string>(argv, argv + argc));
    std::FILE* file = std::fopen(result_file, "w");
    if (!file) return 3;
    std::fprintf(file, "%.6f %ld\n", t.seconds, t.peak_kib);
    std::fclose(file);
    return 0;
}

Timed run_child(const fs::path& result_file, const std::vector<std::string>& command) {
    std::vector<std::string> args = {fs::read_symlink("/proc/self/exe").string(), "--measure",
                                     result_file.string()};
    args.insert(args.end(), command.begin(), command.end());
    spawn_and_wait(args);
    Timed t;
    std::FILE* file = std::fopen(result_file.c_str(), "r");
    if (!file || std::fscanf(file, "%lf %ld", &t.seconds, &t.peak_kib) != 2)
        die("no figures from " + command[0]);
    std::fclose(file);
    return t;
}

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

void make_tree(const Workload& w, const fs::path& root) {
    Random random{0x1234567ULL};
    std::string bytes;
    for (const FileSpec& f : w.files) {
        fs::create_directories((root / f.relative).parent_path());
        bytes.resize(f.size);
        random.fill(bytes);
        std::FILE* file = std::fopen((root / f.relative).c_str(), "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            die("cannot write tree");
        std::fclose(file);
    }
}

// Child mode: extract one bundle, as the client would.
int extract_mode(const char* zip, const char* staging) {
    updater::Updater updater{[](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
                             nullptr};
    std::string error;
    if (!updater.extract_bundle_to_staging(updater::path_from_utf8(zip), updater::path_from_utf8(staging),
                                           error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void remove_output(const fs::path& out) {
    shell("rm -rf " + quoted(out));
    ::sync();
}

void bench_bundle(const Workload& w, const fs::path& root, const std::string& label, const fs::path& zip,
                  const fs::path& tree, int runs) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const fs::path out = root / "out";
    const fs::path result_file = root / "result.txt";
    std::vector<double> extract, unzip, copy;
    long extract_peak = 0, unzip_peak = 0, copy_peak = 0;
    for (int run = 0; run < runs; ++run) {
        remove_output(out);
        Timed t = run_child(result_file, {self, "--extract", zip.string(), out.string()});
        extract.push_back(t.seconds);
        extract_peak = std::max(extract_peak, t.peak_kib);

        remove_output(out);
        t = run_child(result_file, {"unzip", "-q", zip.string(), "-d", out.string()});
        unzip.push_back(t.seconds);
        unzip_peak = std::max(unzip_peak, t.peak_kib);

        remove_output(out);
        t = run_child(result_file, {"cp", "-r", tree.string(), out.string()});
        copy.push_back(t.seconds);
        copy_peak = std::max(copy_peak, t.peak_kib);
    }
    remove_output(out);
    const double e = median(extract), u = median(unzip), c = median(copy);
    std::printf("%s, %s bundle (%.1f MB zip): %zu files, %.1f MB, %d runs (medians)\n", w.name.c_str(),
                label.c_str(), fs::file_size(zip) / 1e6, w.files.size(), w.bytes / 1e6, runs);
    std::printf("  extract  %7.2f s  %8.1f MB/s  peak RSS %6.1f MiB\n", e, w.bytes / 1e6 / e,
                extract_peak / 1024.0);
    std::printf("  unzip -q %7.2f s  %8.1f MB/s  peak RSS %6.1f MiB\n", u, w.bytes / 1e6 / u,
                unzip_peak / 1024.0);
    std::printf("  cp -r    %7.2f s  %8.1f MB/s  peak RSS %6.1f MiB\n", c, w.bytes / 1e6 / c,
                copy_peak / 1024.0);
    std::printf("  extract/unzip %.2f   extract/cp %.2f\n", e / u, e / c);
    std::fflush(stdout);
}

void bench_workload(const Workload& w, const fs::path& root, int runs) {
    shell("rm -rf " + quoted(root));
    const fs::path tree = root / "tree";
    make_tree(w, tree);
    // -X: no extra file attributes, as a release bundle would be made.
    shell("cd " + quoted(tree) + " && zip -q -r -X ../deflated.zip . && zip -q -r -X -0 ../stored.zip .");
    ::sync();
    bench_bundle(w, root, "deflated", root / "deflated.zip", tree, runs);
    bench_bundle(w, root, "stored", root / "stored.zip", tree, runs);
    shell("rm -rf " + quoted(root));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--extract") return extract_mode(argv[2], argv[3]);
    if (argc >= 4 && std::string(argv[1]) == "--measure") return measure_mode(argv[2], argc - 3, argv + 3);
    const bench::Options o = bench::parse_options(argc, argv, "kovrel-extract-bench-");
    if (o.workload == "small" || o.workload == "both")
        bench_workload(bench::small_workload(o.small_files), o.dir, o.runs);
    if (o.workload == "large" || o.workload == "both")
        bench_workload(bench::large_workload(o.large_files, o.large_mib), o.dir, o.runs);
    return 0;
}
