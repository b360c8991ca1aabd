// Writing and reading the file index. The reader trusts nothing of what it
// reads: the index is checked against the signed manifest's SHA-256 before
// it is read, but a broken pack or a hostile signer must still end in an
// error, never in a path outside the installation or an unbounded buffer.
#include "updater/index/file_index.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/index/gzip_lines.h"
#include "updater/index/line_fields.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// The first line tells the two forms apart, and the reader compares it whole, so a line with
// another number after the name is refused before anything else is read.
const char kMagicLine[] = "kovrel-file-index 1";
const char kChangesMagicLine[] = "kovrel-file-changes 1";
const char kWhat[] = "file index";
// The end of central directory record: the least a zip holds after the
// last entry's data.
constexpr std::uint64_t kZipEndRecordSize = 22;

// Checks an index line by line and is fed by both the visitor readers and FileIndexReader. Header
// lines move `stage` forward one step at a time; once it is `done`, each line is an entry whose
// offset is worked out from the entries before it. It holds only references to the header and the
// visitor, so both must outlive it, and after any failure the reading has to stop.
struct LineReader {
    FileIndexHeader& header;
    const FileIndexVisitor& visit;
    // Where the header's reading is: an index's lines are the magic, build,
    // bundle and files ones; a change list has since and removed ones too.
    enum class Stage { magic, build, since, bundle, removed, removed_paths, files, done };
    Stage stage = Stage::magic;
    bool changes = false;
    std::uint64_t removed_left = 0;
    // Entries accepted so far. It rises only after a line has passed the checks, so messages
    // number the line at hand as entries + 1.
    std::uint64_t entries = 0;
    std::uint64_t data_end = 0;  // where the previous entry's data ends
    std::string previous_path;

    LineReader(FileIndexHeader& header_, const FileIndexVisitor& visit_) : header(header_), visit(visit_) {}

    bool header_done() const { return stage == Stage::done; }

    // Always returns false, so that a check can set the message and leave in one statement.
    bool fail_entry(const std::string& what, std::string& error) const {
        error = "file index entry " + std::to_string(entries + 1) + ": " + what;
        return false;
    }

