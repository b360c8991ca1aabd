// Helper self-replacement against files really held open, as the running
// client or a virus scanner holds them: the C runtime opens without delete
// sharing, so a rename of the held file fails with a sharing violation (32).
#include <cstdio>

#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/rename_blocked.h"
#include "updater/prepare/helper_replace.h"

namespace updater {
namespace {

using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

using updater_test::HeldFile;

// Puts a current helper and a new copy into the test's own directory, holds one of them open and
// asks for the swap. The held path decides which rename fails. Holding the .exe blocks the first
// step (.exe to .old), so nothing moves. Holding the .new blocks the second (.new to .exe), so the
// first step has to be undone. The tests then compare the error text, the log lines in order and
// what each file contains.
class HelperReplaceWin32Test : public TempDirTest {
protected:
    fs::path helper() const { return dir / "KOVRELUpdateApply.exe"; }
    fs::path fresh() const { return dir / "KOVRELUpdateApply.exe.new"; }
    fs::path old() const { return dir / "KOVRELUpdateApply.exe.old"; }

    // Swaps a new copy in while `held` is open without delete sharing.
    bool replace_while_holding(const fs::path& held_path, LogRecorder& log, std::string& error) {
        // Both files are written before the handle opens, and `held` lives until the return value
        // is computed. The handle therefore covers the whole swap, yet is closed again before the
        // caller reads the files.
        write_file(helper(), "current");
        write_file(fresh(), "new");
        Updater updater;
        updater.log = log.sink();
        HeldFile held(held_path);
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_NE(held.file, nullptr);
        return updater.replace_helper_executable(helper(), fresh(), error);
    }
};

TEST(RenameBlockedWin32Test, Codes) {
    for (int code : {5, 32, 33, 1224}) EXPECT_TRUE(is_rename_blocked_code(code)) << code;
    // Code 0 is in this list so that a success is never taken for a blocked rename.
    for (int code : {0, 2, 3, 17, 87, 183}) EXPECT_FALSE(is_rename_blocked_code(code)) << code;
}

TEST_F(HelperReplaceWin32Test, HeldHelperIsBlockedTenTimes) {
    LogRecorder log;
    std::string error;
    const bool ok = replace_while_holding(helper(), log, error);
    EXPECT_FALSE(ok);
    // The system's own message stands between the prefix and this tail and varies with the
    // language, so just the two ends are compared.
    const std::string tail =
        " (source=" + path_text(helper()) + ", target=" + path_text(old()) + ", code=32)";
    EXPECT_EQ(error.rfind("rename failed: ", 0), 0u) << error;
    // Guards the subtraction below: with a shorter error the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GT(error.size(), tail.size());
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    EXPECT_EQ(
        log.lines,
        (std::vector<std::string>{
            "[Updater] Helper rename blocked by sharing violation; retrying briefly: KOVRELUpdateApply.exe",
            "[Updater] rename .exe -> .old result: failed (" + error + ")"}));
    EXPECT_EQ(read_file(helper()), "current");
    EXPECT_EQ(read_file(fresh()), "new");
}

TEST_F(HelperReplaceWin32Test, HeldNewCopyIsRolledBack) {
    LogRecorder log;
    std::string error;
    const bool ok = replace_while_holding(fresh(), log, error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(", code=32)"), std::string::npos) << error;
    // The first rename succeeds and the second is blocked. The log therefore names the .new file
    // and ends with the rollback.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "[Updater] rename .exe -> .old result: ok",
                  "[Updater] Helper rename blocked by sharing violation; retrying briefly: "
                  "KOVRELUpdateApply.exe.new",
                  "[Updater] rename .new -> .exe result: failed (" + error + "); attempting rollback",
                  "[Updater] helper_replace_rollback result: restored previous helper"}));
    EXPECT_EQ(read_file(helper()), "current");
    EXPECT_EQ(read_file(fresh()), "new");
    std::error_code ec;
    // The rollback renames .old back to .exe, so a leftover .old would mean that the helper was
    // copied or not restored.
    EXPECT_FALSE(path_exists(old(), ec));
}

// Windows names are case-insensitive: the ".old" name in other letters is
// the same file, and refused like it.
TEST_F(HelperReplaceWin32Test, NewCopyAtTheOldNameInOtherLettersIsRefused) {
    write_file(helper(), "current");
    write_file(old(), "validated new");
    const fs::path shouted = dir / "KOVRELUPDATEAPPLY.EXE.OLD";
    Updater updater;
    LogRecorder log;
    updater.log = log.sink();
    std::string error;
    EXPECT_FALSE(updater.replace_helper_executable(helper(), shouted, error));
    EXPECT_EQ(error, "validated helper (.new) is at the helper's .old path, which the swap overwrites: " +
                         path_text(shouted));
    // An empty log shows that the refusal comes before the first rename; both files keep their
    // contents.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(read_file(old()), "validated new");
    EXPECT_EQ(read_file(helper()), "current");
}

}  // namespace
}  // namespace updater
