// Apply benchmark: builds an installation, a staging tree that replaces every
// file and a plan, runs the apply in a child process (for its peak resident
// memory), and measures the floor for the same work with standard tools:
// "cp -r" of the new files, reading every copied byte back, and "rm -rf" of
// an installed tree of old files that are on disk. The apply must also delete
// the staging tree, which costs on disk what deleting the old files costs, so
// a second floor adds "rm -rf" of a copy of the staging tree: the work the
// apply is required to do. Prints medians and the ratios to both floors.
// With --with-progress, each run also applies the same trees again with a
// progress sink like the helper's (atomics per block, the file name per
// entry) and prints that apply's ratio to the one without.
//
// The apply makes what it installs durable; beside it stand "cp -r" of the
// same tree followed by "sync" (durable too, with nothing checked and
// nothing deleted), and the same apply with its flushes turned off by the
// power-cut test's preload library (the apply as it was before it flushed),
// which also counts the apply's flushes and the time spent in them. The
// "flushes" workload is one apply of 100,000 small files (--flush-files),
// for its flushes alone.
//
//   apply_bench [--runs N] [--dir DIR] [--workload small|large|both|flushes|all]
//               [--small-files N] [--large-files N] [--large-mib N] [--flush-files N]
//               [--with-progress]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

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
#include "updater/common/progress_board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::FileSpec;
using bench::own_peak_rss_kib;
using bench::Random;
using bench::Workload;
using Clock = std::chrono::steady_clock;

struct Sample {
    double apply = 0;
    double apply_unflushed = 0;  // the same apply with its flushes turned off
    double copy_sync = 0;        // cp -r of the same tree, then sync
    long events = 0;             // the apply's flushes, renames and deletions
    long flushes = 0;
    double flush_seconds = 0;  // spent inside the flushes
    double copy = 0;
    double read_back = 0;
    double remove = 0;
    double remove_staging = 0;
    double apply_with_progress = 0;  // 0: not measured
    double floor() const { return copy + read_back + remove; }
    double required() const { return floor() + remove_staging; }
    long peak_rss_kib = 0;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) die("cannot write " + path.string());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) die("short write " + path.string());
    std::fclose(file);
}

std::string crc_text(const std::string& bytes) {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                            static_cast<uInt>(bytes.size()));
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(crc));
    return text;
}

void run_shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::uint64_t read_tree(const fs::path& root) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::FILE* file = std::fopen(entry.path().c_str(), "rb");
        if (!file) die("cannot read " + entry.path().string());
        std::size_t got;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) total += got;
        std::fclose(file);
    }
    return total;
}

// One run's trees: the installation with old files and the plan's updater
// directory, the staging tree of new files, and a second old tree and a second
// staging tree that the floors delete.
updater::ApplyPlan prepare(const Workload& w, const fs::path& root, std::uint64_t seed) {
    fs::remove_all(root);
    const fs::path install = root / "game";
    const fs::path staging = install / "mydata" / "staging";
    const fs::path old_copy = root / "old";
    const fs::path staging_copy = root / "old-staging";
    updater::ApplyPlan plan;
    plan.install_dir = install;
    plan.updater_dir = install / "mydata";
    plan.staging_dir = staging;
    plan.build_number = 2;
    plan.platform = "win32";
    updater::PlanBundle bundle;
    bundle.file = "bundle.zip";
    bundle.checksum = "0";

    Random random{seed};
    std::string bytes;
    for (const FileSpec& f : w.files) {
        for (const fs::path& base : {install, staging, old_copy, staging_copy})
            fs::create_directories((base / f.relative).parent_path());
        bytes.resize(f.size);
        random.fill(bytes);
        write_bytes(install / f.relative, bytes);
        write_bytes(old_copy / f.relative, bytes);
        random.fill(bytes);
        write_bytes(staging / f.relative, bytes);
        write_bytes(staging_copy / f.relative, bytes);
        bundle.files.assign(f.relative, crc_text(bytes));
    }
    plan.bundles.push_back(bundle);
    std::string error;
    if (!updater::write_apply_plan(plan.updater_dir / "apply_plan.json", plan, error)) die(error);
    return plan;
}

// What the preload library counted in one apply.
struct FlushCounts {
    long events = 0;
    long flushes = 0;
    double seconds = 0;
};

