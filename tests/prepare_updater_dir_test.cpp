// The updater directory and its predecessor: what is reported, created and
// carried over.
#include <iostream>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/fs.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::list_files;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Closing log line expected once a legacy directory was found and mydata is usable. It appears
// whether the state was copied, was not there to copy or failed to copy.
const std::string kFinal =
    "[Updater] Legacy _updater preserved for backward compatibility; new writes use mydata.";

// Builds the first log line of a call, which gives the state found before anything is created.
std::string checking(bool mydata, bool legacy) {
    return std::string("[Updater] checking_updater_dir: mydata exists=") + (mydata ? "true" : "false") +
           ", _updater exists=" + (legacy ? "true" : "false");
}

class UpdaterDirTest : public TempDirTest {};

// Runs prepare_updater_dir over combinations of present and missing directories, each case in a
// base directory of its own. It compares the returned fields, the exact log and the files left on
// disk.
TEST_F(UpdaterDirTest, Cases) {
    // Lines use "{mydata}" and "{legacy}" for the full paths.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup;
        bool create;
        // What was found on entry, not what is there afterwards: "neither, create" expects false
        // here although mydata exists in the end.
        bool mydata_existed, legacy_existed;
        std::vector<std::string> lines;
        std::string state_after;  // mydata/state.json afterwards, "" = absent
    };
    // Two rules show in the less obvious cases. A state already in mydata is never replaced by the
    // legacy one. An entry of the wrong kind counts as absent: a directory named state.json is not
    // copied and not reported, and a plain file named _updater does not count as a legacy
    // directory.
    const Case cases[] = {
        {"neither, no create", [](const fs::path&) {}, false, false, false, {checking(false, false)}, ""},
        {"neither, create",
         [](const fs::path&) {},
         true,
         false,
         false,
         {checking(false, false), "[Updater] Created updater dir: {mydata}"},
         ""},
        {"both, state only in legacy",
         [](const fs::path& b) {
             write_file(b / "_updater" / "state.json", "legacy state");
             fs::create_directories(b / "mydata");
         },
         true,
         true,
         true,
         {checking(true, true), "[Updater] legacy_updater_dir_detected: {legacy}",
          "[Updater] migrating_updater_dir: copied state.json from legacy dir", kFinal},
         "legacy state"},
        {"both, mydata has its own state",
         [](const fs::path& b) {
             write_file(b / "_updater" / "state.json", "legacy state");
             write_file(b / "mydata" / "state.json", "current state");
         },
         true,
         true,
         true,
         {checking(true, true), "[Updater] legacy_updater_dir_detected: {legacy}", kFinal},
         "current state"},
        {"legacy only, created and migrated",
         [](const fs::path& b) { write_file(b / "_updater" / "state.json", "legacy state"); },
         true,
         false,
         true,
         {checking(false, true), "[Updater] Created updater dir: {mydata}",
          "[Updater] legacy_updater_dir_detected: {legacy}",
          "[Updater] migrating_updater_dir: copied state.json from legacy dir", kFinal},
         "legacy state"},
        {"legacy without state",
         [](const fs::path& b) { fs::create_directories(b / "_updater"); },
         true,
         false,
         true,
         {checking(false, true), "[Updater] Created updater dir: {mydata}",
          "[Updater] legacy_updater_dir_detected: {legacy}", kFinal},
         ""},
        {"legacy state is a directory",
         [](const fs::path& b) { fs::create_directories(b / "_updater" / "state.json"); },
         true,
         false,
         true,
         {checking(false, true), "[Updater] Created updater dir: {mydata}",
          "[Updater] legacy_updater_dir_detected: {legacy}", kFinal},
         ""},
        {"legacy as a file, no create",
         [](const fs::path& b) { write_file(b / "_updater", "not a directory"); },
         false,
         false,
         false,
         {checking(false, false)},
         ""},
    };
    for (const Case& c : cases) {
        const fs::path base = dir / c.name;
        // Some setups do nothing, so the base directory has to be made here.
        fs::create_directories(base);
        c.setup(base);
        LogRecorder log;
        const UpdaterDirs dirs = prepare_updater_dir(base, log.sink(), c.create);
        EXPECT_EQ(dirs.updater_dir, base / "mydata") << c.name;
        EXPECT_EQ(dirs.legacy_dir, base / "_updater") << c.name;
        EXPECT_EQ(dirs.updater_dir_existed, c.mydata_existed) << c.name;
        EXPECT_EQ(dirs.legacy_dir_existed, c.legacy_existed) << c.name;
        std::vector<std::string> expected;
        // Taken by value, because the placeholders are replaced in the copy while the table stays
        // constant.
        for (std::string line : c.lines) {
            for (const auto& [key, path] :
                 {std::pair<std::string, fs::path>{"{mydata}", base / "mydata"},
                  std::pair<std::string, fs::path>{"{legacy}", base / "_updater"}}) {
                const std::size_t at = line.find(key);
                // Replaces one occurrence, which is enough as no line holds a placeholder twice.
                // In "[Updater] Created updater dir: {mydata}" the key is found at 31, and its 8
                // characters give way to the full path.
                if (at != std::string::npos) line.replace(at, key.size(), path_text(path));
            }
            expected.push_back(line);
        }
        EXPECT_EQ(log.lines, expected) << c.name;
        std::error_code ec;
        // Without `create` the call must not make the directory: "legacy as a file, no create" has
        // both flags false and expects none.
        EXPECT_EQ(file_kind(base / "mydata", ec) == FileKind::directory, c.create || c.mydata_existed)
            << c.name;
        // A missing file reads as an empty string, which is why "" in the table can stand for
        // absent.
        EXPECT_EQ(read_file(base / "mydata" / "state.json"), c.state_after) << c.name;
        // Checked just where the setup wrote a regular legacy state. The migration copies and does
        // not move, so the original must still be there in full.
        if (c.legacy_existed && file_exists(base / "_updater" / "state.json") &&
            file_kind(base / "_updater" / "state.json", ec) == FileKind::regular) {
            EXPECT_EQ(read_file(base / "_updater" / "state.json"), "legacy state")
                << c.name << ": legacy untouched";
        }
    }
}

