// Installation of one staged file and the checksum texts: success cases, and
// each failure with what it leaves at the target and its two side files.

#include <functional>

#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/target_checks.h"
#include "updater/common/path_text.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

using updater_test::crc_of;

// Appends to the file name, so "t.txt" becomes "t.txt.backup" in the same directory. An empty
// suffix gives the path back unchanged, which the tests of held files use to name the target
// itself.
fs::path sibling(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

class StagedFileTest : public TempDirTest {
protected:
    // A failed ASSERT can leave a test while failures are armed. Disarming comes before the base
    // class's work so that it does not run into one.
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
};

// The expected texts come from zlib's crc32 (crc_of), the routine the plan's
// texts have always been made with; lengths around the 64 KiB read buffer
// catch a chunk dropped or fed twice at a buffer boundary.
TEST_F(StagedFileTest, Crc32Text) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string crc;
    };
    // Three full read buffers and 17 bytes, 196625 in all, so the last read is a short one.
    std::string big(65536 * 3 + 17, '\0');
    // i * 7 cast to a char repeats after 256 bytes, so by itself it would make all 64 KiB chunks
    // alike. i / 300 adds a slow shift: byte 0 is 0, byte 65536 is 218. A chunk read in place of
    // another therefore changes the checksum.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
    auto prefix = [&big](std::size_t size) { return big.substr(0, size); };
    // The text is eight lower-case hex digits. "x31" was picked for its small value: without
    // padding it would be 1685f0, two digits short.
    const Case cases[] = {
        {"empty", "", "00000000"},
        {"one byte", "a", "e8b7be43"},
        {"hello", "hello", "3610a686"},
        {"leading zero digits kept", "x31", "001685f0"},
        {"one byte short of a buffer", prefix(65535), crc_of(prefix(65535))},
        {"exactly one buffer", prefix(65536), crc_of(prefix(65536))},
        {"one byte over a buffer", prefix(65537), crc_of(prefix(65537))},
        {"exactly two buffers", prefix(65536 * 2), crc_of(prefix(65536 * 2))},
        {"several buffers", big, crc_of(big)},
    };
    // All rows reuse one file name, and "x31" is shorter than the "hello" before it, so write_file
    // has to replace the old content completely.
    for (const Case& c : cases) {
        const fs::path file = dir / "f.bin";
        write_file(file, c.bytes);
        EXPECT_EQ(file_crc32_text(file), c.crc) << c.name;
    }
    // Ties the helper to a known value; the expected texts of the long rows come from it and would
    // prove little if it were wrong.
    EXPECT_EQ(crc_of("a"), "e8b7be43");
    // An unreadable file gives an empty text, which stays distinct from the "00000000" of an empty
    // file.
    EXPECT_EQ(file_crc32_text(dir / "missing"), "");
}

TEST_F(StagedFileTest, VerifyChecksum) {
    const fs::path file = dir / "f.txt";
    write_file(file, "hello");  // 3610a686
    struct Case {
        std::string expected;
        bool ok;
    };
    // Letter case is ignored, but nothing else is forgiven: a "0x" prefix, a blank on either side
    // or a missing digit is a mismatch. "00000000" is compared like any other value and does not
    // mean "no checksum"; the empty text alone does.
    const Case cases[] = {
        {"", true},           {"3610a686", true},   {"3610A686", true}, {"0x3610a686", false},
        {" 3610a686", false}, {"3610a686 ", false}, {"3610a68", false}, {"00000000", false},
    };
    for (const Case& c : cases) {
        std::string error = "unchanged";
        EXPECT_EQ(verify_file_checksum(file, c.expected, error), c.ok) << c.expected;
        // The message quotes the expected text as given and the computed one in lower case. On
        // success the caller's error text must be left alone.
        EXPECT_EQ(error, c.ok ? "unchanged"
                              : "checksum mismatch for " + path_text(file) + ": got 3610a686, expected " +
                                    c.expected)
            << c.expected;
    }

    std::string error;
    EXPECT_TRUE(verify_file_checksum(dir / "missing", "", error)) << "an empty checksum reads nothing";
    // A file that cannot be read has its own message, so it is not reported as a mismatch with an
    // empty checksum.
    EXPECT_FALSE(verify_file_checksum(dir / "missing", "3610a686", error));
    EXPECT_EQ(error, "cannot calculate checksum for " + path_text(dir / "missing"));
}

