// Pack benchmark: makes two builds of a game (a few thousand small text-like
// and binary files and a few large compressible and incompressible ones,
// about 1 GiB, and a previous build with a tenth of the small files and one
// large file changed), then measures in the same run `kovrel-update-tool
// pack` of both bundles, with one job and with every core, against
// `zip -r -6` of the new build alone. Prints medians of wall seconds, the
// ratios, the bundles' sizes against zip's, and each command's peak memory.
//
//   pack_bench [--runs N] [--dir DIR] [--scale PERCENT]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/workload.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::median;
using bench::Random;
using Clock = std::chrono::steady_clock;

struct Timed {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs argv (found on PATH) in `cwd`, waits with wait4 for its time and
// peak resident memory.
Timed run(std::vector<std::string> args, const fs::path& cwd) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const fs::path here = fs::current_path();
    fs::current_path(cwd);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    fs::current_path(here);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) die("cannot start " + args[0]);
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) die("cannot wait for " + args[0]);
    Timed t;
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0] + " " + args[1]);
    return t;
}

// Text-like content: words from a small vocabulary, as scripts, configs and
// localisation files are; deflate takes it to about a third.
void fill_text(Random& random, std::string& out, std::size_t size) {
    static const char* const words[] = {"stone", "river",  "north", "gate",  "ember", "quest",
                                        "level", "shard",  "night", "guild", "tower", "map",
                                        "spell", "armor",  "npc",   "loot",  "zone",  "boss",
                                        "skill", "dialog", "sound", "mesh",  "local", "id"};
    out.clear();
    out.reserve(size + 16);
    while (out.size() < size) {
        const std::uint64_t r = random.next();
        out += words[r % 24];
        out += (r >> 8) % 11 == 0 ? '\n' : ' ';
        if ((r >> 16) % 7 == 0) out += std::to_string((r >> 24) % 1000);
    }
    out.resize(size);
}

void write_bytes(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + path.string());
}

struct Build {
    std::uint64_t bytes = 0;
    int files = 0;
};

