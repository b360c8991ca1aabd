// Bundle extraction from zip files made by Debian's zip and Python's zipfile
// (tests/fixtures/make_zip_fixtures.py, run by the build), and the texts that
// say why a bundle would not open.
#include <zip.h>

#include <regex>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/zip/zip_extract.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::list_files;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Extracts prepared zip bundles into a staging directory and compares the resulting tree, the
// error text and the log lines. Most tests go through extract(), which gives each call a new
// Updater but one shared log and one staging path; the link and open-failure tests build their own
// Updater, and the last two call the zip helpers directly. The failure tests share one pattern:
// the run stops at the bad entry, the error names the cause, and what was extracted earlier stays.
fs::path fixture(const std::string& name) { return updater_test::built_program(KOVREL_ZIP_FIXTURES) / name; }

class ZipExtractTest : public TempDirTest {
protected:
    bool extract(const std::string& bundle, std::string& error) {
        Updater updater;
        updater.log = log.sink();
        return updater.extract_bundle_to_staging(fixture(bundle), staging(), error);
    }
    // Two levels that the fixture does not create, so a successful extraction has to make the
    // parent as well.
    fs::path staging() const { return dir / "staging" / "deeper"; }
    LogRecorder log;
};

TEST_F(ZipExtractTest, NestedTreeWithDirectoryEntries) {
    std::string error = "unchanged";
    ASSERT_OK(extract("nested.zip", error), error);
    EXPECT_EQ(error, "unchanged");
    // The list holds files and no directories, which is why "empty" is missing here and is checked
    // by its kind further down.
    EXPECT_EQ(list_files(staging()),
              (std::vector<std::string>{"maps/north/deep/cave.bin", "maps/readme.txt", "top.txt"}));
    std::string cave;
    // 40 runs through all 256 byte values make 10240 bytes. They include NUL, CR and LF, so a
    // text-mode write or a C-string copy would show.
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b) cave += static_cast<char>(b);
    EXPECT_EQ(read_file(staging() / "maps" / "north" / "deep" / "cave.bin"), cave);
    std::string top;
    for (int i = 0; i < 50; ++i) top += "top level\n";
    EXPECT_EQ(read_file(staging() / "top.txt"), top);
    std::error_code ec;
    EXPECT_EQ(file_kind(staging() / "empty", ec), FileKind::directory)
        << "directory entries make directories";
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ZipExtractTest, EmptyArchiveStillCreatesTheStagingDirectory) {
    std::string error;
    ASSERT_OK(extract("empty.zip", error), error);
    std::error_code ec;
    EXPECT_EQ(file_kind(staging(), ec), FileKind::directory);
    EXPECT_TRUE(list_files(staging()).empty());
}

TEST_F(ZipExtractTest, LaterDuplicateWinsAndShorterContentTruncates) {
    std::string error;
    ASSERT_OK(extract("duplicate.zip", error), error);
    // The comparison is exact, so bytes left over from a longer earlier entry would fail it too.
    EXPECT_EQ(read_file(staging() / "same.txt"), "second");
}

TEST_F(ZipExtractTest, ProtectedEntriesAreSkippedWithTheirLine) {
    std::string error;
    ASSERT_OK(extract("protected.zip", error), error);
    EXPECT_EQ(list_files(staging()), (std::vector<std::string>{"a.txt", "b/c.txt"}));
    // Both separators count when a name is tested for protection, and the log repeats the entry's
    // name as the archive spells it, backslash included.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"[Updater] Skipping protected zip entry: mydata/settings.ini",
                                        "[Updater] Skipping protected zip entry: _updater\\x.json"}));
}

TEST_F(ZipExtractTest, RefusedNamesStopTheRunAndKeepWhatCameBefore) {
    struct Case {
        const char* bundle;
        const char* expected;
    };
    const Case cases[] = {
        {"refused_dotdot.zip", "path traversal rejected: ../x"},
        {"refused_absolute.zip", "unsafe path: /abs"},
        {"refused_drive_relative.zip", "unsafe path: C:x"},
        {"refused_stream.zip", "unsafe path: a:b"},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // The rows share one staging path, so the tree goes first; otherwise a before.txt from the
        // previous row could pass for this one's.
        remove_tree(staging(), ec);
        std::string error;
        EXPECT_FALSE(extract(c.bundle, error)) << c.bundle;
        EXPECT_EQ(error, c.expected) << c.bundle;
        EXPECT_EQ(list_files(staging()), std::vector<std::string>{"before.txt"}) << c.bundle;
        EXPECT_EQ(read_file(staging() / "before.txt"), "before") << c.bundle;
    }
    // A refused name is told through the error text alone, unlike a protected one, which is
    // skipped with a log line.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ZipExtractTest, DirectoryEntryOverAFile) {
    std::string error;
    EXPECT_FALSE(extract("dir_over_file.zip", error));
    const std::string prefix = "cannot create staging subdirectory: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // What follows the prefix is left open, but there has to be something after it.
    EXPECT_GT(error.size(), prefix.size());
    EXPECT_EQ(read_file(staging() / "maps"), "a file");
}

