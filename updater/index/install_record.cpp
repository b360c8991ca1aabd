// Reading and writing the installation's record. The record lives in the
// player's updater directory, where a crash, a disk error or a copied folder
// can leave anything: every fault is an error, and the caller then hashes
// the build's files as if there were no record.
#include "updater/index/install_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/index/gzip_lines.h"
#include "updater/index/line_fields.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"

namespace updater {

// Records are turned into text lines and back, with gzip underneath in both directions. Reading
// sends every line through RecordLines, whether read_record gathers the entries into an
// InstallRecord or InstallRecordReader hands them out one by one, so both accept the same files.
// Writing goes through RecordComposer, called as start, add for each entry, then finish, with its
// bytes going to a string or to a file. adopt_install_record uses the streaming reader to decide
// which record on disk stands for the installed build. The strict path order checked on reading is
// what find_record_entry's binary search rests on.
const char kInstallRecordName[] = "install_record.gz";
const char kPendingInstallRecordName[] = "install_record.next.gz";

namespace {

const char kMagicLine[] = "kovrel-install-record 1";
const char kWhat[] = "install record";
constexpr std::size_t kMaxRecordLine = 32u * 1024;

// Takes the sign off first and parses the rest as a magnitude: "-5" becomes 5, then -5. "-0" is
// refused, so zero has one spelling. The seconds are already stored when bad nanoseconds fail the
// call, so `stamp` is only meaningful on true.
bool read_time(const std::string& seconds, const std::string& nanoseconds, RecordStamp& stamp) {
    const bool negative = !seconds.empty() && seconds[0] == '-';
    std::uint64_t number = 0;
    // The INT64_MAX limit comes before the casts, so neither the conversion nor the negation can
    // overflow.
    if (!parse_decimal(negative ? seconds.substr(1) : seconds, number) || number > INT64_MAX ||
        (negative && number == 0))
        return false;
    stamp.modified_seconds =
        negative ? -static_cast<std::int64_t>(number) : static_cast<std::int64_t>(number);
    if (!parse_decimal(nanoseconds, number) || number >= 1000000000u) return false;
    stamp.modified_nanoseconds = static_cast<std::uint32_t>(number);
    return true;
}

// The checks of a record's lines, one line at a time, for the whole reading
// and the stream alike.
struct RecordLines {
    std::int32_t build = 0;
    // Also the parser's state: 0, 1 and 2 select which header line is expected, and from 3 on each
    // line is an entry.
    int header_lines = 0;
    std::uint64_t count = 0;
    // Entries accepted so far; a line that fails a check is not counted.
    std::uint64_t entries = 0;
    std::string last_path;

    bool fail(const std::string& what, std::string& error) const {
        error = std::string(kWhat) + " " + what;
        return false;
    }

    // A header line, or an entry into `entry` with `is_entry` set.
    bool line(const std::string& text, RecordEntry& entry, bool& is_entry, std::string& error) {
        is_entry = false;
        std::uint64_t number = 0;
        if (header_lines == 0) {
            ++header_lines;
            if (text != kMagicLine)
                return fail("header: not a record of this version: " + shown_text(text), error);
            return true;
        }
        if (header_lines == 1) {
            ++header_lines;
            // rfind with position 0 tests the prefix only, and 6 is the length of "build ", so
            // "build 42" leaves "42" to parse. The INT32_MAX limit is what makes the cast below
            // lossless.
            if (text.rfind("build ", 0) != 0 || !parse_decimal(text.substr(6), number) || number == 0 ||
                number > INT32_MAX)
                return fail("header: bad build line: " + shown_text(text), error);
            build = static_cast<std::int32_t>(number);
            return true;
        }
        if (header_lines == 2) {
            ++header_lines;
            // The cap is applied here because read_record reserves memory from this number before
            // it has seen a single entry.
            if (text.rfind("files ", 0) != 0 || !parse_decimal(text.substr(6), count) ||
                count > kMaxRecordEntries)
                return fail("header: bad files line: " + shown_text(text), error);
            return true;
        }
        const std::string where = "entry " + std::to_string(entries + 1) + ": ";
        // Checked before the line is parsed: under "files 2", a third entry line fails as entry 3
        // whatever it holds.
        if (entries >= count) return fail(where + "more entries than the header's count", error);
        const std::vector<std::string> fields = split_fields(text, '\t', 5);
        if (fields.size() != 5) return fail(where + "malformed line: " + shown_text(text), error);
        // Callers pass the same object for line after line. Without this reset, an entry after one
        // with "-" times would keep `stamped` false even though its own time was read.
        entry = RecordEntry();
        if (!sha256_from_hex(fields[0], entry.sha256))
            return fail(where + "bad sha256: " + shown_text(fields[0]), error);
        if (!parse_decimal(fields[1], entry.stamp.size))
            return fail(where + "bad size: " + shown_text(fields[1]), error);
        // Both fields must be "-" for an unknown time; one alone goes on to read_time as if it
        // were a number.
        if (fields[2] == "-" && fields[3] == "-") {
            entry.stamped = false;
        } else if (!read_time(fields[2], fields[3], entry.stamp)) {
            return fail(where + "bad time: " + shown_text(fields[2] + " " + fields[3]), error);
        }
        entry.path = fields[4];
        std::string why;
        if (!check_plain_path(entry.path, why)) return fail(where + why, error);
        // The strict comparison refuses a repeated path as well as a misplaced one. The first
        // entry has no predecessor, hence the test on `entries`.
        if (entries > 0 && !(last_path < entry.path))
            return fail(where + "path out of order or repeated: " + shown_text(entry.path), error);
        last_path = entry.path;
        ++entries;
        is_entry = true;
        return true;
    }

