// Chain benchmark: a pack file (1 GiB by default) edited in each of five
// builds with delta_bench's pattern (20 scattered 64 KiB overwrites, a 1 MiB
// insertion and a 256 KiB deletion per build), each build packed from the
// one before with `kovrel-update-tool pack --history` and served by nginx on
// 127.0.0.1 (tests/download/servers.py, https with its test CA). Players 1,
// 2 and 4 builds behind run `kovrel-update-tool update` against the latest
// manifest; for each: the route, the bytes nginx sent and the requests
// against the bytes the missed builds really changed (and the whole file's
// entry), the tool's time against a checked copy of the file (cp, then
// sha256sum) times the chain's length, and the tool's peak resident memory.
// The installation is then compared with build 5 byte for byte.
//
// The tool's time covers its whole run: the scan that hashes the installed
// file, the hash that finds the chain's start, the fetch and the rebuild of
// every step; the floor counts one copy and one hash per step. Figures are
// printed, never asserted: only a wrong result stops it.
//
//   chain_bench [--mib N] [--dir DIR] [--keep]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/workload.h"
#include "updater/documents/updater_state.h"

namespace {

namespace fs = std::filesystem;
using bench::die;
using bench::file_size_or_zero;
using bench::line_starting;
using bench::Measured;
using bench::mib;
using bench::Random;
using bench::read_text;
using bench::run_measured;
using bench::seconds_since;
using bench::Served;
using bench::served_since;
using Clock = std::chrono::steady_clock;

// The literal 5 also stands in main's manifest URL, in the path of the latest pack file and in its
// messages, and the largest lag tried there is 4, so a change here has to be carried through to
// those places.
constexpr int kBuilds = 5;
// Twenty overwrites of 65536 bytes plus the 1048576 inserted come to 2359296 bytes, 2.25 MiB per
// build. The deletion adds nothing to that sum, as it leaves no new bytes to send.
constexpr std::size_t kOverwrite = 64 * 1024;
constexpr int kOverwrites = 20;
constexpr std::size_t kInsertion = 1024 * 1024;
constexpr std::size_t kDeletion = 256 * 1024;
// What each build really changes: the bytes overwritten and inserted.
constexpr std::uint64_t kChangedPerBuild = kOverwrites * kOverwrite + kInsertion;

struct Settings {
    // Size of build 1 only: each later build grows by 768 KiB, the insertion less the deletion.
    int mib = 1024;
    // Empty until parse picks a directory under the system's temporary one.
    fs::path dir;
    bool keep = false;
};

// ---- the builds ------------------------------------------------------------

void write_random(std::ofstream& out, Random& random, std::uint64_t bytes) {
    std::string block(1 << 20, '\0');
    while (bytes > 0) {
        // The whole block is refilled even when only 64 KiB of it is written, so the block size
        // also decides how far the generator moves on and with it the contents of later edits.
        random.fill(block);
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        out.write(block.data(), static_cast<std::streamsize>(count));
        bytes -= count;
    }
}

// Copies from wherever the input stands and leaves it just past the copied bytes; edit_pack_file
// relies on this to keep its own offset in step with the stream.
void copy_range(std::ifstream& in, std::ofstream& out, std::uint64_t bytes) {
    std::string block(1 << 20, '\0');
    while (bytes > 0) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
        in.read(&block[0], static_cast<std::streamsize>(count));
        // The caller asks only for bytes that the old file's size says are there, so a short count
        // means a failed open or read, and going on would put stale block contents into the new
        // build.
        if (static_cast<std::size_t>(in.gcount()) != count) die("short read while editing the pack file");
        out.write(block.data(), static_cast<std::streamsize>(count));
        bytes -= count;
    }
}

struct Edit {
    std::uint64_t offset;  // in the old file
    int kind;              // 0 overwrite, 1 insertion, 2 deletion
};