TEST_F(ZipExtractTest, CorruptEntryFailsLibzipsCheck) {
    std::string error;
    EXPECT_FALSE(extract("corrupt.zip", error));
    EXPECT_EQ(error, "cannot read zip entry: bad.txt");
    // The entry extracted before the corrupt one is kept, not rolled back.
    EXPECT_EQ(read_file(staging() / "good.txt"), "good");
}

// The bytes of the stored fixture entries (make_zip_fixtures.py, pattern).
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; the i / 300 term shifts it, so a block copied to the
    // wrong place shows. Byte 0 is 0 and byte 512 would be 0 again, but 3584 + 1 makes it 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 300) & 0xFF);
    return bytes;
}

// Stored entries of 64 KiB and more come raw, split before their last byte,
// and are checked outside libzip: every size around that limit, the split
// and the copy buffer must come out whole.
TEST_F(ZipExtractTest, StoredEntriesComeOutWhole) {
    std::string error = "unchanged";
    ASSERT_OK(extract("stored.zip", error), error);
    EXPECT_EQ(error, "unchanged");
    // 65535, 65536 and 65537 lie around the 64 KiB limit, 131072 and 131073 around twice that.
    // With the split before the last byte, an entry of 65537 comes as 65536 bytes and then 1.
    for (std::size_t size : {0, 1, 2, 1000, 65535, 65536, 65537, 131072, 131073, 200000}) {
        const std::string name = "s" + std::to_string(size) + ".bin";
        // Compared inside EXPECT_TRUE so that a failure prints the name and not up to 200000 raw
        // bytes.
        EXPECT_TRUE(read_file(staging() / name) == pattern(size)) << name;
    }
}

// Damage anywhere in a stored entry fails it with libzip's message for a bad
// entry, whichever range or buffer it falls in; what came before stays.
TEST_F(ZipExtractTest, DamagedStoredEntriesFailWhereverTheDamageLies) {
    for (const char* label : {"one_byte", "small_first", "small_last", "buffer_first", "buffer_before_last",
                              "buffer_last", "second_buffer", "middle", "before_last", "last"}) {
        std::string error;
        EXPECT_FALSE(extract(std::string("damaged_") + label + ".zip", error)) << label;
        EXPECT_EQ(error, "cannot read zip entry: bad.bin") << label;
        EXPECT_EQ(read_file(staging() / "good.txt"), "good") << label;
        // The run ends at the bad entry, so the one behind it must not appear.
        EXPECT_FALSE(file_exists(staging() / "after.txt")) << label;
    }
}

TEST_F(ZipExtractTest, StagingFileThatCannotBeOpened) {
    // A directory where the entry's file goes.
    write_file(staging() / "a.txt" / "inner", "x");
    std::string error;
    EXPECT_FALSE(extract("protected.zip", error));
    EXPECT_EQ(error, "cannot open staging file: " + path_text((staging() / "a.txt").lexically_normal()));
}

TEST_F(ZipExtractTest, StagingDirectoryThatCannotBeCreated) {
    // A plain file named staging stands where a directory is needed, so "deeper" cannot be made
    // below it.
    write_file(dir / "staging", "a file where the staging directory's parent goes");
    std::string error;
    EXPECT_FALSE(extract("nested.zip", error));
    const std::string prefix = "cannot create staging directory: ";
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), prefix.size());
}