    // Catches what line() cannot, a stream that ends early. As line() refuses surplus entries, a
    // mismatch here means too few: "files 3" followed by two entries fails with "holds 2 entries,
    // its header says 3".
    bool finish(std::string& error) const {
        if (header_lines < 3) return fail("header: incomplete", error);
        if (entries != count)
            return fail(
                "holds " + std::to_string(entries) + " entries, its header says " + std::to_string(count),
                error);
        return true;
    }
};

// `read` is given the visitor and feeds it lines from a file or from memory. The result is built
// in a local and moved out only after finish() passes, so a failed read leaves the caller's record
// as it was.
template <typename Read>
bool read_record(InstallRecord& record, std::string& error, const Read& read) {
    InstallRecord read_record;
    RecordLines lines;
    RecordEntry entry;
    const LineVisitor visit = [&](const std::string& text, std::string& line_error) {
        bool is_entry = false;
        if (!lines.line(text, entry, is_entry, line_error)) return false;
        // True just once, right after the third header line: every later line is either an entry
        // or a failure.
        if (lines.header_lines == 3 && !is_entry && read_record.files.empty())
            read_record.files.reserve(static_cast<std::size_t>(lines.count));
        // Leaving `entry` moved-from is fine, since line() assigns a fresh RecordEntry before
        // filling it.
        if (is_entry) read_record.files.push_back(std::move(entry));
        return true;
    };
    if (!read(visit) || !lines.finish(error)) return false;
    read_record.build = lines.build;
    record = std::move(read_record);
    return true;
}

// Formats entries into gzip bytes, which go to `put` a block at a time.
struct RecordComposer {
    GzipWriter writer;
    // Lines formatted but not yet compressed; drain() empties it.
    std::string text;
    std::uint64_t count = 0;
    std::uint64_t added = 0;
    std::function<bool(const std::string& bytes, std::string& error)> put;

    bool fail(const std::string& reason, std::string& error) const {
        error = "cannot write install record: " + reason;
        return false;
    }

    // Compresses the pending text and passes on whatever gzip bytes came out. zlib may hold input
    // back, so `put` can receive an empty string. Both buffers are emptied after use, which keeps
    // memory bounded however long the record is.
    bool drain(bool last, std::string& error) {
        std::string gzip_error;
        if (!(last ? gzip_add(writer, text, gzip_error) && gzip_finish(writer, gzip_error)
                   : gzip_add(writer, text, gzip_error)))
            return fail(gzip_error, error);
        text.clear();
        if (!put(writer.out, error)) return false;
        writer.out.clear();
        return true;
    }

    // Only buffers the header; nothing reaches `put` before the first drain. The count is written
    // ahead of the entries and cannot be corrected later, so add() and finish() hold the caller to
    // it.
    bool start(std::int32_t build, std::uint64_t entries, std::string& error) {
        std::string gzip_error;
        if (!gzip_start(writer, gzip_error)) return fail(gzip_error, error);
        count = entries;
        text = std::string(kMagicLine) + "\nbuild " + std::to_string(build) + "\nfiles " +
               std::to_string(count) + "\n";
        return true;
    }

    bool add(const RecordEntry& entry, std::string& error) {
        if (added == count) return fail("more entries than announced", error);
        ++added;
        text += hex_text(entry.sha256.data(), entry.sha256.size());
        text += '\t';
        text += std::to_string(entry.stamp.size);
        text += '\t';
        if (entry.stamped) {
            text += std::to_string(entry.stamp.modified_seconds);
            text += '\t';
            text += std::to_string(entry.stamp.modified_nanoseconds);
        } else {
            text += "-\t-";
        }
        text += '\t';
        text += entry.path;
        text += '\n';
        // Below 64 KiB the line just waits in the buffer; from there on, the result is that of the
        // drain.
        return text.size() < 64 * 1024 || drain(false, error);
    }

