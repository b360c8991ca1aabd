// Windows behaviour of the path policy and the apply engine: drive letters,
// UNC shares and letter case in containment, names the code page cannot
// hold, and files held open by another handle without delete sharing.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/apply/apply_lock.h"
#include "updater/apply/plan_directories.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/target_checks.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

using updater_test::HeldFile;

// "日本/дом.txt": no character of it exists in a Western code page.
const std::string kForeignKey = "\xe6\x97\xa5\xe6\x9c\xac/\xd0\xb4\xd0\xbe\xd0\xbc.txt";

TEST(PathWithinWin32Test, DrivesSharesAndCase) {
    struct Case {
        const wchar_t* base;
        const wchar_t* candidate;
        bool within;
    };
    // Whole components are compared after ".." is resolved, so "C:\GameX" is not inside "C:\Game".
    // A base written with a trailing separator contains what lies below it but not the directory
    // itself.
    const Case cases[] = {
        {L"C:\\Game", L"C:\\Game\\Data\\x.bin", true},
        {L"C:\\Game", L"C:\\Game", true},
        {L"C:\\Game", L"c:\\GAME\\data\\X.BIN", true},
        {L"C:\\Game", L"C:/Game/Data/x.bin", true},
        {L"C:\\Game", L"C:\\GameX\\y", false},
        {L"C:\\Game", L"D:\\Game\\x", false},
        {L"C:\\Game", L"C:\\Game\\..\\GameX\\y", false},
        {L"C:\\Game\\", L"C:\\Game\\a", true},
        {L"C:\\Game\\", L"C:\\Game", false},
        {L"C:\\", L"C:\\anything\\x", true},
        {L"C:\\", L"D:\\x", false},
        {L"\\\\server\\share\\dir", L"\\\\SERVER\\Share\\dir\\f", true},
        {L"\\\\server\\share\\dir", L"\\\\server\\share\\dir2\\f", false},
        {L"\\\\server\\share\\dir", L"\\\\server\\other\\dir\\f", false},
        {L"\\\\server\\share", L"C:\\share\\x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_path_within(c.base, c.candidate), c.within)
            << path_text(c.base) << " / " << path_text(c.candidate);
    }
    // The "." goes, "Data\.." cancels out, letters become lower case and separators "/". The
    // trailing separator is kept, in line with the "C:\Game\" rows above.
    EXPECT_EQ(path_compare_key(L"C:\\Game\\.\\Data\\..\\Maps\\"), "c:/game/maps/");
}

class ApplyWin32Test : public TempDirTest {
protected:
    // Builds a plan of one bundle whose updater and staging directories lie inside the
    // installation. Tests write the staged files themselves, after this call.
    ApplyPlan plan_with(const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& removed) {
        ApplyPlan plan;
        plan.install_dir = dir / "game";
        plan.updater_dir = dir / "game" / "mydata";
        plan.staging_dir = dir / "game" / "mydata" / "staging";
        PlanBundle bundle;
        bundle.files = files;
        bundle.removed = removed;
        plan.bundles.push_back(bundle);
        // Creates the parents too, so "game" and "game/mydata" exist on disk even when a test
        // writes nothing into them.
        fs::create_directories(plan.staging_dir);
        return plan;
    }
};

TEST_F(ApplyWin32Test, NamesTheCodePageCannotHold) {
    const fs::path relative = path_from_utf8(kForeignKey);
    std::string narrow;
    // A precondition of the test: where the code page can hold the name, as with UTF-8 as the
    // active one, the fallback would not be exercised and the checks below would prove nothing.
    ASSERT_FALSE(native_to_acp(relative.native(), narrow))
        << "the active code page holds these characters; this test needs one that does not";

    // Containment falls back to UTF-8 keys for both sides, so the name is
    // not taken for an escape.
    EXPECT_TRUE(is_path_within(dir, dir / relative));
    // The reverse question must still say no, so a fallback that accepts any pair would be
    // noticed.
    EXPECT_FALSE(is_path_within(dir / relative, dir));

    ApplyPlan plan = plan_with({{kForeignKey, ""}}, {});
    write_file(plan.staging_dir / relative, "foreign");
    LogRecorder log;
    Updater updater{log.sink(), nullptr};
    std::string error;
    ASSERT_OK(updater.run_apply(plan, error), error);
    EXPECT_EQ(read_file(plan.install_dir / relative), "foreign");

    // The executable search still reports such a target, as UTF-8 text.
    PlanBundle bundle;
    // The added ".exe" makes the key end in ".txt.exe", giving the executable search something to
    // find. The check below asks only for a non-empty answer.
    bundle.files.assign(kForeignKey + ".exe", "");
    EXPECT_FALSE(find_executable_target(dir, dir / "game.exe", {bundle}).empty());
}

TEST_F(ApplyWin32Test, HeldTargetCannotBeMovedToBackup) {
    write_file(dir / "staged", "NEW");
    const fs::path target = dir / "install" / "t.txt";
    write_file(target, "OLD");
    std::string error;
    {
        // The handle lives until the end of this block, so it covers the whole installation but is
        // closed before the files are checked and the directory is removed.
        HeldFile held(target);
        ASSERT_NE(held.file, nullptr);
        EXPECT_FALSE(install_staged_file(dir / "staged", target, "", error));
    }
    // Windows error 32 is the sharing violation, the reason a rename gets while another handle
    // denies delete sharing.
    EXPECT_EQ(error, "cannot move current file to backup: " + path_text(target) + " (" +
                         system_error_text(32) + ")");
    // The first step that touches the target is the one that failed, so the old content is still
    // in place and the copy made beside it is gone again.
    EXPECT_EQ(read_file(target), "OLD");
    EXPECT_FALSE(file_exists(dir / "install" / "t.txt.updating"));
    EXPECT_FALSE(file_exists(dir / "install" / "t.txt.backup"));
}

TEST_F(ApplyWin32Test, HeldObsoleteFileCannotBeDeleted) {
    // The plan spells the entry with a backslash, while the path below is built from components;
    // both must lead to the same file.
    ApplyPlan plan = plan_with({}, {"old\\held.txt"});
    const fs::path held_path = plan.install_dir / "old" / "held.txt";
    write_file(held_path, "OLD");
    LogRecorder log;
    Updater updater{log.sink(), nullptr};
    std::string error;
    {
        HeldFile held(held_path);
        ASSERT_NE(held.file, nullptr);
        EXPECT_FALSE(updater.run_apply(plan, error));
    }
    EXPECT_EQ(error,
              "cannot delete obsolete file: " + path_text(held_path) + " (" + system_error_text(32) + ")");
    // The failed run leaves this marker in the updater directory, and it must be there although
    // the failure came from a deletion and not from an installation.
    EXPECT_TRUE(file_exists(plan.updater_dir / "apply.failed.lock"));
}

TEST_F(ApplyWin32Test, HeldStagedFileStopsTheCleanup) {
    ApplyPlan plan = plan_with({{"a.txt", ""}}, {});
    write_file(plan.staging_dir / "a.txt", "A");
    LogRecorder log;
    Updater updater{log.sink(), nullptr};
    std::string error;
    {
        // The hold still lets others read, so "a.txt" can be copied to the installation and the
        // run gets as far as deleting the staging directory.
        HeldFile held(plan.staging_dir / "a.txt");
        ASSERT_NE(held.file, nullptr);
        EXPECT_FALSE(updater.run_apply(plan, error));
    }
    EXPECT_EQ(error, "cannot remove staging directory: " + path_text(plan.staging_dir) + " (" +
                         system_error_text(32) + ")");
    // Cleanup comes after the work: the file is installed and the state written by the time it
    // fails. The run counts as failed all the same, and the installed file is not rolled back.
    EXPECT_EQ(read_file(plan.install_dir / "a.txt"), "A");
    EXPECT_TRUE(file_exists(plan.updater_dir / "state.json"));
    EXPECT_TRUE(file_exists(plan.updater_dir / "apply.failed.lock"));
}

TEST_F(ApplyWin32Test, StagedNamesTheSystemRefuses) {
    // A name with characters that Windows does not allow in names makes the
    // type query fail (not "absent"); the run reports its reason and fails.
    // A name longer than a component may be counts as absent.
    struct Case {
        const char* name;
        std::string key;
        std::string error;
    };
    // 300 characters exceed the 255 that Windows file systems allow in one name.
    const std::string long_name(300, 'n');
    const Case cases[] = {
        {"characters not allowed", "dir/wild|card?.txt",
         "cannot inspect staged file: dir/wild|card?.txt (" + system_error_text(123) + ")"},
        {"over-long name", "dir/" + long_name, "staged file missing during apply: dir/" + long_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplyPlan plan = plan_with({{c.key, ""}}, {});
        // With the parent directory present, the outcome depends on the name alone and not on a
        // missing path before it.
        fs::create_directories(plan.staging_dir / "dir");
        LogRecorder log;
        Updater updater{log.sink(), nullptr};
        std::string error;
        EXPECT_FALSE(updater.run_apply(plan, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(file_exists(plan.updater_dir / "apply.failed.lock"));
        // Starts the next row without the "apply.failed.lock" of this one, which would satisfy its
        // check by itself.
        fs::remove_all(dir / "game");
    }
}

// The system drops a trailing dot of every name and the trailing dots and
// spaces of the last one, so these spellings reach the protected directories.
TEST_F(ApplyWin32Test, ProtectedTargetsByWindowsSpellings) {
    struct Case {
        const wchar_t* relative;
        bool is_protected;
    };
    // An inner name loses a single dot, so "mydata." is caught but "mydata.." is not, while the
    // last name loses all its trailing dots and spaces, as in "mydata. . ". "data\mydata." passes
    // because the protected name is not the first component below the installation.
    const Case cases[] = {
        {L"mydata.\\x.txt", true}, {L"MYDATA.", true},           {L"mydata ", true},
        {L"mydata. . ", true},     {L"_updater.\\y", true},      {L"mydata..\\x", false},
        {L"mydata.x\\y", false},   {L"data\\mydata.\\x", false},
    };
    const fs::path install = dir / "game";
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a check that returns without setting
        // it fails the row.
        bool is_protected = !c.is_protected;
        std::string error;
        ASSERT_OK(check_protected_target(install, install / c.relative, is_protected, error), error)
            << path_text(c.relative);
        EXPECT_EQ(is_protected, c.is_protected) << path_text(c.relative);
    }
}

TEST_F(ApplyWin32Test, SideFileNamesByWindowsSpellings) {
    struct Case {
        const wchar_t* relative;
        bool refused;
    };
    // "a.txt.BACKUP. ." shrinks to "a.txt.BACKUP" and is then refused regardless of case.
    // "a.txt.backup.x" has nothing to drop and ends in another suffix.
    const Case cases[] = {{L"a.txt.backup.", true},
                          {L"a.txt.updating ", true},
                          {L"a.txt.BACKUP. .", true},
                          {L"a.txt.backup.x", false}};
    for (const Case& c : cases) {
        std::string error;
        // The key is there for the message; the verdict has to come from the path, since "key"
        // itself has no reserved ending.
        EXPECT_EQ(check_not_side_file_name(dir / c.relative, "key", error), !c.refused)
            << path_text(c.relative);
    }
}

TEST(FileSystemRootWin32Test, Table) {
    struct Case {
        const wchar_t* path;
        bool root;
    };
    // "C:\x\.." is a root once the ".." is resolved, and a share's root counts with or without its
    // last separator. "C:" alone means the current directory of that drive, so it is no root.
    const Case cases[] = {
        {L"C:\\", true},
        {L"C:/", true},
        {L"C:\\x\\..", true},
        {L"\\\\server\\share", true},
        {L"\\\\server\\share\\", true},
        {L"C:\\x", false},
        {L"C:\\x\\", false},
        {L"\\\\server\\share\\x", false},
        {L"C:", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_file_system_root(c.path), c.root) << path_text(c.path);
}

TEST(AbsolutePathWin32Test, Table) {
    struct Case {
        const wchar_t* path;
        bool absolute;
    };
    // "C:x" depends on the drive's current directory and "\x" on the current drive, so neither
    // names a fixed place and both count as relative.
    const Case cases[] = {
        {L"C:\\x", true},
        {L"c:/x", true},
        {L"\\\\server\\share\\x", true},
        {L"//server/share", true},
        {L"\\\\?\\C:\\x", true},
        {L"C:x", false},
        {L"C:", false},
        {L"\\x", false},
        {L"x\\y", false},
        {L"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_absolute_path(c.path), c.absolute) << path_text(c.path);
}

// A share is as good a place for an installation as a drive, and its root
// as bad a staging directory as a drive's.
TEST(PlanDirectoriesWin32Test, Shares) {
    struct Case {
        const wchar_t* staging;
        std::string error;
    };
    // The last row is the installation itself in other letter case and with a trailing separator.
    // It must be recognised as equal, yet the message shows the path as the plan spells it.
    const Case cases[] = {
        {L"\\\\server\\share\\game\\mydata\\staging", ""},
        {L"\\\\server\\share\\", "apply plan staging_dir is a file-system root: \\\\server\\share\\"},
        {L"\\\\SERVER\\Share\\game\\",
         "apply plan staging_dir equals or contains install_dir: \\\\SERVER\\Share\\game\\"},
    };
    for (const Case& c : cases) {
        // None of these directories exists, so the verdicts have to come from the path texts.
        ApplyPlan plan;
        plan.install_dir = L"\\\\server\\share\\game";
        plan.updater_dir = L"\\\\server\\share\\game\\mydata";
        plan.staging_dir = c.staging;
        std::string error = "unchanged";
        EXPECT_EQ(check_plan_directories(plan, error), c.error.empty()) << path_text(c.staging);
        EXPECT_EQ(error, c.error.empty() ? "unchanged" : c.error) << path_text(c.staging);
    }
}

// The lock's age is its target's: a fresh link to a stale lock is stale.
TEST_F(ApplyWin32Test, LockAgeFollowsALink) {
    const fs::path lock = dir / "real.lock";
    const fs::path link = dir / "apply.lock";
    write_file(lock, "lock");
    // FILE_WRITE_ATTRIBUTES is the access that SetFileTime needs; the content is not opened for
    // writing.
    HANDLE file = CreateFileW(lock.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME is two 32-bit halves, and subtracting from the low half alone would lose the
    // borrow. The union gives one 64-bit number to calculate with.
    ULARGE_INTEGER old;
    old.LowPart = now.dwLowDateTime;
    old.HighPart = now.dwHighDateTime;
    // FILETIME counts steps of 100 ns, ten million to a second, so 1200 seconds are 12,000,000,000
    // steps.
    old.QuadPart -= 1200ULL * 10000000ULL;  // 20 minutes
    FILETIME written;
    written.dwLowDateTime = old.LowPart;
    written.dwHighDateTime = old.HighPart;
    // The two null pointers leave the creation and access times as they are; just the last write
    // time moves back.
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    // Establishes that 20 minutes is past the limit. Without this, a stale answer for the link
    // below would not show whose age was used.
    ASSERT_FALSE(is_lock_fresh(lock));

    // Wine's CreateSymbolicLinkW creates nothing, and Wine shows a link made
    // on the host as its target; only Windows itself shows one as a link.
    const DWORD attributes = CreateSymbolicLinkW(link.c_str(), lock.c_str(), 0)
                                 ? GetFileAttributesW(link.c_str())
                                 : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "this system makes no symbolic link that it reports as one";
    // The link was created a moment ago, so by its own time it would be fresh; only the target's
    // time can make it stale.
    EXPECT_FALSE(is_lock_fresh(link));
    EXPECT_FALSE(is_apply_in_progress(dir));
}

// A target, an obsolete file or "state.json" held without delete sharing by
// another process: released after half a second the apply waits it out and
// succeeds; held for good it fails as a single attempt would, after the
// attempts, with one notice either way.
TEST_F(ApplyWin32Test, FilesHeldByAnotherProcess) {
    struct Case {
        const char* name;
        const char* held;  // relative to the installation
        bool released;     // by the other process after 500 ms; else held here for good
        // Just the start of the log line; the path that follows is not compared.
        const char* notice;
        std::function<std::string(const ApplyPlan& plan)> error;  // nullptr for success
    };
    const std::string sharing = system_error_text(32);
    const char* rename_notice = "[Updater] File rename blocked by another process; retrying briefly: ";
    const char* delete_notice = "[Updater] File delete blocked by another process; retrying briefly: ";
    const Case cases[] = {
        {"target held for a moment", "t.txt", true, rename_notice, nullptr},
        {"obsolete file held for a moment", "old.txt", true, delete_notice, nullptr},
        {"state held for a moment", "mydata/state.json", true, rename_notice, nullptr},
        {"target held for good", "t.txt", false, rename_notice,
         [&](const ApplyPlan& plan) {
             return "cannot move current file to backup: " + path_text(plan.install_dir / "t.txt") + " (" +
                    sharing + ")";
         }},
        {"obsolete file held for good", "old.txt", false, delete_notice,
         [&](const ApplyPlan& plan) {
             return "cannot delete obsolete file: " + path_text(plan.install_dir / "old.txt") + " (" +
                    sharing + ")";
         }},
        {"state held for good", "mydata/state.json", false, rename_notice,
         [](const ApplyPlan& plan) {
             // Unlike the other two messages this one carries no system reason, although the
             // notice before it reports a blocked rename.
             return "cannot open file for writing: " + path_text(plan.updater_dir / "state.json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan is the same in all rows: one file to install, one to delete and a state to
        // write. The held path alone decides which step is blocked.
        ApplyPlan plan = plan_with({{"t.txt", ""}}, {"old.txt"});
        write_file(plan.staging_dir / "t.txt", "NEW");
        write_file(plan.install_dir / "t.txt", "OLD");
        write_file(plan.install_dir / "old.txt", "OLD");
        // The old state must exist to be held at all, and its "{}" lets the success check tell
        // that the file was replaced.
        write_file(plan.updater_dir / "state.json", "{}");
        const fs::path held_path = plan.install_dir / path_from_utf8(c.held);
        LogRecorder log;
        Updater updater{log.sink(), nullptr};
        std::string error;
        bool ok = false;
        if (c.released) {
            // Written by the holder process to say that it has the file. Starting the apply
            // earlier could let it finish before the file is held, and then no notice would
            // appear.
            const fs::path ready = dir / "holder-ready.txt";
            updater_test::ChildProcess holder;
            ASSERT_TRUE(updater_test::start_child(updater_test::built_program(KOVREL_FILE_HOLDER_EXE),
                                                  {path_to_utf8(held_path), "500", path_to_utf8(ready)}, dir,
                                                  holder));
            // Waits at most 1500 times 20 ms, or 30 seconds, for the holder to start.
            for (int i = 0; i < 1500 && read_file(ready) != "ready"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(read_file(ready), "ready");
            ok = updater.run_apply(plan, error);
            int exit_code = -1;
            // Waiting for the holder to end makes sure its handle is gone before the directory is
            // removed at the end of the row.
            EXPECT_TRUE(updater_test::wait_child(holder, 30000, exit_code));
            EXPECT_EQ(exit_code, 0);
        } else {
            // Held in this process until after run_apply returns, so no retry can succeed; the
            // block's end releases it ahead of the checks and the cleanup.
            HeldFile held(held_path);
            ASSERT_NE(held.file, nullptr);
            ok = updater.run_apply(plan, error);
        }
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error(plan));
            EXPECT_TRUE(file_exists(plan.updater_dir / "apply.failed.lock"));
        } else {
            EXPECT_OK(ok, error);
            EXPECT_EQ(read_file(plan.install_dir / "t.txt"), "NEW");
            EXPECT_FALSE(file_exists(plan.install_dir / "old.txt"));
            EXPECT_NE(read_file(plan.updater_dir / "state.json"), "{}");
        }
        // Counts lines by their prefix, since a run may log other things too. One is expected
        // however many attempts were made, in the rows that succeed and in those that fail.
        int notices = 0;
        for (const std::string& line : log.lines)
            if (line.rfind(c.notice, 0) == 0) ++notices;
        EXPECT_EQ(notices, 1) << ::testing::PrintToString(log.lines);
        fs::remove_all(dir / "game");
        // A "ready" left over from this row would end the next row's wait at once, before its own
        // holder has the file.
        fs::remove(dir / "holder-ready.txt");
    }
}

}  // namespace
}  // namespace updater