// A regular file in the place of mydata makes creation fail, and the call ends there. The legacy
// directory exists, yet neither its detection nor the closing line is logged.
TEST_F(UpdaterDirTest, MydataAsAFileStopsAfterTheCreationLine) {
    write_file(dir / "mydata", "a file");
    write_file(dir / "_updater" / "state.json", "legacy state");
    LogRecorder log;
    const UpdaterDirs dirs = prepare_updater_dir(dir, log.sink(), true);
    // The name is taken, but not by a directory, so it counts as not existing.
    EXPECT_FALSE(dirs.updater_dir_existed);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], checking(false, true));
    const std::string prefix = "[Updater] Cannot create updater dir " + path_text(dir / "mydata") + ": ";
    EXPECT_EQ(log.lines[1].rfind(prefix, 0), 0u) << log.lines[1];
    // Something must follow the prefix, namely the system's reason, whose wording is not fixed
    // here.
    EXPECT_GT(log.lines[1].size(), prefix.size());
    EXPECT_EQ(read_file(dir / "mydata"), "a file");
}

// With no receiver for log lines, the directory is still created and the state still copied.
TEST_F(UpdaterDirTest, EmptySinkChangesNothingButTheLog) {
    write_file(dir / "_updater" / "state.json", "legacy state");
    const UpdaterDirs dirs = prepare_updater_dir(dir, LogSink(), true);
    EXPECT_TRUE(dirs.legacy_dir_existed);
    EXPECT_EQ(read_file(dir / "mydata" / "state.json"), "legacy state");
}

// Joining an empty path with a name gives the bare name without a leading separator. `create` is
// false, so nothing is made in the current directory.
TEST_F(UpdaterDirTest, EmptyBaseGivesBareNames) {
    LogRecorder log;
    const UpdaterDirs dirs = prepare_updater_dir(fs::path(), log.sink(), false);
    EXPECT_EQ(dirs.updater_dir, fs::path("mydata"));
    EXPECT_EQ(dirs.legacy_dir, fs::path("_updater"));
    ASSERT_EQ(log.lines.size(), 1u);
}