// Each row ends the same way, whatever was there before: the target holds "NEW", both side files
// are gone and the error text is untouched. Rows differ in the old target, in what an earlier
// attempt left, and in the write permission.
TEST_F(StagedFileTest, Installs) {
    struct Case {
        const char* name;
        const char* target;           // relative to dir/install
        const char* old_content;      // nullptr: no target before
        const char* leftover_temp;    // content of a ".updating" of an earlier attempt
        const char* leftover_backup;  // content of a ".backup" of an earlier attempt
        std::string expected;
        // Last and with a default, so that the rows which do not need it can leave it out.
        bool read_only = false;  // the old target and the leftover backup, as from read-only media
    };
    // In "lost.txt" the backup is the sole remainder of an older version; it is cleared, not put
    // back, because the new file takes its place. The "again.txt" row has a stale temporary copy
    // and a stale backup at once, and neither may end up in the target.
    const Case cases[] = {
        {"new file in a new directory chain", "a/b/c/new.txt", nullptr, nullptr, nullptr, crc_of("NEW")},
        {"replaces the old file", "old.txt", "OLD", nullptr, nullptr, crc_of("NEW")},
        {"empty checksum is not verified", "unverified.txt", "OLD", nullptr, nullptr, ""},
        {"upper-case checksum", "upper.txt", nullptr, nullptr, nullptr, "FD4406CF"},
        {"leftovers of an interrupted attempt", "again.txt", "OLD", "PARTIAL", "OLDER", crc_of("NEW")},
        {"leftover backup without a target", "lost.txt", nullptr, nullptr, "OLDER", crc_of("NEW")},
        {"read-only target", "ro.txt", "OLD", nullptr, nullptr, crc_of("NEW"), true},
        {"read-only target and leftover backup", "ro2.txt", "OLD", nullptr, "OLDER", crc_of("NEW"), true},
    };
    // One row gives its checksum as the literal "FD4406CF"; this keeps that literal in step with
    // the content "NEW".
    ASSERT_EQ(crc_of("NEW"), "fd4406cf");
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const fs::path staged = dir / "staging" / "new.bin";
    write_file(staged, "NEW");
    for (const Case& c : cases) {
        const fs::path target = dir / "install" / c.target;
        // A null pointer means the file does not exist before the install, which is different from
        // an empty one.
        if (c.old_content) write_file(target, c.old_content);
        if (c.leftover_temp) write_file(sibling(target, ".updating"), c.leftover_temp);
        if (c.leftover_backup) write_file(sibling(target, ".backup"), c.leftover_backup);
        // Permissions change after all the files are written, since a read-only file could not be
        // written again. A row may have no target or no backup, hence the test for existence.
        for (const fs::path& path : {target, sibling(target, ".backup")}) {
            if (c.read_only && file_exists(path)) fs::permissions(path, writable, fs::perm_options::remove);
        }

        std::string error = "unchanged";
        ASSERT_OK(install_staged_file(staged, target, c.expected, error), error) << c.name;
        EXPECT_EQ(error, "unchanged") << c.name;
        EXPECT_EQ(read_file(target), "NEW") << c.name;
        EXPECT_FALSE(file_exists(sibling(target, ".updating"))) << c.name;
        EXPECT_FALSE(file_exists(sibling(target, ".backup"))) << c.name;
    }
    // The rows share one staged file, so an install that moved it would already fail in the second
    // row.
    EXPECT_EQ(read_file(staged), "NEW") << "the staged file is only read";
}