    // Takes one header line and moves to the stage that must follow it. The order is fixed: a
    // missing, repeated or swapped line fails because its prefix is not the one the current stage
    // expects.
    bool header_line(const std::string& line, std::string& error) {
        const auto bad = [&](const std::string& what) {
            error = "file index header: " + what;
            return false;
        };
        std::uint64_t number = 0;
        switch (stage) {
            case Stage::magic:
                // Remembered for the later stages: only a change list goes through since, removed
                // and the removed paths, while a whole index goes from build to bundle to files
                // and leaves `since` at 0.
                changes = line == kChangesMagicLine;
                if (line != kMagicLine && !changes)
                    return bad("not a file index of this version: " + shown_text(line));
                stage = Stage::build;
                return true;
            case Stage::build:
                // The number is parsed as 64 bits and compared with INT32_MAX before the cast
                // below, so a large value is refused instead of turning into another build number.
                // Zero is refused too, as 0 in `since` marks a whole index.
                if (line.rfind("build ", 0) != 0 || !parse_decimal(line.substr(6), number) || number == 0 ||
                    number > INT32_MAX)
                    return bad("bad build line: " + shown_text(line));
                header.build = static_cast<std::int32_t>(number);
                stage = changes ? Stage::since : Stage::bundle;
                return true;
            case Stage::since:
                // Compared with header.build, which the build line has already set. A list of
                // changes from a build to itself is refused.
                if (line.rfind("since ", 0) != 0 || !parse_decimal(line.substr(6), number) || number == 0 ||
                    number > INT32_MAX || static_cast<std::int32_t>(number) == header.build)
                    return bad("bad since line: " + shown_text(line));
                header.since = static_cast<std::int32_t>(number);
                stage = Stage::bundle;
                return true;
            case Stage::bundle: {
                // The size follows the last space, so the bundle's name may itself hold spaces. In
                // "bundle pack.zip 1000" the last space is at 15: the name is the 8 characters
                // from 7 and the size starts at 16. A last space at 7 or before means there is no
                // name, as in "bundle 1000", where it is at 6.
                const std::size_t last = line.rfind(' ');
                if (line.rfind("bundle ", 0) != 0 || last == std::string::npos || last <= 7 ||
                    !parse_decimal(line.substr(last + 1), number))
                    return bad("bad bundle line: " + shown_text(line));
                header.bundle_file = line.substr(7, last - 7);
                // Control characters are refused in the name. The cast to unsigned keeps UTF-8
                // bytes from 0x80 up from counting as negative, and so as below 0x20, where char
                // is signed.
                for (char c : header.bundle_file)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                        return bad("bad bundle line: " + shown_text(line));
                header.bundle_size = number;
                stage = changes ? Stage::removed : Stage::files;
                return true;
            }
            case Stage::removed:
                if (line.rfind("removed ", 0) != 0 || !parse_decimal(line.substr(8), number) ||
                    number > kMaxRemovedPaths)
                    return bad("bad removed line: " + shown_text(line));
                removed_left = number;
                // With no paths to come, the removed_paths stage must be skipped: it would take
                // the files line for a path, and counting removed_left down from 0 would wrap.
                stage = number > 0 ? Stage::removed_paths : Stage::files;
                return true;
            case Stage::removed_paths: {
                std::string why;
                if (!check_plain_path(line, why)) return bad("removed path: " + why);
                // std::string compares bytes as unsigned, which is the byte-wise order the format
                // asks for. Requiring strictly less refuses a repeated path as well, with only the
                // last one to look at.
                if (!header.removed.empty() && !(header.removed.back() < line))
                    return bad("removed path out of order or repeated: " + shown_text(line));
                header.removed.push_back(line);
                if (--removed_left == 0) stage = Stage::files;
                return true;
            }
            // Only the files stage arrives here, since line() sends nothing to this method once
            // the stage is done. The count reserves no memory; it is only compared with the
            // entries that come.
            default:
                if (line.rfind("files ", 0) != 0 || !parse_decimal(line.substr(6), number))
                    return bad("bad files line: " + shown_text(line));
                header.file_count = number;
                stage = Stage::done;
                return true;
        }
    }