// The next build's pack file from the one before, streamed: the edits fall
// in distinct slots of the old file, so that none overlaps another.
void edit_pack_file(const fs::path& from, const fs::path& to, int build) {
    const std::uint64_t size = fs::file_size(from);
    // Only 22 of the 24 slots receive an edit; which two stay untouched depends on the shuffle.
    const int slots = kOverwrites + 4;
    // For 1 GiB a slot is 1073741824 / 24 = 44739242 bytes; the few bytes left over by the
    // division belong to no slot and are copied with the tail.
    const std::uint64_t slot = size / static_cast<std::uint64_t>(slots);
    if (slot < kInsertion + kOverwrite) die("--mib too small for the edits");
    // The seed depends on the build number alone, so a rerun with the same --mib makes the same
    // builds, while each build gets its own pattern. Setting the low bit keeps the seed from being
    // zero.
    Random random{static_cast<std::uint64_t>(build) * 0x9E3779B97F4A7C15ull | 1};
    std::vector<int> order(static_cast<std::size_t>(slots));
    for (int i = 0; i < slots; ++i) order[static_cast<std::size_t>(i)] = i;
    // A Fisher-Yates shuffle: the first 22 entries then name distinct slots in random order, which
    // spreads the three kinds of edit over the file.
    for (int i = slots - 1; i > 0; --i)
        std::swap(order[static_cast<std::size_t>(i)],
                  order[random.next() % static_cast<std::uint64_t>(i + 1)]);
    std::vector<Edit> edits;
    for (int i = 0; i < kOverwrites + 2; ++i) {
        const std::uint64_t start = static_cast<std::uint64_t>(order[static_cast<std::size_t>(i)]) * slot;
        // The random part stays below the slot size less 1114112 bytes, more than the 262144 old
        // bytes the longest edit consumes, so each edit ends inside its slot. At 32 MiB a slot has
        // 1398101 bytes, which leaves 283989 possible starts. Indexes 0 to 19 are overwrites, 20
        // is the insertion and 21 the deletion.
        edits.push_back({start + random.next() % (slot - kInsertion - kOverwrite), i < kOverwrites    ? 0
                                                                                   : i == kOverwrites ? 1
                                                                                                      : 2});
    }
    // The old file is read in one forward pass, so the edits must ascend: an offset behind the
    // current position would make the unsigned difference passed to copy_range wrap to a huge
    // count.
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    // Offset in the old file up to which everything has been handled. The new file's offset
    // differs from it once the insertion or the deletion has been passed, so it must not be used
    // for the output.
    std::uint64_t at = 0;
    for (const Edit& edit : edits) {
        copy_range(in, out, edit.offset - at);
        at = edit.offset;
        // An insertion consumes no old bytes: the input stays where it is, and the next copy
        // carries on from the same offset.
        if (edit.kind == 1) {
            write_random(out, random, kInsertion);
            continue;
        }
        const std::uint64_t skipped = edit.kind == 0 ? kOverwrite : kDeletion;
        if (edit.kind == 0) write_random(out, random, kOverwrite);
        // Overwritten and deleted bytes are both skipped in the old file; the difference is that
        // an overwrite has written replacements first. An overwrite at 1000 copies 1000 bytes,
        // writes 65536 new ones and resumes reading at 66536.
        in.seekg(static_cast<std::streamoff>(at + skipped));
        at += skipped;
    }
    copy_range(in, out, size - at);
    if (!out) die("cannot write " + to.string());
}

// Build 1 comes from a fixed seed and each later one from the pack file of build n - 1, so the
// builds must be made in ascending order and kept until the next is done. The init.lua line gives
// every build a second, tiny file that changes.
void make_build(const fs::path& builds, int n, const Settings& s) {
    const fs::path root = builds / std::to_string(n);
    std::error_code ec;
    fs::create_directories(root / "data", ec);
    std::ofstream(root / "init.lua") << "-- build " << n << "\n";
    if (n == 1) {
        std::ofstream out(root / "data" / "pack.bin", std::ios::binary);
        Random random{12345};
        write_random(out, random, static_cast<std::uint64_t>(s.mib) << 20);
        return;
    }
    edit_pack_file(builds / std::to_string(n - 1) / "data" / "pack.bin", root / "data" / "pack.bin", n);
}