    // Must be called even when there are no entries: it is the drain that ends the gzip stream and
    // sends out the text still buffered.
    bool finish(std::string& error) {
        if (added != count)
            return fail(std::to_string(added) + " entries given, " + std::to_string(count) + " announced",
                        error);
        return drain(true, error);
    }
};

}  // namespace

bool sha256_from_hex(const std::string& hex, std::array<unsigned char, 32>& bytes) {
    if (!is_lower_hex(hex, 64)) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        // The two-branch conversion is enough because is_lower_hex has already limited the
        // characters: "af" gives 10 * 16 + 15 = 175.
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes[i] = static_cast<unsigned char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    }
    return true;
}

static bool read_install_record_unguarded(const fs::path& path, InstallRecord& record, std::string& error) {
    return read_record(record, error, [&](const LineVisitor& visit) {
        return read_gzip_lines_file(path, kMaxRecordLine, kWhat, visit, error);
    });
}

bool read_install_record(const fs::path& path, InstallRecord& record, std::string& error) {
    return run_guarded("reading the install record", error, [&](std::string& inner_error) {
        return read_install_record_unguarded(path, record, inner_error);
    });
}

static bool read_install_record_bytes_unguarded(const void* data, std::size_t size, InstallRecord& record,
                                                std::string& error) {
    return read_record(record, error, [&](const LineVisitor& visit) {
        return read_gzip_lines_bytes(data, size, kMaxRecordLine, kWhat, visit, error);
    });
}

bool read_install_record_bytes(const void* data, std::size_t size, InstallRecord& record,
                               std::string& error) {
    return run_guarded("reading the install record", error, [&](std::string& inner_error) {
        return read_install_record_bytes_unguarded(data, size, record, inner_error);
    });
}

struct InstallRecordReader::State {
    // Declared before `lines` so that it is destroyed after it: the line reader's source uses this
    // FILE without owning it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
    std::unique_ptr<GzipLineReader> lines;
    RecordLines checks;
    std::string text;
};

// The state exists from the start, so build() and count() return 0 before open(), and a null
// `lines` marks a reader that is not open.
InstallRecordReader::InstallRecordReader() : state_(new State()) {}
InstallRecordReader::~InstallRecordReader() = default;

std::int32_t InstallRecordReader::build() const { return state_->checks.build; }
std::uint64_t InstallRecordReader::count() const { return state_->checks.count; }