// Links already in the staging directory: one in a file entry's place is
// replaced, one on an entry's way or in a directory entry's place refuses the
// entry; nothing outside changes.
TEST_F(ZipExtractTest, LinksInTheStagingTreeAreNeverFollowed) {
    struct Case {
        const char* name;
        const char* bundle;
        const char* link;                // below staging
        const char* target;              // below "outside"
        bool directory;                  // the target is a directory
        // Also decides the result wanted from the call: empty means that extraction returns true.
        const char* expected;            // error text, "" for success
        std::vector<std::string> files;  // staging afterwards
    };
    const Case cases[] = {
        {"file link in an entry's place",
         "linked.zip",
         "before.txt",
         "target.txt",
         false,
         "",
         {"after.txt", "before.txt", "dir/inner.txt"}},
        {"dangling link in an entry's place",
         "linked.zip",
         "before.txt",
         "missing.txt",
         false,
         "",
         {"after.txt", "before.txt", "dir/inner.txt"}},
        {"directory link on an entry's way",
         "linked.zip",
         "dir",
         "dir",
         true,
         "zip entry escapes staging directory: dir/inner.txt",
         {"before.txt"}},
        {"directory link in a directory entry's place",
         "linked_dir_entry.zip",
         "dir",
         "dir",
         true,
         "zip entry escapes staging directory: dir/",
         {}},
        {"directory link below a directory an earlier entry made",
         "linked_deeper.zip",
         "dir/sub",
         "dir",
         true,
         "zip entry escapes staging directory: dir/sub/inner.txt",
         {"dir/first.txt"}},
    };
    int row = 0;
    for (const Case& c : cases) {
        // Each row in a tree of its own: a link left by one row must not
        // meet the next.
        const fs::path tree = dir / ("row" + std::to_string(row++));
        const fs::path staging = tree / "staging";
        const fs::path outside = tree / "outside";
        // A link can only be made in an existing directory. For "dir/sub" this creates dir
        // beforehand; for the other rows it is the staging directory itself.
        fs::create_directories((staging / c.link).parent_path());
        // Made for each row, so that a directory link has a real target and a file written through
        // it would turn up in the list of outside.
        fs::create_directories(outside / "dir");
        write_file(outside / "target.txt", "outside");
        std::string why;
        // Making links can need a privilege or a file system that has them, so a refusal skips the
        // test instead of failing it.
        if (!updater_test::make_symbolic_link(outside / c.target, staging / c.link, c.directory, why))
            GTEST_SKIP() << "cannot make symbolic links here: " << why;

        Updater updater;
        std::string error;
        EXPECT_EQ(updater.extract_bundle_to_staging(fixture(c.bundle), staging, error),
                  std::string(c.expected).empty())
            << c.name << ": " << error;
        EXPECT_EQ(error, c.expected) << c.name;
        EXPECT_EQ(list_files(staging), c.files) << c.name;
        // For the dangling row this is the check that counts: writing through the link would have
        // created missing.txt here.
        EXPECT_EQ(list_files(outside), std::vector<std::string>{"target.txt"})
            << c.name << ": outside untouched";
        EXPECT_EQ(read_file(outside / "target.txt"), "outside") << c.name;
        std::error_code ec;
        if (std::string(c.expected).empty()) {
            // Together with the unchanged target.txt, this shows that the new contents went into a
            // file of their own and not through the link.
            EXPECT_EQ(read_file(staging / c.link), "from the bundle") << c.name << ": the link was replaced";
        } else {
            EXPECT_TRUE(is_link(staging / c.link, ec)) << c.name << ": a refused entry changes nothing";
        }
    }
}

TEST_F(ZipExtractTest, EntryLongerThanItsDeclaredSizeFailsBeforeItsExcess) {
    std::string error;
    EXPECT_FALSE(extract("oversize.zip", error));
    // The limit is the size the archive declares for the entry, here 10 bytes, and the message
    // repeats that number.
    EXPECT_EQ(error, "zip entry is larger than its declared size of 10 bytes: big.bin");
    EXPECT_EQ(read_file(staging() / "before.txt"), "before");
    EXPECT_EQ(list_files(staging()), std::vector<std::string>{"before.txt"})
        << "the entry cut short leaves nothing, not even its temporary file";
}

// "<path>; exists=..; size=..; magic=..; libzip=..; system=..".
struct OpenFailure {
    const char* name;
    fs::path bundle;
    std::string exists;
    std::string size;
    std::string magic;
    // This field and the next become part of a regular expression, so special characters in them
    // would need escaping. The texts differ between systems, and ".+" just asks for something to
    // be there.
    std::string libzip;  // regex
    std::string system;  // regex
};

