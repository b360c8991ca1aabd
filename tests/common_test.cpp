// The shared helpers and the platform file operations that everything else
// builds on: path texts, time texts, pauses, the CRC-32 and the
// error-as-value file ops.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "tests/support/test_support.h"
#include "updater/common/bounded_read.h"
#include "updater/common/clock.h"
#include "updater/common/crc32.h"
#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

using updater_test::held_error_code;
using updater_test::inject_fs_failures;
using updater_test::kUnretriedErrorCode;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Each name must come back byte for byte, so the '/' in the later names has to survive on a system
// that prefers backslashes too. Non-ASCII bytes are written as hex escapes to keep the test
// independent of the source file's encoding.
TEST(PathTextTest, Utf8RoundTrip) {
    const std::string names[] = {"plain.txt", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.bin", "with space/x y.z"};
    for (const std::string& name : names) {
        EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name) << name;
    }
}

TEST(PathTextTest, SeparatorsInUtf8Text) {
    // Backslashes separate only where the system says so.
    const std::string text = path_to_utf8(path_from_utf8("a\\b/c"));
    // Text always uses forward slashes. Where the backslash is a separator it is rewritten as one;
    // elsewhere it is an ordinary character of a file name and must be kept.
    if (fs::path::preferred_separator == '\\')
        EXPECT_EQ(text, "a/b/c");
    else
        EXPECT_EQ(text, "a\\b/c");
}

TEST(PathTextTest, InvalidUtf8StillGivesAPath) {
    // Not UTF-8: taken from the code page on Windows, as bytes on POSIX.
    const fs::path path = path_from_utf8("bad\xff name");
    EXPECT_FALSE(path.empty());
}

TEST(ClockTest, UtcTimestampShape) {
    // regex_match must cover the whole text, so a fraction of a second, a numeric offset or a
    // trailing newline would fail here.
    EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << utc_timestamp();
}

TEST(ClockTest, PauseWaitsAtLeastTheDuration) {
    // A negative pause must return rather than wait, so -5 is only held to zero elapsed time.
    // There is no upper bound because a loaded system may wake the thread late.
    for (std::int64_t ms : {-5, 0, 1, 30}) {
        const auto start = std::chrono::steady_clock::now();
        pause_for(ms);
        EXPECT_GE(elapsed_ms(start, std::chrono::steady_clock::now()), ms < 0 ? 0 : ms) << ms;
    }
}

TEST(ErrorTextTest, SystemTextsHaveNoTrailingSpace) {
    for (int code : {2, 5, 17, 32}) {
        const std::string text = system_error_text(code);
        // This has to be an ASSERT: back() on an empty string is undefined, so the checks below
        // may not run without it.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), ' ');
        EXPECT_NE(text.back(), '\r');
    }
}

TEST(ErrorTextTest, LastErrorTextNoneAfterClear) {
    // Clearing first matters because an earlier call on this thread may have left an error behind.
    clear_last_error();
    EXPECT_EQ(last_error_text(), "none");
}

