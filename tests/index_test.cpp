// The file index: what the writer composes reads back whole, and every
// malformed or hostile index is refused with its own message before a
// visitor sees the entry that breaks it.
#include <zlib.h>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/entry_staging.h"
#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/index/entry_output.h"
#include "updater/index/file_index.h"
#include "updater/index/file_index_list.h"
#include "updater/index/install_record.h"
#include "updater/index/install_scan.h"

namespace updater {
namespace {

using updater_test::TempDirTest;

// Feeds composed and hand-written file indexes, change lists and install records to their readers,
// and checks both what comes back and how refusals begin. Small builders assemble the text line by
// line and gzip it, so a case can spoil a single field. The fixtures then chain the pieces on
// disk: an index and a game folder go through a scan, whose result gives the files needed and the
// next record, and listed entries are staged out of a made-up bundle. Scan tests edit one record
// and pass it on from scan to scan, so their step order matters.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

// The gzip of `text`, as any gzip writer would make it, so that hand-written
// indexes can say exactly what they hold.
// `text` deflated as zlib does it: gzip with window bits MAX_WBITS + 16,
// a raw stream (as a zip entry holds it) with -MAX_WBITS.
std::string deflated(const std::string& text, int window_bits) {
    // Zeroed so that the allocator callbacks are null, which makes zlib use its own; deflateInit2
    // reads them.
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case plus some spare, so that one deflate call with Z_FINISH can take all
    // input and end the stream without a loop.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// The gzip of `text`, as any gzip writer would make it, so that hand-written
// indexes can say exactly what they hold.
std::string gzip(const std::string& text) { return deflated(text, MAX_WBITS + 16); }

// Starts a whole index that announces the given number of entries, whether or not that many
// follow. The default bundle size leaves ample room for the few short entries made by line().
std::string header(std::uint64_t files, std::uint64_t bundle_size = 100000) {
    return "kovrel-file-index 1\nbuild 12\nbundle build-12-full.zip " + std::to_string(bundle_size) +
           "\nfiles " + std::to_string(files) + "\n";
}

// Starts a change list. The removed count is taken from the vector and so agrees with the paths
// written; a case that needs a wrong count edits the text or writes it by hand.
std::string changes_header(std::uint64_t files, const std::vector<std::string>& removed) {
    std::string text = "kovrel-file-changes 1\nbuild 12\nsince 9\nbundle build-12-full.zip 100000\nremoved " +
                       std::to_string(removed.size()) + "\n";
    for (const std::string& path : removed) text += path + "\n";
    return text + "files " + std::to_string(files) + "\n";
}

// One entry: digest, size, crc, method, gap, stored size and path, parted by tabs. The gap counts
// from the end of the previous entry's data, so two lines with the defaults put their data at 100
// to 107 and 207 to 214. Size, method and stored size are strings so that a case can write forms
// no number prints as, such as "010" or a value past 64 bits.
std::string line(const std::string& path, std::uint64_t gap = 100, const std::string& sha = kSha,
                 const std::string& size = "10", const std::string& method = "8",
                 const std::string& stored = "7") {
    return sha + "\t" + size + "\t0000abcd\t" + method + "\t" + std::to_string(gap) + "\t" + stored + "\t" +
           path + "\n";
}

// Needed by a test whose local variable named header hides the function of that name.
std::string header_text_for_whole() { return header(0); }

struct ReadResult {
    bool ok = false;
    std::string error;
    FileIndexHeader header;
    std::vector<FileIndexEntry> entries;
};

// Reads with a visitor that accepts every entry, so a failure comes from the reader's own checks.
ReadResult read_bytes(const std::string& bytes) {
    ReadResult result;
    result.ok = read_file_index_bytes(
        bytes.data(), bytes.size(), result.header,
        [&](const FileIndexEntry& entry, std::string&) {
            result.entries.push_back(entry);
            return true;
        },
        result.error);
    return result;
}

TEST(FileIndex, WhatIsComposedReadsBack) {
    FileIndexHeader header;
    header.build = 1043;
    header.bundle_file = "build-1043-full.zip";
    header.bundle_size = 1 << 20;
    std::vector<FileIndexEntry> entries;
    std::uint64_t offset = 0;
    // The paths stand in ascending byte order, which the index requires, and include a space and a
    // non-ASCII name in UTF-8.
    for (const std::string path :
         {"Kovrel Game.exe", "data/m\xC3\xBCll.txt", "data/x", "init.lua", "z/empty"}) {
        FileIndexEntry entry;
        entry.path = path;
        // Sizes, digests and checksums follow from the path's length so that entries differ: the
        // first path has 15 characters, giving size 15000, a digest ending in 5 and a crc 15 below
        // the constant.
        entry.size = path.size() * 1000;
        entry.sha256 = std::string(63, 'c') + static_cast<char>('0' + path.size() % 10);
        entry.crc = 0xdeadbeefu - static_cast<std::uint32_t>(path.size());
        // The empty file is the stored one. A stored entry must have equal size and stored size,
        // here both 0, so its size is reset before stored_size is taken from it.
        entry.method = path == "z/empty" ? kIndexMethodStored : kIndexMethodDeflate;
        if (path == "z/empty") entry.size = 0;
        entry.stored_size = entry.method == kIndexMethodStored ? entry.size : entry.size / 3;
        // The data starts after a local header, the name and 20 spare bytes. With zip's 30-byte
        // header the first entry lies at 0 + 30 + 15 + 20 = 65 and, with 15000 / 3 stored bytes,
        // ends at 5065.
        entry.offset = offset + kZipLocalHeaderSize + path.size() + 20;
        offset = entry.offset + entry.stored_size;
        entries.push_back(entry);
    }
    header.file_count = entries.size();
    std::string bytes;
    std::string error;
    ASSERT_OK(compose_file_index(header, entries, bytes, error), error);
    // Deterministic, and readable by any gzip reader (no name or time).
    std::string again;
    ASSERT_OK(compose_file_index(header, entries, again, error), error);
    EXPECT_EQ(bytes, again);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // no modification time

    const ReadResult read = read_bytes(bytes);
    ASSERT_OK(read.ok, read.error);
    EXPECT_EQ(read.header.build, 1043);
    EXPECT_EQ(read.header.bundle_file, "build-1043-full.zip");
    EXPECT_EQ(read.header.bundle_size, 1u << 20);
    EXPECT_EQ(read.header.file_count, entries.size());
    ASSERT_EQ(read.entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(read.entries[i].path, entries[i].path);
        EXPECT_EQ(read.entries[i].size, entries[i].size);
        EXPECT_EQ(read.entries[i].sha256, entries[i].sha256);
        EXPECT_EQ(read.entries[i].crc, entries[i].crc);
        EXPECT_EQ(read.entries[i].method, entries[i].method);
        EXPECT_EQ(read.entries[i].offset, entries[i].offset);
        EXPECT_EQ(read.entries[i].stored_size, entries[i].stored_size);
    }
}

TEST(FileIndex, AChangeListReadsBackWithItsRemovedPaths) {
    FileIndexHeader header;
    header.build = 12;
    header.since = 9;
    header.bundle_file = "build-12-full.zip";
    header.bundle_size = 100000;
    header.removed = {"data/gone.txt", "z"};
    FileIndexEntry entry;
    entry.path = "data/new.txt";
    entry.size = 10;
    entry.sha256 = kSha;
    entry.method = kIndexMethodStored;
    entry.stored_size = 10;
    // Far beyond the first possible place, as if unchanged files lay before it in the bundle; the
    // offset must come back as the same absolute number.
    entry.offset = 5000;
    std::string bytes;
    std::string error;
    // The composer takes the entry count from the list it is given: file_count is not set here,
    // yet the one entry reads back.
    ASSERT_OK(compose_file_changes(header, {entry}, bytes, error), error);
    const ReadResult read = read_bytes(bytes);
    ASSERT_OK(read.ok, read.error);
    EXPECT_EQ(read.header.since, 9);
    EXPECT_EQ(read.header.removed, header.removed);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].offset, 5000u) << "places as in the whole index";
    EXPECT_EQ(file_changes_name(12, 9), "build-12-since-9.gz");
    // A whole index has no since and removes nothing.
    const ReadResult whole = read_bytes(gzip(header_text_for_whole()));
    ASSERT_OK(whole.ok, whole.error);
    EXPECT_EQ(whole.header.since, 0);
    EXPECT_TRUE(whole.header.removed.empty());
}

TEST_F(TempDirTest, FileIndexReadsFromAFileAndSaysWhichItCannotOpen) {
    FileIndexHeader header;
    header.build = 3;
    header.bundle_file = "full.zip";
    header.bundle_size = 500;
    std::string bytes;
    std::string error;
    ASSERT_OK(compose_file_index(header, {}, bytes, error), error);
    updater_test::write_file(dir / "index.gz", bytes);
    FileIndexHeader read;
    const auto visit = [](const FileIndexEntry&, std::string&) { return true; };
    ASSERT_OK(read_file_index_file(dir / "index.gz", read, visit, error), error);
    EXPECT_EQ(read.build, 3);
    EXPECT_EQ(read.file_count, 0u);
    EXPECT_FALSE(read_file_index_file(dir / "missing.gz", read, visit, error));
    // rfind with position 0 can match just at the start, so this is a starts-with test.
    EXPECT_EQ(error.rfind("cannot read file index: ", 0), 0u) << error;
}

TEST(FileIndex, AVisitorsRefusalStopsTheReading) {
    int seen = 0;
    FileIndexHeader read_header;
    std::string error;
    // Both entries are well formed, so a second visit would happen if the first refusal were
    // ignored. The visitor's message comes back without any prefix added.
    const std::string bytes = gzip(header(2) + line("a") + line("b"));
    EXPECT_FALSE(read_file_index_bytes(
        bytes.data(), bytes.size(), read_header,
        [&](const FileIndexEntry& entry, std::string& visit_error) {
            ++seen;
            visit_error = "stop at " + entry.path;
            return false;
        },
        error));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(error, "stop at a");
}

// Every refusal: the index text (gzipped unless the row gives raw bytes) and
// the start of the message.
struct RefusedCase {
    const char* name;
    std::string text;
    bool raw;
    std::string message;
};

// The message with its entry number shows which check fired; a bare failure could come from a
// different rule than the one a row is meant to test.
TEST(FileIndex, RefusesMalformedAndHostileIndexes) {
    const std::string good = header(2) + line("a") + line("b");
    // Cutting 6 bytes below stays within gzip's 8-byte trailer: the deflate data is whole and just
    // the end of the checksum and length is gone, which must still count as cut short.
    const std::string gz = gzip(good);
    // Some rows sit at limits. Build 2147483648 is 2 to the 31st, one more than a signed 32-bit
    // number holds. A gap of 18446744073709551615 plus 7 stored bytes would wrap to 6 and look in
    // range. A gap of 30 fits the zip local header but not the one-letter name after it. In a
    // bundle of 140 bytes an entry from 120 to 127 is refused too, so the data's end must leave
    // room behind it. The removed count past the bound is refused before a missing path is
    // noticed.
    const std::vector<RefusedCase> cases = {
        {"not gzip", good, true, "file index: not a valid gzip stream"},
        {"gzip cut short", gz.substr(0, gz.size() - 6), true, "file index: gzip stream cut short"},
        {"data after the gzip stream", gz + "x", true, "file index: data after the end of its gzip stream"},
        {"a second gzip member", gz + gzip(good), true, "file index: data after the end of its gzip stream"},
        {"empty", "", true, "file index: gzip stream cut short"},
        {"other version", "kovrel-file-index 2\n", false,
         "file index header: not a file index of this version"},
        {"header cut short", "kovrel-file-index 1\nbuild 12\n", false, "file index header: incomplete"},
        {"build zero", "kovrel-file-index 1\nbuild 0\n", false, "file index header: bad build line"},
        {"build too large", "kovrel-file-index 1\nbuild 2147483648\n", false,
         "file index header: bad build line"},
        {"bundle without size", "kovrel-file-index 1\nbuild 1\nbundle x.zip\n", false,
         "file index header: bad bundle line"},
        {"count not a number", "kovrel-file-index 1\nbuild 1\nbundle x.zip 9\nfiles -1\n", false,
         "file index header: bad files line"},
        {"fewer entries than counted", header(3) + line("a") + line("b"), false,
         "file index holds 2 entries, its header says 3"},
        {"more entries than counted", header(1) + line("a") + line("b"), false,
         "file index entry 2: more entries than the header's count"},
        {"no final line end", good.substr(0, good.size() - 1), false,
         "file index: last line has no line end"},
        {"line too long", header(1) + std::string(kMaxIndexLine + 1, 'x') + "\n", false,
         "file index: line longer than"},
        {"too few fields", header(1) + kSha + "\t10\t0000abcd\t8\t100\ta\n", false,
         "file index entry 1: malformed line"},
        {"upper-case digest", header(1) + line("a", 100, std::string(64, 'A')), false,
         "file index entry 1: bad sha256"},
        {"short digest", header(1) + line("a", 100, std::string(63, 'a')), false,
         "file index entry 1: bad sha256"},
        {"negative size", header(1) + line("a", 100, kSha, "-1"), false, "file index entry 1: bad size"},
        {"size with a leading zero", header(1) + line("a", 100, kSha, "010"), false,
         "file index entry 1: bad size"},
        {"size past 64 bits", header(1) + line("a", 100, kSha, "18446744073709551616"), false,
         "file index entry 1: bad size"},
        {"unknown method", header(1) + line("a", 100, kSha, "10", "12"), false,
         "file index entry 1: bad method"},
        {"stored entry of another size", header(1) + line("a", 100, kSha, "10", "0", "7"), false,
         "file index entry 1: stored entry whose stored size is not its size"},
        {"path outside", header(1) + line("../evil.dll"), false,
         "file index entry 1: path not in its plain form"},
        {"absolute path", header(1) + line("/etc/passwd"), false,
         "file index entry 1: path not in its plain form"},
        {"drive path", header(1) + line("C:/Windows/evil.dll"), false, "file index entry 1: unsafe path"},
        {"backslash", header(1) + line("data\\x"), false, "file index entry 1: path with a backslash"},
        {"dot name", header(1) + line("data/./x"), false, "file index entry 1: path not in its plain form"},
        {"empty name", header(1) + line("data//x"), false, "file index entry 1: path not in its plain form"},
        {"control byte", header(1) + line("a\rb"), false, "file index entry 1: unsafe path"},
        {"protected path", header(1) + line("mydata/settings.ini"), false,
         "file index entry 1: protected path"},
        {"same path twice", header(2) + line("a") + line("a"), false,
         "file index entry 2: path out of order or repeated: a"},
        {"paths out of order", header(2) + line("b") + line("a"), false,
         "file index entry 2: path out of order or repeated: a"},
        {"entries that overlap", header(2) + line("a") + line("b", 30), false,
         "file index entry 2: entry overlaps the one before it: b"},
        {"offset past the bundle's end", header(1, 140) + line("a", 120), false,
         "file index entry 1: entry lies past the bundle's end: a"},
        {"gap at the 64-bit limit", header(1) + kSha + "\t10\t0000abcd\t8\t18446744073709551615\t7\ta\n",
         false, "file index entry 1: entry lies past the bundle's end"},
        // Change lists: the same checks, and their own header lines.
        {"change list without since", "kovrel-file-changes 1\nbuild 12\nbundle x.zip 9\n", false,
         "file index header: bad since line"},
        {"change list since itself", "kovrel-file-changes 1\nbuild 12\nsince 12\n", false,
         "file index header: bad since line"},
        {"removed count not a number",
         changes_header(0, {}).replace(changes_header(0, {}).find("removed 0"), 9, "removed x"), false,
         "file index header: bad removed line"},
        {"removed count past the bound",
         "kovrel-file-changes 1\nbuild 12\nsince 11\nbundle x.zip 9\nremoved 4000001\n", false,
         "file index header: bad removed line"},
        {"removed path outside", changes_header(0, {"../evil.dll"}), false,
         "file index header: removed path: path not in its plain form"},
        {"removed paths out of order", changes_header(0, {"b", "a"}), false,
         "file index header: removed path out of order or repeated: a"},
        {"fewer removed paths than counted",
         "kovrel-file-changes 1\nbuild 12\nsince 11\nbundle x.zip 9\nremoved 2\na\n", false,
         "file index header: incomplete"},
        {"change list entry out of order", changes_header(2, {}) + line("b") + line("a"), false,
         "file index entry 2: path out of order or repeated: a"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Raw rows are damaged at the gzip level and go in as they are; gzipping them again would
        // make them valid streams with other content.
        const ReadResult result = read_bytes(c.raw ? c.text : gzip(c.text));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error.rfind(c.message, 0), 0u) << result.error;
    }
}

// The digit must be a hex digit; 64 of them make the digest, so 'a' gives 32 bytes of 0xaa. The
// result counts as stamped unless the caller clears the flag.
RecordEntry record_entry(const std::string& path, std::uint64_t size, std::int64_t seconds,
                         std::uint32_t nanos, char digit) {
    RecordEntry entry;
    entry.path = path;
    entry.stamp.size = size;
    entry.stamp.modified_seconds = seconds;
    entry.stamp.modified_nanoseconds = nanos;
    sha256_from_hex(std::string(64, digit), entry.sha256);
    return entry;
}

TEST(InstallRecord, WhatIsWrittenReadsBack) {
    InstallRecord record;
    record.build = 77;
    RecordEntry unstamped = record_entry("y/unstamped", 12, 0, 0, 'e');
    unstamped.stamped = false;
    // In ascending path order, as the format requires. The values probe the edges: seconds before
    // 1970, the largest nanosecond count, and a size that needs more than 32 bits.
    record.files = {record_entry("a b/c.txt", 0, -5, 999999999, 'a'),
                    record_entry("data/x", 1ull << 40, 1700000000, 100, 'f'), unstamped,
                    record_entry("z", 3, 0, 0, '0')};
    std::string bytes;
    std::string error;
    ASSERT_OK(compose_install_record(record, bytes, error), error);
    InstallRecord read;
    ASSERT_OK(read_install_record_bytes(bytes.data(), bytes.size(), read, error), error);
    EXPECT_EQ(read.build, 77);
    ASSERT_EQ(read.files.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(read.files[i].path, record.files[i].path);
        EXPECT_EQ(read.files[i].stamped, record.files[i].stamped) << i;
        // An unstamped entry promises no time, so just its size and digest are compared below.
        if (record.files[i].stamped) {
            EXPECT_TRUE(read.files[i].stamp == record.files[i].stamp) << i;
        }
        EXPECT_EQ(read.files[i].stamp.size, record.files[i].stamp.size) << i;
        EXPECT_EQ(read.files[i].sha256, record.files[i].sha256) << i;
    }
    // The returned pointer leads into read.files, so it holds as long as that vector is unchanged.
    // Lookup is by the whole path: "data" begins "data/x" but does not match it.
    EXPECT_EQ(find_record_entry(read, "data/x"), &read.files[1]);
    EXPECT_EQ(find_record_entry(read, "data"), nullptr);
}

TEST(InstallRecord, RefusesDamagedRecordsWhole) {
    // Announces one entry, so most rows below add a single line to it, or none to fall short of
    // the count.
    const std::string head = "kovrel-install-record 1\nbuild 5\nfiles 1\n";
    const std::string sha(64, 'a');
    // Entry lines hold digest, size, seconds, nanoseconds and path. One second has 1000000000
    // nanoseconds, so that value is the first refused. A dash for the seconds beside a number for
    // the nanoseconds is half a time, and "-0" is refused although it equals 0, which leaves zero
    // a single spelling.
    const std::vector<RefusedCase> cases = {
        {"not gzip", head, true, "install record: not a valid gzip stream"},
        {"another kind of file", "kovrel-file-index 1\n", false,
         "install record header: not a record of this version"},
        {"too many entries announced", "kovrel-install-record 1\nbuild 5\nfiles 4000001\n", false,
         "install record header: bad files line"},
        {"fewer entries", head, false, "install record holds 0 entries, its header says 1"},
        {"path outside", head + sha + "\t1\t5\t0\t../../evil\n", false,
         "install record entry 1: path not in its plain form"},
        {"player's directory", head + sha + "\t1\t5\t0\tmydata/settings.ini\n", false,
         "install record entry 1: protected path"},
        {"nanoseconds out of range", head + sha + "\t1\t5\t1000000000\tx\n", false,
         "install record entry 1: bad time"},
        {"half a time", head + sha + "\t1\t-\t0\tx\n", false, "install record entry 1: bad time"},
        {"minus zero", head + sha + "\t1\t-0\t0\tx\n", false, "install record entry 1: bad time"},
        {"repeated path",
         "kovrel-install-record 1\nbuild 5\nfiles 2\n" + sha + "\t1\t5\t0\tx\n" + sha + "\t1\t5\t0\tx\n",
         false, "install record entry 2: path out of order or repeated: x"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.raw ? c.text : gzip(c.text);
        InstallRecord record;
        // A value no row contains, so a partly filled result would show.
        record.build = 9;
        std::string error;
        EXPECT_FALSE(read_install_record_bytes(bytes.data(), bytes.size(), record, error));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_EQ(record.build, 9) << "left as it was";
        // Read as a stream, entry by entry: the same refusal, at the same
        // line or at the end.
        const fs::path file = fs::temp_directory_path() / "kovrel-damaged-record.gz";
        updater_test::write_file(file, bytes);
        std::string stream_error;
        bool ok = false;
        {
            // Closed before the file is removed: Windows refuses to remove
            // an open file.
            InstallRecordReader reader;
            ok = reader.open(file, stream_error);
            RecordEntry entry;
            // Runs until the reader refuses or reports the end; if open already failed, the loop
            // is not entered and its message stands.
            for (bool ended = false; ok && !ended;) ok = reader.next(entry, ended, stream_error);
        }
        EXPECT_FALSE(ok);
        // The full text must match the one from memory, not just its start, so both ways of
        // reading have to apply the same rules in the same order.
        EXPECT_EQ(stream_error, error);
        std::error_code ec;
        // The overload with an error code does not throw; on Windows a reader that still held the
        // file would show up here.
        fs::remove(file, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST(InstallRecord, StreamReadsWhatWasWritten) {
    InstallRecord record;
    record.build = 12;
    for (int i = 0; i < 3000; ++i) {  // more than one gzip chunk of lines
        char path[32];
        // Zero padding keeps number order and byte order the same: 00009 comes before 00010, while
        // a plain 10 would sort before 9.
        std::snprintf(path, sizeof path, "data/%05d.bin", i);
        record.files.push_back(record_entry(path, static_cast<std::uint64_t>(i), 1700000000 + i, 7, 'a'));
    }
    const fs::path file = fs::temp_directory_path() / "kovrel-stream-record.gz";
    std::string error;
    ASSERT_OK(write_install_record(file, record, error), error);
    std::size_t read = 0;
    {
        // Closed before the file is removed: Windows refuses to remove an
        // open file.
        InstallRecordReader reader;
        ASSERT_OK(reader.open(file, error), error);
        EXPECT_EQ(reader.build(), 12);
        EXPECT_EQ(reader.count(), 3000u);
        RecordEntry entry;
        // The end flag is tested before the entry is used, because the call that reports the end
        // brings no entry.
        for (bool ended = false;;) {
            ASSERT_OK(reader.next(entry, ended, error), error);
            if (ended) break;
            ASSERT_LT(read, record.files.size());
            EXPECT_EQ(entry.path, record.files[read].path);
            EXPECT_TRUE(entry.stamp == record.files[read].stamp);
            ++read;
        }
    }
    EXPECT_EQ(read, 3000u);
    std::error_code ec;
    fs::remove(file, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(TempDirTest, FileIndexListHoldsEntriesAsGiven) {
    FileIndexList list;
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "f/%05d", i);
        return std::string(text);
    };
    // Begins with p, so it sorts after the names that begin with f and can be the last entry. Its
    // number 2499 is a multiple of 3, which puts it among the entries kept.
    const std::string long_path(20000, 'p');
    std::vector<FileIndexEntry> given;
    std::uint64_t data_end = 0;
    for (int i = 0; i < 2500; ++i) {  // past a chunk of items
        FileIndexEntry entry;
        entry.path = i == 2499 ? long_path : name(i);
        entry.size = (1ull << 40) + static_cast<std::uint64_t>(i);
        entry.sha256 = sha256_hex(entry.path.data(), entry.path.size());
        entry.crc = 0xfffffff0u + static_cast<std::uint32_t>(i % 16);
        entry.method = kIndexMethodDeflate;
        // The first entry is pushed 2 to the 33rd bytes further, so all offsets need more than 32
        // bits and a narrowed one would show. Beyond that each gap is the least allowed: local
        // header plus name.
        entry.offset = data_end + kZipLocalHeaderSize + entry.path.size() + (i == 0 ? (1ull << 33) : 0);
        entry.stored_size = static_cast<std::uint64_t>(i);
        data_end = entry.offset + entry.stored_size;
        given.push_back(entry);
    }
    // Every third entry is kept, as a scan keeps the files it found wanting.
    for (std::size_t i = 0; i < given.size(); i += 3) list.push_back(given[i], static_cast<std::uint32_t>(i));
    ASSERT_EQ(list.size(), (given.size() + 2) / 3);
    // Position at in the list stands for entry at * 3 of the index, the number given to push_back;
    // ordinal() has to return it.
    for (std::size_t at = 0; at < list.size(); ++at) {
        const FileIndexEntry& expected = given[at * 3];
        EXPECT_EQ(list.check(at), FileIndexList::entry_check(expected));
        EXPECT_EQ(list.offset(at), expected.offset);
        EXPECT_EQ(list.stored_size(at), expected.stored_size);
        EXPECT_EQ(list.ordinal(at), at * 3);
    }

    // Read back whole from the index they came from, in the list's order.
    FileIndexHeader header;
    header.build = 3;
    header.bundle_file = "build-3-full.zip";
    // 22 bytes is the size of a zip's end record without a comment, left free behind the last
    // data.
    header.bundle_size = data_end + 22;
    // The header's file_count is not touched here, although lists of different lengths are
    // written: the composer counts the entries itself.
    const auto write_index = [&](const std::vector<FileIndexEntry>& entries) {
        std::string bytes, error;
        ASSERT_OK(compose_file_index(header, entries, bytes, error), error);
        updater_test::write_file(dir / "index.gz", bytes);
    };
    write_index(given);
    {
        ListedEntries walk;
        std::string error;
        ASSERT_OK(walk.open(dir / "index.gz", list, error), error);
        std::size_t read = 0;
        for (;;) {
            std::size_t at = 0;
            bool ended = false;
            FileIndexEntry entry;
            ASSERT_OK(walk.next(at, entry, ended, error), error);
            if (ended) break;
            ASSERT_EQ(at, read);
            EXPECT_EQ(entry.path, given[at * 3].path);
            EXPECT_EQ(entry.size, given[at * 3].size);
            EXPECT_EQ(entry.sha256, given[at * 3].sha256);
            ++read;
        }
        EXPECT_EQ(read, list.size());
    }

    // An index that no longer says what the list kept of it is refused by
    // the first entry that differs (closed before it is rewritten: Windows
    // keeps an open file).
    struct Case {
        const char* name;
        std::function<void(std::vector<FileIndexEntry>&)> change;
        std::string named;  // what the message names
    };
    // Number 300 is position 100 of the list. Shifting the offsets moves all later entries too,
    // because moving 300 alone would bring it into the header of 301. "f/0029z" sorts after
    // "f/00299" and before "f/00301", so the paths stay in order. With the entries cut to 300,
    // number 300 does not exist and the message names the index file instead.
    const std::vector<Case> cases = {
        {"another crc", [](std::vector<FileIndexEntry>& e) { e[300].crc ^= 1; }, name(300)},
        {"another place",
         [](std::vector<FileIndexEntry>& e) {
             for (std::size_t i = 300; i < e.size(); ++i) e[i].offset += 1;
         },
         name(300)},
        {"another path", [](std::vector<FileIndexEntry>& e) { e[300].path = "f/0029z"; },
         "f/0029z"},  // in order
        {"fewer entries", [](std::vector<FileIndexEntry>& e) { e.resize(300); }, path_text(dir / "index.gz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileIndexEntry> changed = given;
        c.change(changed);
        write_index(changed);
        ListedEntries walk;
        std::string error;
        // Opening succeeds although the content changed; the difference is found when the walk
        // reaches the entry.
        ASSERT_OK(walk.open(dir / "index.gz", list, error), error);
        bool failed = false;
        for (std::size_t read = 0; read <= list.size(); ++read) {
            std::size_t at = 0;
            bool ended = false;
            FileIndexEntry entry;
            if (!walk.next(at, entry, ended, error)) {
                failed = true;
                EXPECT_EQ(read, 100u) << "refused at the 300th entry of the index, the list's 101st";
                break;
            }
            ASSERT_FALSE(ended);
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(error, "file index changed while in use: " + c.named);
    }
}

// A pending record becomes the record once state.json names its build; the
// record serves only the build it was written for.
TEST_F(TempDirTest, InstallRecordAdoption) {
    const auto put = [this](const char* name, std::int32_t build) {
        InstallRecord record;
        record.build = build;
        record.files = {record_entry("a", 1, 5, 0, 'a')};
        std::string error;
        ASSERT_TRUE(write_install_record(dir / name, record, error)) << error;
    };
    struct Case {
        const char* name;
        int record_build;   // 0: none
        int pending_build;  // 0: none
        int installed;
        bool adopted;
        // Start of the reason; an empty one matches any text and checks nothing.
        const char* why;
    };
    // A pending record replaces the current one when its build is the installed one (4 gives way
    // to 5) and is dropped otherwise (6 while 4 is installed, which leaves the record of 4 in
    // use). With installed build 0 nothing is adopted. A record_build of -1 stands for a file that
    // is not gzip.
    const std::vector<Case> cases = {
        {"none", 0, 0, 5, false, ""},
        {"the installed build's", 5, 0, 5, true, ""},
        {"another build's", 4, 0, 5, false, "install record is of build 4, not of the installed build 5"},
        {"pending of the installed build", 4, 5, 5, true, ""},
        {"pending of a build never applied", 4, 6, 4, true, ""},
        {"pending, build unknown", 0, 6, 0, false, ""},
        {"damaged", -1, 0, 5, false, "install record: not a valid gzip stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty directory, or files adopted by the row before would take
        // part.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.record_build > 0) put(kInstallRecordName, c.record_build);
        if (c.record_build < 0) updater_test::write_file(dir / kInstallRecordName, "not gzip");
        if (c.pending_build > 0) put(kPendingInstallRecordName, c.pending_build);
        RecordFile record;
        std::string why;
        EXPECT_EQ(adopt_install_record(dir, c.installed, record, why), c.adopted);
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        if (c.adopted) {
            EXPECT_EQ(record.build, c.installed);
            EXPECT_EQ(record.files, 1u);
            EXPECT_EQ(record.path, dir / kInstallRecordName);
        }
        EXPECT_FALSE(updater_test::file_exists(dir / kPendingInstallRecordName)) << "adopted or dropped";
    }
}

// An index of `files` as pack would lay it out (the offsets are not looked
// at by the scan).
void write_index(const fs::path& path, std::int32_t build, const updater_test::Tree& files) {
    FileIndexHeader header;
    header.build = build;
    header.bundle_file = "full.zip";
    // 1 GiB, far more than the tests' files add up to, so the offsets stay inside the bundle.
    header.bundle_size = 1u << 30;
    std::vector<FileIndexEntry> entries;
    std::uint64_t offset = 0;
    for (const auto& file : files) {
        FileIndexEntry entry;
        entry.path = file.first;
        entry.size = file.second.size();
        entry.sha256 = sha256_hex(file.second.data(), file.second.size());
        entry.crc = crc32_update(kCrc32Initial, file.second.data(), file.second.size());
        entry.method = kIndexMethodStored;
        entry.stored_size = entry.size;
        entry.offset = offset + 100 + entry.path.size();
        offset = entry.offset + entry.stored_size;
        entries.push_back(entry);
    }
    header.file_count = entries.size();
    std::string bytes;
    std::string error;
    ASSERT_TRUE(compose_file_index(header, entries, bytes, error)) << error;
    updater_test::write_file(path, bytes);
}

// Holds the files and the state of one scan at a time: index.gz, the game folder and an optional
// record go in, and findings, last_progress and result come out. The helpers that read result must
// run before the next scan or a rewritten index.
class InstallScanTest : public TempDirTest {
protected:
    // `record`, when there is one, is written where the scan reads it.
    bool scan(const InstallRecord* record, bool hash_all, std::string& error) {
        ScanOptions options;
        // Declared at this level because options keeps a pointer to it; it has to live until
        // scan_installation returns.
        RecordFile file;
        if (record) {
            file.path = dir / "record.gz";
            file.build = record->build;
            file.files = record->files.size();
            if (!write_install_record(file.path, *record, error)) return false;
            options.record = &file;
        }
        options.hash_all = hash_all;
        // Without this, findings of an earlier scan would mix with the new ones in the map.
        findings.clear();
        options.on_finding = [this](const FileIndexEntry& entry, InstalledFileState state) {
            findings[entry.path] = state;
        };
        Updater updater;
        updater.progress = [this](const ProgressRecord& record) { last_progress = record; };
        return scan_installation(updater, dir / "index.gz", dir / "game", options, result, error);
    }
    // The record the last scan leaves for its build, as read back.
    InstallRecord record_after() {
        // EXPECT is used because googletest's ASSERT macros work just in functions that return
        // nothing.
        InstallRecord record;
        std::string error;
        EXPECT_TRUE(write_record_after_scan(result, dir / "after.gz", error)) << error;
        EXPECT_TRUE(read_install_record(dir / "after.gz", record, error)) << error;
        return record;
    }
    // The paths of the last scan's list, read back from the index.
    std::vector<std::string> needed_paths() {
        std::vector<std::string> paths;
        std::string error;
        // The paths are read from the index again through the list, so index.gz must still be the
        // one that was scanned.
        EXPECT_TRUE(visit_listed_entries(
            result.index_path, result.needed,
            [&paths](std::size_t, const FileIndexEntry& entry, std::string&) {
                paths.push_back(entry.path);
                return true;
            },
            error))
            << error;
        return paths;
    }
    std::map<std::string, InstalledFileState> findings;
    ProgressRecord last_progress;
    InstallScan result;
};

TEST_F(InstallScanTest, FindsWhatIsMissingOrDiffers) {
    const updater_test::Tree build = {
        {"same.txt", "same"}, {"changed.txt", "new text"}, {"truncated.bin", "0123456789"},
        {"gone.txt", "gone"}, {"dir/is.dir", "a file"},    {"empty", ""}};
    write_index(dir / "index.gz", 5, build);
    // changed.txt is 8 bytes long like the build's, so just its content tells them apart, while
    // truncated.bin already differs in length. The file inner makes dir/is.dir a folder.
    // players.txt is not in the index and must not be reported.
    updater_test::write_tree(dir / "game", {{"same.txt", "same"},
                                            {"changed.txt", "old text"},
                                            {"truncated.bin", "01234"},
                                            {"dir/is.dir/inner", "a folder where a file goes"},
                                            {"empty", ""},
                                            {"players.txt", "not the build's"}});
    std::string error;
    ASSERT_OK(scan(nullptr, false, error), error);
    EXPECT_EQ(findings,
              (std::map<std::string, InstalledFileState>{{"changed.txt", InstalledFileState::differs},
                                                         {"dir/is.dir", InstalledFileState::not_a_file},
                                                         {"gone.txt", InstalledFileState::missing},
                                                         {"truncated.bin", InstalledFileState::differs}}));
    EXPECT_EQ(needed_paths(),
              (std::vector<std::string>{"changed.txt", "dir/is.dir", "gone.txt", "truncated.bin"}));
    EXPECT_EQ(result.intact_files, 2u);
    EXPECT_EQ(result.missing_files, 1u);
    // Counts dir/is.dir as differing along with changed.txt and truncated.bin, although its
    // finding is not_a_file.
    EXPECT_EQ(result.differing_files, 3u);
    // In path order: "new text" 8, "a file" 6, "gone" 4 and ten digits.
    EXPECT_EQ(result.needed_bytes, 8u + 6u + 4u + 10u);
    EXPECT_TRUE(result.obsolete.empty()) << "without a record nothing is the updater's to delete";
    // Every file of the build is the updater's; only the intact ones carry
    // the time they were seen with.
    const InstallRecord after = record_after();
    EXPECT_EQ(after.build, 5);
    std::vector<std::string> stamped;
    std::vector<std::string> unstamped;
    for (const RecordEntry& entry : after.files) (entry.stamped ? stamped : unstamped).push_back(entry.path);
    EXPECT_EQ(stamped, (std::vector<std::string>{"empty", "same.txt"}));
    EXPECT_EQ(unstamped,
              (std::vector<std::string>{"changed.txt", "dir/is.dir", "gone.txt", "truncated.bin"}));
    EXPECT_EQ(last_progress.done, last_progress.total);
    EXPECT_EQ(last_progress.total, result.build_bytes);
}

// Large files hashed on several threads give the findings of one, in
// index order.
TEST_F(InstallScanTest, LargeFilesHashedTogetherAreFoundInOrder) {
    updater_test::Tree build, game;
    for (const char* name : {"a.pak", "b.pak", "c.pak", "d.pak"}) {
        // 9 MiB of one letter each; the game gets copies, and the two single-byte changes below
        // keep the sizes, so nothing short of hashing finds them.
        build[name] = std::string(9u << 20, name[0]);
        game[name] = build[name];
    }
    game["b.pak"][5u << 20] = 'x';
    game["d.pak"][0] = 'x';
    write_index(dir / "index.gz", 5, build);
    updater_test::write_tree(dir / "game", game);
    std::string error;
    ASSERT_OK(scan(nullptr, false, error), error);
    EXPECT_EQ(findings, (std::map<std::string, InstalledFileState>{{"b.pak", InstalledFileState::differs},
                                                                   {"d.pak", InstalledFileState::differs}}));
    EXPECT_EQ(needed_paths(), (std::vector<std::string>{"b.pak", "d.pak"}));
    EXPECT_EQ(result.hashed_bytes, 4u * (9u << 20));
}

TEST_F(InstallScanTest, TheRecordSparesHashingAndNamesObsoleteFiles) {
    const std::string big(300000, 'b');
    write_index(dir / "index.gz", 6, {{"big.pak", big}, {"Data/Renamed.txt", "r"}, {"kept.txt", "k"}});
    updater_test::write_tree(dir / "game", {{"big.pak", big},
                                            {"Data/Renamed.txt", "r"},
                                            {"kept.txt", "k"},
                                            {"old/removed.txt", "removed in build 6"},
                                            {"players.txt", "mine"}});
    std::string error;
    ASSERT_OK(scan(nullptr, false, error), error);
    EXPECT_EQ(result.hashed_bytes, big.size() + 2) << "no record: everything of the right size is hashed";
    // As the updater would record it after installing build 5, under the
    // old letter case, and without "kept.txt".
    InstallRecord record = record_after();
    record.build = 5;
    // kept.txt then has no recorded stamp, and its single byte is what the next scan must hash.
    record.files.erase(std::remove_if(record.files.begin(), record.files.end(),
                                      [](const RecordEntry& entry) { return entry.path == "kept.txt"; }),
                       record.files.end());
    // The old name stands beside "Data/Renamed.txt", which the scan recorded. The index does not
    // have this exact spelling, so it tests that obsolete files are matched without regard to
    // letter case.
    record.files.push_back(record_entry("data/renamed.txt", 1, 0, 0, 'c'));
    record.files.push_back(record_entry("old/removed.txt", 18, 0, 0, 'd'));
    // Records are refused when their paths are out of order, and the two entries were added at the
    // end.
    std::sort(record.files.begin(), record.files.end(),
              [](const RecordEntry& a, const RecordEntry& b) { return a.path < b.path; });
    ASSERT_OK(scan(&record, false, error), error);
    EXPECT_EQ(result.hashed_bytes, 1u) << "only the file whose stamp the record does not hold";
    EXPECT_EQ(result.obsolete, std::vector<std::string>{"old/removed.txt"})
        << "a name differing only in letter case is the build's file; the player's file is not the updater's";
    ASSERT_OK(scan(&record, true, error), error);
    EXPECT_EQ(result.hashed_bytes, big.size() + 2) << "hash_all looks at every file";

    // A record that says other bytes for the same stamp is believed: the
    // file is fetched again, which costs bytes, never correctness.
    for (RecordEntry& entry : record.files)
        if (entry.path == "big.pak") entry.sha256[0] ^= 1;
    // The flipped digest differs from the index while size and time agree with the file, so
    // big.pak counts as differing without a look at its bytes.
    ASSERT_OK(scan(&record, false, error), error);
    EXPECT_EQ(findings,
              (std::map<std::string, InstalledFileState>{{"big.pak", InstalledFileState::differs}}));

    // Recorded as still to be installed: hashed, whatever its time.
    for (RecordEntry& entry : record.files)
        if (entry.path == "big.pak") entry.stamped = false;
    // The recorded digest is still the flipped one, yet nothing is found: the hash of the file
    // decides here, not the record. The count is big.pak's 300000 bytes plus the 1 of kept.txt.
    ASSERT_OK(scan(&record, false, error), error);
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(result.hashed_bytes, big.size() + 1);
    for (RecordEntry& entry : record.files)
        if (entry.path == "big.pak") entry.stamped = true;

    // Touched since it was recorded: hashed again, found intact.
    for (RecordEntry& entry : record.files)
        if (entry.path == "big.pak") entry.stamp.modified_seconds -= 10;
    // A stamp that is 10 seconds off is no match, so big.pak is hashed again and the flipped
    // digest has no say.
    ASSERT_OK(scan(&record, false, error), error);
    EXPECT_TRUE(findings.empty());
    EXPECT_EQ(result.hashed_bytes, big.size() + 1);
}

// The change list since the recorded build: the files it names are
// compared as the index's are, every other recorded file must still be as
// recorded, and only what it removes is obsolete; the record after it is
// the earlier record merged with the list.
TEST_F(InstallScanTest, AChangeListIsScannedAgainstTheRecordOfItsBuild) {
    const updater_test::Tree build4 = {
        {"a.txt", "a4"}, {"b.txt", "b4"}, {"c.txt", "c4"}, {"gone.txt", "removed in 5"}};
    write_index(dir / "index.gz", 4, build4);
    updater_test::write_tree(dir / "game", build4);
    updater_test::write_file(dir / "game" / "players.txt", "mine");
    std::string error;
    // This scan records build 4 with the stamps of the files just written, which the scan of the
    // change list then relies on.
    ASSERT_OK(scan(nullptr, false, error), error);
    InstallRecord record = record_after();
    // Build 5 changes b.txt, adds d.txt and removes gone.txt.
    FileIndexHeader header;
    header.build = 5;
    header.since = 4;
    header.bundle_file = "full.zip";
    header.bundle_size = 1u << 30;
    header.removed = {"gone.txt"};
    std::vector<FileIndexEntry> entries;
    for (const auto& file : updater_test::Tree{{"b.txt", "b5"}, {"d.txt", "d5"}}) {
        FileIndexEntry entry;
        entry.path = file.first;
        entry.size = file.second.size();
        entry.sha256 = sha256_hex(file.second.data(), file.second.size());
        entry.method = kIndexMethodStored;
        entry.stored_size = entry.size;
        // The list names b.txt and d.txt alone, each placed 100 bytes after the data before it;
        // that leaves room for header and name.
        entry.offset = (entries.empty() ? 0 : entries.back().offset + entries.back().stored_size) + 100;
        entries.push_back(entry);
    }
    std::string bytes;
    ASSERT_OK(compose_file_changes(header, entries, bytes, error), error);
    updater_test::write_file(dir / "index.gz", bytes);

    ASSERT_OK(scan(&record, false, error), error);
    // b.txt is needed because its recorded digest is not the list's, with no hashing; d.txt is
    // needed because it is missing.
    EXPECT_EQ(needed_paths(), (std::vector<std::string>{"b.txt", "d.txt"}));
    EXPECT_EQ(result.record_kept, 2u) << "a.txt and c.txt, as recorded";
    EXPECT_EQ(result.obsolete, std::vector<std::string>{"gone.txt"})
        << "the player's file is not the updater's";
    EXPECT_EQ(result.hashed_bytes, 0u) << "the record says what each file holds";
    // The merged record has the kept files with their stamps and the two needed files unstamped,
    // since they are not installed yet.
    const InstallRecord after = record_after();
    EXPECT_EQ(after.build, 5);
    std::vector<std::string> paths;
    for (const RecordEntry& entry : after.files)
        paths.push_back(entry.path + (entry.stamped ? "" : " (to hash)"));
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt (to hash)", "c.txt", "d.txt (to hash)"}));
    std::array<unsigned char, 32> d_sha{};
    sha256_from_hex(entries[1].sha256, d_sha);
    // Entry 3 is d.txt: the record already holds the digest the list gives for it, although the
    // file is not there yet.
    EXPECT_TRUE(after.files[3].sha256 == d_sha);

    // Without the record of its build, or with a recorded file that is not
    // as recorded, the list cannot decide.
    record.build = 3;
    EXPECT_FALSE(scan(&record, false, error));
    EXPECT_EQ(error, "change list since build 4 needs the install record of that build");
    record.build = 4;
    // Same length as "c4", and not named by the list: there is no list entry to fetch it by, so
    // the scan fails and names it.
    updater_test::write_file(dir / "game" / "c.txt", "c?");
    EXPECT_FALSE(scan(&record, false, error));
    EXPECT_EQ(result.not_as_recorded, "c.txt");
    EXPECT_EQ(error.rfind("installed file not as its record says: ", 0), 0u) << error;
    // Touched but the same bytes: hashed again and kept, with its new stamp.
    updater_test::write_file(dir / "game" / "c.txt", "c4");
    ASSERT_OK(scan(&record, false, error), error);
    EXPECT_EQ(result.refreshed.size(), 1u);
    EXPECT_TRUE(record_after().files[2].stamped);
}

std::string raw_deflate(const std::string& data) { return deflated(data, -MAX_WBITS); }

// A bundle-like file: each file's stored bytes after a filler the size of a
// local header, and the index entries that say where they are.
struct FakeBundle {
    std::string bytes;
    std::vector<FileIndexEntry> entries;
    // Entries must be added in path order, since the index written from them requires it. The
    // digest is taken over the unpacked data, the stored size over the packed bytes.
    void add(const std::string& path, const std::string& data, bool deflate) {
        // Room beyond the least local header, so that an entry spoiled to
        // run longer still leaves an index the reader takes.
        bytes += std::string(kZipLocalHeaderSize + path.size() + 16, 'h');
        FileIndexEntry entry;
        entry.path = path;
        entry.size = data.size();
        entry.sha256 = sha256_hex(data.data(), data.size());
        entry.method = deflate ? kIndexMethodDeflate : kIndexMethodStored;
        const std::string stored = deflate ? raw_deflate(data) : data;
        // Read after the filler and before the data is appended, so it points at the first stored
        // byte.
        entry.offset = bytes.size();
        entry.stored_size = stored.size();
        bytes += stored;
        entries.push_back(entry);
    }
};

class EntryStageTest : public TempDirTest {
protected:
    // Writes the bundle and an index for it, lists all entries and stages them. The staging
    // directory is not emptied, so a second call goes on from what the first left.
    bool stage(const FakeBundle& bundle, std::string& error) {
        updater_test::write_file(dir / "full.zip", bundle.bytes);
        Updater updater;
        const fs::path path = dir / "full.zip";
        // Answers range requests from the local file, so staging runs without a network.
        const RangeFetcher read = [&](const RangeFetch& spans, const RangeSink& sink,
                                      RangeFetchResult& result, std::string& read_error) {
            return read_ranges(updater, path, spans, sink, result, read_error);
        };
        EntryStaging staging;
        FileIndexHeader header;
        header.build = 2;
        header.bundle_file = "full.zip";
        // Larger than the file, so that entries spoiled to run longer, or a file cut short, get
        // past the index's own checks and are met while staging.
        header.bundle_size = bundle.bytes.size() + 1024;
        std::string index;
        if (!compose_file_index(header, bundle.entries, index, error)) return false;
        updater_test::write_file(dir / "index.gz", index);
        FileIndexList entries;
        for (std::size_t i = 0; i < bundle.entries.size(); ++i)
            entries.push_back(bundle.entries[i], static_cast<std::uint32_t>(i));
        return stage_entries(entries, dir / "index.gz", nullptr, dir / "staging", RangeFetch(), read, staging,
                             error);
    }
};

TEST_F(EntryStageTest, StagesEachEntryByteExact) {
    const std::string text = std::string(100000, 'x') + "end\n";
    const std::string noise = updater_test::random_bytes(70000, 3);
    FakeBundle bundle;
    bundle.add("a/text.txt", text, true);
    bundle.add("b/noise.bin", noise, false);
    bundle.add("c/empty", "", false);
    std::string error;
    ASSERT_OK(stage(bundle, error), error);
    EXPECT_EQ(updater_test::read_file(dir / "staging" / "a" / "text.txt"), text);
    EXPECT_TRUE(updater_test::read_file(dir / "staging" / "b" / "noise.bin") == noise);
    EXPECT_TRUE(updater_test::file_exists(dir / "staging" / "c" / "empty"));
    EXPECT_EQ(updater_test::list_files(dir / "staging"),
              (std::vector<std::string>{"a/text.txt", "b/noise.bin", "c/empty"}));

    // What a cut run verified is kept: the bundle's bytes for it are no
    // longer read (they are spoiled here, and the staging still passes).
    FakeBundle spoiled = bundle;
    // XOR with a value other than 0 changes each byte, so reading them again could not give the
    // right text.
    for (std::size_t i = 0; i < bundle.entries[0].stored_size; ++i)
        spoiled.bytes[bundle.entries[0].offset + i] ^= 0x55;
    ASSERT_OK(stage(spoiled, error), error);
    EXPECT_EQ(updater_test::read_file(dir / "staging" / "a" / "text.txt"), text);
}

// Each way the bytes can disagree with the index: the file is refused by
// name and nothing of it is left in the staging directory.
TEST_F(EntryStageTest, RefusesEntriesThatDisagreeWithTheIndex) {
    const std::string text = std::string(50000, 't') + "tail";
    struct Case {
        const char* name;
        std::function<void(FakeBundle&)> spoil;
        std::string message;
    };
    // Entry 0 is the deflated one, entry 1 the stored one. The text has 50004 bytes, so a size of
    // 50003 or 50005 in the index is caught while unpacking. Three stored bytes too few cut the
    // stream's end; three too many run into the filler of the next entry, whose 16 spare bytes
    // keep the index valid.
    const std::vector<Case> cases = {
        {"other bytes of the same size", [](FakeBundle& b) { b.entries[0].sha256 = std::string(64, '0'); },
         "does not match the file index (sha256 "},
        {"inflates past its size", [](FakeBundle& b) { b.entries[0].size -= 1; }, "longer than its size"},
        {"inflates short of its size", [](FakeBundle& b) { b.entries[0].size += 1; },
         "bytes, the index says"},
        {"stored size too small", [](FakeBundle& b) { b.entries[0].stored_size -= 3; },
         "deflate stream does not end"},
        {"stored size too large", [](FakeBundle& b) { b.entries[0].stored_size += 3; },
         "data after the end of its deflate stream"},
        {"not deflate data",
         [](FakeBundle& b) {
             // 0xff starts a deflate block of type 3, which the format reserves, so unpacking
             // fails at the first byte.
             for (std::size_t i = 0; i < 8; ++i) b.bytes[b.entries[0].offset + i] = static_cast<char>(0xff);
         },
         "not a deflate stream"},
        {"bundle ends inside the entry",
         [](FakeBundle& b) { b.bytes.resize(b.entries[0].offset + b.entries[0].stored_size / 2); },
         "ends past the file's"},
        {"stored entry with other bytes", [](FakeBundle& b) { b.bytes[b.entries[1].offset] ^= 1; },
         "entry of s/stored.bin does not match the file index (sha256 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file that passed in an earlier row would be kept and its spoiled bytes not read, so
        // each row needs an empty staging directory.
        fs::remove_all(dir / "staging");
        FakeBundle bundle;
        bundle.add("d/deflated.txt", text, true);
        bundle.add("s/stored.bin", "stored bytes", false);
        // Spoiled after both files are added, so offsets and digests were taken from the good
        // bytes.
        c.spoil(bundle);
        std::string error;
        EXPECT_FALSE(stage(bundle, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // A bundle too short for the index is refused before any file is
        // written; every other fault names its file.
        if (c.message != "ends past the file's") {
            EXPECT_EQ(error.rfind("entry of ", 0), 0u) << "the file is named: " << error;
        }
        // The deflated file can pass while the stored one is refused, as in the last row; any
        // other name would be a leftover.
        for (const std::string& left : updater_test::list_files(dir / "staging"))
            EXPECT_EQ(left, "d/deflated.txt") << "only a file that passed stays";
    }
}

}  // namespace
}  // namespace updater