// Each row stops the install at another step. The general rule is that the old file comes back and
// no side file stays; the exceptions are a backup that could not be restored and a new file whose
// name is not known to be on disk.
TEST_F(StagedFileTest, Failures) {
    // Each row: how the failure is produced, the message, and what the target
    // and its side files hold afterwards ("" = absent, "*" = present, any content).
    struct Case {
        const char* name;
        // "OLD" is written to the target before `arrange` runs, so a row can build on it.
        bool old_target;
        std::function<void(const fs::path& target)> arrange;
        // A function, because the message contains paths and the target is not known until the
        // loop picks the row's directory. A result ending in a blank or "(" is a prefix.
        std::function<std::string(const fs::path& target)> error;
        std::string target_after;
        std::string temp_after;
        std::string backup_after;
    };
    // A code that no rename waits out, so that each failure is final at once.
    const int hard = updater_test::kUnretriedErrorCode;
    const std::string reason = system_error_text(hard);
    // With an old target, rename 1 moves it to the backup, 2 puts the copy in place and 3 brings
    // the backup back. Without one, the copy is rename 1, so the same failure is armed with a
    // different number.
    const Case cases[] = {
        {"checksum mismatch", true, [](const fs::path&) {},
         [](const fs::path& t) {
             return "checksum mismatch for " + path_text(sibling(t, ".updating")) +
                    ": got fd4406cf, expected deadbeef";
         },
         "OLD", "", ""},
        {"a directory where the target is", false,
         [](const fs::path& t) { write_file(t / "inner.txt", "inner"); },
         [](const fs::path& t) { return "cannot replace directory with file: " + path_text(t); }, "*", "",
         ""},
        {"a file where the target directory must be", false,
         [](const fs::path& t) { write_file(t.parent_path(), "a file, not a directory"); },
         [](const fs::path&) { return std::string("cannot create target directory: "); }, "", "", ""},
        {"a non-empty directory where the temporary copy must go", true,
         [](const fs::path& t) { write_file(sibling(t, ".updating") / "inner", "x"); },
         [](const fs::path&) { return std::string("cannot copy staged file to temp: "); }, "OLD", "*", ""},
        {"a non-empty directory where the backup must go", true,
         [](const fs::path& t) { write_file(sibling(t, ".backup") / "inner", "x"); },
         [](const fs::path& t) { return "cannot move current file to backup: " + path_text(t) + " ("; },
         "OLD", "", "*"},
        {"final rename fails, old target restored", true,
         [&](const fs::path&) { inject_fs_failure(FsOp::rename, 2, hard); },
         [&](const fs::path& t) {
             return "cannot replace target file: " + path_text(t) + " (" + reason + ")";
         },
         "OLD", "", ""},
        {"final rename fails without an old target", false,
         [&](const fs::path&) { inject_fs_failure(FsOp::rename, 1, hard); },
         [&](const fs::path& t) {
             return "cannot replace target file: " + path_text(t) + " (" + reason + ")";
         },
         "", "", ""},
        {"the copy cannot be flushed to the disk", true,
         [&](const fs::path&) { inject_fs_failure(FsOp::flush, 1, hard); },
         [&](const fs::path& t) {
             return "cannot flush file to disk: " + path_text(sibling(t, ".updating")) + " (" + reason + ")";
         },
         "OLD", "", ""},
        // In place but not known durable: the backup stays for the next
        // attempt to clear.
        {"the directory cannot be flushed after the rename", true,
         [&](const fs::path&) { inject_fs_failure(FsOp::flush_directory, 1, hard); },
         [&](const fs::path& t) {
             return "cannot flush directory to disk: " + path_text(t.parent_path()) + " (" + reason + ")";
         },
         "NEW", "", "OLD"},
        {"final rename and restore fail", true,
         [&](const fs::path&) {
             // With the second rename failing, the third is the restore. When both fail the target
             // is absent and "OLD" survives as the backup, so the old content is not lost.
             inject_fs_failure(FsOp::rename, 2, hard);
             inject_fs_failure(FsOp::rename, 3, hard);
         },
         [](const fs::path& t) { return "cannot replace target and restore failed: " + path_text(t); }, "",
         "", "OLD"},
    };
    const fs::path staged = dir / "staging" / "new.bin";
    write_file(staged, "NEW");
    int row = 0;
    for (const Case& c : cases) {
        // A directory per row keeps one row's leftovers away from the next. The extra level "sub"
        // gives the row with a file in place of the directory something to occupy.
        const fs::path target = dir / ("install" + std::to_string(row++)) / "sub" / "t.txt";
        if (c.old_target) write_file(target, "OLD");
        c.arrange(target);
        // The row is picked by its name, so renaming it here or in the table alone would give it
        // the right checksum and the install would succeed.
        const std::string expected = c.name == std::string("checksum mismatch") ? "deadbeef" : crc_of("NEW");

        std::string error;
        EXPECT_FALSE(install_staged_file(staged, target, expected, error)) << c.name;
        // When the target is a directory, the refusal must leave its content alone, not just the
        // directory itself.
        if (fs::is_directory(target)) {
            EXPECT_EQ(read_file(target / "inner.txt"), "inner") << c.name;
        }
        // Disarmed before the checks, since a failed install may not have reached all the calls
        // that were armed.
        clear_fs_failures();
        const std::string want = c.error(target);
        if (want.back() == ' ' || want.back() == '(') {
            EXPECT_EQ(error.rfind(want, 0), 0u) << c.name << ": " << error;
            // A prefix match alone would accept a message that breaks off there, so something has
            // to follow it.
            EXPECT_GT(error.size(), want.size()) << c.name << ": the reason is missing";
        } else {
            EXPECT_EQ(error, want) << c.name;
        }
        // `after` refers to a string in the row, which outlives this loop; the path is held by
        // value because sibling() returns a temporary.
        struct Side {
            fs::path path;
            const std::string& after;
        };
        for (const Side& side :
             {Side{target, c.target_after}, Side{sibling(target, ".updating"), c.temp_after},
              Side{sibling(target, ".backup"), c.backup_after}}) {
            // "*" stands for the rows where the path is a directory, which cannot be read as a
            // file, so its presence is all that is checked.
            if (side.after.empty())
                EXPECT_FALSE(file_exists(side.path)) << c.name << ": " << side.path;
            else if (side.after == "*")
                EXPECT_TRUE(file_exists(side.path)) << c.name << ": " << side.path;
            else
                EXPECT_EQ(read_file(side.path), side.after) << c.name << ": " << side.path;
        }
    }
}