    // Parses and checks one entry completely before it touches the running state or calls the
    // visitor, so a visitor never sees an entry that failed a check.
    bool entry_line(const std::string& line, std::string& error) {
        // Stops at the first entry too many, before it is visited. Too few can only be known at
        // the end of the stream, which finish() checks.
        if (entries >= header.file_count) return fail_entry("more entries than the header's count", error);
        const std::vector<std::string> fields = split_fields(line, '\t', 7);
        if (fields.size() != 7) return fail_entry("malformed line: " + shown_text(line), error);
        FileIndexEntry entry;
        entry.sha256 = fields[0];
        if (!is_lower_hex(entry.sha256, 64)) return fail_entry("bad sha256: " + shown_text(fields[0]), error);
        std::uint64_t method = 0;
        std::uint64_t gap = 0;
        if (!parse_decimal(fields[1], entry.size))
            return fail_entry("bad size: " + shown_text(fields[1]), error);
        if (!is_lower_hex(fields[2], 8)) return fail_entry("bad crc32: " + shown_text(fields[2]), error);
        // The digits were checked just above, so strtoul has no bad input to report, and eight
        // hexadecimal digits fit in 32 bits.
        entry.crc = static_cast<std::uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 16));
        if (!parse_decimal(fields[3], method) ||
            (method != kIndexMethodStored && method != kIndexMethodDeflate))
            return fail_entry("bad method: " + shown_text(fields[3]), error);
        entry.method = static_cast<int>(method);
        if (!parse_decimal(fields[4], gap)) return fail_entry("bad gap: " + shown_text(fields[4]), error);
        if (!parse_decimal(fields[5], entry.stored_size))
            return fail_entry("bad stored size: " + shown_text(fields[5]), error);
        entry.path = fields[6];
        std::string why;
        if (!check_plain_path(entry.path, why)) return fail_entry(why, error);
        // Strictly ascending: a path named twice would be fetched, staged
        // and judged twice with different answers.
        if (entries > 0 && !(previous_path < entry.path))
            return fail_entry("path out of order or repeated: " + shown_text(entry.path), error);
        if (entry.method == kIndexMethodStored && entry.stored_size != entry.size)
            return fail_entry("stored entry whose stored size is not its size: " + shown_text(entry.path),
                              error);
        // The gap holds at least the entry's local header and name, so no
        // entry's data can start inside another's.
        if (gap < kZipLocalHeaderSize + entry.path.size())
            return fail_entry("entry overlaps the one before it: " + shown_text(entry.path), error);
        // The last place where entry data may end. A bundle too small for the end record gives 0,
        // and every entry then fails, because its gap is at least 30.
        const std::uint64_t limit =
            header.bundle_size >= kZipEndRecordSize ? header.bundle_size - kZipEndRecordSize : 0;
        // Written as subtractions because the sum of three numbers from the file could wrap around
        // and seem small. Each test makes the next subtraction valid. With a bundle of 1000 bytes
        // the limit is 978; after data_end 500 and a gap of 40, a stored size of 438 just fits and
        // 439 is refused.
        if (gap > limit || data_end > limit - gap || entry.stored_size > limit - data_end - gap)
            return fail_entry("entry lies past the bundle's end: " + shown_text(entry.path), error);
        entry.offset = data_end + gap;
        data_end = entry.offset + entry.stored_size;
        // The state moves on before the visit, and the visitor comes last: its false, with its own
        // error, ends the reading as it is.
        ++entries;
        previous_path = entry.path;
        return visit(entry, error);
    }

    bool line(const std::string& text, std::string& error) {
        if (!header_done()) return header_line(text, error);
        return entry_line(text, error);
    }

    // To be called once the stream has ended without an error. It catches what no single line can
    // show: text that stops within the header, or fewer entries than the header promised.
    bool finish(std::string& error) {
        if (!header_done()) {
            error = "file index header: incomplete";
            return false;
        }
        if (entries != header.file_count) {
            error = "file index holds " + std::to_string(entries) + " entries, its header says " +
                    std::to_string(header.file_count);
            return false;
        }
        return true;
    }
};

}  // namespace

// Build 42 gives "build-42-index.gz".
std::string file_index_name(std::int32_t build_number) {
    return "build-" + std::to_string(build_number) + "-index.gz";
}

std::string file_changes_name(std::int32_t build_number, std::int32_t since) {
    return "build-" + std::to_string(build_number) + "-since-" + std::to_string(since) + ".gz";
}

// The index's or change list's gzip bytes from its header lines and
// entries; `what` names it in messages.
static bool compose_lines(const std::string& head, const std::vector<FileIndexEntry>& entries,
                          const char* what, std::string& gzip_bytes, std::string& error) {
    GzipWriter writer;
    // The count comes from `entries` itself; the header's file_count is not looked at by the
    // writer, so the two cannot disagree in the output.
    std::string text = head + "files " + std::to_string(entries.size()) + "\n";
    std::string gzip_error;
    if (!gzip_start(writer, gzip_error)) {
        error = std::string("cannot write ") + what + ": " + gzip_error;
        return false;
    }
    // Turns offsets into gaps, the reverse of entry_line's sum. An entry at offset 40 with 100
    // stored bytes is written with gap 40 and moves data_end to 140; the next at offset 200 gets
    // gap 60, and the reader finds 140 + 60 = 200 again.
    std::uint64_t data_end = 0;
    for (const FileIndexEntry& entry : entries) {
        // Must come before the subtraction below, which is unsigned and would turn an entry that
        // starts too early into a huge gap.
        if (entry.offset < data_end) {
            error = std::string("cannot write ") + what + ": entries overlap at " + entry.path;
            return false;
        }
        // Eight digits and the terminating zero. The padding matters: the reader wants eight
        // digits, so a CRC of 0x1f is written as 0000001f.
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(entry.crc));
        text += entry.sha256 + "\t" + std::to_string(entry.size) + "\t" + crc + "\t" +
                std::to_string(entry.method) + "\t" + std::to_string(entry.offset - data_end) + "\t" +
                std::to_string(entry.stored_size) + "\t" + entry.path + "\n";
        data_end = entry.offset + entry.stored_size;
        // Hands the text over in pieces of about 64 KiB, so the uncompressed lines of a large
        // build are never all held at once. What is left goes out after the loop.
        if (text.size() >= 64 * 1024) {
            if (!gzip_add(writer, text, gzip_error)) {
                error = std::string("cannot write ") + what + ": " + gzip_error;
                return false;
            }
            text.clear();
        }
    }
    if (!gzip_add(writer, text, gzip_error) || !gzip_finish(writer, gzip_error)) {
        error = std::string("cannot write ") + what + ": " + gzip_error;
        return false;
    }
    // The caller's bytes are replaced only here, so they stay as they were on any failure.
    gzip_bytes.swap(writer.out);
    return true;
}

