// Delta benchmark: a pseudo-random pack file (1 GiB by default) and its next
// version with 20 scattered 64 KiB overwrites, a 1 MiB insertion and a
// 256 KiB deletion, packed by the module as a previous and a new build, then
// rebuilt the way the client does. Prints, in one run:
//   size     the patch bundle against the bytes that really changed
//            (overwritten plus inserted);
//   pack     pack's time for both bundles, and the delta's alone per GiB
//            of the new file;
//   rebuild  the client's rebuild (base size check, rebuild, result
//            SHA-256) in a child process of its own, for its peak resident
//            memory, against "cp" of the new file, the floor for writing it,
//            and against cp followed by the SHA-256 of the copy, the floor
//            for a copy that is checked;
//   zstd     with --zstd, "zstd --patch-from" of the same pair for comparison
//            (it holds the whole old file in memory: gigabytes).
//
// --keep leaves DIR (old/, new/, out/) for delta_rebuild_probe, so the
// Windows build's rebuild can be measured on the same files under Wine.
//
//   delta_bench [--dir DIR] [--mib N] [--zstd] [--keep]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/workload.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/delta/bundle_deltas.h"
#include "updater/delta/delta_make.h"
#include "updater/hash/sha256.h"
#include "updater/pack/pack.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOverwrites = 20;
constexpr std::size_t kOverwrite = 64 * 1024;
constexpr std::size_t kInsertion = 1024 * 1024;
constexpr std::size_t kDeletion = 256 * 1024;

struct Result {
    double seconds = 0;
    long peak_kib = 0;  // of the child, from wait4: includes the parent's peak when spawned by vfork
};

// Runs argv to its end, stdout to /dev/null unless `keep_stdout`.
Result run(std::vector<std::string> args, bool keep_stdout = false) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!keep_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        die("cannot start " + args[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) die("cannot wait for " + args[0]);
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.peak_kib = usage.ru_maxrss;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0] + " " + args[1]);
    return result;
}

void write_all(const fs::path& path, const std::vector<std::pair<const char*, std::size_t>>& parts) {
    fs::create_directories(path.parent_path());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) die("cannot write " + path.string());
    for (const auto& part : parts)
        if (std::fwrite(part.first, 1, part.second, out) != part.second) die("cannot write " + path.string());
    if (std::fclose(out) != 0) die("cannot write " + path.string());
}

// The two builds: old/data/world.pak and new/data/world.pak.
std::uint64_t make_builds(const fs::path& root, std::uint64_t size) {
    bench::Random random{0xde17aULL};
    std::string old_bytes(size, '\0');
    random.fill(old_bytes);
    write_all(root / "old" / "data" / "world.pak", {{old_bytes.data(), old_bytes.size()}});
    std::string next = old_bytes;
    std::string patch(kOverwrite, '\0');
    for (std::size_t i = 0; i < kOverwrites; ++i) {
        random.fill(patch);
        const std::size_t at = static_cast<std::size_t>(random.next() % (size - kOverwrite));
        std::memcpy(&next[at], patch.data(), kOverwrite);
    }
    std::string inserted(kInsertion, '\0');
    random.fill(inserted);
    const std::size_t insert_at = static_cast<std::size_t>(size / 3);
    const std::size_t delete_at = static_cast<std::size_t>(size / 3 * 2);
    write_all(root / "new" / "data" / "world.pak",
              {{next.data(), insert_at},
               {inserted.data(), inserted.size()},
               {next.data() + insert_at, delete_at - insert_at},
               {next.data() + delete_at + kDeletion, size - delete_at - kDeletion}});
    return size + kInsertion - kDeletion;
}

