// Kills the process running an apply at moments spread over its whole run,
// the cleanup included, then runs the same plan again in this process. Every
// rerun must succeed and leave the installation complete: every target new,
// every removed path gone, the state naming the new build, and no ".updating"
// or ".backup" file, lock, temporary document or consumed artifact left. A
// kill in the cleanup leaves staged files already removed; their targets
// then hold the planned content, which the rerun takes as installed.

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/documents/updater_state.h"

namespace updater {
namespace {

using updater_test::ChildProcess;
using updater_test::file_exists;
using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

const int kBuild = 777;
const int kKills = 60;

using updater_test::crc_of;

struct Workload {
    std::map<std::string, std::string> old_files;  // installation before
    std::map<std::string, std::string> new_files;  // staged and planned, by relative path
    std::vector<std::string> removed;
};

Workload make_workload() {
    std::mt19937 random(12345);
    Workload w;
    auto bytes = [&](std::size_t size, char tag) {
        std::string text(size, tag);
        for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>(random());
        return text;
    };
    for (int i = 0; i < 240; ++i) {
        const std::string path = "d" + std::to_string(i % 12) + "/f" + std::to_string(i) + ".bin";
        const std::size_t size = i % 40 == 0 ? 2 * 1024 * 1024 : 1024 + random() % (96 * 1024);
        w.old_files[path] = bytes(size, 'o');
        w.new_files[path] = bytes(size, 'n');
    }
    for (int i = 0; i < 30; ++i) {
        const std::string path = "gone/g" + std::to_string(i) + ".dat";
        w.old_files[path] = bytes(4096, 'g');
        w.removed.push_back(path);
    }
    w.old_files["init.lua"] = "old init";
    w.new_files["init.lua"] = "new init";
    return w;
}

class ApplyCrashTest : public TempDirTest {
protected:
    fs::path install() const { return dir / "game"; }
    fs::path updater_dir() const { return install() / "mydata"; }

    // A fresh old installation with everything staged, and the plan in a
    // file outside the updater directory that the cleanup removes.
    void prepare(const Workload& w, ApplyPlan& plan, const fs::path& plan_file) {
        fs::remove_all(install());
        for (const auto& f : w.old_files) write_file(install() / f.first, f.second);
        for (const auto& f : w.new_files) write_file(updater_dir() / "staging" / f.first, f.second);
        write_file(updater_dir() / "downloads" / "b1.zip", "zip");
        write_file(updater_dir() / "downloads" / "b1.zip.part", "part");
        plan = ApplyPlan();
        plan.install_dir = install();
        plan.updater_dir = updater_dir();
        plan.staging_dir = updater_dir() / "staging";
        plan.downloaded_bundles = {updater_dir() / "downloads" / "b1.zip"};
        plan.build_number = kBuild;
        plan.platform = "win32";
        // Two bundles: the files split between them, the deletes in the second.
        PlanBundle first;
        PlanBundle second;
        int n = 0;
        for (const auto& f : w.new_files) (n++ % 2 ? first : second).files.assign(f.first, crc_of(f.second));
        for (PlanBundle* b : {&first, &second}) {
            b->file = "b1.zip";
            b->checksum = "0";
        }
        second.removed = w.removed;
        plan.bundles = {first, second};
        std::string error;
        ASSERT_OK(write_apply_plan(plan_file, plan, error), error);
        ASSERT_OK(write_apply_plan(updater_dir() / "apply_plan.json", plan, error), error);
    }