// zlib's crc32 is the reference: the plan's texts were always made with it.
// Odd lengths and offsets reach the byte-wise head and tail around the wide
// inner loop; chunked feeds must give the CRC of the whole.
TEST(Crc32Test, MatchesZlibForAnyLengthOffsetAndChunking) {
    std::vector<unsigned char> bytes(3 * 65536 + 123);
    // The product alone repeats every 256 bytes. The shifted term adds one every 512 bytes, so
    // neighbouring blocks differ and swapping or repeating one changes the CRC.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    auto zlib_crc = [&bytes](std::size_t offset, std::size_t size) {
        // The inner call with Z_NULL returns zlib's starting value, and the outer one runs over
        // the bytes. The result fits 32 bits though zlib's return type may be wider.
        return static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), bytes.data() + offset, static_cast<uInt>(size)));
    };
    struct Case {
        std::size_t offset;
        std::size_t size;
        std::size_t chunk;  // 0: in one piece
    };
    const Case cases[] = {
        {0, 0, 0},          {0, 1, 0},
        {1, 1, 0},          {3, 15, 0},
        {0, 16, 0},         {5, 17, 0},
        {7, 63, 0},         {1, 64, 0},
        {0, 255, 0},        {9, 4096, 0},
        {0, 65535, 0},      {1, 65536, 0},
        {0, 65537, 0},      {3, bytes.size() - 3, 0},
        {0, 65537, 1},      {1, 4097, 7},
        {0, 200000, 65536}, {2, 196000, 65535},
    };
    for (const Case& c : cases) {
        // The running value is also the finished CRC: there is no closing step, so what
        // crc32_update returns can be compared directly or fed back in. With a size of 0 the
        // starting value itself must match zlib's.
        std::uint32_t crc = kCrc32Initial;
        if (c.chunk == 0) {
            crc = crc32_update(crc, bytes.data() + c.offset, c.size);
        } else {
            // The last chunk is cut to what remains: size 4097 in chunks of 7 makes 585 full
            // chunks, 4095 bytes, then one of 2. A chunk of 0 would never advance this loop, hence
            // the separate branch.
            for (std::size_t done = 0; done < c.size; done += c.chunk)
                crc = crc32_update(crc, bytes.data() + c.offset + done, std::min(c.chunk, c.size - done));
        }
        EXPECT_EQ(crc, zlib_crc(c.offset, c.size))
            << "offset " << c.offset << " size " << c.size << " chunk " << c.chunk;
    }
}