bool compose_file_index(const FileIndexHeader& header, const std::vector<FileIndexEntry>& entries,
                        std::string& gzip_bytes, std::string& error) {
    return compose_lines(std::string(kMagicLine) + "\nbuild " + std::to_string(header.build) + "\nbundle " +
                             header.bundle_file + " " + std::to_string(header.bundle_size) + "\n",
                         entries, "file index", gzip_bytes, error);
}

bool compose_file_changes(const FileIndexHeader& header, const std::vector<FileIndexEntry>& entries,
                          std::string& gzip_bytes, std::string& error) {
    // The lines must come in the order of LineReader's stages, with since before bundle and the
    // removed paths right after their count. The paths are written in the order given, and the
    // reader refuses them unless they ascend.
    std::string head = std::string(kChangesMagicLine) + "\nbuild " + std::to_string(header.build) +
                       "\nsince " + std::to_string(header.since) + "\nbundle " + header.bundle_file + " " +
                       std::to_string(header.bundle_size) + "\nremoved " +
                       std::to_string(header.removed.size()) + "\n";
    for (const std::string& path : header.removed) head += path + "\n";
    return compose_lines(head, entries, "change list", gzip_bytes, error);
}

namespace {

// The lines of one reading, the caller's header filled once its lines are
// read.
LineVisitor index_lines(LineReader& reader, FileIndexHeader& header) {
    // Holds references to both arguments, so they must live until the reading ends; each caller
    // uses it within a single call.
    return [&reader, &header](const std::string& line, std::string& error) {
        if (!reader.line(line, error)) return false;
        // True once only, right after the files line: the first entry raises `entries` before
        // control returns here. The header is thus filled before the first visit, and also for an
        // index with no entries.
        if (reader.header_done() && reader.entries == 0) header = reader.header;
        return true;
    };
}

}  // namespace

static bool read_file_index_unguarded(const FileIndexSource& source, FileIndexHeader& header,
                                      const FileIndexVisitor& visit, std::string& error) {
    // The header is gathered here and copied out when complete, so a fault in a header line leaves
    // the caller's header untouched. A fault in a later entry does not undo the copy.
    FileIndexHeader read_header;
    LineReader reader(read_header, visit);
    // finish() runs only when the whole stream was read, so an earlier error is not replaced by
    // one about missing entries.
    return read_gzip_lines(source, kMaxIndexLine, kWhat, index_lines(reader, header), error) &&
           reader.finish(error);
}

bool read_file_index(const FileIndexSource& source, FileIndexHeader& header, const FileIndexVisitor& visit,
                     std::string& error) {
    return run_guarded("reading the file index", error, [&](std::string& inner_error) {
        return read_file_index_unguarded(source, header, visit, inner_error);
    });
}

static bool read_file_index_file_unguarded(const fs::path& path, FileIndexHeader& header,
                                           const FileIndexVisitor& visit, std::string& error) {
    FileIndexHeader read_header;
    LineReader reader(read_header, visit);
    return read_gzip_lines_file(path, kMaxIndexLine, kWhat, index_lines(reader, header), error) &&
           reader.finish(error);
}

