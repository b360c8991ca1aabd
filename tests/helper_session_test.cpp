// The helper session run in process: the stages before the parent shutdown,
// the options that skip it, and the guard around the session.
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "helper/helper_progress.h"
#include "helper/helper_session.h"
#include "helper/parent_shutdown.h"
#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"

namespace updater_test {
namespace {

// Drives the helper's entry points inside the test process and judges them by return value, error
// text, recorded log lines and the files left in a temporary directory. The session tests put a
// plan on disk, pass its path as a command line would, and check what became of it. One test
// starts a real child process to show that a younger process is left alone; the guard and the
// progress board are checked with tables. The board table is one continuous run, so its rows
// depend on their order.
TEST(RunGuarded, Table) {
    struct Case {
        const char* name;
        std::function<bool(std::string&)> stage;
        bool expected;
        std::string error;
    };
    // The text begins with the name passed to run_guarded further down, so the two must be changed
    // together.
    const std::string prefix = "helper session aborted by an unexpected error: ";
    // Asking for one character more than max_size() makes reserve throw std::length_error, a
    // different type from std::bad_alloc; the table expects the out-of-memory message for both.
    const auto length = [](std::string&) -> bool {
        std::string text;
        text.reserve(text.max_size() + 1);
        return true;
    };
    const Case cases[] = {
        {"success", [](std::string&) { return true; }, true, "untouched"},
        {"failure",
         [](std::string& e) {
             e = "stage failed";
             return false;
         },
         false, "stage failed"},
        {"runtime error", [](std::string&) -> bool { throw std::runtime_error("boom"); }, false,
         prefix + "boom"},
        {"allocation", [](std::string&) -> bool { throw std::bad_alloc(); }, false,
         "helper session aborted: out of memory"},
        {"a size beyond any memory", length, false, "helper session aborted: out of memory"},
        {"not an exception", [](std::string&) -> bool { throw 42; }, false,
         "helper session aborted by an unexpected error of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no stage writes, so the success row can show that the guard leaves the error
        // alone while the other rows show it replaced.
        std::string error = "untouched";
        EXPECT_EQ(updater::run_guarded("helper session", error, c.stage), c.expected);
        EXPECT_EQ(error, c.error);
    }
}

TEST(ShutDownParent, PidZeroIsNoParent) {
    LogRecorder log;
    std::string error;
    EXPECT_TRUE(updater::shut_down_parent(0, log.sink(), error));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(error.empty());
}

// The client's id can be given to another program before the helper shuts
// the client down. Here the test plays the helper: a game it starts itself
// is younger, so it cannot have started the test, and is neither asked to
// close nor ended.
class ShutDownYounger : public TempDirTest {};

TEST_F(ShutDownYounger, AProcessStartedAfterTheHelperIsLeftAlone) {
    const fs::path record = dir / "record.txt";
    // Start times are compared in the system's ticks (10 ms on Linux): a game
    // started in the same tick as this process would not count as younger,
    // so the test lets a few ticks pass first.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The game writes what happens to it into record.txt, which is the test's view of it: first
    // "ready", later the name of a close request if one came.
    ChildProcess game;
    ASSERT_TRUE(start_child(built_program(KOVREL_FAKE_GAME_EXE), {"ignore-close", updater::path_to_utf8(record)}, dir,
                            game));
    // Polls up to 300 times, 100 ms apart, about 30 seconds. Without this wait a close request
    // could arrive before the game is able to record it, and its absence would prove nothing.
    for (int i = 0; i < 300 && read_file(record).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(read_file(record).find("ready"), std::string::npos) << "the game never started";
    LogRecorder log;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(updater::shut_down_parent(game.pid, log.sink(), error));
    // The game ignores close requests, so a helper that waited for it would be held up; returning
    // within 4 seconds shows it did not wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "it was waited for";
    EXPECT_EQ(log.lines, std::vector<std::string>{"[Updater] Process " + std::to_string(game.pid) +
                                                  " started after this helper and is not its parent; "
                                                  "continuing apply."});
    // Gives a close request sent by mistake time to reach the record before the record is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* request : {"SIGTERM", "WM_CLOSE"})
        EXPECT_EQ(read_file(record).find(request), std::string::npos) << "asked to close: " << read_file(record);
    int exit_code = 0;
    // With a wait of 0 this is a plain poll, and false means the game is still running.
    EXPECT_FALSE(wait_child(game, 0, exit_code)) << "the game was ended";
    kill_child(game);
}

class HelperSession : public TempDirTest {
protected:
    // The plan lists no bundles, so an apply from it has no files to install; a test that wants
    // one reads the plan back and adds a bundle.
    void write_plan(const std::string& token) {
        updater::ApplyPlan plan;
        plan.install_dir = dir / "install";
        plan.updater_dir = dir / "install" / "mydata";
        plan.staging_dir = plan.updater_dir / "staging";
        plan.target_exe = plan.install_dir / "game.exe";
        plan.session_token = token;
        // Also creates the parent folder that plan_file() points into, so it has to come before
        // the plan is written.
        fs::create_directories(plan.staging_dir);
        std::string error;
        ASSERT_OK(updater::write_apply_plan(plan_file(), plan, error), error);
    }
    // Must name the same folder as updater_dir in write_plan.
    fs::path plan_file() const { return dir / "install" / "mydata" / "apply_plan.json"; }
};

TEST_F(HelperSession, FailsBeforeTheParentWithoutLogging) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // An empty prefix matches any text, so such a row asks just for a non-empty error.
        std::string error_prefix;
    };
    const Case cases[] = {
        {"no plan option", {"prog", "--kovrel-apply-update"}, "missing --plan-file"},
        {"plan option without value", {"prog", "--plan-file"}, ""},
        {"plan missing", {"prog", "--plan-file", updater::path_to_utf8(dir / "absent.json")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        std::string error;
        EXPECT_FALSE(updater::run_helper_session(c.args, log.sink(), error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.compare(0, c.error_prefix.size(), c.error_prefix), 0) << error;
        EXPECT_TRUE(log.lines.empty());
    }
}

// No parent to wait for and a plan without a token: the apply starts at once,
// whatever "--session-token" says.
TEST_F(HelperSession, NoParentAndNoTokenApplyAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"pid 0", {"--parent-pid", "0", "--session-token", "anything"}},
        {"pid not a number", {"--parent-pid", "abc"}},
        {"pid absent", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, because a finished session removes the plan file, as the last
        // check of the loop shows.
        write_plan("");
        std::vector<std::string> args = {"prog", "--kovrel-apply-update", "--plan-file",
                                         updater::path_to_utf8(plan_file())};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        LogRecorder log;
        std::string error;
        ASSERT_OK(updater::run_helper_session(args, log.sink(), error), error);
        ASSERT_FALSE(log.lines.empty());
        // Leaving off the first letter catches both "Parent" and "parent".
        for (const std::string& line : log.lines) EXPECT_EQ(line.find("arent"), std::string::npos) << line;
        EXPECT_EQ(log.lines.back().rfind("[Updater] Applying files took ", 0), 0u) << log.lines.back();
        EXPECT_FALSE(file_exists(plan_file()));
    }
}

// What the window reads after each record of a session: the phase, "file N
// of M" (0 of 0: none shown), the file name and the bar's bytes.
TEST(BoardProgressSink, Table) {
    struct Case {
        const char* name;
        updater::ProgressRecord record;
        std::string phase;
        std::uint32_t index, count;
        std::string file;
        std::uint64_t done, total;
    };
    auto record = [](const char* stage, std::uint64_t done, std::uint64_t total, const char* name,
                     bool bytes) {
        updater::ProgressRecord r;
        r.stage = stage;
        r.done = done;
        r.total = total;
        r.name = name;
        r.bytes = bytes;
        return r;
    };
    // Rows share one board and show what a record leaves standing. A byte record moves the bar and
    // keeps "1 of 3"; the next file sets "2 of 3" and keeps the bar at 10 of 40. A record with 0
    // of 0 sets the count to 0 but keeps the index, so the restore shows 2 and 0. The file name
    // follows every record, also an empty one.
    const Case cases[] = {
        {"the game closing", record("wait", 0, 0, "", false), "Waiting for the game to close...", 0, 0, "", 0,
         0},
        {"the run starting", record("apply", 0, 0, "", false), "Installing the update...", 0, 0, "", 0, 0},
        {"first file", record("install", 1, 3, "a.txt", false), "Installing the update...", 1, 3, "a.txt", 0,
         0},
        {"its bytes", record("install", 10, 40, "a.txt", true), "Installing the update...", 1, 3, "a.txt", 10,
         40},
        {"next file", record("install", 2, 3, "maps/b.pak", false), "Installing the update...", 2, 3,
         "maps/b.pak", 10, 40},
        {"a restore", record("restore", 0, 0, "maps/b.pak", false), "Restoring a file after a failure...", 2,
         0, "maps/b.pak", 10, 40},
        {"a delete", record("delete", 1, 2, "old.txt", false), "Removing old files...", 1, 2, "old.txt", 10,
         40},
        {"cleaning up", record("cleanup", 0, 0, "", false), "Cleaning up...", 1, 0, "", 10, 40},
        {"the restart", record("restart", 0, 0, "", false), "Starting the game...", 1, 0, "", 10, 40},
    };
    updater::ProgressBoard board;
    const updater::ProgressSink sink = updater::board_progress_sink(board);
    std::uint32_t serial = board.text_serial.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink(c.record);
        std::string phase;
        std::string file;
        const std::uint32_t now = updater::read_board_texts(board, phase, file);
        // Byte records are exempt: they may change the bar alone, with phase and file name as
        // before.
        if (!c.record.bytes) {
            EXPECT_NE(now, serial) << "a reader would miss the change";
        }
        serial = now;
        EXPECT_EQ(phase, c.phase);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(board.file_index.load(), c.index);
        EXPECT_EQ(board.file_count.load(), c.count);
        EXPECT_EQ(board.bytes_done.load(), c.done);
        EXPECT_EQ(board.bytes_total.load(), c.total);
    }
}

// The session hands the apply run's records on: an apply of one file.
TEST_F(HelperSession, ReportsTheApplyThroughItsSink) {
    write_plan("");
    updater::ApplyPlan plan;
    std::string error;
    ASSERT_OK(updater::read_apply_plan(plan_file(), plan, error), error);
    // The staged bytes and the crc listed for the bundle's file are made from the same text, so
    // the apply finds what the plan promises.
    write_file(plan.staging_dir / "a.txt", "new");
    plan.bundles.resize(1);
    plan.bundles[0].file = "b.zip";
    plan.bundles[0].checksum = "0";
    plan.bundles[0].files.assign("a.txt", crc_of("new"));
    ASSERT_OK(updater::write_apply_plan(plan_file(), plan, error), error);
    std::vector<std::string> stages;
    LogRecorder log;
    ASSERT_OK(
        updater::run_helper_session(
            {"prog", "--kovrel-apply-update", "--plan-file", updater::path_to_utf8(plan_file())}, log.sink(),
            [&stages](const updater::ProgressRecord& r) { stages.push_back(r.stage + (r.bytes ? "+" : "")); },
            error),
        error);
    // A plus marks a byte record. There is no "wait" stage because no parent pid was given.
    EXPECT_EQ(stages, (std::vector<std::string>{"apply", "install", "install+", "cleanup"}));
    EXPECT_EQ(read_file(plan.install_dir / "a.txt"), "new");
}

}  // namespace
}  // namespace updater_test
