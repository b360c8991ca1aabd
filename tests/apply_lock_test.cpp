// The apply lock: its text, its removal, the failed marker and freshness.
#include <chrono>
#include <regex>

#include "tests/support/test_support.h"
#include "updater/apply/apply_lock.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Checks the lock functions through what they leave on disk, the lines they log and the error text
// they return. Each test works below the fixture's `dir` and arranges real files there; a
// non-empty directory placed under a lock's name makes writing, removing or renaming fail without
// any mock. Freshness is tested by setting the file's modification time back or forward, so no
// test has to wait for a lock to age.
class ApplyLockTest : public TempDirTest {};

TEST_F(ApplyLockTest, LockTextAndLog) {
    ApplyPlan plan;
    // None of these directories exists yet, so creating the lock has to create them too.
    plan.updater_dir = dir / "not" / "yet" / "there";
    plan.build_number = -42;
    // The quote and the backslash must come out escaped: win"32\x is written as win\"32\\x, and
    // the pattern below doubles each of those backslashes once more for the regex.
    plan.platform = "win\"32\\x";
    LogRecorder log;
    // A preset text shows that success leaves `error` untouched, which an empty string could not
    // show.
    std::string error = "unchanged";
    ASSERT_OK(create_apply_lock(plan, log.sink(), error), error);
    EXPECT_EQ(error, "unchanged");
    EXPECT_EQ(apply_lock_path(plan.updater_dir), plan.updater_dir / "apply.lock");

    const std::string text = read_file(plan.updater_dir / "apply.lock");
    // Only the start time varies between runs, so it is matched by shape; everything else is
    // fixed, down to the tabs, the key order and the final line break.
    const std::regex shape(
        "\\{\n\t\"target_build\": -42,\n\t\"platform\": \"win\\\\\"32\\\\\\\\x\",\n"
        "\t\"started\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n\t\"process_id\": " +
        std::to_string(current_process_id()) + "\n\\}\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_EQ(log.lines, std::vector<std::string>{"[Updater] Created apply lock"});
}

TEST_F(ApplyLockTest, LockThatCannotBeWritten) {
    ApplyPlan plan;
    plan.updater_dir = dir / "u";
    write_file(plan.updater_dir / "apply.lock" / "inner", "a directory stands where the lock goes");
    LogRecorder log;
    std::string error;
    EXPECT_FALSE(create_apply_lock(plan, log.sink(), error));
    // Only the beginning is compared, because the rest may carry the system's own reason, which
    // differs between platforms.
    EXPECT_EQ(error.rfind("cannot ", 0), 0u) << error;
    // The "Created" line must not appear for a lock that was not written.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ApplyLockTest, Remove) {
    struct Case {
        const char* name;
        bool lock_present;
    };
    // Removing a lock that is already gone is a success and logs the same line, so a caller need
    // not check for it first.
    for (const Case& c : {Case{"present", true}, Case{"already gone", false}}) {
        const fs::path updater_dir = dir / c.name;
        if (c.lock_present) write_file(updater_dir / "apply.lock", "{}");
        LogRecorder log;
        std::string error = "unchanged";
        ASSERT_OK(remove_apply_lock(updater_dir, log.sink(), error), error) << c.name;
        EXPECT_EQ(error, "unchanged");
        EXPECT_FALSE(file_exists(updater_dir / "apply.lock")) << c.name;
        EXPECT_EQ(log.lines, std::vector<std::string>{"[Updater] Removed apply lock"}) << c.name;
    }

    // A non-empty directory under the lock's name cannot be removed as a file.
    write_file(dir / "stuck" / "apply.lock" / "inner", "x");
    LogRecorder log;
    std::string error;
    EXPECT_FALSE(remove_apply_lock(dir / "stuck", log.sink(), error));
    EXPECT_EQ(error.rfind("cannot remove apply lock: ", 0), 0u) << error;
    // The text must be longer than its prefix, so that a reason really follows the colon.
    EXPECT_GT(error.size(), std::string("cannot remove apply lock: ").size());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ApplyLockTest, MarkFailed) {
    // "" = absent afterwards.
    struct Case {
        const char* name;
        const char* lock;    // nullptr: no lock
        const char* failed;  // nullptr: no earlier marker
        std::string lock_after;
        std::string failed_after;
    };
    // Whatever was there before, no lock remains and the marker can only hold this run's text. In
    // the third case the old marker goes although no lock can take its place, so it cannot be
    // taken for the result of this run.
    const Case cases[] = {
        {"lock becomes the marker", "this run", nullptr, "", "this run"},
        {"earlier marker replaced", "this run", "earlier run", "", "this run"},
        {"no lock, earlier marker still removed", nullptr, "earlier run", "", ""},
        {"nothing at all", nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        const fs::path updater_dir = dir / c.name;
        // The last case writes no file, so its directory would otherwise not exist.
        fs::create_directories(updater_dir);
        if (c.lock) write_file(updater_dir / "apply.lock", c.lock);
        if (c.failed) write_file(updater_dir / "apply.failed.lock", c.failed);
        LogRecorder log;
        mark_apply_failed(updater_dir, log.sink());
        EXPECT_EQ(read_file(updater_dir / "apply.lock"), c.lock_after) << c.name;
        // Presence is checked apart from the text, since an empty file would also read as "".
        EXPECT_EQ(file_exists(updater_dir / "apply.lock"), !c.lock_after.empty()) << c.name;
        EXPECT_EQ(read_file(updater_dir / "apply.failed.lock"), c.failed_after) << c.name;
        EXPECT_EQ(file_exists(updater_dir / "apply.failed.lock"), !c.failed_after.empty()) << c.name;
        EXPECT_EQ(log.lines, std::vector<std::string>{"[Updater] Apply failed; keeping failed lock"})
            << c.name;
    }
}

TEST_F(ApplyLockTest, MarkFailedWhenTheRenameFails) {
    // A non-empty directory under the marker's name survives the removal and
    // blocks the rename; the lock stays and the reason is logged.
    write_file(dir / "apply.lock", "this run");
    write_file(dir / "apply.failed.lock" / "inner", "x");
    LogRecorder log;
    mark_apply_failed(dir, log.sink());
    EXPECT_EQ(read_file(dir / "apply.lock"), "this run");
    // Exactly one line is logged even here: the usual message, extended by a colon and the reason.
    // The function returns nothing, so the log is where the failure shows.
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string prefix = "[Updater] Apply failed; keeping failed lock: ";
    EXPECT_EQ(log.lines[0].rfind(prefix, 0), 0u) << log.lines[0];
    EXPECT_GT(log.lines[0].size(), prefix.size());
}

TEST_F(ApplyLockTest, Freshness) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        seconds age;
        bool fresh;
    };
    // 590 and 610 seconds enclose the limit of 600 with ten seconds to spare on either side, so a
    // slow machine does not change an answer. A time in the future gives a negative age, which is
    // below the limit and counts as fresh.
    const Case cases[] = {
        {"just written", seconds(0), true},        {"well under ten minutes", seconds(590), true},
        {"past ten minutes", seconds(610), false}, {"an hour old", seconds(3600), false},
        {"in the future", seconds(-3600), true},
    };
    const fs::path lock = dir / "apply.lock";
    write_file(lock, "{}");
    for (const Case& c : cases) {
        // The time is set anew for each case, from the file system's own clock; an age of -3600
        // puts it one hour ahead.
        fs::last_write_time(lock, fs::file_time_type::clock::now() - c.age);
        EXPECT_EQ(is_lock_fresh(lock), c.fresh) << c.name;
    }
    EXPECT_TRUE(is_lock_fresh(dir / "missing.lock")) << "an unreadable time counts as fresh";
}

// A long run keeps its lock young, at most once per interval, without
// touching its text; a lock that is gone is not made again.
TEST_F(ApplyLockTest, LongRunsKeepTheirLockFresh) {
    const fs::path lock = dir / "apply.lock";
    write_file(lock, "the running helper's");
    // Eleven minutes is past the ten-minute limit, so the lock starts out stale and a touch
    // becomes visible as a change to fresh.
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(11));
    ApplyLockRefresh refresh{dir};
    // The default interval has not passed since `refresh` was made, so this call must leave the
    // file alone.
    keep_apply_lock_fresh(refresh);
    EXPECT_FALSE(is_lock_fresh(lock)) << "touched before its interval";
    // With an interval of 0 the next call is due at once, without waiting.
    refresh.interval_ms = 0;
    keep_apply_lock_fresh(refresh);
    EXPECT_TRUE(is_lock_fresh(lock));
    EXPECT_EQ(read_file(lock), "the running helper's");
    fs::remove(lock);
    // The interval is still 0, so this call is due as well, and the lock stays absent because the
    // file is gone, not because the call came too early.
    keep_apply_lock_fresh(refresh);
    EXPECT_FALSE(file_exists(lock));
}

}  // namespace
}  // namespace updater
