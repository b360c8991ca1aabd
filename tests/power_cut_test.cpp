// Cuts the power under the real helper (and under the tool's helper swap and
// the client's preparation, the tool's update) at
// every durability event in turn, on ext4 on a loop device: a preload
// library counts the flushes, renames and deletions and, after the Nth,
// shuts the file system down without a log flush, once as it stands and
// once right after a forced journal commit. The file system is then mounted
// again and what came back must be sound: "state.json" names the old or the
// new build, the new build only with every file of it in place and no
// obsolete file left; the helper run again ends with exactly the old or
// exactly the new installation, and a second rerun changes nothing. A
// control run with the flushes turned off must find a fault.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/support/loop_ext4.h"
#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/documents/updater_state.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

using updater_test::ChildProcess;
using updater_test::crc_of;
using updater_test::read_file;
using updater_test::write_file;

using Tree = std::map<std::string, std::string>;  // relative path -> contents

const int kOldBuild = 100;
const int kNewBuild = 101;
const char kToken[] = "power-cut-token";
const int kCutExitCode = 86;

std::string bytes(std::size_t size, char tag) {
    std::string text(size, tag);
    for (std::size_t i = 0; i < size; i += 61) text[i] = static_cast<char>('a' + (i / 61) % 26);
    return text;
}

// The program a scenario cuts.
enum class Cut {
    helper,       // the helper applying a plan
    helper_swap,  // the tool's replace-helper
    client,       // the tool's update: the client's preparation (extraction,
                  // the helper put in place, the plan), then the helper
};

// One kind of update: what the installation holds before (the updater
// directory "mydata/" included), what is staged and planned (for the
// client, the new build), and what the plan removes.
struct Scenario {
    std::string name;
    Tree before;
    Tree staged;
    std::vector<std::string> removed;
    Cut cut = Cut::helper;
};