// A staged file from read-only media makes a read-only copy (Windows'
// CopyFileW carries the attribute over), which must still be flushed before
// its rename.
TEST_F(StagedFileTest, ReadOnlyStagedFileIsFlushedAndInstalled) {
    const fs::path staged = dir / "staging" / "ro.bin";
    const fs::path target = dir / "install" / "ro.bin";
    write_file(staged, "NEW");
    write_file(target, "OLD");
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // Done after the content is written. The copy inherits the missing write permission, and that
    // copy is what the install has to flush and rename.
    fs::permissions(staged, writable, fs::perm_options::remove);
    std::string error;
    EXPECT_OK(install_staged_file(staged, target, crc_of("NEW"), error), error);
    EXPECT_EQ(read_file(target), "NEW");
    EXPECT_FALSE(file_exists(sibling(target, ".updating")));
    EXPECT_FALSE(file_exists(sibling(target, ".backup")));
    // Gives the write permission back so that removing the temporary directory does not meet a
    // read-only file.
    fs::permissions(staged, writable, fs::perm_options::add);
}

// A target with one of these endings could collide with the side files of another target:
// installing "a.txt" uses and clears "a.txt.backup".
TEST_F(StagedFileTest, SideFileNamesAreRefused) {
    struct Case {
        fs::path relative;
        bool refused;
    };
    // The ending of the last component counts, in any letter case and with its dot. "dir.backup/x"
    // is accepted because the ending is on a directory, "a.txtbackup" because the dot is missing,
    // while ".backup" is refused although nothing precedes the ending.
    const Case cases[] = {
        {"a.txt.backup", true},  {"a.txt.updating", true}, {fs::path("dir") / "A.TXT.BACKUP", true},
        {"x.Updating", true},    {".backup", true},        {fs::path("dir.backup") / "x", false},
        {"a.backup.txt", false}, {"a.txtbackup", false},   {"backup", false},
        {"a.txt", false},
    };
    for (const Case& c : cases) {
        const std::string key = path_to_utf8(c.relative);
        std::string error = "unchanged";
        // The key is passed beside the full path because the message quotes the key, as the plan
        // spells it.
        EXPECT_EQ(check_not_side_file_name(dir / "game" / c.relative, key, error), !c.refused) << key;
        EXPECT_EQ(error, c.refused ? "reserved file name rejected: " + key : "unchanged") << key;
    }
}

