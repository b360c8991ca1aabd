// Helper launch with a recording stand-in for the helper (what arrives on its
// command line and in the plan file), its failures, and the whole hand-off
// through kovrel-update-tool to the real helper, which applies the plan.
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/helper_command_line_cases.h"
#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/updater.h"
#include "updater/common/command_line.h"
#include "updater/common/path_text.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"
#include "updater/prepare/helper_launch.h"

namespace updater {
namespace {

using updater_test::built_program;
using updater_test::ChildProcess;
using updater_test::crc_of;
using updater_test::file_exists;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Cuts at each line feed and keeps empty lines between others, so an empty argument in a record
// still holds its place: "a\n\nb\n" gives "a", "" and "b". A final line feed ends the last line
// and adds no empty one after it, and an empty text gives no lines at all.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Without a final line feed this steps one past the size, which the loop condition takes
        // as the end.
        start = end + 1;
    }
    return lines;
}

// ASCII text in the native encoding of command lines.
NativeString native_token(const std::string& text) { return NativeString(text.begin(), text.end()); }

// Polls for a file the child writes; the bound only keeps a broken child from
// hanging the test.
bool wait_for_file_text(const fs::path& file, const std::string& text, int timeout_ms) {
    // The steady clock keeps the limit right when the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_file(file).find(text) == std::string::npos) {
        // The limit is looked at only after a read that did not find the text, so the file is read
        // at least once, even with a limit of zero.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Launches with a plan whose game executable is the recorder. With no helper in the updater
// directory, launch_helper falls back to copying the game executable under the helper's name, so
// the recorder is what runs and writes down its command line. A test that wants another helper
// puts it at helper_path() before launching.
class LaunchTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The spaces in both directory names make the program path and the plan path depend on
        // correct quoting in each launch.
        plan.install_dir = dir / "game install";
        plan.updater_dir = plan.install_dir / "my data dir";
        plan.staging_dir = plan.updater_dir / "staging";
        plan.target_exe = recorder();
        plan.build_number = 7;
        plan.platform = "win32";
        // Only the installation directory is made here, as the helper's working directory. The
        // updater directory is left to launch_helper, so the tests also cover its creation.
        fs::create_directories(plan.install_dir);
    }
    static fs::path recorder() { return built_program(KOVREL_ARG_RECORDER_EXE); }
    fs::path helper_path() const { return plan.updater_dir / "KOVRELUpdateApply.exe"; }
    fs::path args_file() const { return plan.install_dir / "args.txt"; }

    // Launches and returns what the stand-in recorded (cwd line first).
    std::vector<std::string> launch_and_record(LogRecorder& log) {
        // A record left by an earlier launch in the same test would satisfy the wait below at once
        // and be checked in place of the new one.
        std::error_code ec;
        remove_path(args_file(), ec);
        Updater updater;
        updater.log = log.sink();
        std::string error;
        EXPECT_OK(updater.launch_helper(plan, error), error);
        EXPECT_TRUE(wait_for_file_text(args_file(), "--session-token", 60000)) << "the stand-in never ran";
        return split(read_file(args_file()));
    }

    // Checks the recorded command line; returns the token passed.
    std::string check_command_line(const std::vector<std::string>& recorded) {
        // Nine lines: the working directory, the program, then the mode switch and three option
        // and value pairs. The count is expected and then tested again because ASSERT cannot be
        // used in a function that returns a value, and the indexing below must not run past a
        // short record.
        EXPECT_EQ(recorded.size(), 9u);
        if (recorded.size() != 9u) return std::string();
        // The first line carries a four-character label before the path. The expected path goes
        // through UTF-8 and back as the recorded one does, so both sides are compared in the same
        // form.
        EXPECT_EQ(path_from_utf8(recorded[0].substr(4)), path_from_utf8(path_to_utf8(plan.install_dir)))
            << "the helper runs in the installation directory";
        EXPECT_EQ(path_from_utf8(recorded[1]), helper_path());
        EXPECT_EQ(recorded[2], "--kovrel-apply-update");
        EXPECT_EQ(recorded[3], "--parent-pid");
        EXPECT_EQ(recorded[4], std::to_string(current_process_id()));
        EXPECT_EQ(recorded[5], "--plan-file");
        EXPECT_EQ(path_from_utf8(recorded[6]), plan.updater_dir / "apply_plan.json");
        EXPECT_EQ(recorded[7], "--session-token");
        // The token is compared with the one in the written plan file, not with the fixture's
        // plan: there it may be empty, and launch_helper then makes a fresh one that has to reach
        // both places.
        ApplyPlan written;
        std::string error;
        EXPECT_OK(read_apply_plan(plan.updater_dir / "apply_plan.json", written, error), error);
        EXPECT_EQ(written.session_token, recorded[8]) << "the plan file and the command line agree";
        EXPECT_EQ(written.install_dir, plan.install_dir);
        return recorded[8];
    }

    std::vector<std::string> launch_lines(const std::string& first) const {
        return {first, "[Updater] launching_helper: " + path_text(helper_path())};
    }

    ApplyPlan plan;
};

