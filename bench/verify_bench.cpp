// Verification benchmark: stages the large workload (40 files of 25 MiB, or
// the small one), writes a plan listing their checksums, and measures in the
// same run, with every file in the page cache:
//   verify  the module's verify_staged_bundle, in a child process of its own
//           (for its peak resident memory);
//   zlib    the same reads (64 KiB fread) summed with zlib's crc32, as the
//           module's checksum was computed before, for the speed-up;
//   cat     "cat" of the same files into /dev/null, the floor for reading.
// Prints medians, throughput and the ratios verify/cat and zlib/verify.
//
//   verify_bench [--runs N] [--dir DIR] [--workload small|large|both]
//                [--small-files N] [--large-files N] [--large-mib N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/apply/updater.h"
#include "updater/common/crc32.h"
#include "updater/common/path_text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::FileSpec;
using bench::own_peak_rss_kib;
using bench::Random;
using bench::Workload;
using Clock = std::chrono::steady_clock;

fs::path plan_path(const fs::path& root) { return root / "mydata" / "apply_plan.json"; }

// The staged tree and a plan whose one bundle lists every file's checksum.
void prepare(const Workload& w, const fs::path& root) {
    fs::remove_all(root);
    updater::ApplyPlan plan;
    plan.install_dir = root / "game";
    plan.updater_dir = root / "mydata";
    plan.staging_dir = root / "mydata" / "staging";
    updater::PlanBundle bundle;
    bundle.file = "bundle.zip";
    bundle.checksum = "0";  // the plan keeps only bundles that name a checksum
    Random random{0x5eedULL};
    std::string bytes;
    for (const FileSpec& f : w.files) {
        const fs::path file = plan.staging_dir / f.relative;
        fs::create_directories(file.parent_path());
        bytes.resize(f.size);
        random.fill(bytes);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0)
            die("cannot write " + file.string());
        bundle.files.assign(f.relative, updater::crc32_text(updater::crc32_update(
                                            updater::kCrc32Initial, bytes.data(), bytes.size())));
    }
    plan.bundles.push_back(bundle);
    std::string error;
    if (!updater::write_apply_plan(plan_path(root), plan, error)) die(error);
}

updater::ApplyPlan read_plan(const char* plan_file) {
    updater::ApplyPlan plan;
    std::string error;
    if (!updater::read_apply_plan(updater::path_from_utf8(plan_file), plan, error) ||
        plan.bundles.size() != 1)
        die("cannot read the plan: " + error);
    return plan;
}

void write_peak(const char* peak_file) {
    std::FILE* file = std::fopen(peak_file, "w");
    if (!file) die("cannot write the peak figure");
    std::fprintf(file, "%ld\n", own_peak_rss_kib());
    std::fclose(file);
}

// Child: the module's verification of the plan's bundle.
int verify_mode(const char* plan_file, const char* peak_file) {
    const updater::ApplyPlan plan = read_plan(plan_file);
    updater::Updater updater{[](const std::string&) {}, nullptr};
    std::string error;
    if (!updater.verify_staged_bundle(plan.staging_dir, plan.bundles[0], error)) die(error);
    write_peak(peak_file);
    return 0;
}

// Child: the same files, read as the module reads them and summed with
// zlib's crc32, compared with the plan's texts.
int zlib_mode(const char* plan_file, const char* peak_file) {
    const updater::ApplyPlan plan = read_plan(plan_file);
    std::vector<unsigned char> buffer(65536);
    for (const auto& entry : plan.bundles[0].files) {
        const fs::path file = plan.staging_dir / entry.first;
        std::FILE* in = std::fopen(file.c_str(), "rb");
        if (!in) die("cannot read " + file.string());
        uLong crc = crc32(0L, Z_NULL, 0);
        std::size_t got;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0)
            crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        std::fclose(in);
        if (updater::crc32_text(static_cast<std::uint32_t>(crc)) != entry.second)
            die("zlib mismatch " + file.string());
    }
    write_peak(peak_file);
    return 0;
}

// Runs argv to its end, stdout to /dev/null; wall seconds.
double run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) die("cannot wait for " + args[0]);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0] + " " + args[1]);
    return seconds;
}

long read_peak(const fs::path& peak_file) {
    long kib = 0;
    std::FILE* file = std::fopen(peak_file.c_str(), "r");
    if (!file || std::fscanf(file, "%ld", &kib) != 1) die("no peak memory figure");
    std::fclose(file);
    return kib;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void bench_workload(const Workload& w, const fs::path& root, int runs) {
    prepare(w, root);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string plan = plan_path(root).string();
    const std::string peak = (root / "peak.txt").string();
    std::vector<std::string> cat = {"cat"};
    for (const FileSpec& f : w.files) cat.push_back((root / "mydata" / "staging" / f.relative).string());

    run(cat);  // every file into the page cache before the first figure
    std::vector<double> verify, zlib, cat_times;
    long verify_peak = 0, zlib_peak = 0;
    for (int i = 0; i < runs; ++i) {
        cat_times.push_back(run(cat));
        verify.push_back(run({self, "--verify", plan, peak}));
        verify_peak = std::max(verify_peak, read_peak(peak));
        zlib.push_back(run({self, "--zlib", plan, peak}));
        zlib_peak = std::max(zlib_peak, read_peak(peak));
    }
    const double v = median(verify), z = median(zlib), c = median(cat_times);
    std::printf("%s: %zu files, %.1f MB in the page cache, %d runs (medians)\n", w.name.c_str(),
                w.files.size(), w.bytes / 1e6, runs);
    std::printf("  verify  %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB\n", v, w.bytes / 1e6 / v,
                verify_peak / 1024.0);
    std::printf("  zlib    %7.3f s  %8.1f MB/s  peak RSS %6.1f MiB  (same reads, zlib's crc32)\n", z,
                w.bytes / 1e6 / z, zlib_peak / 1024.0);
    std::printf("  cat     %7.3f s  %8.1f MB/s\n", c, w.bytes / 1e6 / c);
    std::printf("  verify/cat %.2f   zlib/verify %.2f\n", v / c, z / v);
    std::fflush(stdout);
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--verify") == 0) return verify_mode(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--zlib") == 0) return zlib_mode(argv[2], argv[3]);
    bench::Options o = bench::parse_options(argc, argv, "kovrel-verify-bench-");
    bool any = false;
    if (o.workload == "small" || o.workload == "both") {
        bench_workload(bench::small_workload(o.small_files), o.dir / "small", o.runs);
        any = true;
    }
    if (o.workload == "large" || o.workload == "both") {
        bench_workload(bench::large_workload(o.large_files, o.large_mib), o.dir / "large", o.runs);
        any = true;
    }
    if (!any) die("--workload must be small, large or both");
    fs::remove_all(o.dir);
    return 0;
}