bool InstallRecordReader::open(const fs::path& path, std::string& error) {
    // A fresh state closes any file opened earlier and resets the checks, so one reader can open
    // several records in turn.
    state_.reset(new State());
    // Cleared so that a code left by an earlier call is not reported; if the open sets none, the
    // message says "cannot open".
    errno = 0;
    state_->file.reset(open_file(path, "rb"));
    if (!state_->file) {
        const int code = errno;
        error = "cannot read " + std::string(kWhat) + ": " + path_text(path) + " (" +
                (code ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    state_->lines.reset(
        new GzipLineReader(gzip_file_source(state_->file.get(), path, kWhat), kMaxRecordLine, kWhat));
    RecordEntry unused;
    // Each accepted line raises header_lines by one, so this takes exactly three lines and
    // `unused` is never filled.
    while (state_->checks.header_lines < 3) {
        bool ended = false;
        bool is_entry = false;
        if (!state_->lines->next(state_->text, ended, error)) return false;
        // Fewer than three header lines were read, so finish() always fails here, with "header:
        // incomplete".
        if (ended) return state_->checks.finish(error);
        if (!state_->checks.line(state_->text, unused, is_entry, error)) return false;
    }
    return true;
}

// Check the return value before `ended`: a record that stops short of its count returns false with
// `ended` true. At the end `entry` is left as it was.
bool InstallRecordReader::next(RecordEntry& entry, bool& ended, std::string& error) {
    State& s = *state_;
    ended = false;
    if (!s.lines) {
        error = std::string(kWhat) + ": not open";
        return false;
    }
    bool is_entry = false;
    if (!s.lines->next(s.text, ended, error)) return false;
    if (ended) return s.checks.finish(error);
    // `is_entry` needs no test, because after a successful open() an accepted line can only be an
    // entry.
    return s.checks.line(s.text, entry, is_entry, error);
}

bool compose_install_record(const InstallRecord& record, std::string& gzip_bytes, std::string& error) {
    RecordComposer composer;
    // Collected apart and swapped in at the end, so a failure leaves `gzip_bytes` unchanged.
    std::string bytes;
    composer.put = [&bytes](const std::string& part, std::string&) {
        bytes += part;
        return true;
    };
    if (!composer.start(record.build, record.files.size(), error)) return false;
    for (const RecordEntry& entry : record.files)
        if (!composer.add(entry, error)) return false;
    if (!composer.finish(error)) return false;
    gzip_bytes.swap(bytes);
    return true;
}

bool write_install_record(const fs::path& path, const InstallRecord& record, std::string& error) {
    return write_install_record_stream(
        path, record.build, record.files.size(),
        [&record](const RecordAdd& add, std::string& add_error) {
            for (const RecordEntry& entry : record.files)
                if (!add(entry, add_error)) return false;
            return true;
        },
        error);
}

bool write_install_record_stream(const fs::path& path, std::int32_t build, std::uint64_t count,
                                 const std::function<bool(const RecordAdd& add, std::string& error)>& produce,
                                 std::string& error) {
    return write_text_file_in_parts(
        path,
        [&](const TextPart& put, std::string& produce_error) {
            RecordComposer composer;
            composer.put = [&put](const std::string& part, std::string& put_error) {
                // An empty part means the compressor had nothing to give yet, so there is nothing
                // to write.
                if (part.empty() || put(part.data(), part.size())) return true;
                put_error = "cannot write install record: the write failed";
                return false;
            };
            const RecordAdd add = [&composer](const RecordEntry& entry, std::string& add_error) {
                return composer.add(entry, add_error);
            };
            // The order is fixed by the && chain: header, entries, then the end of the stream. A
            // `produce` that returns true after too few entries still fails, in finish().
            return composer.start(build, count, produce_error) && produce(add, produce_error) &&
                   composer.finish(produce_error);
        },
        error);
}

bool adopt_install_record(const fs::path& updater_dir, std::int32_t installed_build, RecordFile& record,
                          std::string& why) {
    why.clear();
    const fs::path path = updater_dir / kInstallRecordName;
    const fs::path pending = updater_dir / kPendingInstallRecordName;
    std::error_code ec;
    // A record is read through once here, whole, so that a damaged one is
    // known before anything relies on it, and never held: only its build
    // and count are kept.
    const auto check = [](const fs::path& file, RecordFile& checked, std::string& error) {
        // Local to the check, so the file is closed again before the pending record is renamed;
        // Windows can refuse to rename a file that is open.
        InstallRecordReader reader;
        if (!reader.open(file, error)) return false;
        RecordEntry entry;
        for (;;) {
            bool ended = false;
            if (!reader.next(entry, ended, error)) return false;
            if (ended) break;
        }
        checked.path = file;
        checked.build = reader.build();
        checked.files = reader.count();
        return true;
    };
    if (file_kind(pending, ec) == FileKind::regular) {
        RecordFile next;
        std::string error;
        // Only the build's own record may stand for it; a pending one of
        // another build is from an apply that failed or never ran.
        if (installed_build > 0 && check(pending, next, error) && next.build == installed_build) {
            // A failed rename ends the call with a reason instead of falling back to the older
            // record.
            if (!rename_replace(pending, path, ec)) {
                why = "cannot adopt the record of build " + std::to_string(installed_build) + ": " +
                      ec.message();
                return false;
            }
        } else {
            // Reached for a damaged pending record, one of another build, or when the installed
            // build is not known. A failed removal is ignored, since the current record is judged
            // on its own below.
            remove_path(pending, ec);
        }
    }
    // `why` is still empty here, which tells the caller that there is simply no record.
    if (file_kind(path, ec) != FileKind::regular) return false;
    RecordFile read;
    // A record just renamed into place is read through again here, so both cases end in the same
    // checks.
    if (!check(path, read, why)) return false;
    if (read.build != installed_build) {
        why = "install record is of build " + std::to_string(read.build) + ", not of the installed build " +
              (installed_build > 0 ? std::to_string(installed_build) : std::string("(unknown)"));
        return false;
    }
    record = read;
    return true;
}

// lower_bound gives the first path not less than the key, which may be a different one, so
// equality is tested as well. The pointer goes into record.files and lasts only until that vector
// is changed.
const RecordEntry* find_record_entry(const InstallRecord& record, const std::string& path) {
    const auto at =
        std::lower_bound(record.files.begin(), record.files.end(), path,
                         [](const RecordEntry& entry, const std::string& key) { return entry.path < key; });
    return at != record.files.end() && at->path == path ? &*at : nullptr;
}

}  // namespace updater