TEST(SessionTokenTest, ThirtyTwoLowercaseHexDigitsEachTimeDifferent) {
    const std::regex shape("[0-9a-f]{32}");
    // The set drops duplicates, so a size of 200 after 200 insertions means that no token came
    // twice.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = generate_session_token();
        EXPECT_TRUE(std::regex_match(token, shape)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(helper_file_name(), "KOVRELUpdateApply.exe");
}

// The first launch finds no helper and copies the game executable; the second finds that copy and
// reports it as prebuilt. Neither sets a token, so each launch has to make its own.
TEST_F(LaunchTest, FallbackCopyThenPrebuiltAndFreshTokens) {
    LogRecorder first_log;
    const std::string first = check_command_line(launch_and_record(first_log));
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(read_file(helper_path()), read_file(recorder())) << "the game executable was copied";
    ASSERT_EQ(first_log.lines.size(), 4u);
    EXPECT_EQ(first_log.lines[0], "[Updater] No prebuilt helper found; using client-copy fallback at " +
                                      path_text(helper_path()));
    EXPECT_EQ(first_log.lines[1], "[Updater] launching_helper: " + path_text(helper_path()));
    EXPECT_TRUE(
        std::regex_match(first_log.lines[2], std::regex("\\[Updater\\] launching_helper PID: [0-9]+")))
        << first_log.lines[2];
    // The last line says whether the game comes back after the apply.
    EXPECT_EQ(first_log.lines[3],
              plan.restart ? "[Updater] Restarting with updated executable..."
                           : "[Updater] Helper started; the plan asks for no restart after the apply");

    // Flipping the flag, whatever its default, makes the two launches together cover both forms of
    // the last log line.
    plan.restart = !plan.restart;
    LogRecorder second_log;
    const std::string second = check_command_line(launch_and_record(second_log));
    EXPECT_NE(second, first);
    ASSERT_EQ(second_log.lines.size(), 4u);
    EXPECT_EQ(second_log.lines[0], "[Updater] Using prebuilt static helper: " + path_text(helper_path()));
    EXPECT_EQ(second_log.lines[3],
              plan.restart ? "[Updater] Restarting with updated executable..."
                           : "[Updater] Helper started; the plan asks for no restart after the apply");
}

// A helper swap cut short leaves the helper only under ".old": a client that
// launches directly gets it back rather than a copy of the game.
TEST_F(LaunchTest, HelperLeftAsOldIsLaunched) {
    // Appending with += extends the file name itself; the / operator would name an entry inside a
    // directory called after the helper.
    fs::path old = helper_path();
    old += ".old";
    std::error_code ec;
    fs::create_directories(plan.updater_dir);
    fs::copy_file(recorder(), old, ec);
    ASSERT_FALSE(ec) << ec.message();
    // With no game executable to copy, the fallback cannot succeed, so a helper that runs can only
    // be the restored one.
    plan.target_exe = dir / "no game here.exe";
    LogRecorder log;
    check_command_line(launch_and_record(log));
    EXPECT_FALSE(file_exists(old));
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "[Updater] Helper missing; restored the previous helper from " + path_text(old));
    EXPECT_EQ(log.lines[1], "[Updater] Using prebuilt static helper: " + path_text(helper_path()));
}

// Spaces and double quotes in one token: a quoting mistake would split it into more arguments or
// drop the quotes, and the line count or the comparison would show it.
TEST_F(LaunchTest, GivenTokenIsKeptAndQuotedArgumentsArriveWhole) {
    plan.session_token = "given token \"quoted\" x";
    LogRecorder log;
    EXPECT_EQ(check_command_line(launch_and_record(log)), "given token \"quoted\" x");
}

// Each text is launched as the session token and read back by the stand-in,
// through the system's own reader on Windows and the splitter natively.
TEST_F(LaunchTest, EveryTokenTextArrivesAsItWas) {
    // The first pass leaves the recorder's copy as the helper and later passes reuse it. The
    // record is cut at line feeds, so a text that contains one could not pass here.
    for (const char* text : updater_test::kArgumentTexts) {
        // An empty token is replaced by a fresh one; the empty text is
        // covered by the direct start below.
        if (std::string(text).empty()) continue;
        plan.session_token = text;
        LogRecorder log;
        EXPECT_EQ(check_command_line(launch_and_record(log)), text);
    }
}