// The two builds that the client's preparation goes between, packed once.
Tree client_old_build() {
    Tree tree;
    for (int i = 0; i < 4; ++i) tree["data/c" + std::to_string(i) + ".bin"] = bytes(3000 + 400 * i, 'o');
    tree["data/keep.bin"] = bytes(5000, 'k');
    tree["data/gone.bin"] = bytes(2000, 'g');
    return tree;
}
Tree client_new_build() {
    Tree tree = client_old_build();
    tree.erase("data/gone.bin");
    for (int i = 0; i < 4; ++i) tree["data/c" + std::to_string(i) + ".bin"] = bytes(3100 + 400 * i, 'n');
    tree["added/deep/a.bin"] = bytes(4000, 'a');
    return tree;
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    {
        Scenario s{"files replaced", {}, {}, {}, Cut::helper};
        for (int i = 0; i < 8; ++i) {
            const std::string path = "data" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin";
            s.before[path] = bytes(3000 + 700 * i, 'o');
            s.staged[path] = bytes(2500 + 900 * i, 'n');
        }
        s.before["init.lua"] = "old init";
        s.staged["init.lua"] = "new init";
        list.push_back(s);
    }
    {
        Scenario s{"files added in new folders", {}, {}, {}, Cut::helper};
        s.before["data/kept.bin"] = bytes(5000, 'k');
        for (int i = 0; i < 6; ++i)
            s.staged["new" + std::to_string(i % 2) + "/deep/er/a" + std::to_string(i) + ".bin"] =
                bytes(4000 + 100 * i, 'a');
        list.push_back(s);
    }
    {
        Scenario s{"obsolete files deleted", {}, {}, {}, Cut::helper};
        for (int i = 0; i < 6; ++i) {
            const std::string path = "old" + std::to_string(i % 2) + "/g" + std::to_string(i) + ".dat";
            s.before[path] = bytes(2048, 'g');
            s.removed.push_back(path);
        }
        s.before["data/changed.bin"] = bytes(6000, 'c');
        s.staged["data/changed.bin"] = bytes(7000, 'C');
        list.push_back(s);
    }
    {
        Scenario s{"one large file", {}, {}, {}, Cut::helper};
        s.before["data/large.pak"] = bytes(24u << 20, 'L');
        s.staged["data/large.pak"] = bytes((24u << 20) + 4096, 'M');
        list.push_back(s);
    }
    {
        // An earlier apply was cut: one file already new, one moved aside
        // with the new copy not yet in, a partial copy, and its lock.
        Scenario s{"on top of an interrupted update", {}, {}, {}, Cut::helper};
        s.before["data/a.bin"] = bytes(4000, 'N');
        s.before["data/b.bin.backup"] = bytes(4100, 'o');
        s.before["data/c.bin"] = bytes(4200, 'o');
        s.before["data/c.bin.updating"] = bytes(1000, 'p');
        s.before["mydata/apply.lock"] = "{}";
        for (const char* name : {"a", "b", "c", "d"})
            s.staged["data/" + std::string(name) + ".bin"] = bytes(4500, name[0]);
        list.push_back(s);
    }
    {
        Scenario s{"helper replacing itself", {}, {}, {}, Cut::helper_swap};
        s.before["mydata/KOVRELUpdateApply"] = bytes(300000, 'h');
        s.before["mydata/KOVRELUpdateApply.new"] = bytes(310000, 'H');
        list.push_back(s);
    }
    {
        // The update ships a helper, which replaces the one installed (the
        // same program with bytes of its own appended).
        Scenario s{"the client's preparation",
                   client_old_build(),
                   client_new_build(),
                   {"data/gone.bin"},
                   Cut::client};
        s.before["mydata/KOVRELUpdateApply.exe"] = read_file(KOVREL_HELPER_EXE) + "old helper";
        list.push_back(s);
    }
    return list;
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

class PowerCutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work = fs::temp_directory_path() / ("kovrel-power-cut-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::create_directories(work, ec);
        ready = updater_test::create_loop_ext4(work, 160, image, why_unavailable);
        if (ready) pack_client_builds();
    }

    // The client's update: both builds packed (a patch bundle and the full
    // one, and the helper), off the file system that is cut, as downloads.
    static void pack_client_builds() {
        for (const auto& f : client_old_build()) write_file(work / "build-old" / f.first, f.second);
        for (const auto& f : client_new_build()) write_file(work / "build-new" / f.first, f.second);
        PackRequest request;
        request.new_build_dir = work / "build-new";
        request.previous_build_dir = work / "build-old";
        request.build_number = kNewBuild;
        request.from_build = kOldBuild;
        request.out_dir = downloads();
        request.helper_exe = KOVREL_HELPER_EXE;
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary summary;
        std::string error;
        if (!pack_update(updater, request, summary, error)) {
            ready = false;
            why_unavailable = "cannot pack the client's builds: " + error;
        }
    }
    static fs::path downloads() { return work / "downloads"; }
    static void TearDownTestSuite() {
        updater_test::destroy_loop_ext4(image);
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    void SetUp() override {
        if (!ready) GTEST_SKIP() << "power-cut tests skipped: " << why_unavailable;
    }

    static fs::path install() { return image.mount / "game"; }
    static fs::path updater_dir() { return install() / "mydata"; }
    static fs::path plan_file() { return updater_dir() / "apply_plan.json"; }
    static fs::path helper() { return updater_dir() / "KOVRELUpdateApply"; }

    // The installation before, everything staged, the plan where the client
    // writes it, the state of the old build; all of it durable.
    void prepare(const Scenario& s) {
        std::error_code ec;
        fs::remove_all(install(), ec);
        // What the forced journal commits of earlier cuts wrote.
        for (const fs::directory_entry& entry : fs::directory_iterator(image.mount, ec))
            if (entry.path().filename().string().rfind("unrelated-", 0) == 0) fs::remove(entry.path(), ec);
        for (const auto& f : s.before) write_file(install() / f.first, f.second);
        std::string error;
        UpdaterState state;
        state.installed_build = state.verified_build = kOldBuild;
        state.last_full_check = "2027-01-01T00:00:00Z";
        state.platform = "win32";
        ASSERT_OK(write_updater_state(state, updater_dir() / "state.json", error), error);
        if (s.cut == Cut::helper) {
            for (const auto& f : s.staged) write_file(updater_dir() / "staging" / f.first, f.second);
            ApplyPlan plan;
            plan.install_dir = install();
            plan.updater_dir = updater_dir();
            plan.staging_dir = updater_dir() / "staging";
            plan.build_number = kNewBuild;
            plan.platform = "win32";
            plan.session_token = kToken;
            PlanBundle bundle;
            bundle.file = "b.zip";
            bundle.checksum = "00000000";
            for (const auto& f : s.staged) bundle.files.assign(f.first, crc_of(f.second));
            bundle.removed = s.removed;
            plan.bundles = {bundle};
            ASSERT_OK(write_apply_plan(plan_file(), plan, error), error);
        }
        ASSERT_TRUE(updater_test::sync_loop_ext4(image));
    }

    // The program of the scenario, with the cut armed as given; its exit code.
    int run(const Scenario& s, long cut_at, bool commit, bool flushes_off, const fs::path& count_file) {
        std::vector<std::string> args;
        fs::path program;
        const bool from_old = read_updater_state(updater_dir() / "state.json").installed_build == kOldBuild;
        const int finished_before = helper_ends();
        if (s.cut == Cut::helper_swap) {
            program = KOVREL_UPDATE_TOOL_EXE;
            args = {"replace-helper", helper().string(), helper().string() + ".new"};
        } else if (s.cut == Cut::client && resume_plan && updater_test::file_exists(plan_file())) {
            // The helper the client had launched on the plan, started again.
            ApplyPlan plan;
            std::string error;
            read_apply_plan(plan_file(), plan, error);
            program = KOVREL_HELPER_EXE;
            args = {"--kovrel-apply-update", "--parent-pid",    "0", "--plan-file", plan_file().string(),
                    "--session-token",       plan.session_token};
        } else if (s.cut == Cut::client) {
            program = KOVREL_UPDATE_TOOL_EXE;
            args = {"update", (downloads() / "manifest.json").string(), downloads().string(),
                    install().string(), "--allow-unsigned"};
        } else {
            program = KOVREL_HELPER_EXE;
            args = {"--kovrel-apply-update", "--parent-pid",    "0",   "--plan-file",
                    plan_file().string(),    "--session-token", kToken};
        }
        const bool armed = cut_at >= 0;
        if (armed) {
            ::setenv("LD_PRELOAD", KOVREL_POWER_CUT_SHIM, 1);
            ::setenv("KOVREL_CUT_MOUNT", image.mount.c_str(), 1);
            ::setenv("KOVREL_CUT_AT", std::to_string(cut_at).c_str(), 1);
            ::setenv("KOVREL_CUT_COMMIT", commit ? "1" : "0", 1);
            ::setenv("KOVREL_CUT_NO_FLUSH", flushes_off ? "1" : "0", 1);
            ::setenv("KOVREL_CUT_COUNT_FILE", count_file.c_str(), 1);
        }
        ChildProcess child;
        int exit_code = -1;
        // The tool's progress lines go nowhere: the child takes its standard
        // output from this process's.
        std::fflush(stdout);
        const int saved_stdout = ::dup(1);
        const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_output >= 0) ::dup2(null_output, 1);
        const bool started = updater_test::start_child(program, args, work, child, work / "stderr.txt");
        if (saved_stdout >= 0) {
            ::dup2(saved_stdout, 1);
            ::close(saved_stdout);
        }
        if (null_output >= 0) ::close(null_output);
        for (const char* name : {"LD_PRELOAD", "KOVREL_CUT_MOUNT", "KOVREL_CUT_AT", "KOVREL_CUT_COMMIT",
                                 "KOVREL_CUT_NO_FLUSH", "KOVREL_CUT_COUNT_FILE"})
            ::unsetenv(name);
        if (!started) return -2;
        if (!updater_test::wait_child(child, 60000, exit_code)) {
            updater_test::kill_child(child);
            return -1;
        }
        // A client that got through has launched the helper, which waits
        // for it to exit and then applies: its end is the run's end.
        if (s.cut == Cut::client && exit_code == 0 && from_old && !wait_for_helper_end(finished_before))
            return -3;
        return exit_code;
    }

    // How many helper runs the log shows as ended.
    static int helper_ends() {
        const std::string log = read_file(updater_dir() / "logs" / "helper.log");
        int count = 0;
        for (const char* end : {"Helper finished", "Helper failed"})
            for (std::size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++count;
        return count;
    }
    static bool wait_for_helper_end(int ended_before) {
        for (int i = 0; i < 600; ++i) {
            if (helper_ends() > ended_before) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The files below the installation, the updater directory's logs left
    // out (the helper appends to its log on every run).
    static Tree snapshot() {
        Tree tree;
        for (const std::string& path : updater_test::list_files(install()))
            if (path.rfind("mydata/logs/", 0) != 0 && path.rfind("unrelated-", 0) != 0)
                tree[path] = read_file(install() / path);
        return tree;
    }

    // The installation (the updater directory aside) of the old and of the
    // new build.
    static Tree game_files(const Tree& tree) {
        Tree game;
        for (const auto& f : tree)
            if (f.first.rfind("mydata/", 0) != 0) game.insert(f);
        return game;
    }
    static Tree new_game(const Scenario& s) {
        Tree tree = game_files(s.before);
        for (const std::string& path : s.removed) tree.erase(path);
        for (const auto& f : s.staged) {
            tree.erase(f.first + ".updating");
            tree.erase(f.first + ".backup");
            tree[f.first] = f.second;
        }
        return tree;
    }

    // What came back after a cut of the apply, and after reruns; the faults
    // found, one line each.
    std::vector<std::string> check_apply(const Scenario& s) {
        std::vector<std::string> faults;
        const Tree old_tree = game_files(s.before);
        const Tree new_tree = new_game(s);
        const UpdaterState state = read_updater_state(updater_dir() / "state.json");
        if (!state.valid || (state.installed_build != kOldBuild && state.installed_build != kNewBuild))
            faults.push_back("state.json names no build: \"" + read_file(updater_dir() / "state.json") +
                             "\"");
        if (state.installed_build == kNewBuild) {
            const Tree now = snapshot();
            for (const auto& f : s.staged) {
                auto it = now.find(f.first);
                if (it == now.end() || crc_of(it->second) != crc_of(f.second))
                    faults.push_back("state names the new build but " + f.first +
                                     (it == now.end()
                                          ? " is missing"
                                          : " holds " + std::to_string(it->second.size()) + " bytes"));
            }
            for (const std::string& path : s.removed)
                if (now.count(path) != 0)
                    faults.push_back("state names the new build but " + path + " is back");
        }

        // The machine comes back later: a plan the client wrote just before
        // the cut is no longer one a helper is still starting on.
        if (s.cut == Cut::client) age_updater_documents();
        for (int rerun = 1; rerun <= 2; ++rerun) {
            const Tree before_rerun = snapshot();
            // After the client's cut: first the helper on a plan that came
            // back (what it names must be there), then the client.
            resume_plan = rerun == 1;
            const int code = run(s, -1, false, false, fs::path());
            resume_plan = false;
            if (code != 0)
                faults.push_back("rerun " + std::to_string(rerun) + " exit code " + std::to_string(code) +
                                 ": " + read_file(work / "stderr.txt"));
            const Tree after = snapshot();
            const Tree game = game_files(after);
            const int build = read_updater_state(updater_dir() / "state.json").installed_build;
            const bool is_old = game == old_tree && build == kOldBuild;
            const bool is_new = game == new_tree && build == kNewBuild;
            if (!is_old && !is_new) {
                std::string diff;
                for (const auto& f : game)
                    if (new_tree.count(f.first) == 0 || new_tree.at(f.first) != f.second)
                        diff += " " + f.first;
                faults.push_back("after rerun " + std::to_string(rerun) + " neither old nor new (build " +
                                 std::to_string(build) + "; differs from new at:" + diff + ")");
            }
            if (rerun == 2 && after != before_rerun)
                faults.push_back("the second rerun changed the installation");
            if (s.cut == Cut::client &&
                read_file(updater_dir() / "KOVRELUpdateApply.exe") != read_file(KOVREL_HELPER_EXE))
                faults.push_back("after rerun " + std::to_string(rerun) + " the helper is not the update's");
        }
        return faults;
    }

    static void age_updater_documents() {
        const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        for (const char* name : {"apply_plan.json", "apply.lock"})
            ::utimensat(AT_FDCWD, (updater_dir() / name).c_str(), hour_ago, 0);
    }

    std::vector<std::string> check_helper_swap(const Scenario& s) {
        std::vector<std::string> faults;
        const std::string old_helper = s.before.at("mydata/KOVRELUpdateApply");
        const std::string new_helper = s.before.at("mydata/KOVRELUpdateApply.new");
        fs::path old_name = helper();
        old_name += ".old";
        fs::path new_name = helper();
        new_name += ".new";
        const std::string now = read_file(helper());
        const bool at_name = now == old_helper || now == new_helper;
        const bool parked = !updater_test::file_exists(helper()) && read_file(old_name) == old_helper;
        if (!at_name && !parked)
            faults.push_back("the helper's name holds " + std::to_string(now.size()) +
                             " bytes and no sound helper is parked");
        if (!updater_test::file_exists(new_name)) {
            if (now != new_helper) faults.push_back("the new copy is gone but the helper is not the new one");
        } else {
            // The client swaps again from what is there.
            const int code = run(s, -1, false, false, fs::path());
            if (code != 0) faults.push_back("swap rerun exit code " + std::to_string(code));
            if (read_file(helper()) != new_helper)
                faults.push_back("after the swap rerun the helper is not new");
        }
        return faults;
    }

    // Every cut point of `s`, twice each; the number of points, and the
    // faults found (each with its point).
    long cut_everywhere(const Scenario& s, bool flushes_off, std::vector<std::string>& faults) {
        const fs::path count_file = work / "count.txt";
        prepare(s);
        std::error_code ec;
        fs::remove(count_file, ec);
        EXPECT_EQ(run(s, 0, false, flushes_off, count_file), 0) << read_file(work / "stderr.txt");
        const long points = std::atol(read_file(count_file).c_str());
        EXPECT_GT(points, 0) << s.name << ": no durability event counted";
        for (long n = 1; n <= points; ++n) {
            for (const bool commit : {false, true}) {
                prepare(s);
                const int code = run(s, n, commit, flushes_off, count_file);
                const std::string point = s.name + ", cut after event " + std::to_string(n) +
                                          (commit ? " after a journal commit" : "");
                if (code != kCutExitCode) {
                    faults.push_back(point + ": the cut did not happen (exit code " + std::to_string(code) +
                                     ")");
                    continue;
                }
                std::string why;
                if (!updater_test::remount_loop_ext4(image, why)) {
                    ADD_FAILURE() << point << ": " << why;
                    return points;
                }
                for (const std::string& fault :
                     s.cut == Cut::helper_swap ? check_helper_swap(s) : check_apply(s))
                    faults.push_back(point + ": " + fault);
            }
        }
        return points;
    }

    bool resume_plan = false;
    static fs::path work;
    static updater_test::LoopExt4 image;
    static bool ready;
    static std::string why_unavailable;
};

fs::path PowerCutTest::work;
updater_test::LoopExt4 PowerCutTest::image;
bool PowerCutTest::ready = false;
std::string PowerCutTest::why_unavailable;

TEST_F(PowerCutTest, EveryCutPointOfEveryScenarioComesBackSound) {
    for (const Scenario& s : scenarios()) {
        std::vector<std::string> faults;
        const long points = cut_everywhere(s, false, faults);
        std::printf("%-34s %3ld cut points, each cut twice: %zu faults\n", s.name.c_str(), points,
                    faults.size());
        EXPECT_TRUE(faults.empty()) << s.name << ":" << join(faults);
    }
}

// The test must be able to fail: with the flushes turned off (in the
// preload library, not in the product), cuts after a journal commit bring
// back new names without their content.
TEST_F(PowerCutTest, ControlWithFlushesOffFindsFaults) {
    const Scenario s = scenarios().front();
    std::vector<std::string> faults;
    const long points = cut_everywhere(s, true, faults);
    std::printf("control (%s, flushes off): %ld cut points, %zu faults, the first: %s\n", s.name.c_str(),
                points, faults.size(), faults.empty() ? "none" : faults.front().c_str());
    EXPECT_FALSE(faults.empty());
}

}  // namespace
}  // namespace updater
