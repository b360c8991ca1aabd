// kovrel-update-tool as a studio runs it: exit codes for good and bad
// arguments, and the effects of each command on disk.
#include <chrono>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/documents/apply_plan.h"

namespace updater {
namespace {

using updater_test::built_program;
using updater_test::file_exists;
using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Runs the built tool as a child process with the test's temporary directory passed to it, so the
// tests judge what a studio would see: the exit code, the files on disk and the text on stderr.
class ToolTest : public TempDirTest {
protected:
    // Returns the tool's exit code. A child that could not be started gives -2, which no test
    // expects, so the caller's comparison fails instead of passing by chance. The child's stderr
    // goes to "stderr.txt" in `dir`, which a test can read once the call has returned.
    int run_tool(const std::vector<std::string>& args) {
        updater_test::ChildProcess child;
        if (!updater_test::start_child(built_program(KOVREL_UPDATE_TOOL_EXE), args, dir, child,
                                       dir / "stderr.txt"))
            return -2;
        int exit_code = -1;
        // A child whose wait fails is killed, so a hung tool does not outlive the test that
        // started it.
        if (!updater_test::wait_child(child, 60000, exit_code)) updater_test::kill_child(child);
        return exit_code;
    }
    // Relies on u8string() returning std::string, as it does in C++17; C++20 returns
    // std::u8string, which does not convert.
    static std::string arg(const fs::path& path) { return path.u8string(); }
};

TEST_F(ToolTest, BadArgumentsExitWithTwo) {
    // Covers no command, an unknown one, too few and too many arguments, and an unknown option.
    // Code 2 is kept for these; a well-formed command that fails at its work exits with 1.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"extract", "only-one"},
        {"verify"},
        {"verify", "a", "b", "c"},
        {"launch"},
        {"lock-status"},
        {"recover-lock", "a", "b"},
        {"prepare-dir"},
        {"prepare-dir", "x", "--force"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(run_tool(args), 2) << joined;
    }
    EXPECT_EQ(run_tool({"help"}), 0);
}

TEST_F(ToolTest, ExtractThenVerify) {
    const fs::path bundle = updater_test::built_program(KOVREL_ZIP_FIXTURES) / "nested.zip";
    const fs::path staging = dir / "staging";
    ASSERT_EQ(run_tool({"extract", arg(bundle), arg(staging)}), 0);
    // The whole list is compared, so an extra file left in staging would fail the test as surely
    // as a missing one.
    EXPECT_EQ(list_files(staging),
              (std::vector<std::string>{"maps/north/deep/cave.bin", "maps/readme.txt", "top.txt"}));

    // The plan's file checksums are computed from the files just extracted, so the first two runs
    // of verify must pass. The bundle's own checksum is a fixed text not taken from the zip, and
    // verify is still expected to exit with 0.
    ApplyPlan plan;
    plan.staging_dir = staging;
    PlanBundle b;
    b.file = "nested.zip";
    b.checksum = "00000000";
    for (const char* path : {"maps/north/deep/cave.bin", "maps/readme.txt", "top.txt"})
        b.files.assign(path, file_crc32_text(staging / path));
    plan.bundles = {b};
    std::string error;
    ASSERT_OK(write_apply_plan(dir / "plan.json", plan, error), error);
    EXPECT_EQ(run_tool({"verify", arg(dir / "plan.json")}), 0);
    // The staging directory given as a second argument is the same one the plan names, so both
    // forms must agree.
    EXPECT_EQ(run_tool({"verify", arg(dir / "plan.json"), arg(staging)}), 0);

    // The plan keeps the CRC of the earlier content, so this rewrite alone turns the same command
    // from 0 to 1.
    write_file(staging / "top.txt", "changed");
    EXPECT_EQ(run_tool({"verify", arg(dir / "plan.json")}), 1);
    EXPECT_EQ(run_tool({"verify", arg(dir / "no-plan.json")}), 1);
    EXPECT_EQ(run_tool({"extract", arg(dir / "missing.zip"), arg(staging)}), 1);
}

TEST_F(ToolTest, LockAndUpdaterDirectory) {
    const fs::path updater_dir = dir / "install" / "mydata";
    // Without --create the command succeeds but leaves the directory unmade.
    EXPECT_EQ(run_tool({"prepare-dir", arg(dir / "install")}), 0);
    EXPECT_FALSE(file_exists(updater_dir));
    EXPECT_EQ(run_tool({"prepare-dir", arg(dir / "install"), "--create"}), 0);
    EXPECT_TRUE(file_exists(updater_dir));

    write_file(updater_dir / "apply.lock", "old");
    // An hour is 3600 s, past the 600 s at which a lock stops being fresh, so recover-lock has to
    // move it aside. lock-status exits with 0 for a stale lock too.
    fs::last_write_time(updater_dir / "apply.lock", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(run_tool({"lock-status", arg(updater_dir)}), 0);
    EXPECT_EQ(run_tool({"recover-lock", arg(updater_dir)}), 0);
    EXPECT_FALSE(file_exists(updater_dir / "apply.lock"));
    EXPECT_EQ(read_file(updater_dir / "apply.stale.lock"), "old");

    write_file(dir / "blocked", "a file where the install directory goes");
    EXPECT_EQ(run_tool({"prepare-dir", arg(dir / "blocked"), "--create"}), 1);
}

// A migration that fails for real: a dangling link in the place of the
// updater directory's "state.json" keeps the copy from taking that name.
TEST_F(ToolTest, FailedMigrationExitsWithOneAndTheReason) {
    const fs::path install = dir / "install";
    write_file(install / "_updater" / "state.json", "legacy state");
    fs::create_directories(install / "mydata");
    std::error_code ec;
    fs::create_symlink(dir / "missing.json", install / "mydata" / "state.json", ec);
    // Creating symbolic links can need a privilege, on Windows for one, so a refusal skips the
    // test rather than failing it.
    if (ec) GTEST_SKIP() << "cannot make symbolic links here: " << ec.message();
    EXPECT_EQ(run_tool({"prepare-dir", arg(install), "--create"}), 1);
    // The module's line goes to the installation's tool log; the error to
    // the console too.
    const std::string log = read_file(install / "mydata" / "logs" / "update-tool.log");
    EXPECT_NE(log.find("[Updater] migrating_updater_dir: could not copy state.json: "), std::string::npos)
        << log;
    const std::string errors = read_file(dir / "stderr.txt");
    // Log lines carry the "[Updater]" mark; the console must show just the tool's own message.
    EXPECT_EQ(errors.find("[Updater]"), std::string::npos) << errors;
    EXPECT_NE(errors.find("kovrel-update-tool: could not copy state.json from legacy dir: "),
              std::string::npos)
        << errors;
    // A copy that followed the link would have created its target.
    EXPECT_FALSE(file_exists(dir / "missing.json"));
}

}  // namespace
}  // namespace updater
