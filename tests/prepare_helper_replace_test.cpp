// Helper self-replacement on every system: no helper yet, a leftover ".old",
// a rename that fails at once, and the rollback when the new copy cannot be
// moved into place; then the update's helper installation around it.
#include <iostream>

#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/client/helper_update.h"
#include "updater/common/path_text.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"
#include "updater/prepare/helper_replace.h"

namespace updater {
namespace {

using updater_test::crc_of;
using updater_test::file_exists;
using updater_test::list_files;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

class HelperReplaceTest : public TempDirTest {
protected:
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
    bool replace(std::string& error) {
        Updater updater;
        updater.log = log.sink();
        return updater.replace_helper_executable(helper(), fresh(), error);
    }
    fs::path helper() const { return dir / "KOVRELUpdateApply.exe"; }
    fs::path fresh() const { return dir / "KOVRELUpdateApply.exe.new"; }
    fs::path old() const { return dir / "KOVRELUpdateApply.exe.old"; }
    LogRecorder log;
};

// A new copy kept under the ".old" name, however that name is spelt, is
// refused before anything moves.
TEST_F(HelperReplaceTest, NewCopyAtTheOldNameIsRefused) {
    struct Case {
        const char* name;
        bool helper;
        fs::path fresh;
    };
    const Case cases[] = {
        {"helper present", true, old()},
        {"no helper", false, old()},
        {"spelt with a dot directory", true, dir / "." / "KOVRELUpdateApply.exe.old"},
        // Harmless in itself, but one file under both names cannot be told
        // from the same name spelt in another case on Windows.
        {"a hard link of the old name", true, dir / "another name"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        remove_tree(dir, ec);
        write_file(old(), "validated new");
        if (c.helper) write_file(helper(), "current");
        if (c.fresh == dir / "another name") {
            fs::create_hard_link(old(), c.fresh, ec);
            if (ec) {
                std::cout << "skipped (no hard links here): " << c.name << "\n";
                continue;
            }
        }
        Updater updater;
        LogRecorder refused_log;
        updater.log = refused_log.sink();
        std::string error;
        EXPECT_FALSE(updater.replace_helper_executable(helper(), c.fresh, error)) << c.name;
        EXPECT_EQ(error, "validated helper (.new) is at the helper's .old path, which the swap overwrites: " +
                             path_text(c.fresh))
            << c.name;
        EXPECT_TRUE(refused_log.lines.empty()) << c.name;
        EXPECT_EQ(read_file(old()), "validated new") << c.name;
        EXPECT_EQ(read_file(helper()), c.helper ? "current" : "") << c.name;
    }
}

TEST_F(HelperReplaceTest, SwapKeepsThePreviousHelperAsOld) {
    struct Case {
        const char* name;
        bool helper;
        bool leftover_old;
        std::vector<std::string> lines;
        std::string old_after;  // "" = absent
    };
    const Case cases[] = {
        {"no helper yet", false, false, {"[Updater] rename .new -> .exe result: ok"}, ""},
        {"no helper, leftover old untouched",
         false,
         true,
         {"[Updater] rename .new -> .exe result: ok"},
         "leftover"},
        {"helper present",
         true,
         false,
         {"[Updater] rename .exe -> .old result: ok", "[Updater] rename .new -> .exe result: ok"},
         "current"},
        {"leftover old replaced",
         true,
         true,
         {"[Updater] rename .exe -> .old result: ok", "[Updater] rename .new -> .exe result: ok"},
         "current"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        log.lines.clear();
        write_file(fresh(), "new");
        if (c.helper) write_file(helper(), "current");
        if (c.leftover_old) write_file(old(), "leftover");
        std::string error = "unchanged";
        ASSERT_OK(replace(error), error) << c.name;
        EXPECT_EQ(error, "unchanged");
        EXPECT_EQ(read_file(helper()), "new") << c.name;
        EXPECT_FALSE(file_exists(fresh())) << c.name;
        EXPECT_EQ(read_file(old()), c.old_after) << c.name;
        EXPECT_EQ(file_exists(old()), !c.old_after.empty()) << c.name;
        EXPECT_EQ(log.lines, c.lines) << c.name;
    }
}

TEST_F(HelperReplaceTest, MissingNewCopy) {
    write_file(helper(), "current");
    fs::create_directories(dir / "as-directory.new");
    for (const fs::path& missing : {fresh(), dir / "as-directory.new"}) {
        Updater updater;
        updater.log = log.sink();
        std::string error;
        EXPECT_FALSE(updater.replace_helper_executable(helper(), missing, error));
        EXPECT_EQ(error, "validated helper (.new) is missing: " + path_text(missing));
    }
    EXPECT_EQ(read_file(helper()), "current");
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(HelperReplaceTest, RenameWithANonBlockingErrorFailsAtOnce) {
    // The source is missing: code 2 (ENOENT and ERROR_FILE_NOT_FOUND alike).
    LogRecorder rename_log;
    std::string error;
    EXPECT_FALSE(rename_with_retry(dir / "absent.exe", dir / "target.exe", rename_log.sink(), error));
    const std::string head = "rename failed: ";
    const std::string tail = " (source=" + path_text(dir / "absent.exe") +
                             ", target=" + path_text(dir / "target.exe") + ", code=2)";
    ASSERT_GT(error.size(), head.size() + tail.size()) << error;
    EXPECT_EQ(error.rfind(head, 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    EXPECT_TRUE(rename_log.lines.empty()) << "no blocked notice, no retry";
}

TEST_F(HelperReplaceTest, RollbackWhenTheNewCopyCannotBeMovedIn) {
    // Which renames fail is injected: the real ways to make the second of two
    // renames in one directory fail differ per system (the Windows build
    // also tests it with a held file).
    struct Case {
        const char* name;
        bool rollback_fails;
        const char* rollback_line_start;
        std::string helper_after;
        std::string old_after;
    };
    const Case cases[] = {
        {"rollback restores", false, "[Updater] helper_replace_rollback result: restored previous helper",
         "current", ""},
        {"rollback fails too", true, "[Updater] helper_replace_rollback result: failed (", "", "current"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        log.lines.clear();
        clear_fs_failures();
        write_file(helper(), "current");
        write_file(fresh(), "new");
        inject_fs_failure(FsOp::rename, 2, 2);
        if (c.rollback_fails) inject_fs_failure(FsOp::rename, 3, 2);
        std::string error;
        EXPECT_FALSE(replace(error)) << c.name;
        EXPECT_EQ(error.rfind("rename failed: ", 0), 0u) << error;
        EXPECT_NE(error.find("code=2)"), std::string::npos) << error;
        ASSERT_EQ(log.lines.size(), 3u) << c.name;
        EXPECT_EQ(log.lines[0], "[Updater] rename .exe -> .old result: ok");
        EXPECT_EQ(log.lines[1],
                  "[Updater] rename .new -> .exe result: failed (" + error + "); attempting rollback");
        EXPECT_EQ(log.lines[2].rfind(c.rollback_line_start, 0), 0u) << log.lines[2];
        EXPECT_EQ(read_file(helper()), c.helper_after) << c.name;
        EXPECT_EQ(read_file(old()), c.old_after) << c.name;
        EXPECT_EQ(read_file(fresh()), "new") << c.name << ": the new copy stays";
    }
}

TEST_F(HelperReplaceTest, HelperThatCannotBeMovedAsideLeavesEverything) {
    write_file(helper(), "current");
    write_file(fresh(), "new");
    inject_fs_failure(FsOp::rename, 1, 2);
    std::string error;
    EXPECT_FALSE(replace(error));
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[Updater] rename .exe -> .old result: failed (" + error + ")"});
    EXPECT_EQ(read_file(helper()), "current");
    EXPECT_EQ(read_file(fresh()), "new");
}

TEST_F(HelperReplaceTest, NewNameThatCannotBeFlushedFailsTheSwap) {
    // The new helper has its name but may lose it in a power cut: the
    // update must not go on to write a plan that launches it.
    write_file(helper(), "current");
    write_file(fresh(), "new");
    inject_fs_failure(FsOp::flush_directory, 1, 2);
    std::string error;
    EXPECT_FALSE(replace(error));
    EXPECT_EQ(error, "cannot flush directory to disk: " + path_text(helper().parent_path()) + " (" +
                         system_error_text(2) + ")");
    EXPECT_EQ(read_file(helper()), "new");
    EXPECT_EQ(read_file(old()), "current");
}

class HelperInstallTest : public TempDirTest {
protected:
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
    bool install(std::string& error) {
        Updater updater;
        updater.log = log.sink();
        return install_update_helper(updater, manifest, sources, updater_dir(), error);
    }
    // The manifest names `file` as its helper, in the downloads with `bytes`.
    void ship(const std::string& file, const std::string& bytes) {
        write_file(dir / "downloads" / "KOVRELUpdateApply.exe", bytes);
        manifest.helper = {file, crc_of(bytes), "crc32", bytes.size()};
        sources.downloads_dir = dir / "downloads";
    }
    fs::path updater_dir() const { return dir / "mydata"; }
    fs::path helper() const { return updater_dir() / "KOVRELUpdateApply.exe"; }
    fs::path fresh() const { return updater_dir() / "KOVRELUpdateApply.exe.new"; }
    fs::path old() const { return updater_dir() / "KOVRELUpdateApply.exe.old"; }
    UpdateManifest manifest;
    HelperSources sources;
    LogRecorder log;
};

// A swap cut short between its two renames (a crash, a power loss) leaves
// the previous helper only under ".old"; the next update puts it back rather
// than finding no helper.
TEST_F(HelperInstallTest, HelperLeftAsOldIsRestored) {
    struct Case {
        const char* name;
        bool helper;            // a helper under its own name too
        bool old_is_directory;  // else a file "previous"
        bool restore_fails;     // the rename back is refused (code 5)
        bool installed;         // else "no update helper: "
        std::string helper_after;
        const char* line_start;  // the one log line; nullptr: none
    };
    const Case cases[] = {
        {"only the .old", false, false, false, true, "previous",
         "[Updater] Helper missing; restored the previous helper from "},
        {"helper and .old", true, false, false, true, "current", nullptr},
        {".old is a directory", false, true, false, false, "", nullptr},
        {"rename back refused", false, false, true, false, "",
         "[Updater] Helper missing; cannot restore the previous helper from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        remove_tree(dir, ec);
        clear_fs_failures();
        log.lines.clear();
        if (c.helper) write_file(helper(), "current");
        if (c.old_is_directory)
            fs::create_directories(old());
        else
            write_file(old(), "previous");
        if (c.restore_fails) inject_fs_failure(FsOp::rename, 1, 5);
        std::string error;
        if (c.installed) {
            EXPECT_OK(install(error), error);
        } else {
            EXPECT_FALSE(install(error));
            EXPECT_EQ(error.rfind("no update helper: ", 0), 0u) << error;
        }
        EXPECT_EQ(read_file(helper()), c.helper_after);
        if (c.old_is_directory)
            EXPECT_TRUE(fs::is_directory(old()));
        else
            EXPECT_EQ(read_file(old()), c.helper_after == "previous" ? "" : "previous");
        if (c.line_start == nullptr) {
            EXPECT_TRUE(log.lines.empty()) << log.lines.front();
        } else {
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].rfind(c.line_start + path_text(old()), 0), 0u) << log.lines[0];
        }
    }
}

// The copy that takes the helper's name is put on the disk before the swap,
// so that a power loss cannot leave an empty helper there: a copy that cannot
// be flushed is not swapped in, and goes.
TEST_F(HelperInstallTest, CopyThatCannotBeFlushedIsNotSwappedIn) {
    struct Case {
        const char* name;
        bool shipped;  // else beside the tool, into an updater directory without a helper
    };
    const Case cases[] = {{"shipped with the update", true}, {"beside the tool", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        remove_tree(dir, ec);
        clear_fs_failures();
        manifest = UpdateManifest();
        sources = HelperSources();
        if (c.shipped) {
            write_file(helper(), "current");
            ship("KOVRELUpdateApply.exe", "new");
        } else {
            fs::create_directories(updater_dir());
            write_file(dir / "tool" / "KOVRELUpdateApply.exe", "new");
            sources.beside_tool = dir / "tool" / "KOVRELUpdateApply.exe";
        }
        inject_fs_failure(FsOp::flush, 1, 5);
        std::string error;
        EXPECT_FALSE(install(error));
        EXPECT_EQ(error.rfind("cannot flush update helper copy to disk: " + path_text(fresh()) + " (", 0), 0u)
            << error;
        EXPECT_EQ(read_file(helper()), c.shipped ? "current" : "");
        EXPECT_FALSE(file_exists(fresh()));
        EXPECT_FALSE(file_exists(old()));
    }
}

// A read-only source (a helper on read-only media, a download marked so)
// gives a copy that can still be flushed, and a helper that the next update
// can move aside and replace.
TEST_F(HelperInstallTest, ReadOnlySourcesGiveAReplaceableHelper) {
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    struct Case {
        const char* name;
        bool shipped;  // else given on the command line
    };
    const Case cases[] = {{"shipped with the update", true}, {"given", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        remove_tree(dir, ec);
        for (const char* round : {"first", "second"}) {
            SCOPED_TRACE(round);
            manifest = UpdateManifest();
            sources = HelperSources();
            fs::path source = dir / "downloads" / "KOVRELUpdateApply.exe";
            if (file_exists(source)) fs::permissions(source, writable, fs::perm_options::add);
            if (c.shipped) {
                if (!file_exists(helper())) write_file(helper(), "current");
                ship("KOVRELUpdateApply.exe", round);
            } else {
                if (file_exists(helper())) fs::remove(helper());
                fs::create_directories(updater_dir());
                write_file(source, round);
                sources.given = source;
            }
            fs::permissions(source, writable, fs::perm_options::remove);
            std::string error;
            ASSERT_OK(install(error), error);
            EXPECT_EQ(read_file(helper()), round);
            EXPECT_NE(fs::status(helper()).permissions() & fs::perms::owner_write, fs::perms::none);
            EXPECT_FALSE(file_exists(fresh()));
        }
        fs::permissions(dir / "downloads" / "KOVRELUpdateApply.exe", writable, fs::perm_options::add);
    }
}

// The manifest's helper name is checked in its cleaned form, and that form is
// the one copied: every spelling the check accepts installs the download.
TEST_F(HelperInstallTest, ShippedHelperNameSpellings) {
    const char* const spellings[] = {"KOVRELUpdateApply.exe", "./KOVRELUpdateApply.exe",
                                     ".\\KOVRELUpdateApply.exe", "KOVRELUpdateApply.exe/"};
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        std::error_code ec;
        remove_tree(dir, ec);
        log.lines.clear();
        manifest = UpdateManifest();
        sources = HelperSources();
        write_file(helper(), "current");
        ship(spelling, "shipped");
        std::string error;
        EXPECT_OK(install(error), error);
        EXPECT_EQ(read_file(helper()), "shipped");
        EXPECT_EQ(read_file(old()), "current");
        EXPECT_EQ(log.lines.empty() ? "" : log.lines[0],
                  "[Updater] Installing the helper shipped with the update: " +
                      path_text(dir / "downloads" / "KOVRELUpdateApply.exe"));
    }
}

}  // namespace
}  // namespace updater