// What a read asks for next: what is left of the expected size and one byte
// to see the end, the whole buffer once the file has grown past it.
TEST(BoundedReadTest, NextReadSize) {
    struct Case {
        std::size_t capacity;
        std::uint64_t expected;
        std::uint64_t done;
        std::size_t want;
    };
    // While done is within expected, the answer is expected - done + 1, capped at the capacity: 25
    // - 20 + 1 gives 6, while 100 - 99 + 1 is cut to 1 by a one-byte buffer. The UINT64_MAX row
    // checks that a huge remainder is capped and not truncated.
    const Case cases[] = {
        {10, 0, 0, 1},           // an empty file: one byte to find its end
        {10, 5, 0, 6},           {10, 9, 0, 10}, {10, 10, 0, 10}, {10, 50, 0, 10},
        {10, 5, 5, 1},           // all there: one byte more to see the end
        {10, 5, 6, 10},          // it grew: whole buffers from now on
        {10, 25, 20, 6},         {10, UINT64_MAX, 7, 10},
        {1, 0, 0, 1},            {1, 100, 99, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_read_size(c.capacity, c.expected, c.done), c.want)
            << c.capacity << " " << c.expected << " " << c.done;
}

TEST(Crc32Test, TextIsEightLowerCaseDigits) {
    struct Case {
        std::uint32_t crc;
        const char* text;
    };
    // The second value has only six significant digits, so it shows that leading zeros are kept.
    const Case cases[] = {
        {0, "00000000"}, {0x1685f0, "001685f0"}, {0xDEADBEEF, "deadbeef"}, {0xffffffff, "ffffffff"}};
    for (const Case& c : cases) EXPECT_EQ(crc32_text(c.crc), c.text);
}

// Fixture for tests that may arm injected failures. These are shared state outside the test
// object, so they are cleared before the base class tears down, and one left armed by a failed
// ASSERT cannot reach that step or the next test.
class FileOpsTest : public TempDirTest {
protected:
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
};

// Removal asks for the path to be gone, so absence counts as success, even when the parent is
// missing as well.
TEST_F(FileOpsTest, AbsentPathsAreRemovedSuccessfully) {
    std::error_code ec;
    EXPECT_OK(remove_path(dir / "missing", ec), ec.message());
    EXPECT_OK(remove_tree(dir / "missing" / "deeper", ec), ec.message());
}

TEST_F(FileOpsTest, RemoveTreeRemovesEverything) {
    write_file(dir / "t" / "a" / "b" / "c.txt", "x");
    write_file(dir / "t" / "d.txt", "y");
    std::error_code ec;
    ASSERT_OK(remove_tree(dir / "t", ec), ec.message());
    EXPECT_EQ(file_kind(dir / "t", ec), FileKind::missing);
}

TEST_F(FileOpsTest, CopyAndRenameReplaceExistingFiles) {
    write_file(dir / "src", "new");
    // The old content is longer than the new, so a copy that overwrote without truncating would
    // leave a tail behind.
    write_file(dir / "dst", "old and longer");
    std::error_code ec;
    ASSERT_OK(copy_file_replace(dir / "src", dir / "dst", ec), ec.message());
    EXPECT_EQ(read_file(dir / "dst"), "new");
    write_file(dir / "other", "renamed");
    ASSERT_OK(rename_replace(dir / "other", dir / "dst", ec), ec.message());
    EXPECT_EQ(read_file(dir / "dst"), "renamed");
    EXPECT_EQ(file_kind(dir / "other", ec), FileKind::missing);
}

TEST_F(FileOpsTest, CreateDirectories) {
    std::error_code ec;
    ASSERT_OK(make_directories(dir / "a" / "b" / "c", ec), ec.message());
    EXPECT_EQ(file_kind(dir / "a" / "b" / "c", ec), FileKind::directory);
    EXPECT_OK(make_directories(dir / "a" / "b", ec), ec.message());  // already there
    // A regular file in the place of a parent directory cannot be passed through, so the call must
    // fail and set the code.
    write_file(dir / "file", "x");
    EXPECT_FALSE(make_directories(dir / "file" / "sub", ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(make_directories(fs::path(), ec));
}

TEST_F(FileOpsTest, KindsAndSizes) {
    write_file(dir / "f", "12345");
    std::error_code ec;
    EXPECT_EQ(file_kind(dir / "f", ec), FileKind::regular);
    EXPECT_EQ(file_kind(dir, ec), FileKind::directory);
    EXPECT_EQ(file_kind(dir / "nope", ec), FileKind::missing);
    // A missing path is an answer, not an error: file_kind reports it through its result and
    // leaves the code clear.
    EXPECT_FALSE(ec);
    std::uint64_t size = 0;
    ASSERT_OK(file_size(dir / "f", size, ec), ec.message());
    EXPECT_EQ(size, 5u);
    std::int64_t written = 0;
    ASSERT_OK(last_write_time_100ns(dir / "f", written, ec), ec.message());
    // Subtracting only makes sense because both values count 100 ns units from the same epoch;
    // 600000000 of them are 60 seconds.
    const std::int64_t age = current_time_100ns() - written;
    EXPECT_GT(age, -600000000LL);   // within a minute either way
    EXPECT_LT(age, 600000000LL);
}

// What pack compares to find a build file edited under it: the same file
// gives the same stamp, a same-size rewrite with another time does not.
// Reads go toward the size the file had; every size around the buffer's
// is still hashed whole.
TEST_F(FileOpsTest, FilesOfEverySizeAroundTheHashBufferAreHashedWhole) {
    const std::size_t buffer = 256 * 1024;
    // The sizes cover an empty file, a short one, both sides of a full buffer, and several buffers
    // with a remainder.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300}, buffer - 1, buffer,
                                   buffer + 1, 3 * buffer + 5}) {
        std::string bytes(size, '\0');
        // Moving on by one buffer of 262144 bytes adds 128 to the shifted term, so adjacent
        // buffers hold different bytes and hashing one twice would show.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 11));
        const fs::path file = dir / ("f" + std::to_string(size));
        write_file(file, bytes);
        std::string hex, error;
        ASSERT_OK(file_sha256_hex(file, hex, error), error);
        EXPECT_EQ(hex, sha256_hex(bytes.data(), bytes.size())) << size;
    }
}

TEST_F(FileOpsTest, StampsTellARewriteOfTheSameSize) {
    write_file(dir / "f", "12345");
    std::error_code ec;
    FileStamp first;
    FileStamp again;
    ASSERT_OK(file_stamp(dir / "f", first, ec), ec.message());
    ASSERT_OK(file_stamp(dir / "f", again, ec), ec.message());
    EXPECT_EQ(first.size, 5u);
    EXPECT_LT(first.modified_nanoseconds, 1000000000u);
    EXPECT_TRUE(first == again);
    std::int64_t written = 0;
    ASSERT_OK(last_write_time_100ns(dir / "f", written, ec), ec.message());
    // The stamp and the plain write time must agree in epoch and precision. Seconds are scaled by
    // ten million and nanoseconds divided by 100, so 2 s and 500 ns would give 20000005.
    EXPECT_EQ(first.modified_seconds * 10000000 + first.modified_nanoseconds / 100, written);

    const fs::file_time_type before = fs::last_write_time(dir / "f");
    write_file(dir / "f", "54321");
    // The time is set explicitly because a rewrite right after the first write could land on the
    // same clock tick. With equal sizes, the time is all that separates the stamps.
    fs::last_write_time(dir / "f", before + std::chrono::seconds(1));
    FileStamp rewritten;
    ASSERT_OK(file_stamp(dir / "f", rewritten, ec), ec.message());
    EXPECT_EQ(rewritten.size, 5u);
    EXPECT_TRUE(rewritten != first);

    EXPECT_FALSE(file_stamp(dir, rewritten, ec)) << "a directory";
    EXPECT_TRUE(ec);
    EXPECT_FALSE(file_stamp(dir / "gone", rewritten, ec));
    EXPECT_TRUE(ec);
}

TEST_F(FileOpsTest, RemovingANonEmptyDirectoryFails) {
    write_file(dir / "full" / "x", "x");
    std::error_code ec;
    // remove_path does not descend into directories; that is left to remove_tree.
    EXPECT_FALSE(remove_path(dir / "full", ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
}

TEST_F(FileOpsTest, InjectedFailureHitsTheNthCall) {
    write_file(dir / "a", "1");
    // Arms the second rename from now on to fail with code 5. The first passes, the second fails
    // and leaves its source in place, and the third passes again, so the failure is used up once.
    inject_fs_failure(FsOp::rename, 2, 5);
    std::error_code ec;
    ASSERT_OK(rename_replace(dir / "a", dir / "b", ec), ec.message());
    EXPECT_FALSE(rename_replace(dir / "b", dir / "c", ec));
    EXPECT_EQ(ec.value(), 5);
    EXPECT_EQ(ec.message(), system_error_text(5));
    EXPECT_EQ(read_file(dir / "b"), "1");
    ASSERT_OK(rename_replace(dir / "b", dir / "c", ec), ec.message());
}

// The shared wait for a held file, over an attempt that fails a set number of
// times before it succeeds.
TEST(HeldFileRetryTest, AttemptsPausesAndNotice) {
    struct Case {
        const char* name;
        int failures;  // attempts that fail before one succeeds
        int code;      // the failures' code
        bool ok;
        int attempts;
        int notices;
    };
    const int held = held_error_code();
    // Ten attempts is the limit: nine failures still end in success, and 1000 stands for a file
    // that is never released. The notice comes at most once however many retries follow, and a
    // code that does not mean "held" ends the wait after one attempt.
    const Case cases[] = {
        {"first attempt succeeds", 0, held, true, 1, 0},
        {"held for a moment", 3, held, true, 4, 1},
        {"released for the last attempt", 9, held, true, 10, 1},
        {"held for good", 1000, held, false, 10, 1},
        {"another error fails at once", 1000, kUnretriedErrorCode, false, 1, 0},
    };
    for (const Case& c : cases) {
        int attempts = 0;
        int notices = 0;
        std::error_code ec;
        const bool ok = retry_while_held(
            [&](std::error_code& attempt_ec) {
                // The old count is compared and then raised, so with 3 failures the attempts
                // numbered 0, 1 and 2 fail and the fourth succeeds, leaving attempts at 4.
                if (attempts++ < c.failures) {
                    attempt_ec.assign(c.code, os_category());
                    return false;
                }
                attempt_ec.clear();
                return true;
            },
            [&] { ++notices; }, ec);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(attempts, c.attempts) << c.name;
        EXPECT_EQ(notices, c.notices) << c.name;
        if (!c.ok) {
            EXPECT_EQ(ec.value(), c.code) << c.name;
        }
    }
}

TEST_F(FileOpsTest, RenameAndRemoveWaitOutAHeldFile) {
    struct Case {
        const char* name;
        FsOp op;
        int failures;
        int code;
        bool ok;
        std::string notice;  // "" for none
    };
    const int held = held_error_code();
    const std::string renamed = path_text(dir / "a");
    // The held-for-good rows inject 10 failures to use up every attempt; with fewer, a later
    // attempt would get through. The notice names the source path, not the rename's target.
    const Case cases[] = {
        {"rename held for a moment", FsOp::rename, 2, held, true,
         "[Updater] File rename blocked by another process; retrying briefly: " + renamed},
        {"rename held for good", FsOp::rename, 10, held, false,
         "[Updater] File rename blocked by another process; retrying briefly: " + renamed},
        {"rename fails otherwise", FsOp::rename, 1, kUnretriedErrorCode, false, ""},
        {"delete held for a moment", FsOp::remove, 2, held, true,
         "[Updater] File delete blocked by another process; retrying briefly: " + renamed},
        {"delete held for good", FsOp::remove, 10, held, false,
         "[Updater] File delete blocked by another process; retrying briefly: " + renamed},
        {"delete fails otherwise", FsOp::remove, 1, kUnretriedErrorCode, false, ""},
    };
    for (const Case& c : cases) {
        write_file(dir / "a", "1");
        fs::remove(dir / "b");
        // Armed only after the setup above, so that preparing the files cannot use up a failure
        // meant for the call under test.
        inject_fs_failures(c.op, 1, c.failures, c.code);
        LogRecorder log;
        std::error_code ec;
        const bool ok = c.op == FsOp::rename ? rename_replace_when_free(dir / "a", dir / "b", log.sink(), ec)
                                             : remove_path_when_free(dir / "a", log.sink(), ec);
        // Disarmed before the checks and the next round's setup, so no unused failure carries
        // over.
        clear_fs_failures();
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(ec.value(), c.code) << c.name;
        }
        EXPECT_EQ(log.lines,
                  c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
            << c.name;
        // Success takes the source away for both operations, by moving or deleting it; failure
        // must leave it untouched.
        EXPECT_EQ(updater_test::file_exists(dir / "a"), !c.ok) << c.name;
    }
    // An empty log only drops the notice.
    write_file(dir / "a", "1");
    // Two held failures bring the retry to the point where it would log, so the empty sink is
    // really put to the test before the third attempt succeeds.
    inject_fs_failures(FsOp::rename, 1, 2, held);
    std::error_code ec;
    EXPECT_TRUE(rename_replace_when_free(dir / "a", dir / "b", LogSink(), ec));
    EXPECT_EQ(read_file(dir / "b"), "1");
}

TEST_F(FileOpsTest, ListDirectory) {
    write_file(dir / "x.txt", "x");
    write_file(dir / "sub" / "inner.txt", "i");
    std::vector<fs::path> names;
    std::error_code ec;
    ASSERT_OK(list_directory(dir, names, ec), ec.message());
    std::vector<std::string> texts;
    for (const fs::path& name : names) texts.push_back(path_to_utf8(name));
    // Directory order is up to the file system, so the names are sorted before comparing. They are
    // bare names of direct children: inner.txt inside sub must not appear.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"sub", "x.txt"}));
    EXPECT_FALSE(list_directory(dir / "x.txt", names, ec));
}

TEST(ProcessTest, EndedProcesses) {
    EXPECT_FALSE(has_process_ended(current_process_id()));
    // Beyond every process id either system hands out.
    EXPECT_TRUE(has_process_ended(0xffffffffu));
}

TEST_F(FileOpsTest, AbsolutePathResolvesDots) {
    fs::path result;
    std::error_code ec;
    // Directory "a" is never created, so the dots have to be resolved without it existing.
    ASSERT_OK(absolute_path(dir / "a" / ".." / "b", result, ec), ec.message());
    EXPECT_EQ(result, (dir / "b").lexically_normal());
    // An empty path stays empty and does not become the current directory. The result still holds
    // the previous path here, so the call must overwrite it.
    ASSERT_OK(absolute_path(fs::path(), result, ec), ec.message());
    EXPECT_TRUE(result.empty());
}

}  // namespace
}  // namespace updater