TEST_F(StagedFileTest, HeldFilesAreWaitedOut) {
    // Renames in order: target to backup (when there is a target), copy to
    // target, and backup back to target after a failed second one. Each row
    // holds one of them for some attempts; ten is held for good.
    struct Case {
        const char* name;
        bool old_target;
        // Counted from the moment of arming. It is 1 for the copy when there is no old target,
        // because the move to the backup does not take place then.
        int first_rename;  // the rename call that is held first
        int held_attempts;
        // Needed to reach the restore at all: it happens only after the rename into place has
        // failed with a code that is not waited out.
        int hard_before;  // a call before the held ones that fails for good (0: none)
        std::function<std::string(const fs::path& target)> error;  // "" for success
        const char* notice_suffix;  // side-file suffix of the file the notice names ("" the target)
        std::string target_after;
    };
    const std::string held_reason = system_error_text(updater_test::held_error_code());
    const std::string hard_reason = system_error_text(updater_test::kUnretriedErrorCode);
    // "copy held for good" pins the number of attempts. Fewer than ten would leave held calls for
    // the restore, which would log a second notice; more than ten would let the copy through. In
    // the last row rename 2 fails for good, 3 to 5 are held and the next one restores "OLD"; the
    // message keeps the reason of the replace, not that of the held restore.
    const Case cases[] = {
        {"target held for a moment", true, 1, 3, 0, nullptr, "", "NEW"},
        {"copy held for a moment", true, 2, 3, 0, nullptr, ".updating", "NEW"},
        {"copy held for a moment without an old target", false, 1, 3, 0, nullptr, ".updating", "NEW"},
        {"target held for good", true, 1, 10, 0,
         [&](const fs::path& t) {
             return "cannot move current file to backup: " + path_text(t) + " (" + held_reason + ")";
         },
         "", "OLD"},
        {"copy held for good", true, 2, 10, 0,
         [&](const fs::path& t) {
             return "cannot replace target file: " + path_text(t) + " (" + held_reason + ")";
         },
         ".updating", "OLD"},
        {"restore held for a moment", true, 3, 3, 2,
         [&](const fs::path& t) {
             return "cannot replace target file: " + path_text(t) + " (" + hard_reason + ")";
         },
         ".backup", "OLD"},
    };
    const fs::path staged = dir / "staging" / "new.bin";
    write_file(staged, "NEW");
    int row = 0;
    for (const Case& c : cases) {
        const fs::path target = dir / ("held" + std::to_string(row++)) / "t.txt";
        if (c.old_target) write_file(target, "OLD");
        // The two injections work together: the hard failure covers one call, and the held ones
        // begin at the call after it.
        if (c.hard_before) inject_fs_failure(FsOp::rename, c.hard_before, updater_test::kUnretriedErrorCode);
        updater_test::inject_fs_failures(FsOp::rename, c.first_rename, c.held_attempts,
                                         updater_test::held_error_code());
        updater_test::LogRecorder log;
        std::string error;
        const bool ok = install_staged_file(staged, target, crc_of("NEW"), log.sink(), error);
        clear_fs_failures();
        // A null function marks the rows that succeed, so it is tested before it is called.
        if (c.error) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error, c.error(target)) << c.name;
        } else {
            EXPECT_OK(ok, error) << c.name;
        }
        // The whole log is this one line, so a wait is announced once and not per attempt. It
        // names the file being moved, which for the restore is the backup.
        EXPECT_EQ(
            log.lines,
            std::vector<std::string>{"[Updater] File rename blocked by another process; retrying briefly: " +
                                     path_text(sibling(target, c.notice_suffix))})
            << c.name;
        EXPECT_EQ(read_file(target), c.target_after) << c.name;
        EXPECT_FALSE(file_exists(sibling(target, ".updating"))) << c.name;
        EXPECT_FALSE(file_exists(sibling(target, ".backup"))) << c.name;
    }
}