    // Runs the child to its end and returns how long that took.
    std::chrono::microseconds time_full_run(const fs::path& plan_file) {
        ChildProcess child;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(updater_test::start_child(KOVREL_CRASH_CHILD, {plan_file.string()}, dir, child));
        int exit_code = -1;
        EXPECT_TRUE(updater_test::wait_child(child, 120000, exit_code));
        EXPECT_EQ(exit_code, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }

    void expect_complete(const Workload& w, const std::string& context) {
        for (const auto& f : w.new_files)
            ASSERT_TRUE(read_file(install() / f.first) == f.second)
                << context << ": " << f.first << " is not new";
        for (const std::string& path : w.removed)
            EXPECT_FALSE(file_exists(install() / path)) << context << ": " << path << " not removed";
        for (const std::string& path : list_files(install())) {
            const bool side = ends_with(path, ".updating") || ends_with(path, ".backup");
            EXPECT_FALSE(side) << context << ": " << path << " left behind";
        }
        EXPECT_EQ(read_updater_state(updater_dir() / "state.json").installed_build, kBuild) << context;
    }

    // Nothing of the update is pending: no lock of either kind, no staging,
    // plan or download, and no temporary file of a document write.
    void expect_no_artifacts(const std::string& context) {
        for (const std::string& path : list_files(updater_dir())) {
            const bool pending = path == "apply.lock" || path == "apply.failed.lock" ||
                                 path == "apply_plan.json" || path.rfind("staging/", 0) == 0 ||
                                 path.rfind("downloads/", 0) == 0 || ends_with(path, ".tmp");
            EXPECT_FALSE(pending) << context << ": " << path << " left in the updater directory";
        }
        EXPECT_FALSE(file_exists(updater_dir() / "staging")) << context;
    }

    static bool ends_with(const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
};

TEST_F(ApplyCrashTest, KillAnywhereThenRerun) {
    const Workload w = make_workload();
    const fs::path plan_file = dir / "plan.json";
    ApplyPlan plan;
    // The shortest of three runs: the first one often pays for a cold cache,
    // and a long estimate would put many kills after the end of the run.
    std::chrono::microseconds full = std::chrono::microseconds::max();
    for (int run = 0; run < 3; ++run) {
        ASSERT_NO_FATAL_FAILURE(prepare(w, plan, plan_file));
        full = std::min(full, time_full_run(plan_file));
        expect_complete(w, "uninterrupted run");
        expect_no_artifacts("uninterrupted run");
    }

    std::mt19937 random(2024);
    int finished_before_kill = 0;
    int killed_after_state_saved = 0;
    int left_temporary = 0;
    int rerun_failed = 0;
    for (int i = 0; i < kKills; ++i) {
        ASSERT_NO_FATAL_FAILURE(prepare(w, plan, plan_file));
        // Stratified over 0..110% of a full run, process start-up included.
        const double at = (i + std::uniform_real_distribution<double>(0, 1)(random)) / kKills * 1.1;
        const auto delay = std::chrono::microseconds(static_cast<long long>(at * full.count()));
        ChildProcess child;
        ASSERT_TRUE(updater_test::start_child(KOVREL_CRASH_CHILD, {plan_file.string()}, dir, child));
        std::this_thread::sleep_for(delay);
        int exit_code = -1;
        if (updater_test::wait_child(child, 0, exit_code)) {
            ++finished_before_kill;
            EXPECT_EQ(exit_code, 0);
        } else {
            updater_test::kill_child(child);
            if (read_updater_state(updater_dir() / "state.json").installed_build == kBuild)
                ++killed_after_state_saved;
            for (const std::string& path : list_files(updater_dir()))
                if (ends_with(path, ".tmp")) ++left_temporary;
        }

        const std::string context =
            "kill " + std::to_string(i) + " at " + std::to_string(delay.count()) + " us";
        Updater updater{[](const std::string&) {}, nullptr};
        std::string error;
        const bool ok = updater.run_apply(plan, error);
        if (!ok) ++rerun_failed;
        EXPECT_OK(ok, error) << context;
        expect_complete(w, context);
        expect_no_artifacts(context);
    }
    std::printf(
        "full run %lld us; %d kills: %d after the child had finished, %d after the state was saved, "
        "%d document temporaries left by kills; %d reruns failed\n",
        static_cast<long long>(full.count()), kKills, finished_before_kill, killed_after_state_saved,
        left_temporary, rerun_failed);
}

}  // namespace
}  // namespace updater