// The apply in a child process of its own, under the preload library that
// counts its flushes (and, with `flushes_off`, turns them into no-ops). Its
// peak resident memory is read by the child itself (VmHWM of its own address
// space): the rusage figure of a spawned child also counts the peak of the
// parent's address space that the child replaced at exec, here the generated
// file contents.
double run_apply_child(const fs::path& plan_file, bool flushes_off, long& peak_rss_kib, FlushCounts& counts,
                       bool with_progress = false) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string mode = "--apply-plan";
    std::string plan_text = plan_file.string();
    const fs::path root = plan_file.parent_path().parent_path().parent_path();
    std::string peak_text = (root / "peak.txt").string();
    const std::string count_text = (root / "flushes.txt").string();
    std::string progress = "progress";
    char* argv[] = {&self[0], &mode[0], &plan_text[0], &peak_text[0], with_progress ? &progress[0] : nullptr,
                    nullptr};
    std::vector<std::string> settings = {std::string("LD_PRELOAD=") + KOVREL_FLUSH_SHIM,
                                         "KOVREL_CUT_MOUNT=" + root.string(), "KOVREL_CUT_AT=0",
                                         std::string("KOVREL_CUT_NO_FLUSH=") + (flushes_off ? "1" : "0"),
                                         "KOVREL_CUT_COUNT_FILE=" + count_text};
    std::vector<char*> env;
    for (std::string& setting : settings) env.push_back(&setting[0]);
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "KOVREL_CUT_", 11) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0)
        die("cannot start the apply");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("cannot wait for the apply");
    const double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the apply failed");
    std::FILE* file = std::fopen(peak_text.c_str(), "r");
    if (!file || std::fscanf(file, "%ld", &peak_rss_kib) != 1) die("no peak memory figure from the apply");
    std::fclose(file);
    long long nanoseconds = 0;
    file = std::fopen(count_text.c_str(), "r");
    if (!file || std::fscanf(file, "%ld %ld %lld", &counts.events, &counts.flushes, &nanoseconds) != 3)
        die("no flush counts from the apply");
    std::fclose(file);
    counts.seconds = static_cast<double>(nanoseconds) / 1e9;
    return elapsed;
}