// With a progress sink the copy reports its bytes after every 1 MiB block,
// and a failed replace reports the restore of the old file before it.
TEST_F(StagedFileTest, ReportsItsCopyAndARestore) {
    struct Case {
        const char* name;
        // Takes no path, unlike in the other tables: these rows arm failures by call number and
        // change no files.
        std::function<void()> arrange;  // failures armed before the install
        std::string error_prefix;       // "" for success
        std::vector<std::string> records;
        std::string target_after;
    };
    // 2 MiB and 512 KiB make 2621440 bytes, the total that each byte record has to carry from the
    // first block on.
    const std::string size = "/2621440";
    const std::string big((2u << 20) + (1u << 19), 'n');
    // When the second block fails, the report stops at the first block and the old target has not
    // been touched. When the replace fails, all bytes have been reported already and "restore"
    // follows them.
    const Case cases[] = {
        {"two and a half blocks", nullptr, "", {"1048576" + size, "2097152" + size, "2621440" + size}, big},
        {"the second block fails",
         [] { inject_fs_failure(FsOp::copy_block, 2, updater_test::kUnretriedErrorCode); },
         "cannot copy staged file to temp: ",
         {"1048576" + size},
         "OLD"},
        {"the replace fails and the old file comes back",
         [] { inject_fs_failure(FsOp::rename, 2, updater_test::kUnretriedErrorCode); },
         "cannot replace target file: ",
         {"1048576" + size, "2097152" + size, "2621440" + size, "restore"},
         "OLD"},
    };
    const fs::path staged = dir / "staging" / "big.bin";
    write_file(staged, big);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / ("report" + std::to_string(row++)) / "big.bin";
        write_file(target, "OLD");
        if (c.arrange) c.arrange();
        std::vector<std::string> records;
        // The records must carry the name passed to the install, "maps/big.bin", and not one
        // derived from the target's path. Byte records of the install become "done/total"; for
        // anything else the stage name is kept, which is how "restore" gets into the list.
        const ProgressSink sink = [&records](const ProgressRecord& r) {
            EXPECT_EQ(r.name, "maps/big.bin");
            records.push_back(r.stage == "install" && r.bytes
                                  ? std::to_string(r.done) + "/" + std::to_string(r.total)
                                  : r.stage);
        };
        std::string error;
        // The log sink is empty here, so the install also has to work when nobody takes its log
        // lines.
        const bool ok =
            install_staged_file(staged, target, crc_of(big), LogSink(), sink, "maps/big.bin", error);
        clear_fs_failures();
        if (c.error_prefix.empty()) {
            EXPECT_OK(ok, error);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        }
        EXPECT_EQ(records, c.records);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, and
        // they can be two and a half megabytes long.
        EXPECT_TRUE(read_file(target) == c.target_after);
        EXPECT_FALSE(file_exists(sibling(target, ".updating")));
        EXPECT_FALSE(file_exists(sibling(target, ".backup")));
    }
}

}  // namespace
}  // namespace updater
