// read_text_file and write_text_file on a real disk: bytes kept as they are,
// parents created, and a failed write that leaves the previous file intact
// with no temporary file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/json/text_file.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/text.h"

using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

namespace {

// Puts files and directories into a state by hand, makes one call to the text file functions, then
// compares the result, the error text, the bytes at the target and the full list of files under
// dir. The list shows leftovers, because a temporary that stays behind is one more entry. Rename
// failures are armed before a write through state that lives outside the fixture, so the fixture
// drops them after each test. Reads are checked for exact bytes and refusals, writes for replacing
// the target whole or not at all.
class TextFileTest : public TempDirTest {
protected:
    // Runs after a fatal assertion too, so a failure armed but not used up cannot hit the next
    // test's write. The failures are cleared first, so the base class tears down with none armed.
    void TearDown() override {
        updater::clear_fs_failures();
        TempDirTest::TearDown();
    }
};

TEST_F(TextFileTest, ReadReturnsBytesUnchanged) {
    struct Case {
        const char* name;
        // Carries its own length: the case that starts with a NUL would be empty as a C string.
        std::string contents;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"byte order mark kept", "\xEF\xBB\xBF{}"},
        {"carriage return and line feed kept", "a\r\nb\r\n"},
        {"nul and high bytes", std::string("\0\x01\xFF\x80z", 5)},
        {"larger than one buffer", std::string(300000, 'x') + "end"},
    };
    for (const Case& c : cases) {
        const auto path = dir / "in.txt";
        write_file(path, c.contents);
        // Starts non-empty, so the empty file passes only if the read replaces the old text
        // instead of appending to it or leaving it.
        std::string contents = "stale";
        ASSERT_TRUE(updater::read_text_file(path, contents)) << c.name;
        EXPECT_EQ(contents, c.contents) << c.name;
    }
}

TEST_F(TextFileTest, ReadFailsOnMissingFileAndDirectory) {
    std::string contents;
    EXPECT_FALSE(updater::read_text_file(dir / "missing.txt", contents));
    EXPECT_FALSE(updater::read_text_file(dir / "missing" / "deeper.txt", contents));
    // Unlike the two paths above, this one exists, and some systems let a directory be opened for
    // reading, so success in opening is not enough.
    EXPECT_FALSE(updater::read_text_file(dir, contents));
}

TEST_F(TextFileTest, ReadRefusesFilesAboveTheSizeLimit) {
    const auto path = dir / "huge.json";
    // resize_file needs an existing file, so a two-byte one is made and then stretched to one byte
    // past the limit.
    write_file(path, "{}");
    // Sparse: nothing of this size is ever written or allocated.
    std::filesystem::resize_file(path, updater::kMaxTextFileSize + 1);
    std::string contents;
    EXPECT_FALSE(updater::read_text_file(path, contents));
}

TEST_F(TextFileTest, WriteCreatesParentsAndLeavesNoTemporary) {
    const auto path = dir / "a" / "b" / "c" / "state.json";
    std::string error;
    // The mix of CRLF and LF would expose a write that translates line ends.
    ASSERT_OK(updater::write_text_file(path, "{\r\n}\n", error), error);
    EXPECT_EQ(read_file(path), "{\r\n}\n");
    // Names are relative to dir and cover the whole tree, so a temporary left in a, b or c would
    // show as well.
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"a/b/c/state.json"});
}

// The target goes from 10000 bytes to 3, then 20, then 0. Writing in place without truncating
// would leave 9997 old bytes after "new".
TEST_F(TextFileTest, WriteReplacesLongerAndShorterFilesWhole) {
    const auto path = dir / "plan.json";
    write_file(path, std::string(10000, 'o'));
    std::string error;
    ASSERT_OK(updater::write_text_file(path, "new", error), error);
    EXPECT_EQ(read_file(path), "new");
    ASSERT_OK(updater::write_text_file(path, "much longer contents", error), error);
    EXPECT_EQ(read_file(path), "much longer contents");
    ASSERT_OK(updater::write_text_file(path, "", error), error);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"plan.json"});
}

// A file written in parts: the parts in order, and a producer that fails
// part-way leaves the previous file as it was and no temporary file.
TEST_F(TextFileTest, WriteInPartsKeepsThePreviousFileOnFailure) {
    const auto path = dir / "record.gz";
    std::string error;
    const auto parts = [](bool fail) {
        // Captures fail by value, since the outer lambda's parameter is gone by the time the
        // producer runs.
        return [fail](const updater::TextPart& put, std::string& produce_error) {
            // A false from put means stop at once. The length is passed separately and leaves out
            // the terminator: both parts are 6 bytes.
            if (!put("first ", 6)) return false;
            // Fails after six bytes were accepted, so there is partial output to discard. The text
            // set here must reach the caller's error unchanged.
            if (fail) {
                produce_error = "the producer failed";
                return false;
            }
            return put("second", 6);
        };
    };
    ASSERT_OK(updater::write_text_file_in_parts(path, parts(false), error), error);
    EXPECT_EQ(read_file(path), "first second");
    EXPECT_FALSE(updater::write_text_file_in_parts(path, parts(true), error));
    EXPECT_EQ(error, "the producer failed");
    EXPECT_EQ(read_file(path), "first second");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"record.gz"});
}

// Callers must go by the return value: an error string reused over several calls still holds its
// old text after a success.
TEST_F(TextFileTest, SuccessLeavesErrorUntouched) {
    std::string error = "previous";
    ASSERT_TRUE(updater::write_text_file(dir / "x.json", "1", error));
    EXPECT_EQ(error, "previous");
}