TEST_F(LaunchTest, EveryArgumentTextArrivesAsItWas) {
    // Each text is passed twice around a fixed argument. In the middle it shows a quote that is
    // closed wrongly: if "a b\" were sent with its last backslash not doubled, the closing quote
    // would be read as a literal one and "--next" would be swallowed into the same argument. At
    // the end it shows a text that is lost or cut off there.
    for (const char* text : updater_test::kArgumentTexts) {
        std::error_code ec;
        remove_path(args_file(), ec);
        const NativeString arg = native_token(text);
        NativeString line = quote_program_path(recorder().native());
        for (const NativeString& part : {arg, native_token("--next"), arg})
            line += native_token(" ") + quote_command_argument(part);
        std::uint32_t pid = 0;
        std::uint32_t code = 0;
        std::string error;
        ASSERT_OK(start_process_with_command_line(recorder(), line, plan.install_dir, pid, error, code),
                  error);
        // The line feeds on both sides match "--next" only as a whole line, not as part of a
        // longer argument.
        ASSERT_TRUE(wait_for_file_text(args_file(), "\n--next\n", 60000)) << "the stand-in never ran";
        const std::vector<std::string> recorded = split(read_file(args_file()));
        // Five lines: working directory, program, text, "--next" and the text again. An empty text
        // still counts, as an empty line.
        ASSERT_EQ(recorded.size(), 5u) << text;
        EXPECT_EQ(path_from_utf8(recorded[1]), recorder()) << text;
        EXPECT_EQ(recorded[2], text);
        EXPECT_EQ(recorded[3], "--next");
        EXPECT_EQ(recorded[4], text);
    }
}

// A prebuilt helper and one staged file that the plan names.
void with_staged_file(ApplyPlan& p, const fs::path& helper) {
    // With a helper already there no fallback copy is made, so the first flush of the launch is
    // that of the staged file. Its content need not be a program, because both cases that use it
    // fail before the start.
    write_file(helper, "a helper");
    // The plan was copied from the fixture and still names the staging directory under the
    // fixture's updater directory; this moves it under the case's own.
    p.staging_dir = p.updater_dir / "staging";
    write_file(p.staging_dir / "data" / "a.txt", "staged");
    PlanBundle bundle;
    bundle.file = "b.zip";
    bundle.files.assign("data/a.txt", crc_of("staged"));
    p.bundles = {bundle};
}

TEST_F(LaunchTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(ApplyPlan&, const fs::path&)> setup;
        std::string error_prefix;
        std::size_t log_lines;  // lines logged before the failure
    };
    // The number of log lines tells how far the launch came: none before a helper is chosen, one
    // once its origin is logged, three when the start itself was tried and failed.
    const Case cases[] = {
        {"empty updater dir", [](ApplyPlan& p, const fs::path&) { p.updater_dir.clear(); },
         "cannot create updater directory: ", 0},
        {"directory in the helper's place",
         [](ApplyPlan&, const fs::path& helper) { fs::create_directories(helper / "inner"); },
         "cannot create update helper (fallback copy): ", 1},
        {"helper that cannot start",
         [](ApplyPlan&, const fs::path& helper) { write_file(helper, "plain text, no program"); },
         "cannot launch update helper: ", 3},
        {"fallback copy that cannot be flushed",
         [](ApplyPlan&, const fs::path&) { inject_fs_failure(FsOp::flush, 1, 5); },
         "cannot create update helper (fallback copy): ", 1},
        // The plan is not written while what it names may not be on the disk.
        {"staged file that cannot be flushed",
         [](ApplyPlan& p, const fs::path& helper) {
             with_staged_file(p, helper);
             // The same injection as in the fallback case above reaches a different step here,
             // because the prebuilt helper needs no copy and no flush of its own.
             inject_fs_failure(FsOp::flush, 1, 5);
         },
         "cannot flush staged file to disk: ", 1},
        {"staging directory that cannot be flushed",
         [](ApplyPlan& p, const fs::path& helper) {
             with_staged_file(p, helper);
             inject_fs_failure(FsOp::flush_directory, 1, 5);
         },
         "cannot flush directory to disk: ", 1},
    };
    for (const Case& c : cases) {
        ApplyPlan p = plan;
        // A directory for each case keeps the helper or staged files of one from being found by
        // the next.
        p.updater_dir = dir / c.name;
        // The helper path is built before the setup runs, so the first case can clear the updater
        // directory without changing it.
        c.setup(p, p.updater_dir / "KOVRELUpdateApply.exe");
        LogRecorder log;
        Updater updater;
        updater.log = log.sink();
        std::string error;
        EXPECT_FALSE(updater.launch_helper(p, error)) << c.name;
        // The fixture has no TearDown that does this, so a failure still armed here could reach
        // the next case or test. The check above is an EXPECT, which lets the loop get this far
        // even when it fails.
        clear_fs_failures();
        EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << error;
        EXPECT_GT(error.size(), c.error_prefix.size()) << c.name;
        EXPECT_FALSE(file_exists(p.updater_dir / "apply_plan.json")) << c.name << ": no helper reads it";
        ASSERT_EQ(log.lines.size(), c.log_lines) << c.name;
        if (c.log_lines == 3) {
            EXPECT_TRUE(
                std::regex_match(log.lines[2], std::regex("\\[Updater\\] CreateProcessW failed for helper; "
                                                          "GetLastError=[0-9]+ \\(.*\\)")))
                << log.lines[2];
            // The last error.size() + 2 characters are the error in its parentheses, so the log
            // has to end with the same text that the caller receives.
            EXPECT_EQ(log.lines[2].substr(log.lines[2].size() - error.size() - 2), "(" + error + ")");
        }
    }
}