bool read_file_index_file(const fs::path& path, FileIndexHeader& header, const FileIndexVisitor& visit,
                          std::string& error) {
    return run_guarded("reading the file index", error, [&](std::string& inner_error) {
        return read_file_index_file_unguarded(path, header, visit, inner_error);
    });
}

// What an open reader keeps between calls. Members are destroyed in reverse order, so `file`,
// declared first, is closed after `lines`, which reads from it. `visit` likewise outlives
// `checks`, which refers to it.
struct FileIndexReader::State {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    std::unique_ptr<GzipLineReader> lines;
    FileIndexHeader header;
    FileIndexEntry* slot = nullptr;  // where the line reader's visitor puts an entry
    bool filled = false;
    FileIndexVisitor visit;
    std::unique_ptr<LineReader> checks;
    std::string text;
};

FileIndexReader::FileIndexReader() = default;
FileIndexReader::~FileIndexReader() = default;

bool FileIndexReader::open(const fs::path& path, std::string& error) {
    // Opening again starts afresh: the earlier file and all progress are dropped, and a reference
    // got from header() before is no longer valid.
    state_.reset(new State());
    State& s = *state_;
    // Cleared so that a value left by an earlier call is not given as the reason when opening
    // fails without setting errno. It is saved first thing after the failure, before the calls
    // that build the message can change it.
    errno = 0;
    s.file.reset(open_file(path, "rb"));
    if (!s.file) {
        const int code = errno;
        error = "cannot read " + std::string(kWhat) + ": " + path_text(path) + " (" +
                (code ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    s.lines.reset(new GzipLineReader(gzip_file_source(s.file.get(), path, kWhat), kMaxIndexLine, kWhat));
    // Turns the checker's visitor into a result for next(): the entry goes straight to where
    // next() pointed `slot`. Capturing the state by reference works because it stays at one place
    // on the heap.
    s.visit = [&s](const FileIndexEntry& entry, std::string&) {
        *s.slot = entry;
        s.filled = true;
        return true;
    };
    s.checks.reset(new LineReader(s.header, s.visit));
    while (!s.checks->header_done()) {
        bool ended = false;
        if (!s.lines->next(s.text, ended, error)) return false;
        // The header is not done here, so finish() fails and gives the message for an incomplete
        // one.
        if (ended) return s.checks->finish(error);
        if (!s.checks->line(s.text, error)) return false;
    }
    return true;
}

// Needs an earlier open(), as there is no state before it; the same holds for next().
const FileIndexHeader& FileIndexReader::header() const { return state_->header; }

// Feeds lines to the checker until its visitor has filled `entry`. As the entry is written only
// after its line passed the checks, it is left unchanged on a bad line and at the end.
bool FileIndexReader::next(FileIndexEntry& entry, bool& ended, std::string& error) {
    State& s = *state_;
    ended = false;
    s.slot = &entry;
    s.filled = false;
    while (!s.filled) {
        bool stream_ended = false;
        if (!s.lines->next(s.text, stream_ended, error)) return false;
        if (stream_ended) {
            // The end is reported only if the count of entries is right; an index cut short gives
            // an error, not `ended`.
            if (!s.checks->finish(error)) return false;
            ended = true;
            return true;
        }
        if (!s.checks->line(s.text, error)) return false;
    }
    return true;
}

static bool read_file_index_bytes_unguarded(const void* data, std::size_t size, FileIndexHeader& header,
                                            const FileIndexVisitor& visit, std::string& error) {
    FileIndexHeader read_header;
    LineReader reader(read_header, visit);
    return read_gzip_lines_bytes(data, size, kMaxIndexLine, kWhat, index_lines(reader, header), error) &&
           reader.finish(error);
}

bool read_file_index_bytes(const void* data, std::size_t size, FileIndexHeader& header,
                           const FileIndexVisitor& visit, std::string& error) {
    return run_guarded("reading the file index", error, [&](std::string& inner_error) {
        return read_file_index_bytes_unguarded(data, size, header, visit, inner_error);
    });
}

}  // namespace updater