void make_installation(const fs::path& install, const fs::path& build, int number) {
    std::error_code ec;
    // The old installation has to go first: cp -r into an existing directory would place the build
    // inside it instead of becoming it. This also removes the previous round's helper log, which
    // wait_for_helper would otherwise take for the new one.
    fs::remove_all(install, ec);
    if (run_measured({"cp", "-r", build.string(), install.string()}).exit_code != 0)
        die("cannot copy " + build.string());
    fs::create_directories(install / "mydata", ec);
    fs::copy_file(KOVREL_HELPER_EXE, install / "mydata" / "KOVRELUpdateApply.exe",
                  fs::copy_options::overwrite_existing, ec);
    // Here ec holds copy_file's result alone; if mydata could not be created, the copy into it
    // fails and is reported here.
    if (ec) die("cannot copy the helper: " + ec.message());
    updater::UpdaterState state;
    // The state must name the build just copied, since main reuses one install directory for
    // builds 4, 3 and 1 in turn.
    state.installed_build = state.verified_build = number;
    state.platform = "win32";
    std::string error;
    if (!updater::write_updater_state(state, install / "mydata" / "state.json", error)) die(error);
}

// Polls the helper's log every 50 ms until it shows an outcome, for at most 600 s. The log may not
// exist yet during the first polls.
void wait_for_helper(const fs::path& install) {
    const fs::path log = install / "mydata" / "logs" / "helper.log";
    const auto start = Clock::now();
    while (seconds_since(start) < 600) {
        const std::string text = read_text(log);
        if (text.find("Helper finished successfully") != std::string::npos) return;
        if (text.find("Helper failed") != std::string::npos) die("the helper failed:\n" + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die("the helper did not finish in 600 s:\n" + read_text(log));
}

bool same_file(const fs::path& a, const fs::path& b) {
    // cmp exits with 1 for differing files and with 2 when it cannot read one, so a missing file
    // counts as different too.
    return run_measured({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value fails this test and ends in the usage message.
        if (a == "--mib" && i + 1 < argc)
            s.mib = std::atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            s.dir = argv[++i];
        else if (a == "--keep")
            s.keep = true;
        else
            die("usage: chain_bench [--mib N] [--dir DIR] [--keep]");
    }
    // atoi turns text that is not a number into 0, which this limit also rejects.
    if (s.mib < 32) die("--mib takes 32 or more");
    if (s.dir.empty()) s.dir = fs::temp_directory_path() / ("kovrel-chain-bench-" + std::to_string(getpid()));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings s = parse(argc, argv);
    // Line buffering shows each finished line at once even when the output goes to a file or a
    // pipe, which matters in a run this long.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path& dir = s.dir;
    std::error_code ec;
    fs::create_directories(dir / "servers" / "root", ec);
    if (ec) die("cannot create " + dir.string() + ": " + ec.message());
    const fs::path served = dir / "servers" / "root" / "chain";
    fs::create_directories(served, ec);

    auto start = Clock::now();
    for (int n = 1; n <= kBuilds; ++n) {
        make_build(dir / "builds", n, s);
        const std::string number = std::to_string(n);
        std::vector<std::string> args = {KOVREL_UPDATE_TOOL_EXE,
                                         "pack",
                                         (dir / "builds" / number).string(),
                                         (served / number).string(),
                                         "--build",
                                         number,
                                         "--history",
                                         served.string()};
        // Build 1 has no predecessor, so it is packed without these arguments and the patch
        // bundles listed below start at 1->2.
        if (n > 1)
            args.insert(args.end(), {"--previous", (dir / "builds" / std::to_string(n - 1)).string(),
                                     "--from-build", std::to_string(n - 1)});
        if (run_measured(args, dir / "pack.out", dir / "pack.err").exit_code != 0)
            die("pack of build " + number + " failed:\n" + read_text(dir / "pack.err"));
        // Only the latest full bundle is served; the earlier ones would only
        // take the disk.
        if (n > 1)
            fs::remove(served / std::to_string(n - 1) / ("build-" + std::to_string(n - 1) + "-full.zip"), ec);
    }
    std::printf(
        "five builds of a %d MiB pack file, each changing %.2f MiB (20 x 64 KiB, 1 MiB inserted, "
        "256 KiB deleted), made and packed in %.1f s\n",
        s.mib, mib(kChangedPerBuild), seconds_since(start));
    const std::string pack_out = read_text(dir / "pack.out");
    std::printf("  %s\n", line_starting(pack_out, "history ").c_str());
    std::printf("  patch bundles:");
    for (int n = 2; n <= kBuilds; ++n)
        std::printf(" %d->%d %.2f MiB", n - 1, n,
                    mib(file_size_or_zero(
                        served / std::to_string(n) /
                        ("build-" + std::to_string(n) + "-from-" + std::to_string(n - 1) + ".zip"))));
    std::printf("\n");

    const bench::Servers servers = bench::start_servers(dir / "servers");
    const std::string& ca = servers.ca;
    const std::string manifest_url =
        "https://127.0.0.1:" + servers.ports.at("https_port") + "/chain/5/manifest.json";
    const fs::path& access_log = servers.access_log;
    const fs::path install = dir / "install";
    const fs::path latest = dir / "builds" / "5" / "data" / "pack.bin";

    // The floor: one checked copy of the file.
    run_measured({"sync"});
    start = Clock::now();
    if (run_measured({"cp", latest.string(), (dir / "copy.bin").string()}).exit_code != 0 ||
        run_measured({"sha256sum", (dir / "copy.bin").string()}).exit_code != 0)
        die("cp or sha256sum failed");
    // One copy and one hash of build 5's file; each round multiplies this by the number of builds
    // it is behind.
    const double floor_seconds = seconds_since(start);
    fs::remove(dir / "copy.bin", ec);
    std::printf("checked copy of the file (cp, then sha256sum): %.2f s\n", floor_seconds);

    for (const int behind : {1, 2, 4}) {
        const int installed = kBuilds - behind;
        make_installation(install, dir / "builds" / std::to_string(installed), installed);
        // Flushes the fresh installation to disk first, so that its write-back does not slow the
        // timed update; the floor was measured after a sync as well.
        run_measured({"sync"});
        // The access log grows over all rounds; its size at this point lets served_since count
        // this round's requests alone.
        const std::uint64_t log_from = file_size_or_zero(access_log);
        start = Clock::now();
        const Measured tool = run_measured({KOVREL_UPDATE_TOOL_EXE, "update", manifest_url, install.string(),
                                            "--allow-unsigned", "--ca-file", ca},
                                           dir / "update.out", dir / "update.err");
        // Taken before the wait for the helper, so whatever the helper does after the tool has
        // exited is not in this figure.
        const double tool_seconds = seconds_since(start);
        if (tool.exit_code != 0)
            die("update from build " + std::to_string(installed) + " failed:\n" +
                read_text(dir / "update.err"));
        wait_for_helper(install);
        const Served got = served_since(access_log, log_from);
        // A wrong result ends the run before any figure of this round is printed.
        if (!same_file(install / "data" / "pack.bin", latest)) die("the updated pack file is not build 5's");
        // 2.25, 4.5 and 9 MiB for 1, 2 and 4 builds behind.
        const std::uint64_t changed = kChangedPerBuild * static_cast<std::uint64_t>(behind);
        const std::uint64_t whole = (static_cast<std::uint64_t>(s.mib) << 20) + kChangedPerBuild * kBuilds;
        const std::string out = read_text(dir / "update.out");
        std::printf("build %d -> 5 (%d behind):\n  %s\n", installed, behind,
                    line_starting(out, "update through").c_str());
        std::printf(
            "  nginx sent %.2f MiB of bundles in %d requests (%.2f MiB, %d requests in all): %.2fx the "
            "%.2f MiB the missed builds changed (target: within 1.2x); the whole file is %.0fx\n",
            mib(got.bundle_bytes), got.bundle_requests, mib(got.bytes), got.requests,
            static_cast<double>(got.bundle_bytes) / static_cast<double>(changed), mib(changed),
            static_cast<double>(whole) / static_cast<double>(changed));
        // With a floor of 3 s and 4 builds behind, the tool is held against 12 s, so a run of 9 s
        // prints 0.75x.
        std::printf(
            "  update %.2f s against %d x the checked copy %.2f s: %.2fx (target: within 1.0x; the "
            "update also hashes the installed file twice)\n",
            tool_seconds, behind, floor_seconds * behind, tool_seconds / (floor_seconds * behind));
        std::printf("  the tool's peak resident memory: %.1f MiB (target: under 32 MiB)\n",
                    static_cast<double>(tool.peak_kib) / 1024.0);
    }
    // The servers' files and log lie under dir, so they are stopped before it is removed.
    bench::stop_servers();
    // Removes the whole directory, one named with --dir included.
    if (!s.keep) fs::remove_all(dir, ec);
    return 0;
}
