// End-to-end tests of the helper executable: the real program started with
// the client's command line against a fake installation, a fake game as its
// parent and as the game it restarts, judged by exit code, log file and the
// tree it leaves.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"

namespace updater_test {
namespace {

// Both the plan and the default command line carry this value. The "token mismatch" case differs
// from it only in its last letter, "F" for "f", so the comparison has to respect case.
const char kToken[] = "0123456789abcdef0123456789abcdef";
const char kMessage[] = "Kovrel Saga update component.\n\nPlease start the game normally.";
// The limit for one helper run; run_helper kills a helper that is still going after it.
constexpr int kHelperTimeoutMs = 60000;

fs::path helper_program() { return built_program(KOVREL_HELPER_EXE); }
fs::path fake_game_program() { return built_program(KOVREL_FAKE_GAME_EXE); }

// A path as the client puts it on the command line: UTF-8, native separators.
std::string argument_text(const fs::path& path) { return path.u8string(); }

// A text shorter than the prefix gives false, since compare clamps the length to what is there; an
// empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The number in "<prefix>N ms.", or -1 when the line has another form.
long long elapsed_in(const std::string& line, const std::string& prefix) {
    // The 4 is the length of " ms.", and this check keeps the subtraction below from wrapping.
    // With the prefix "took ", the line "took 12 ms." has 11 characters, so 11 - 5 - 4 = 2 of them
    // are the number.
    if (!starts_with(line, prefix) || line.size() < prefix.size() + 4) return -1;
    const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - 4);
    if (line.compare(line.size() - 4, 4, " ms.") != 0 || number.empty()) return -1;
    // Digits only, so a sign or a space gives -1. A parsed time is therefore never negative, and
    // callers can test the form of a line by expecting at least 0.
    for (const char c : number)
        if (c < '0' || c > '9') return -1;
    return std::stoll(number);
}

// Polls the file every 20 ms. The text is looked for before the deadline is checked, so even a
// timeout of 0 reads the file once.
bool wait_for_text(const fs::path& file, const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_file(file).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Gives each test a small installation, an update already unpacked in staging, and a plan that
// exists only in memory. Tests change `plan` first and then call write_plan, because the helper
// sees nothing but the file.
class HelperEndToEnd : public TempDirTest {
public:
    void SetUp() override {
        TempDirTest::SetUp();
        // The spaces in this name and in the game's path make every run depend on correct quoting
        // of arguments.
        install = dir / "Kovrel Saga install";
        updater_dir = install / "mydata";
        staging = updater_dir / "staging";
        plan_file = updater_dir / "apply_plan.json";
        game = install / "game bin" / "Kovrel Game.exe";
        log_file = updater_dir / "logs" / "helper.log";
        game_record = dir / "game_record.txt";

        // The old state: the first bundle removes old.txt, keep.txt and init.lua get new content,
        // and settings.cfg is named by no bundle, so it has to survive the update.
        write_file(install / "data" / "old.txt", "old");
        write_file(install / "data" / "keep.txt", "keep v1");
        write_file(install / "init.lua", "init v1");
        write_file(install / "mydata" / "settings.cfg", "player settings");
        fs::create_directories(game.parent_path());
        // The fake game runs from inside the installation, both as the parent and as the restarted
        // program. No bundle names it, so the update has to leave it in place.
        fs::copy_file(fake_game_program(), game);

        write_file(staging / "data" / "a.txt", "a v2");
        write_file(staging / "data" / "keep.txt", "keep v2");
        write_file(staging / "init.lua", "init v2");
        write_file(staging / "data" / "b" / "c.txt", "c v2");

        plan.install_dir = install;
        plan.updater_dir = updater_dir;
        plan.staging_dir = staging;
        plan.target_exe = game;
        plan.build_number = 4321;
        plan.platform = "win32";
        plan.session_token = kToken;
        plan.restart = true;
        // No archive with this name is created: the files are already staged, and each is listed
        // with the checksum of its staged content so that it matches.
        updater::PlanBundle first;
        first.file = "first.zip";
        first.checksum = "00000000";
        for (const char* path : {"data/a.txt", "data/keep.txt", "init.lua"})
            first.files.assign(path, updater::file_crc32_text(staging / path));
        first.removed = {"data/old.txt"};
        updater::PlanBundle second;
        second.file = "second.zip";
        second.checksum = "00000000";
        second.files.assign("data/b/c.txt", updater::file_crc32_text(staging / "data/b/c.txt"));
        // Tests reach the second bundle as bundles[1] to add files or to spoil a checksum, so the
        // order matters to them.
        plan.bundles = {first, second};
    }

    void write_plan() {
        std::string error;
        ASSERT_OK(updater::write_apply_plan(plan_file, plan, error), error);
    }

    // Callers rely on these positions: index 2 is the pid, which some tests overwrite, and the
    // last two entries are the token option and its value, which FailedSessions cuts off. Tests
    // without a parent pass 0 as the pid.
    std::vector<std::string> helper_args(std::uint32_t parent_pid, const std::string& token = kToken) const {
        return {"--kovrel-apply-update",
                "--parent-pid",
                std::to_string(parent_pid),
                "--plan-file",
                argument_text(plan_file),
                "--session-token",
                token};
    }

    // Runs the helper to its end; the exit code, or -1 when it hung.
    int run_helper(const std::vector<std::string>& args) {
        ChildProcess helper;
        // A start that fails gives -2, which keeps it apart from a hang and from the exit codes 0
        // and 1 that the tests expect.
        if (!start_child(helper_program(), args, dir, helper)) return -2;
        int exit_code = -1;
        if (!wait_child(helper, kHelperTimeoutMs, exit_code)) kill_child(helper);
        return exit_code;
    }

    // Splits at the platform's own line break, so a log with mixed breaks leaves a stray "\r" or
    // "\n" in a line, which FullUpdateRestartsTheGame looks for.
    std::vector<std::string> log_lines() const { return split_lines(read_file(log_file), log_line_break()); }

    // Starts the fake game in `mode` and waits until it is set up.
    void start_game(const std::vector<std::string>& mode_args, ChildProcess& child) {
        std::vector<std::string> args = mode_args;
        // The record path goes last because each mode takes it after its own arguments:
        // {"exit-after", "2000"} becomes "exit-after 2000 RECORD".
        args.push_back(argument_text(game_record));
        ASSERT_TRUE(start_child(game, args, install, child));
        // The game writes "ready" only after its SIGTERM handler or its windows exist. Without
        // this wait a close request could come too early; on POSIX the signal's default action
        // would then end the game unrecorded.
        ASSERT_TRUE(wait_for_text(game_record, "ready", 30000)) << read_file(game_record);
    }

    fs::path install, updater_dir, staging, plan_file, game, log_file, game_record;
    updater::ApplyPlan plan;
};

// A full update: bundles installed, removed file deleted, state saved, plan
// and staging gone, and the game restarted from a path with spaces.
TEST_F(HelperEndToEnd, FullUpdateRestartsTheGame) {
    write_plan();
    ASSERT_EQ(run_helper(helper_args(0)), 0) << read_file(log_file);

    const std::vector<std::string> expected_tree = {
        "data/a.txt",       "data/b/c.txt", "data/keep.txt",          "game bin/Kovrel Game.exe",
        "game_started.txt", "init.lua",     "mydata/logs/helper.log", "mydata/settings.cfg",
        "mydata/state.json"};
    // The restarted game runs on its own and may still be writing when the helper has exited.
    // "cwd=" begins the last line of its record, so the tree and the record are read only after it
    // appears.
    ASSERT_TRUE(wait_for_text(install / "game_started.txt", "cwd=", 30000));
    EXPECT_EQ(list_files(install), expected_tree);
    EXPECT_EQ(read_file(install / "data" / "keep.txt"), "keep v2");
    EXPECT_EQ(read_file(install / "init.lua"), "init v2");
    EXPECT_NE(read_file(updater_dir / "state.json").find("4321"), std::string::npos);

    const std::vector<std::string> lines = log_lines();
    // Four lines keep the first line distinct from the last three, which are addressed from the
    // end because the number of lines between may vary.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "[Updater] KOVRELUpdateApply helper started.");
    EXPECT_EQ(lines.back(), "[Updater] Helper finished successfully.");
    EXPECT_GE(elapsed_in(lines[lines.size() - 3], "[Updater] Applying files took "), 0)
        << lines[lines.size() - 3];
    EXPECT_GE(elapsed_in(lines[lines.size() - 2], "[Updater] Launching updated executable took "), 0)
        << lines[lines.size() - 2];
    for (const std::string& line : lines) {
        EXPECT_TRUE(starts_with(line, "[Updater] ")) << line;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }

    // Argument 0 only, the game's own path; the installation as working
    // directory.
    const std::vector<std::string> record = split_lines(read_file(install / "game_started.txt"), "\n");
    const std::string game_text = updater::path_to_utf8(game);
    const std::string install_text = updater::path_to_utf8(install);
    std::vector<std::string> facts;
    // Only the Windows game writes a "cmdline=" line; on POSIX this branch is not taken and the
    // remaining lines are the same three facts.
    for (const std::string& line : record) {
        if (starts_with(line, "cmdline=")) {
            // The plan stores paths with "/", and the game is started by that path.
            EXPECT_EQ(line, "cmdline=\"" + game_text + "\"");
            continue;
        }
        // The recorded paths go through the same conversion as the expected ones, so both sides
        // have one form. The cut is at the first "=", so a path containing "=" stays whole, and
        // "argc=1" is kept as it is.
        facts.push_back(starts_with(line, "argv0=") || starts_with(line, "cwd=")
                            ? updater::path_to_utf8(fs::path(line.substr(line.find('=') + 1)))
                            : line);
    }
    // The whole list is compared, so an extra argument would fail twice over: argc would differ
    // and an "argv1=" line would be added.
    EXPECT_EQ(facts, (std::vector<std::string>{"argc=1", game_text, install_text}));
}

// A second run appends to the same log.
TEST_F(HelperEndToEnd, LaterRunsAppendToTheLog) {
    plan.restart = false;
    plan.bundles.clear();
    write_plan();
    ASSERT_EQ(run_helper(helper_args(0)), 0) << read_file(log_file);
    const std::size_t first_run = log_lines().size();
    // A successful run removes its plan, so the second run needs a new one.
    write_plan();
    ASSERT_EQ(run_helper(helper_args(0)), 0) << read_file(log_file);
    const std::vector<std::string> lines = log_lines();
    // Both runs do the same work and so log the same number of lines. With 5 lines in the first
    // run the log must hold 10, and index 5 is the second run's opening line.
    ASSERT_EQ(lines.size(), 2 * first_run);
    EXPECT_EQ(lines[first_run], "[Updater] KOVRELUpdateApply helper started.");
}

// Started without a valid helper command line: the message, exit 0, and
// nothing written anywhere.
TEST_F(HelperEndToEnd, DirectLaunchShowsTheMessageAndTouchesNothing) {
    // A valid plan is in place, so the last two cases are refused for their arguments alone and
    // not for lack of a plan.
    write_plan();
    fs::create_directories(dir / "plan dir");
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::string plan_text = argument_text(plan_file);
    const Case cases[] = {
        {"no arguments", {}},
        {"option alone", {"--kovrel-apply-update"}},
        {"missing plan", {"--kovrel-apply-update", "--plan-file", argument_text(dir / "absent.json")}},
        {"plan is a directory", {"--kovrel-apply-update", "--plan-file", argument_text(dir / "plan dir")}},
        {"option in upper case", {"--KOVREL-APPLY-UPDATE", "--plan-file", plan_text}},
        {"plan without option", {"--plan-file", plan_text, "--parent-pid", "0"}},
    };
    // An empty working directory of its own makes any file the helper drops there visible. The
    // captured stderr goes to `dir` instead, to keep this one empty.
    const fs::path cwd = dir / "cwd";
    fs::create_directories(cwd);
    // The listing includes the plan and the staged files, so comparing it after each case also
    // shows that the helper did not use them up.
    const std::vector<std::string> updater_before = list_files(updater_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path stderr_path = dir / "stderr.txt";
        ChildProcess helper;
        ASSERT_TRUE(start_child(helper_program(), c.args, cwd, helper, stderr_path));
        std::string text;
        EXPECT_TRUE(take_information_message(helper, stderr_path, text));
        EXPECT_EQ(text, kMessage);
        int exit_code = -1;
        ASSERT_TRUE(wait_child(helper, kHelperTimeoutMs, exit_code));
        EXPECT_EQ(exit_code, 0);
        EXPECT_TRUE(fs::is_empty(cwd));
        // The log belongs in "logs" beside the plan file. For absent.json that would be this
        // directory; the next check covers the plan directory being taken as the base itself.
        EXPECT_FALSE(fs::exists(dir / "logs"));
        EXPECT_FALSE(fs::exists(dir / "plan dir" / "logs"));
        EXPECT_EQ(list_files(updater_dir), updater_before);
    }
}

// The parent shutdown as the helper's log tells it, and what the parent saw.
TEST_F(HelperEndToEnd, ParentShutdown) {
    struct Case {
        const char* name;
        std::vector<std::string> game_mode;
        std::vector<std::string> line_prefixes;  // after the waiting line
        long long min_ms, max_ms;                // bounds of the last line's time
        int game_exit_code;                      // -1: termination's code
        // When false, the record is simply not compared: the "ignore-close" game also records the
        // request, although its case has false here.
        bool records_close;
        const char* pid_suffix;  // appended to the pid: "12abc" names process 12
    };
    // Times count from the start of the wait. A game that leaves by itself must do so before 5000
    // ms, a requested close falls at 5000 ms or later, and termination comes at least one more
    // second on, after the close wait. The upper bounds leave room for a slow machine.
    const Case cases[] = {
        {"exits on its own",
         {"exit-after", "2000"},
         {"[Updater] Parent process exited after "},
         0,
         4999,
         0,
         false,
         ""},
        {"pid followed by letters",
         {"exit-after", "1000"},
         {"[Updater] Parent process exited after "},
         0,
         4999,
         0,
         false,
         "abc"},
        {"closes when asked",
         {"close-windows"},
         {"[Updater] Parent process did not exit in time; forcing fast restart.",
          "[Updater] Parent process closed via WM_CLOSE after "},
         5000,
         7500,
         0,
         true,
         ""},
        {"ignores the close request",
         {"ignore-close"},
         {"[Updater] Parent process did not exit in time; forcing fast restart.",
          "[Updater] Parent process terminated after "},
         6000,
         9500,
         -1,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are only ever appended to. An old log would put the previous case's lines at
        // the indexes checked below, and an old record would already contain "ready", so
        // start_game would not wait for the new game.
        fs::remove(log_file);
        fs::remove(game_record);
        plan.restart = false;
        plan.bundles.clear();
        write_plan();
        ChildProcess parent;
        start_game(c.game_mode, parent);
        std::vector<std::string> args = helper_args(parent.pid);
        args[2] += c.pid_suffix;
        const int helper_exit = run_helper(args);
        int game_exit = -1;
        // Collects the game's exit code. A game that is still running is killed before the
        // assertions, so a failing case leaves no process behind.
        const bool ended = wait_child(parent, 10000, game_exit);
        if (!ended) kill_child(parent);
        EXPECT_EQ(helper_exit, 0) << read_file(log_file);
        ASSERT_TRUE(ended);
        EXPECT_EQ(game_exit, c.game_exit_code < 0 ? terminated_exit_code() : c.game_exit_code);

        const std::vector<std::string> lines = log_lines();
        // Two lines come first, the start and the waiting line, and then one for each prefix.
        ASSERT_GE(lines.size(), 2 + c.line_prefixes.size()) << read_file(log_file);
        EXPECT_EQ(lines[1], "[Updater] Waiting for parent process to exit...");
        for (std::size_t i = 0; i < c.line_prefixes.size(); ++i)
            EXPECT_TRUE(starts_with(lines[2 + i], c.line_prefixes[i])) << lines[2 + i];
        const std::string& timed = lines[1 + c.line_prefixes.size()];
        // A line of another form gives -1, which fails the lower bound even where that is 0.
        const long long ms = elapsed_in(timed, c.line_prefixes.back());
        EXPECT_GE(ms, c.min_ms) << timed;
        EXPECT_LE(ms, c.max_ms) << timed;
        EXPECT_EQ(lines.back(), "[Updater] Helper finished successfully.");

        std::vector<std::string> records = split_lines(read_file(game_record), "\n");
        records.erase(records.begin());  // "ready"
        // Sorted so that the order in which the windows record their close requests does not
        // matter.
        std::sort(records.begin(), records.end());
        if (c.records_close) {
            EXPECT_EQ(records, expected_close_records());
        }
    }
}

// A pid that names no process: one failure line, and the apply goes on. The
// pids lie beyond any system's range: -1 reads as 4294967295, and so does a
// value beyond 32 bits, as the Windows conversion saturates.
TEST_F(HelperEndToEnd, ParentThatDoesNotExist) {
    struct Case {
        const char* text;
        std::uint32_t pid;
    };
    // The first value still fits a signed 32-bit number, the second is the largest unsigned one.
    // "4294967296" is one more than that: cut to 32 bits it would become 0, the pid the other
    // tests use for no parent, so the log must show the saturated value instead.
    const Case cases[] = {{"2147483644", 2147483644u},
                          {"4294967295", 4294967295u},
                          {"-1", 4294967295u},
                          {"4294967296", 4294967295u},
                          {"99999999999999999999999", 4294967295u}};
    for (const Case& c : cases) {
        const std::uint32_t pid = c.pid;
        SCOPED_TRACE(c.text);
        fs::remove(log_file);
        plan.restart = false;
        plan.bundles.clear();
        // The plan names this directory and a completed run clears it away, so it is put back for
        // each case.
        fs::create_directories(staging);
        write_plan();
        std::vector<std::string> args = helper_args(0);
        args[2] = c.text;
        ASSERT_EQ(run_helper(args), 0) << read_file(log_file);
        const std::vector<std::string> lines = log_lines();
        ASSERT_GE(lines.size(), 2u);
        // The line must show the pid as the helper converted it, not the text it was given, which
        // is how the conversion is checked.
        const std::string prefix =
            "[Updater] OpenProcess for parent pid " + std::to_string(pid) + " failed: ";
        const std::string suffix = "; continuing apply.";
        ASSERT_TRUE(starts_with(lines[1], prefix)) << lines[1];
        // Strictly longer, so that some error text stands between the two parts.
        ASSERT_GT(lines[1].size(), prefix.size() + suffix.size()) << lines[1];
        EXPECT_EQ(lines[1].substr(lines[1].size() - suffix.size()), suffix);
        // The error text must be a real one: "failed: none; continuing apply." would pass the
        // checks above.
        EXPECT_EQ(lines[1].find("none;"), std::string::npos) << lines[1];
        // "arent" matches both "Parent" and "parent", so no later line may speak of waiting for,
        // closing or terminating the process.
        for (std::size_t i = 2; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].find("arent"), std::string::npos) << lines[i];
        EXPECT_EQ(lines.back(), "[Updater] Helper finished successfully.");
    }
}

// Failing sessions: exit code 1, their own lines, the final failure line. A
// pattern ending in "*" matches by prefix; "head" matches the first lines,
// "tail" the last ones, and when "exact" they are all the lines.
TEST_F(HelperEndToEnd, FailedSessions) {
    struct Case {
        const char* name;
        // Run on a freshly built fixture, and responsible for writing the plan file itself, since
        // one case needs a broken one.
        std::function<void(HelperEndToEnd&)> arrange;
        std::string token;
        std::vector<std::string> head, tail;
        bool exact;
        // What must be true on disk afterwards: whether apply.failed.lock exists, whether the plan
        // is still there, and whether state.json was written.
        bool failed_lock, plan_remains, state_written;
    };
    const std::string started = "[Updater] KOVRELUpdateApply helper started.";
    const std::string token_error = "helper session token missing or mismatched; refusing to apply";
    const Case cases[] = {
        {"token mismatch",
         [](HelperEndToEnd& t) { t.write_plan(); },
         "0123456789abcdef0123456789abcdeF",
         {started, "[Updater] " + token_error, "[Updater] Helper failed: " + token_error},
         {},
         true,
         false,
         true,
         false},
        {"token missing",
         [](HelperEndToEnd& t) { t.write_plan(); },
         "",
         {started, "[Updater] " + token_error, "[Updater] Helper failed: " + token_error},
         {},
         true,
         false,
         true,
         false},
        {"malformed plan",
         [](HelperEndToEnd& t) { write_file(t.plan_file, "{\"install_dir\":"); },
         kToken,
         {started, "[Updater] Helper failed: *"},
         {},
         true,
         false,
         true,
         false},
        {"apply failure",
         [](HelperEndToEnd& t) {
             // The staged c.txt no longer matches its listed checksum, so the session gets past
             // the token and the plan and fails in the apply itself.
             t.plan.bundles[1].files.assign("data/b/c.txt", "deadbeef");
             t.write_plan();
         },
         kToken,
         {started},
         {"[Updater] Apply failed: *", "*", "[Updater] Helper failed: *"},
         false,
         true,
         true,
         false},
        {"restart failure",
         [](HelperEndToEnd& t) {
             // Only the launch can fail here. The files are already applied by then, so the state
             // is written and the plan is gone although the exit code is 1.
             t.plan.target_exe = t.install / "game bin" / "missing game.exe";
             t.write_plan();
         },
         kToken,
         {started},
         {"[Updater] Applying files took *", "[Updater] Helper failed: update applied but restart failed: *"},
         false,
         false,
         false,
         true},
    };
    auto matches = [](const std::string& got, const std::string& want) {
        if (want == "*") return true;
        if (!want.empty() && want.back() == '*') return starts_with(got, want.substr(0, want.size() - 1));
        return got == want;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the whole fixture, since the previous case may have left a lock, a log or a
        // changed plan. The calls stay paired: the framework made the first SetUp and makes the
        // last TearDown.
        TearDown();
        SetUp();
        c.arrange(*this);
        std::vector<std::string> args = helper_args(0, c.token);
        // An empty token stands for a command line without the option, so the option and its value
        // both go, leaving 5 of the 7 entries.
        if (c.token.empty()) args.resize(args.size() - 2);
        EXPECT_EQ(run_helper(args), 1) << read_file(log_file);
        const std::vector<std::string> lines = log_lines();
        // Enough lines for both lists, so the head and the tail never match the same line.
        ASSERT_GE(lines.size(), c.head.size() + c.tail.size()) << read_file(log_file);
        if (c.exact) {
            EXPECT_EQ(lines.size(), c.head.size() + c.tail.size()) << read_file(log_file);
        }
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_TRUE(matches(lines[i], c.head[i])) << lines[i];
        for (std::size_t i = 0; i < c.tail.size(); ++i) {
            const std::string& got = lines[lines.size() - c.tail.size() + i];
            EXPECT_TRUE(matches(got, c.tail[i])) << got;
        }
        // The apply run's failure text is the one the helper ends with.
        if (c.failed_lock) {
            // The first tail pattern of the apply failure case is its "Apply failed: " line. The
            // text after that prefix must return unchanged in the helper's last line.
            const std::string& apply_line = lines[lines.size() - c.tail.size()];
            EXPECT_EQ(lines.back(), "[Updater] Helper failed: " +
                                        apply_line.substr(std::string("[Updater] Apply failed: ").size()));
        }
        EXPECT_EQ(fs::exists(updater_dir / "apply.failed.lock"), c.failed_lock);
        // The lock of a running apply must be gone after every kind of failure, or it would
        // outlive the helper that made it.
        EXPECT_FALSE(fs::exists(updater_dir / "apply.lock"));
        EXPECT_EQ(fs::exists(plan_file), c.plan_remains);
        EXPECT_EQ(fs::exists(updater_dir / "state.json"), c.state_written);
    }
}

// The helper killed at moments spread over a real apply (TerminateProcess on
// Windows, SIGKILL on POSIX) and then started again with the same plan, as a
// client does after a crash: every rerun ends with exit code 0 and the
// installation complete, with no side file, lock or temporary left.
TEST_F(HelperEndToEnd, KilledAtAnyMomentThenRerun) {
    // Without a restart no game is running from the installation when `reset` deletes it.
    plan.restart = false;
    // Enough content that the kills fall inside the apply, not only before it.
    for (int i = 0; i < 60; ++i) {
        const std::string key = "data/many/f" + std::to_string(i) + ".bin";
        write_file(install / key, std::string(48 * 1024, 'o'));
        write_file(staging / key, std::string(48 * 1024, static_cast<char>('a' + i % 26)));
        // Added to the second bundle, so that the helper checks and installs these files like the
        // others.
        plan.bundles[1].files.assign(key, updater::file_crc32_text(staging / key));
    }
    // Filled before the first run, because a run uses up the staged files it is read from.
    std::map<std::string, std::string> expected;  // relative path -> content after the update
    for (const auto& bundle : plan.bundles)
        for (const auto& file : bundle.files) expected[file.first] = read_file(staging / file.first);
    // Taken before the plan is written and before any run, so it holds the staged files but no
    // plan and no log. It lies outside the installation, where `reset` does not delete it.
    const fs::path pristine = dir / "pristine";
    fs::copy(install, pristine, fs::copy_options::recursive);
    auto reset = [&] {
        fs::remove_all(install);
        fs::copy(pristine, install, fs::copy_options::recursive);
    };
    auto expect_complete = [&](const std::string& context) {
        for (const auto& file : expected)
            EXPECT_EQ(read_file(install / file.first), file.second) << context << ": " << file.first;
        EXPECT_FALSE(file_exists(install / "data" / "old.txt")) << context;
        for (const std::string& path : list_files(install)) {
            // Side files are recognised by a part of their name anywhere in the tree, the locks,
            // the plan and the staged files by their path below the installation.
            const bool left = path.find(".updating") != std::string::npos ||
                              path.find(".backup") != std::string::npos ||
                              path.find(".tmp") != std::string::npos ||
                              starts_with(path, "mydata/staging/") || path == "mydata/apply.lock" ||
                              path == "mydata/apply.failed.lock" || path == "mydata/apply_plan.json";
            EXPECT_FALSE(left) << context << ": " << path;
        }
        EXPECT_NE(read_file(updater_dir / "state.json").find("4321"), std::string::npos) << context;
    };

    write_plan();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_helper(helper_args(0)), 0) << read_file(log_file);
    // The time of a whole run, process start included. The kill moments are fractions of it, so
    // they adapt to the speed of the machine.
    const auto full = std::chrono::steady_clock::now() - start;
    expect_complete("uninterrupted run");

    int killed_in_apply = 0;
    // Closer together towards the end of the run. With a full run of 400 ms, 0.6 kills after 240
    // ms. The printed summary says "of 8", so it has to change with this list.
    for (const double at : {0.15, 0.3, 0.45, 0.6, 0.7, 0.8, 0.9, 0.97}) {
        const std::string context = "kill at " + std::to_string(at);
        reset();
        write_plan();
        ChildProcess helper;
        ASSERT_TRUE(start_child(helper_program(), helper_args(0), dir, helper));
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(full * at));
        int exit_code = -1;
        // A wait of 0 only asks whether the helper has already ended; a run quicker than the
        // measured one may have, and then there is nothing to kill.
        if (!wait_child(helper, 0, exit_code)) kill_child(helper);
        // The log holds this run alone, since `reset` brought back a tree without one. Counted are
        // runs that had begun applying but not reported success; the count is only printed, as
        // timing varies too much to assert on it.
        if (read_file(log_file).find("Applying staged files...") != std::string::npos &&
            read_file(log_file).find("Helper finished") == std::string::npos)
            ++killed_in_apply;

        // The client writes its plan again and starts the helper once more.
        write_plan();
        EXPECT_EQ(run_helper(helper_args(0)), 0) << context << "\n" << read_file(log_file);
        expect_complete(context);
        fs::remove(log_file);
    }
    std::printf("full run %lld ms; %d of 8 kills fell inside the apply\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(full).count()),
                killed_in_apply);
}

}  // namespace
}  // namespace updater_test