int apply_plan_file(const char* plan_file, const char* peak_file, bool with_progress) {
    updater::ApplyPlan plan;
    std::string error;
    if (!updater::read_apply_plan(updater::path_from_utf8(plan_file), plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    updater::Updater updater{[](const std::string&) {}, nullptr};
    updater::ProgressBoard board;
    if (with_progress)
        updater.progress = [&board](const updater::ProgressRecord& r) {
            if (r.bytes) {
                board.bytes_total.store(r.total, std::memory_order_relaxed);
                board.bytes_done.store(r.done, std::memory_order_relaxed);
                return;
            }
            board.file_index.store(static_cast<std::uint32_t>(r.done), std::memory_order_relaxed);
            board.file_count.store(static_cast<std::uint32_t>(r.total), std::memory_order_relaxed);
            updater::set_board_file_name(board, r.name);
        };
    if (!updater.run_apply(plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (peak_file) {
        std::FILE* file = std::fopen(peak_file, "w");
        if (!file) return 3;
        std::fprintf(file, "%ld\n", own_peak_rss_kib());
        std::fclose(file);
    }
    return 0;
}

Sample measure(const Workload& w, const fs::path& root, int run, bool with_progress) {
    Sample s;
    const std::uint64_t seed = 0x1234567ULL + static_cast<std::uint64_t>(run);
    // The apply as it was, without flushes, first: its writes then reach
    // the disk in the sync before the next preparation, outside every timing.
    updater::ApplyPlan plan = prepare(w, root, seed);
    ::sync();
    FlushCounts counts;
    long unflushed_peak = 0;
    s.apply_unflushed = run_apply_child(plan.updater_dir / "apply_plan.json", true, unflushed_peak, counts);
    ::sync();
    plan = prepare(w, root, seed);
    ::sync();
    s.apply = run_apply_child(plan.updater_dir / "apply_plan.json", false, s.peak_rss_kib, counts);
    s.events = counts.events;
    s.flushes = counts.flushes;
    s.flush_seconds = counts.seconds;

    // The floor copies the same new files (now in the installation) into a
    // fresh directory, reads them back and deletes the old tree, which the
    // sync put on disk like the apply's old files.
    ::sync();
    const fs::path fresh = root / "fresh";
    auto start = Clock::now();
    run_shell("cp -r " + quoted(plan.install_dir) + " " + quoted(fresh));
    s.copy = seconds_since(start);
    ::sync();
    s.copy_sync = seconds_since(start);
    start = Clock::now();
    if (read_tree(fresh) < w.bytes) die("read back less than was copied");
    s.read_back = seconds_since(start);
    start = Clock::now();
    run_shell("rm -rf " + quoted(root / "old"));
    s.remove = seconds_since(start);
    start = Clock::now();
    run_shell("rm -rf " + quoted(root / "old-staging"));
    s.remove_staging = seconds_since(start);
    if (with_progress) {
        const updater::ApplyPlan again = prepare(w, root, 0x1234567ULL + static_cast<std::uint64_t>(run));
        ::sync();
        long peak = 0;
        FlushCounts ignored;
        s.apply_with_progress =
            run_apply_child(again.updater_dir / "apply_plan.json", false, peak, ignored, true);
    }
    fs::remove_all(root);
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The durable apply beside cp -r + sync and beside itself without flushes,
// and what its flushes cost.
void report_durability(const std::vector<Sample>& samples) {
    std::vector<double> apply, unflushed, copy_sync, durable_floor, flush_seconds;
    for (const Sample& s : samples) {
        apply.push_back(s.apply);
        unflushed.push_back(s.apply_unflushed);
        copy_sync.push_back(s.copy_sync);
        durable_floor.push_back(s.copy_sync + s.read_back + s.remove + s.remove_staging);
        flush_seconds.push_back(s.flush_seconds);
    }
    const double a = median(apply);
    const double u = median(unflushed);
    const double c = median(copy_sync);
    const double d = median(durable_floor);
    const Sample& last = samples.back();
    std::printf("  cp -r + sync %8.2f s   durable apply / cp -r + sync %5.2f\n", c, a / c);
    // The apply also reads every copy back and deletes the old files and
    // the staging tree, which cp -r + sync does not.
    std::printf("  cp -r + sync + read back + the same deletes %8.2f s   durable apply / that %5.2f\n", d,
                a / d);
    std::printf("  apply without flushes %8.2f s   durable / without %5.2f\n", u, a / u);
    std::printf("  flushes %ld (of %ld durability events), %.2f s inside them (median), %.1f us each\n",
                last.flushes, last.events, median(flush_seconds),
                last.flushes > 0 ? median(flush_seconds) / static_cast<double>(last.flushes) * 1e6 : 0.0);
}

void report(const Workload& w, const std::vector<Sample>& samples) {
    std::vector<double> apply, floor, required, copy, read_back, remove, remove_staging;
    long peak = 0;
    for (const Sample& s : samples) {
        apply.push_back(s.apply);
        floor.push_back(s.floor());
        required.push_back(s.required());
        copy.push_back(s.copy);
        read_back.push_back(s.read_back);
        remove.push_back(s.remove);
        remove_staging.push_back(s.remove_staging);
        peak = std::max(peak, s.peak_rss_kib);
    }
    const double a = median(apply);
    const double f = median(floor);
    const double r = median(required);
    std::printf("%s: %zu files, %.1f MB, %zu runs (medians)\n", w.name.c_str(), w.files.size(), w.bytes / 1e6,
                samples.size());
    std::printf("  apply  %8.2f s  %9.0f files/s  %8.1f MB/s  peak RSS %.1f MiB\n", a, w.files.size() / a,
                w.bytes / 1e6 / a, peak / 1024.0);
    std::printf("  floor  %8.2f s  (cp -r %.2f s, read back %.2f s, rm -rf %.2f s)\n", f, median(copy),
                median(read_back), median(remove));
    std::printf("  ratio  %8.2f\n", a / f);
    std::printf("  required floor %8.2f s  (floor + rm -rf of the staging tree %.2f s)\n", r,
                median(remove_staging));
    // The deletes dominate the small workload, and what one costs on this
    // kind of disk varies from run to run by more than the engine's own
    // overhead, so each run's own ratio is shown too.
    std::printf("  ratio to required %5.2f  (runs:", a / r);
    for (const Sample& s : samples) std::printf(" %.2f", s.apply / s.required());
    std::printf(")\n");
    report_durability(samples);
    std::vector<double> with_progress;
    for (const Sample& s : samples)
        if (s.apply_with_progress > 0) with_progress.push_back(s.apply_with_progress);
    if (!with_progress.empty()) {
        const double p = median(with_progress);
        std::printf("  apply with progress %6.2f s  ratio to apply %5.2f  (runs:", p, p / a);
        for (const Sample& s : samples) std::printf(" %.2f", s.apply_with_progress / s.apply);
        std::printf(")\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "--apply-plan") == 0)
        return apply_plan_file(argv[2], argc >= 4 ? argv[3] : nullptr, argc == 5);
    // For profiling the apply alone: prepares one small workload in DIR and
    // prints its plan file, for "--apply-plan" under strace or perf.
    if (argc == 3 && std::strcmp(argv[1], "--prepare-small") == 0) {
        const updater::ApplyPlan plan = prepare(bench::small_workload(20000), argv[2], 1);
        ::sync();
        std::printf("%s\n", (plan.updater_dir / "apply_plan.json").c_str());
        return 0;
    }
    bool with_progress = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--with-progress") == 0)
            with_progress = true;
        else
            rest.push_back(argv[i]);
    }
    const bench::Options o =
        bench::parse_options(static_cast<int>(rest.size()), rest.data(), "kovrel-bench-");
    std::vector<Workload> workloads;
    const bool all = o.workload == "all";
    if (o.workload == "small" || o.workload == "both" || all)
        workloads.push_back(bench::small_workload(o.small_files));
    if (o.workload == "large" || o.workload == "both" || all)
        workloads.push_back(bench::large_workload(o.large_files, o.large_mib));
    if (o.workload == "flushes" || all) {
        workloads.push_back(bench::small_workload(o.flush_files));
        workloads.back().name = "flushes";
    }
    if (workloads.empty()) die("--workload must be small, large, both, flushes or all");

    for (const Workload& w : workloads) {
        std::vector<Sample> samples;
        // One run of the 100,000 files: their flushes are the figure.
        const int runs = w.name == "flushes" ? 1 : o.runs;
        for (int run = 0; run < runs; ++run)
            samples.push_back(measure(w, o.dir / w.name, run, with_progress));
        report(w, samples);
    }
    fs::remove_all(o.dir);
    return 0;
}