// The whole hand-off: kovrel-update-tool launches the real helper and exits;
// the helper waits for it, applies the plan and cleans up. A fresh token, and
// a given one that ends in a backslash, which the helper once read as ending
// in a double quote and refused.
TEST_F(LaunchTest, ToolLaunchesTheRealHelperWhichApplies) {
    for (const char* token : {"", "tok\\"}) {
        const fs::path staging = plan.staging_dir;
        // Both rounds share one installation, and the first has already brought this file to v2;
        // setting it back to v1 gives the second apply something to change.
        write_file(plan.install_dir / "data" / "level.txt", "level v1");
        write_file(staging / "data" / "level.txt", "level v2");
        write_file(staging / "data" / "new" / "item.txt", "item v2");
        PlanBundle bundle;
        // No such archive is written: the apply works from the staged files and the checksums
        // listed for them below.
        bundle.file = "bundle.zip";
        bundle.checksum = "00000000";
        for (const char* path : {"data/level.txt", "data/new/item.txt"})
            bundle.files.assign(path, file_crc32_text(staging / path));
        plan.bundles = {bundle};
        plan.target_exe = plan.install_dir / "game.exe";
        plan.session_token = token;
        fs::create_directories(plan.updater_dir);
        // The first round's helper stays in place, and this form of copy_file throws when the
        // target exists.
        if (!file_exists(helper_path())) fs::copy_file(built_program(KOVREL_HELPER_EXE), helper_path());
        // The tool's input has its own name outside the updater directory, so the check for a
        // removed apply_plan.json below concerns the launch's own plan file, not this one.
        const fs::path plan_source = dir / "plan to launch.json";
        std::string error;
        ASSERT_OK(write_apply_plan(plan_source, plan, error), error);
        const fs::path helper_log = plan.updater_dir / "logs" / "helper.log";
        std::error_code ec;
        // Otherwise the closing line of the first round would end the second round's wait before
        // its helper had done anything.
        remove_path(helper_log, ec);

        ChildProcess tool;
        ASSERT_TRUE(updater_test::start_child(built_program(KOVREL_UPDATE_TOOL_EXE),
                                              {"launch", plan_source.u8string()}, dir, tool));
        int exit_code = -1;
        ASSERT_TRUE(updater_test::wait_child(tool, 60000, exit_code));
        // This covers only the launch. How the apply went is known later, from the helper's log.
        ASSERT_EQ(exit_code, 0);

        // The shorter text also matches a closing line that does not report success, so such an
        // apply ends the wait early and the next check fails with the log shown.
        ASSERT_TRUE(wait_for_file_text(helper_log, "[Updater] Helper finished", 120000))
            << token << ": " << read_file(helper_log);
        EXPECT_NE(read_file(helper_log).find("[Updater] Helper finished successfully."), std::string::npos)
            << token << ": " << read_file(helper_log);
        EXPECT_EQ(read_file(plan.install_dir / "data" / "level.txt"), "level v2") << token;
        EXPECT_EQ(read_file(plan.install_dir / "data" / "new" / "item.txt"), "item v2") << token;
        EXPECT_TRUE(file_exists(plan.updater_dir / "state.json")) << token;
        EXPECT_FALSE(file_exists(plan.updater_dir / "apply.lock")) << token;
        EXPECT_FALSE(file_exists(plan.updater_dir / "apply_plan.json")) << token;
        // Give the helper a moment to close its log before it is removed or
        // the directory goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace
}  // namespace updater