TEST_F(TextFileTest, WriteOverDirectoryFailsAndLeavesItAlone) {
    const auto path = dir / "state.json";
    // Makes state.json a directory by creating a file inside it, so the target cannot be replaced
    // by a regular file.
    write_file(path / "inside.txt", "kept");
    std::string error;
    EXPECT_FALSE(updater::write_text_file(path, "{}", error));
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json/inside.txt"});
    EXPECT_EQ(read_file(path / "inside.txt"), "kept");
}

TEST_F(TextFileTest, WriteBelowRegularFileFailsToCreateDirectory) {
    write_file(dir / "blocker", "not a directory");
    std::string error;
    EXPECT_FALSE(updater::write_text_file(dir / "blocker" / "sub" / "state.json", "{}", error));
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(error.rfind("cannot create directory: ", 0), 0u) << error;
    // The reason is the system's text, not a path.
    EXPECT_GT(error.size(), std::string("cannot create directory: ").size()) << error;
    // filesystem_error::what() commonly includes the paths, so a message built from it would fail
    // here.
    EXPECT_EQ(error.find("blocker"), std::string::npos) << error;
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"blocker"});
    EXPECT_EQ(read_file(dir / "blocker"), "not a directory");
}

TEST_F(TextFileTest, FailedRenameKeepsPreviousFileAndRemovesTemporary) {
    const auto path = dir / "state.json";
    write_file(path, "previous contents that are longer");
    // One failure is enough because this code is not retried. With a retried code the second
    // attempt would succeed, as the first case of TargetHeldForAMomentOrForGood shows.
    updater::inject_fs_failure(updater::FsOp::rename, 1, updater_test::kUnretriedErrorCode);
    std::string error;
    EXPECT_FALSE(updater::write_text_file(path, "new", error));
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
    EXPECT_EQ(read_file(path), "previous contents that are longer");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"});

    // The next write goes through and leaves nothing else behind either.
    ASSERT_OK(updater::write_text_file(path, "new", error), error);
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"});
}

TEST_F(TextFileTest, FailedRenameOfNewFileLeavesNothing) {
    updater::inject_fs_failure(updater::FsOp::rename, 1, updater_test::kUnretriedErrorCode);
    std::string error;
    EXPECT_FALSE(updater::write_text_file(dir / "fresh.json", "x", error));
    // Covers both names at once: neither the temporary nor a partly made target may exist.
    EXPECT_TRUE(list_files(dir).empty());
}

TEST_F(TextFileTest, TargetHeldForAMomentOrForGood) {
    struct Case {
        const char* name;
        int held_attempts;
        bool ok;
    };
    // With three failures the fourth rename must succeed, and with ten the writer must have given
    // up. The retry limit therefore has to stay between 4 and 10 attempts in all.
    const Case cases[] = {{"held for a moment", 3, true}, {"held for good", 10, false}};
    const auto path = dir / "state.json";
    for (const Case& c : cases) {
        // Restores the old contents, since the first case ends with "new" in the file.
        write_file(path, "previous");
        updater_test::inject_fs_failures(updater::FsOp::rename, 1, c.held_attempts,
                                         updater_test::held_error_code());
        updater_test::LogRecorder log;
        std::string error;
        const bool ok = updater::write_text_file(path, "new", log.sink(), error);
        // Drops failures the writer did not use up, so they cannot reach the next case.
        updater::clear_fs_failures();
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path)) << c.name;
        }
        EXPECT_EQ(read_file(path), c.ok ? "new" : "previous") << c.name;
        // One notice for the whole write, not one for each retry. If there is none, at(0) below
        // throws and the test fails instead of reading past the end.
        EXPECT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(
            log.lines.at(0).rfind("[Updater] File rename blocked by another process; retrying briefly: " +
                                      updater::path_text(dir / "state.json."),
                                  0),
            0u)
            << c.name << ": the notice names the temporary file";
        EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"}) << c.name;
    }
}

TEST_F(TextFileTest, TemporariesOfEndedWritersAreRemoved) {
    // 4294967295 is no process on either system; this process still runs.
    const std::string own = std::to_string(updater::current_process_id());
    // Names have the form document, dot, process id, dash, number, ".tmp". A file goes only if the
    // whole name fits, the document is the one being written and the process has ended.
    struct Case {
        std::string name;
        bool removed;
    };
    // The id 99999999999 is above 4294967295. Cut to 32 bits it would become 1215752191 and could
    // pass for an ended process, so it has to be rejected as it stands.
    const Case cases[] = {
        {"state.json.4294967295-0.tmp", true},
        {"state.json.4294967295-17.tmp", true},
        {"state.json." + own + "-5.tmp", false},  // a writer that still runs
        {"other.json.4294967295-0.tmp", false},   // another document
        {"state.json.4294967295.tmp", false},     // not the writer's form
        {"state.json.4294967295-x.tmp", false},
        {"state.json.99999999999-0.tmp", false},  // no 32-bit process id
        {"state.json.4294967295-0.tmp.keep", false},
        {"xstate.json.4294967295-0.tmp", false},
    };
    for (const Case& c : cases) write_file(dir / c.name, "left");
    std::string error;
    // A single write does the clean-up, with all the candidates already lying side by side.
    ASSERT_OK(updater::write_text_file(dir / "state.json", "new", error), error);
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    for (const Case& c : cases) EXPECT_EQ(updater_test::file_exists(dir / c.name), !c.removed) << c.name;
}

}  // namespace