// Child: rebuild the patch bundle's deltas as the client does, then write
// its own peak (VmHWM: this program's memory alone, which wait4's figure is
// not after a vfork-style spawn) to ROOT/peak.txt.
int rebuild_mode(const char* root_text) {
    const fs::path root = root_text;
    std::string text;
    std::FILE* in = std::fopen((root / "out" / "manifest.json").c_str(), "rb");
    if (!in) die("no manifest");
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
    updater::UpdateManifest manifest;
    std::string error;
    if (!updater::parse_update_manifest(manifest, text, error)) die(error);
    updater::Updater updater;
    updater.log = [](const std::string&) {};
    fs::remove_all(root / "staging");
    fs::create_directories(root / "staging");
    updater::DeltaFallback fallback;
    if (!updater::rebuild_bundle_deltas(updater, root / "out" / manifest.archive_update.file, root / "old",
                                        root / "staging", manifest.archive_update,
                                        manifest.archive_update_deltas, fallback, error))
        die(error);
    if (!fallback.path.empty()) die("base mismatch: " + fallback.why);
    std::FILE* peak = std::fopen((root / "peak.txt").c_str(), "w");
    if (!peak) die("cannot write the peak figure");
    std::fprintf(peak, "%ld\n", bench::own_peak_rss_kib());
    std::fclose(peak);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rebuild") == 0) return rebuild_mode(argv[2]);
    fs::path dir = fs::temp_directory_path() / ("kovrel-delta-bench-" + std::to_string(::getpid()));
    std::uint64_t mib = 1024;
    bool with_zstd = false;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--mib" && i + 1 < argc)
            mib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--zstd")
            with_zstd = true;
        else if (arg == "--keep")
            keep = true;
        else
            die("usage: delta_bench [--dir DIR] [--mib N] [--zstd] [--keep]");
    }
    if (mib < 16) die("--mib must be at least 16");
    fs::remove_all(dir);
    const std::uint64_t new_size = make_builds(dir, mib << 20);
    const std::uint64_t changed = kOverwrites * kOverwrite + kInsertion;

    updater::Updater updater;
    updater.log = [](const std::string&) {};
    updater::PackRequest request;
    request.new_build_dir = dir / "new";
    request.previous_build_dir = dir / "old";
    request.from_build = 1;
    request.build_number = 2;
    request.out_dir = dir / "out";
    updater::PackSummary summary;
    std::string error;
    const auto pack_start = Clock::now();
    if (!updater::pack_update(updater, request, summary, error)) die(error);
    const double pack_seconds = std::chrono::duration<double>(Clock::now() - pack_start).count();
    if (summary.delta_files != 1) die("the pack file did not go as a delta");

    // The delta alone, as pack makes it: signature, delta, compression.
    updater::MadeDelta made;
    const auto delta_start = Clock::now();
    if (!updater::make_file_delta(dir / "old" / "data" / "world.pak", dir / "new" / "data" / "world.pak",
                                  dir / "alone.delta", made, nullptr, error))
        die(error);
    const double delta_seconds = std::chrono::duration<double>(Clock::now() - delta_start).count();
    fs::remove(dir / "alone.delta");

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string new_file = (dir / "new" / "data" / "world.pak").string();
    ::sync();
    run({"cp", new_file, (dir / "copy.pak").string()});  // page cache warm for both
    fs::remove(dir / "copy.pak");
    ::sync();
    const Result cp = run({"cp", new_file, (dir / "copy.pak").string()});
    double sha256_seconds = 0;  // the check every rebuild must make, alone
    {
        std::string digest;
        const auto start = Clock::now();
        if (!updater::file_sha256_hex(dir / "copy.pak", digest, error)) die(error);
        sha256_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double checked_copy = cp.seconds + sha256_seconds;
    fs::remove(dir / "copy.pak");
    ::sync();
    Result rebuild = run({self, "--rebuild", dir.string()});
    {
        std::FILE* peak = std::fopen((dir / "peak.txt").c_str(), "r");
        if (!peak || std::fscanf(peak, "%ld", &rebuild.peak_kib) != 1) die("no peak memory figure");
        std::fclose(peak);
    }

    std::printf(
        "delta_bench: %llu MiB pack file, %zu x 64 KiB overwritten, 1 MiB inserted, 256 KiB deleted\n",
        static_cast<unsigned long long>(mib), kOverwrites);
    std::printf("  changed bytes       %10llu (overwritten + inserted)\n",
                static_cast<unsigned long long>(changed));
    std::printf("  delta               %10llu  %.2fx changed\n",
                static_cast<unsigned long long>(summary.delta_bytes),
                static_cast<double>(summary.delta_bytes) / changed);
    std::printf("  patch bundle        %10llu  %.2fx changed  (target under 1.2x)\n",
                static_cast<unsigned long long>(summary.patch_zip_bytes),
                static_cast<double>(summary.patch_zip_bytes) / changed);
    std::printf("  pack (both bundles) %7.2f s\n", pack_seconds);
    std::printf("  delta alone         %7.2f s  %.2f s per GiB of new file\n", delta_seconds,
                delta_seconds / (static_cast<double>(new_size) / (1 << 30)));
    std::printf(
        "  rebuild             %7.2f s  peak RSS %.1f MiB  (native 64-bit; result SHA-256 included)\n",
        rebuild.seconds, rebuild.peak_kib / 1024.0);
    std::printf("  cp of the new file  %7.2f s\n", cp.seconds);
    std::printf("  SHA-256 alone       %7.2f s  %.2fx cp  (the result's check, one stream: the rebuild's floor)\n",
                sha256_seconds, sha256_seconds / cp.seconds);
    std::printf("  cp, then SHA-256    %7.2f s  (a copy that is checked)\n", checked_copy);
    std::printf("  rebuild/cp          %7.2f     (target within 2x)\n", rebuild.seconds / cp.seconds);
    std::printf("  rebuild/(cp+SHA)    %7.2f\n", rebuild.seconds / checked_copy);
    if (with_zstd) {
        const fs::path patch = dir / "zstd.patch";
        const std::string window = "--long=" + std::to_string(64 - __builtin_clzll(new_size));
        const Result make =
            run({"zstd", "-q", "-19", window, "--patch-from=" + (dir / "old" / "data" / "world.pak").string(),
                 new_file, "-o", patch.string()});
        std::printf("  zstd --patch-from   %10llu  %.2fx changed  %.2f s  peak RSS %.1f MiB\n",
                    static_cast<unsigned long long>(fs::file_size(patch)),
                    static_cast<double>(fs::file_size(patch)) / changed, make.seconds,
                    make.peak_kib / 1024.0);
    }
    std::fflush(stdout);
    if (keep)
        std::printf("  kept %s for delta_rebuild_probe\n", dir.c_str());
    else
        fs::remove_all(dir);
    return 0;
}
