// The client-side lock operations: whether an apply is in progress, and the
// recovery of a stale lock.
#include <chrono>

#include "tests/support/test_support.h"
#include "updater/apply/apply_lock.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

class ClientLockTest : public TempDirTest {
protected:
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
    // Writes "apply.lock" last written `age_s` seconds before now.
    void write_lock(const fs::path& updater_dir, std::int64_t age_s, const std::string& text = "lock") {
        const fs::path lock = updater_dir / "apply.lock";
        write_file(lock, text);
        fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    }
};

TEST_F(ClientLockTest, FreshnessAtTheBoundary) {
    struct Case {
        const char* name;
        std::int64_t age_s;
        bool fresh;
    };
    // 599 s leaves a second of margin for the time the test takes; 600 s and
    // more can only grow older while it runs.
    const Case cases[] = {
        {"599 s", 599, true},
        {"600 s", 600, false},
        {"601 s", 601, false},
        {"an hour ahead", -3600, true},
    };
    for (const Case& c : cases) {
        const fs::path updater_dir = dir / c.name;
        write_lock(updater_dir, c.age_s);
        EXPECT_EQ(is_lock_fresh(updater_dir / "apply.lock"), c.fresh) << c.name;
        EXPECT_EQ(is_apply_in_progress(updater_dir), c.fresh) << c.name;
    }
}

TEST_F(ClientLockTest, InProgressNeedsARegularFile) {
    EXPECT_FALSE(is_apply_in_progress(dir / "nothing-here"));
    fs::create_directories(dir / "dir" / "apply.lock");
    EXPECT_FALSE(is_apply_in_progress(dir / "dir"));
    write_lock(dir / "failing", 0);
    inject_fs_failure(FsOp::kind, 1, 5);
    EXPECT_FALSE(is_apply_in_progress(dir / "failing")) << "a failed query means no apply";
}

TEST_F(ClientLockTest, RecoverLeavesFreshMissingAndOtherKindsAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
    };
    const Case cases[] = {
        {"no lock", [](const fs::path& d) { fs::create_directories(d); }},
        {"fresh lock", [this](const fs::path& d) { write_lock(d, 10); }},
        {"future lock", [this](const fs::path& d) { write_lock(d, -3600); }},
        {"directory lock", [](const fs::path& d) { fs::create_directories(d / "apply.lock"); }},
    };
    for (const Case& c : cases) {
        const fs::path updater_dir = dir / c.name;
        c.setup(updater_dir);
        const bool lock_before = file_exists(updater_dir / "apply.lock");
        LogRecorder log;
        EXPECT_TRUE(recover_stale_apply_lock(updater_dir, log.sink())) << c.name;
        EXPECT_EQ(file_exists(updater_dir / "apply.lock"), lock_before) << c.name;
        EXPECT_FALSE(file_exists(updater_dir / "apply.stale.lock")) << c.name;
        EXPECT_TRUE(log.lines.empty()) << c.name;
    }
}

TEST_F(ClientLockTest, StaleLockMovedAsideReplacingAnEarlierOne) {
    write_lock(dir, 600, "abandoned apply");
    write_file(dir / "apply.stale.lock", "older");
    LogRecorder log;
    EXPECT_TRUE(recover_stale_apply_lock(dir, log.sink()));
    EXPECT_FALSE(file_exists(dir / "apply.lock"));
    EXPECT_EQ(read_file(dir / "apply.stale.lock"), "abandoned apply");
    EXPECT_EQ(log.lines, std::vector<std::string>{"[Updater] Stale apply lock found"});
}

TEST_F(ClientLockTest, StaleLockRemovedWhenItCannotBeMoved) {
    // A non-empty directory under the stale name survives its removal and
    // keeps the rename from replacing it.
    write_lock(dir, 3600);
    write_file(dir / "apply.stale.lock" / "inner", "x");
    LogRecorder log;
    EXPECT_TRUE(recover_stale_apply_lock(dir, log.sink()));
    EXPECT_FALSE(file_exists(dir / "apply.lock"));
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "[Updater] Stale apply lock found");
    EXPECT_EQ(log.lines[1].rfind("[Updater] Could not move stale apply lock: ", 0), 0u) << log.lines[1];
}

TEST_F(ClientLockTest, StaleLockThatCanNeitherBeMovedNorRemoved) {
    // No real condition lets root keep a file it may rename from being
    // removed as well, so both failures are injected.
    write_lock(dir, 3600, "stuck");
    inject_fs_failure(FsOp::rename, 1, 5);
    inject_fs_failure(FsOp::remove, 2, 5);  // the first removal is the stale name's
    LogRecorder log;
    EXPECT_FALSE(recover_stale_apply_lock(dir, log.sink()));
    EXPECT_EQ(read_file(dir / "apply.lock"), "stuck");
    ASSERT_EQ(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[1].rfind("[Updater] Could not move stale apply lock: ", 0), 0u);
    EXPECT_EQ(log.lines[2].rfind("[Updater] Could not remove stale apply lock: ", 0), 0u);
}

}  // namespace
}  // namespace updater