// Whatever goes wrong between the existence test and the end of the copy,
// "state.json" is either the whole legacy copy or left as it was, and no
// temporary file stays behind.
TEST_F(UpdaterDirTest, MigrationFailuresLeaveNoPartialState) {
    // Each case prepares a legacy state and an empty mydata, then arms one fault just before the
    // call.
    struct Case {
        const char* name;
        std::function<bool(const fs::path& base)> arm;  // false: not possible here
        std::string state_after;                        // mydata/state.json afterwards, "" = absent
    };
    const Case cases[] = {
        {"rename after a complete copy fails",
         [](const fs::path&) {
             // The first rename fails, after the data has been written in full under a temporary
             // name. That temporary file then has to be cleaned up.
             inject_fs_failure(FsOp::rename, 1, 5);
             return true;
         },
         ""},
        {"destination appears between the test and the copy",
         [](const fs::path& b) {
             // The action runs at the first copy, when the test for an existing state.json has
             // already found none. The file that appears in between must win over the legacy copy.
             // `b` is captured by value because the action runs after this function has returned.
             inject_fs_action(FsOp::copy, 1, [b] { write_file(b / "mydata" / "state.json", "appeared"); });
             return true;
         },
         "appeared"},
        {"dangling link at the destination",
         [](const fs::path& b) {
             std::error_code ec;
             // The link points into a directory that exists, so a write that followed it would
             // succeed and leave a file in "outside". The check on that directory below relies on
             // this.
             fs::create_symlink(b / "outside" / "missing.json", b / "mydata" / "state.json", ec);
             return !ec;
         },
         ""},
    };
    for (const Case& c : cases) {
        const fs::path base = dir / c.name;
        write_file(base / "_updater" / "state.json", "legacy state");
        fs::create_directories(base / "mydata");
        fs::create_directories(base / "outside");
        const bool armed = c.arm(base);
        if (!armed) {
            // Passes over this one case; GTEST_SKIP would leave the test and drop the cases after
            // it.
            std::cout << "skipped (cannot make symbolic links here): " << c.name << "\n";
            continue;
        }
        LogRecorder log;
        const UpdaterDirs dirs = prepare_updater_dir(base, log.sink(), true);
        // Comes before the assertions, since a failing ASSERT returns at once and would leave the
        // fault armed for later cases and tests.
        clear_fs_failures();
        // The directory check, the legacy notice, the failed copy and the closing line. There is
        // no creation line, because mydata exists already.
        ASSERT_EQ(log.lines.size(), 4u) << c.name;
        const std::string prefix = "[Updater] migrating_updater_dir: could not copy state.json: ";
        EXPECT_EQ(log.lines[2].rfind(prefix, 0), 0u) << c.name << ": " << log.lines[2];
        EXPECT_GT(log.lines[2].size(), prefix.size()) << c.name;
        EXPECT_EQ(log.lines[3], kFinal) << c.name;
        // The returned failure carries the same reason as the log line, behind a prefix of its
        // own. Cutting off the log prefix gives that reason without fixing the system's wording.
        EXPECT_EQ(dirs.failure,
                  "could not copy state.json from legacy dir: " + log.lines[2].substr(prefix.size()))
            << c.name;
        // For the dangling link this reads through the link, finds no target and gets an empty
        // string.
        EXPECT_EQ(read_file(base / "mydata" / "state.json"), c.state_after) << c.name;
        std::vector<std::string> left = list_files(base / "mydata");
        // In the case where the file appeared, state.json alone may remain; in the others the list
        // is empty, and the dangling link is not expected in it.
        EXPECT_EQ(left,
                  c.state_after.empty() ? std::vector<std::string>{} : std::vector<std::string>{"state.json"})
            << c.name << ": no temporary file stays";
        EXPECT_TRUE(list_files(base / "outside").empty()) << c.name << ": nothing written through a link";
        EXPECT_EQ(read_file(base / "_updater" / "state.json"), "legacy state") << c.name;
    }
}

TEST_F(UpdaterDirTest, CopyFailureIsLoggedAndTheRunGoesOn) {
    // Root can read any file, so the failing copy is injected.
    write_file(dir / "_updater" / "state.json", "legacy state");
    // Made beforehand so that the log has no creation line and the failure is the third of four.
    fs::create_directories(dir / "mydata");
    // Fails the copy itself, whereas the rename case above lets the copy finish first.
    inject_fs_failure(FsOp::copy, 1, 5);
    LogRecorder log;
    prepare_updater_dir(dir, log.sink(), true);
    clear_fs_failures();
    ASSERT_EQ(log.lines.size(), 4u);
    const std::string prefix = "[Updater] migrating_updater_dir: could not copy state.json: ";
    EXPECT_EQ(log.lines[2].rfind(prefix, 0), 0u) << log.lines[2];
    EXPECT_GT(log.lines[2].size(), prefix.size());
    // The closing line still comes after the error, so a failed copy does not cut the call short.
    EXPECT_EQ(log.lines[3], kFinal);
    EXPECT_FALSE(file_exists(dir / "mydata" / "state.json"));
    EXPECT_TRUE(list_files(dir / "mydata").empty()) << "no temporary file stays";
}

}  // namespace
}  // namespace updater