// The new build under `root`, and the previous one under `previous`: the
// same files but for every tenth small file and the first large text file.
Build make_builds(const fs::path& root, const fs::path& previous, int percent) {
    Build build;
    Random random{12345};
    std::string data;
    const int small_files = 3000 * percent / 100;
    for (int i = 0; i < small_files; ++i) {
        const std::string name = "data/d" + std::to_string(i % 60) + "/f" + std::to_string(i);
        const std::size_t size = 512 + random.next() % (80 * 1024);
        const bool binary = i % 4 == 0;
        if (binary) {
            data.resize(size);
            random.fill(data);
        } else {
            fill_text(random, data, size);
        }
        write_bytes(root / (name + (binary ? ".bin" : ".txt")), data);
        if (i % 10 == 3) data[data.size() / 2] ^= 0x55;
        write_bytes(previous / (name + (binary ? ".bin" : ".txt")), data);
        build.bytes += size;
        ++build.files;
    }
    const std::size_t mib = static_cast<std::size_t>(1) << 20;
    struct Large {
        const char* name;
        std::size_t size;
        bool text;
    };
    const Large large[] = {{"packs/world.pak", 240 * mib, true},
                           {"packs/ui.pak", 160 * mib, true},
                           {"packs/locale.pak", 120 * mib, true},
                           {"video/intro.bik", 200 * mib, false},
                           {"audio/music.bank", 150 * mib, false}};
    bool first = true;
    for (const Large& file : large) {
        const std::size_t size = file.size * static_cast<std::size_t>(percent) / 100;
        if (file.text) {
            fill_text(random, data, size);
        } else {
            data.resize(size);
            random.fill(data);
        }
        write_bytes(root / file.name, data);
        if (file.text && first) {
            // A patch that touches a large pack file in a few places.
            for (std::size_t at = size / 7; at < size; at += size / 5) data[at] ^= 0x20;
            first = false;
        }
        write_bytes(previous / file.name, data);
        build.bytes += size;
        ++build.files;
    }
    return build;
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int percent = 100;
    fs::path dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--dir")
            dir = argv[i + 1];
        else if (option == "--scale")
            percent = std::max(1, std::min(100, std::atoi(argv[i + 1])));
        else
            die("unknown option " + option);
    }
    if (dir.empty()) dir = fs::temp_directory_path() / ("kovrel-pack-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    const fs::path next = dir / "new";
    const fs::path previous = dir / "old";
    std::printf("pack_bench: making the builds in %s\n", dir.string().c_str());
    std::fflush(stdout);
    // The builds are made in a child of their own: the peak memory of a
    // command started later counts this process's resident set at the start,
    // which the large buffers of the making would otherwise swell.
    Build build;
    {
        const fs::path summary = dir / "build.txt";
        const pid_t maker = fork();
        if (maker < 0) die("cannot fork");
        if (maker == 0) {
            const Build made = make_builds(next, previous, percent);
            std::FILE* file = std::fopen(summary.c_str(), "w");
            if (file == nullptr) _exit(3);
            std::fprintf(file, "%d %llu\n", made.files, static_cast<unsigned long long>(made.bytes));
            std::fclose(file);
            _exit(0);
        }
        int status = 0;
        if (waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("cannot make the builds");
        std::FILE* file = std::fopen(summary.c_str(), "r");
        unsigned long long bytes = 0;
        if (file == nullptr || std::fscanf(file, "%d %llu", &build.files, &bytes) != 2)
            die("no build summary");
        std::fclose(file);
        build.bytes = bytes;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf(
        "new build: %d files, %.1f MiB; previous build: the same with %d small files and one "
        "large file changed; %u cores\n",
        build.files, static_cast<double>(build.bytes) / (1 << 20), build.files / 10, cores);

    const std::string tool = KOVREL_UPDATE_TOOL_EXE;
    std::vector<double> zip_s, one_s, all_s;
    long zip_kib = 0, one_kib = 0, all_kib = 0;
    for (int r = 0; r < runs; ++r) {
        const fs::path zip_file = dir / "zip-6.zip";
        fs::remove(zip_file);
        ::sync();
        const Timed z = run({"zip", "-q", "-r", "-6", zip_file.string(), "."}, next);
        zip_s.push_back(z.seconds);
        zip_kib = std::max(zip_kib, z.peak_kib);
        for (const unsigned jobs : {1u, cores}) {
            const fs::path out = dir / ("out-" + std::to_string(jobs));
            fs::remove_all(out);
            ::sync();
            const Timed p = run({tool, "pack", next.string(), out.string(), "--build", "2", "--previous",
                                 previous.string(), "--from-build", "1", "--jobs", std::to_string(jobs)},
                                dir);
            (jobs == 1 ? one_s : all_s).push_back(p.seconds);
            long& peak = jobs == 1 ? one_kib : all_kib;
            peak = std::max(peak, p.peak_kib);
        }
        std::printf("run %d: zip -r -6 %.2f s, pack (1 job) %.2f s, pack (%u jobs) %.2f s\n", r + 1,
                    zip_s.back(), one_s.back(), cores, all_s.back());
        std::fflush(stdout);
    }
    const double zip_m = median(zip_s), one_m = median(one_s), all_m = median(all_s);
    const std::uint64_t zip_bytes = size_of(dir / "zip-6.zip");
    const std::uint64_t full_bytes = size_of(dir / "out-1" / "build-2-full.zip");
    const std::uint64_t patch_bytes = size_of(dir / "out-1" / "build-2-from-1.zip");
    const bool same = size_of(dir / ("out-" + std::to_string(cores)) / "build-2-full.zip") == full_bytes;
    std::printf("\nmedians of %d runs, %.1f MiB of data:\n", runs,
                static_cast<double>(build.bytes) / (1 << 20));
    std::printf("  zip -r -6 (new build alone)       %7.2f s  %7.1f MB/s  peak %6.1f MiB\n", zip_m,
                static_cast<double>(build.bytes) / 1e6 / zip_m, zip_kib / 1024.0);
    std::printf(
        "  pack full + patch, 1 job          %7.2f s  %7.1f MB/s  peak %6.1f MiB  ratio %.2fx (target <= "
        "1.0x)\n",
        one_m, static_cast<double>(build.bytes) / 1e6 / one_m, one_kib / 1024.0, one_m / zip_m);
    std::printf(
        "  pack full + patch, %u jobs         %7.2f s  %7.1f MB/s  peak %6.1f MiB  ratio %.2fx (target <= "
        "0.6x)\n",
        cores, all_m, static_cast<double>(build.bytes) / 1e6 / all_m, all_kib / 1024.0, all_m / zip_m);
    std::printf(
        "  full bundle %llu bytes against zip's %llu: %+.2f%% (target <= +1%%); patch bundle %llu bytes; "
        "same size with every job count: %s\n",
        static_cast<unsigned long long>(full_bytes), static_cast<unsigned long long>(zip_bytes),
        zip_bytes ? (static_cast<double>(full_bytes) / static_cast<double>(zip_bytes) - 1) * 100 : 0.0,
        static_cast<unsigned long long>(patch_bytes), same ? "yes" : "NO");
    fs::remove_all(dir);
    return 0;
}