TEST_F(ZipExtractTest, BundlesThatNeverOpenFailAfterTenAttemptsWithOneRetryLine) {
    write_file(dir / "not-a-zip.txt", "ABC");
    // The rows differ in what can be learned about the bundle: no file at all, a file with a zip
    // signature that is cut short, and a file of 3 bytes, whose magic shows just those 3.
    const OpenFailure cases[] = {
        {"missing", dir / "missing.zip", "false", "0", "unavailable", "cannot open file with _wfopen", ".+"},
        {"truncated", fixture("truncated.zip"), "true", "3101", "50 4B 03 04", ".+", ".+"},
        {"not a zip", dir / "not-a-zip.txt", "true", "3", "41 42 43", ".+", ".+"},
    };
    for (const OpenFailure& c : cases) {
        Updater updater;
        LogRecorder retry_log;
        updater.log = retry_log.sink();
        std::string error;
        EXPECT_FALSE(updater.extract_bundle_to_staging(c.bundle, staging(), error)) << c.name;
        const std::string detail = path_to_utf8(c.bundle) + "; exists=" + c.exists + "; size=" + c.size +
                                   "; magic=" + c.magic + "; libzip=";
        const std::string head = "cannot open zip bundle after 10 attempts: " + detail;
        // Fatal, because the substr calls below rely on the error being at least as long as head.
        ASSERT_EQ(error.rfind(head, 0), 0u) << c.name << ": " << error;
        const std::regex tail(c.libzip + "; system=" + c.system);
        EXPECT_TRUE(std::regex_match(error.substr(head.size()), tail)) << c.name << ": " << error;
        // Ten attempts but a single line: the log must not repeat itself for each one.
        ASSERT_EQ(retry_log.lines.size(), 1u) << c.name;
        // 42 is the length of "cannot open zip bundle after 10 attempts: ", so the retry line must
        // carry the same detail as the final error. If that wording changes, this number changes
        // with it.
        EXPECT_EQ(retry_log.lines[0], "[Updater] Zip open attempt failed; retrying: " + error.substr(42))
            << c.name;
        std::error_code ec;
        // The bundle has to be open before the staging directory is made, so a failed open leaves
        // no empty directory behind.
        EXPECT_EQ(file_kind(staging(), ec), FileKind::missing) << c.name << ": nothing is created";
    }
}

TEST_F(ZipExtractTest, OpenDiagnostics) {
    // Starts with old text, because a successful open has to clear it, unlike extraction, which
    // leaves the caller's error alone.
    std::string diagnostic = "stale";
    zip* archive = open_zip_bundle(fixture("nested.zip"), diagnostic);
    ASSERT_NE(archive, nullptr) << diagnostic;
    EXPECT_EQ(diagnostic, "");
    // The handle belongs to the caller, who has to close it; after a failed open there is none to
    // close.
    zip_close(archive);

    EXPECT_EQ(open_zip_bundle(dir / "gone.zip", diagnostic), nullptr);
    // Compared as a prefix, since the system's own text follows and varies.
    EXPECT_EQ(diagnostic.rfind(path_to_utf8(dir / "gone.zip") +
                                   "; exists=false; size=0; magic=unavailable; libzip=cannot open file with "
                                   "_wfopen; system=",
                               0),
              0u)
        << diagnostic;

    // Empty libzip and system texts are written as "none", so that no field of the line is left
    // blank.
    EXPECT_EQ(describe_zip_open_failure(dir / "gone.zip", "", ""),
              path_to_utf8(dir / "gone.zip") +
                  "; exists=false; size=0; magic=unavailable; libzip=none; system=none");
    EXPECT_EQ(zip_error_text(nullptr), "none");
}

TEST_F(ZipExtractTest, MagicText) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        const char* expected;
    };
    // At most four bytes are shown, and fewer if the file is shorter. An empty file reads "empty",
    // which keeps it apart from one that cannot be read. In "PK\x03\x04rest" the escape ends at
    // the r, which is not a hex digit; a letter from a to f there would be taken into the byte.
    const Case cases[] = {
        {"three.bin", "ABC", "41 42 43"},
        {"mz.exe", "MZ", "4D 5A"},
        {"long.bin", "PK\x03\x04rest", "50 4B 03 04"},
        {"empty.bin", "", "empty"},
        {"missing.bin", nullptr, "unavailable"},
    };
    for (const Case& c : cases) {
        // The null check comes first because the missing row has no contents to write; its file
        // must stay absent.
        if (c.contents) write_file(dir / c.name, c.contents);
        EXPECT_EQ(file_magic_text(dir / c.name), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace updater
