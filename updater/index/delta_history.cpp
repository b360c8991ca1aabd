// Writing and reading the delta history. The reader trusts nothing: the
// document is checked against the signed manifest's SHA-256 before it is
// read, but a broken pack or a hostile signer must still end in an error,
// never in a chain that loops, a range outside its bundle or a location
// outside the server's folders.
#include "updater/index/delta_history.h"

#include "updater/common/guarded.h"
#include "updater/index/line_fields.h"

namespace updater {
namespace {

// Written by compose_delta_history and compared as a whole line by header_line, so a document that
// ends this line with another number is refused.
const char kMagicLine[] = "kovrel-delta-history 1";
const char kWhat[] = "delta history";
// Bundle lines hold a location (a folder and a file name, each at most a
// few hundred bytes in UTF-8); delta lines are about 200 bytes.
constexpr std::size_t kMaxHistoryLine = 4096;
// The end of central directory record: the least a zip holds after the
// last entry's data; and the local header before the first.
constexpr std::uint64_t kZipEndRecordSize = 22;
// Only the header's fixed part: the entry's name follows it in the zip, so checks made with this
// are a lower bound.
constexpr std::uint64_t kZipLocalHeaderSize = 30;

// Refuses a slash before the path policy is asked, so one name cannot bring in a further folder
// level.
bool check_plain_name(const std::string& name, std::string& why) {
    if (name.find('/') != std::string::npos) {
        why = "not a plain name: " + shown_text(name);
        return false;
    }
    return check_plain_path(name, why);
}

bool parse_build(const std::string& text, std::int32_t& build) {
    std::uint64_t number = 0;
    // The range is checked while the number is still 64 bits wide, so 2147483648 is refused
    // instead of turning negative in the cast. On failure `build` keeps its value.
    if (!parse_decimal(text, number) || number == 0 || number > INT32_MAX) return false;
    build = static_cast<std::int32_t>(number);
    return true;
}

// Parses one document line by line, appending to `history` as it goes: four header lines, then the
// declared number of bundle lines, then delta lines. Later lines are checked against earlier ones,
// so the lines must come in order, and `history` must start empty. After the last line the caller
// must call finish(), which alone notices records that never came.
struct LineReader {
    DeltaHistory& history;
    int header_lines = 0;  // of 4
    std::uint64_t bundle_count = 0;
    std::uint64_t delta_count = 0;
    std::uint64_t data_end = 0;  // where the previous delta's bytes end in its bundle

    bool header_line(const std::string& line, std::string& error) {
        const auto bad = [&](const std::string& what) {
            error = "delta history header: " + what;
            return false;
        };
        std::uint64_t number = 0;
        // The count of lines seen so far picks the case and then goes up by one. The fourth line
        // lands in the default case and leaves header_lines at 4, which makes line() move on to
        // the records.
        switch (header_lines++) {
            case 0:
                if (line != kMagicLine)
                    return bad("not a delta history of this version: " + shown_text(line));
                return true;
            case 1:
                // rfind with position 0 tests only the start of the line; substr(6) then skips
                // "build " with its space.
                if (line.rfind("build ", 0) != 0 || !parse_build(line.substr(6), history.build))
                    return bad("bad build line: " + shown_text(line));
                return true;
            case 2:
                // This limit also bounds memory, since line() passes no more bundle lines on once
                // the declared count is reached.
                if (line.rfind("bundles ", 0) != 0 || !parse_decimal(line.substr(8), number) ||
                    number > kMaxHistoryBundles)
                    return bad("bad bundles line: " + shown_text(line));
                bundle_count = number;
                return true;
            default:
                if (line.rfind("deltas ", 0) != 0 || !parse_decimal(line.substr(7), number) ||
                    number > kMaxHistoryDeltas)
                    return bad("bad deltas line: " + shown_text(line));
                delta_count = number;
                return true;
        }
    }

    bool bundle_line(const std::string& line, std::string& error) {
        const auto bad = [&](const std::string& what) {
            // The record is not stored yet, so size() + 1 is its number counted from 1.
            error = "delta history bundle " + std::to_string(history.bundles.size() + 1) + ": " + what;
            return false;
        };
        const std::vector<std::string> fields = split_fields(line, ' ', 5);
        HistoryBundle bundle;
        if (fields.size() != 5 || fields[0] != "bundle") return bad("malformed line: " + shown_text(line));
        // Relies on history.build from the header. In a document of build 9, "8 9" passes, while
        // "9 9" (no step forward) and "9 10" (past the document) are refused.
        if (!parse_build(fields[1], bundle.from_build) || !parse_build(fields[2], bundle.to_build) ||
            bundle.from_build >= bundle.to_build || bundle.to_build > history.build)
            return bad("bad builds: " + shown_text(line));
        // Comparing with the last bundle alone is enough: as each to-build must exceed the one
        // before, a repeat can never get in. After a bundle to build 7, another to 7 or 6 is
        // refused.
        if (!history.bundles.empty() && history.bundles.back().to_build >= bundle.to_build)
            return bad("build out of order or repeated: " + shown_text(line));
        if (!parse_decimal(fields[3], bundle.size)) return bad("bad size: " + shown_text(fields[3]));
        std::string why;
        if (!check_history_location(fields[4], why)) return bad(why);
        bundle.location = fields[4];
        history.bundles.push_back(std::move(bundle));
        return true;
    }

    bool delta_line(const std::string& line, std::string& error) {
        const auto bad = [&](const std::string& what) {
            error = "delta history delta " + std::to_string(history.deltas.size() + 1) + ": " + what;
            return false;
        };
        // Checked before the line is parsed, so the list never outgrows the header's count, which
        // is itself capped at kMaxHistoryDeltas.
        if (history.deltas.size() >= delta_count) return bad("more deltas than the header's count");
        const std::vector<std::string> fields = split_fields(line, '\t', 9);
        if (fields.size() != 9) return bad("malformed line: " + shown_text(line));
        HistoryDelta delta;
        std::uint64_t bundle = 0;
        std::uint64_t method = 0;
        // The document counts bundles from 1. Refusing 0 keeps the subtraction below from
        // wrapping, and the upper bound makes delta.bundle a valid index, since the bundle lines
        // have all been read by now.
        if (!parse_decimal(fields[0], bundle) || bundle == 0 || bundle > history.bundles.size())
            return bad("bad bundle: " + shown_text(fields[0]));
        delta.bundle = static_cast<std::size_t>(bundle - 1);
        // Only lower case is accepted, so a digest has a single spelling and comparing two as
        // text, as done below for base and result, compares the digests.
        if (!is_lower_hex(fields[1], 64)) return bad("bad base sha256: " + shown_text(fields[1]));
        delta.base_sha256 = fields[1];
        if (!parse_decimal(fields[2], delta.base_size)) return bad("bad base size: " + shown_text(fields[2]));
        if (!is_lower_hex(fields[3], 64)) return bad("bad sha256: " + shown_text(fields[3]));
        delta.sha256 = fields[3];
        if (!parse_decimal(fields[4], delta.size)) return bad("bad size: " + shown_text(fields[4]));
        // The method is checked but not kept in the record; the writer puts a literal 0 in its
        // place.
        if (!parse_decimal(fields[5], method) || method != 0)
            return bad("bad method: " + shown_text(fields[5]));
        if (!parse_decimal(fields[6], delta.offset)) return bad("bad offset: " + shown_text(fields[6]));
        if (!parse_decimal(fields[7], delta.stored_size) || delta.stored_size == 0)
            return bad("bad stored size: " + shown_text(fields[7]));
        if (!is_lower_hex(fields[8], 64)) return bad("bad delta sha256: " + shown_text(fields[8]));
        delta.delta_sha256 = fields[8];
        // A step that leads back to its own base is a loop of one: no chain
        // can use it, and it would make any search of them go round.
        if (delta.base_sha256 == delta.sha256) return bad("base and result are the same file");
        if (!history.deltas.empty()) {
            const HistoryDelta& previous = history.deltas.back();
            if (delta.bundle < previous.bundle) return bad("bundle out of order");
            // data_end is an offset within one bundle. Carried over into the next, it would refuse
            // valid deltas near that bundle's start, so it has to be reset before `start` is
            // worked out.
            if (delta.bundle != previous.bundle) data_end = 0;
        }
        // Each delta entry has at least a local header before its bytes, and
        // the zip's end record follows the last.
        const std::uint64_t size = history.bundles[delta.bundle].size;
        // If the previous delta ends at 1000, this one may begin at 1030 at the earliest; the
        // first delta of a bundle, at 30.
        const std::uint64_t start = data_end + kZipLocalHeaderSize;
        // A bundle of 1000 bytes gives a limit of 978, so at offset 900 a delta of 78 bytes fits
        // and one of 79 does not. A bundle smaller than the end record gets 0, which no offset
        // that passed the `start` check can meet.
        const std::uint64_t limit = size >= kZipEndRecordSize ? size - kZipEndRecordSize : 0;
        if (delta.offset < start) return bad("delta overlaps the one before it or the bundle's start");
        // The offset is compared first so that the subtraction cannot wrap. Comparing the stored
        // size with the room left avoids adding two numbers from the document, whose sum could
        // overflow.
        if (delta.offset > limit || delta.stored_size > limit - delta.offset)
            return bad("delta lies past its bundle's end");
        data_end = delta.offset + delta.stored_size;
        history.deltas.push_back(std::move(delta));
        return true;
    }

    bool line(const std::string& text, std::string& error) {
        if (header_lines < 4) return header_line(text, error);
        // With "bundles 0" the fifth line already goes to delta_line. A delta line that comes
        // while bundles are still due is judged as a bundle line and refused.
        if (history.bundles.size() < bundle_count) return bundle_line(text, error);
        return delta_line(text, error);
    }

    // A document that stops between two lines passes every check made per line; only the totals
    // show that something is absent.
    bool finish(std::string& error) const {
        if (header_lines < 4) {
            error = "delta history header: incomplete";
            return false;
        }
        // Surplus records never get this far, so a difference here means too few.
        if (history.bundles.size() != bundle_count || history.deltas.size() != delta_count) {
            error = "delta history holds " + std::to_string(history.bundles.size()) + " bundles and " +
                    std::to_string(history.deltas.size()) + " deltas, its header says " +
                    std::to_string(bundle_count) + " and " + std::to_string(delta_count);
            return false;
        }
        return true;
    }
};

LineVisitor history_lines(LineReader& reader) {
    // The visitor holds a reference, so the reader must outlive it; the counts have to carry over
    // from one line to the next.
    return [&reader](const std::string& line, std::string& error) { return reader.line(line, error); };
}

}  // namespace

std::string delta_history_name(std::int32_t build_number) {
    return "build-" + std::to_string(build_number) + "-deltas.gz";
}

bool check_history_location(const std::string& location, std::string& why) {
    // Without the "../" prefix the whole text must be one file name, so "folder/file.zip" is
    // refused for its slash.
    if (location.rfind("../", 0) != 0) return check_plain_name(location, why);
    const std::string rest = location.substr(3);
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        why = "location names no folder: " + shown_text(location);
        return false;
    }
    // "../build-8/a.zip" is split into "build-8" and "a.zip", each checked alone. The split is at
    // the first slash, so "../a/b/c" leaves "b/c" as the file name, which is refused.
    return check_plain_name(rest.substr(0, slash), why) && check_plain_name(rest.substr(slash + 1), why);
}

// Text is gathered in `text`, passed to the gzip writer in pieces and read back once complete.
// `gzip_bytes` changes only on success.
bool compose_delta_history(const DeltaHistory& history, std::string& gzip_bytes, std::string& error) {
    // The writer's output must pass the reader: read it back before it is
    // handed out, so a pack run never publishes a document every client
    // refuses.
    std::string text = std::string(kMagicLine) + "\nbuild " + std::to_string(history.build) + "\nbundles " +
                       std::to_string(history.bundles.size()) + "\ndeltas " +
                       std::to_string(history.deltas.size()) + "\n";
    for (const HistoryBundle& bundle : history.bundles)
        text += "bundle " + std::to_string(bundle.from_build) + " " + std::to_string(bundle.to_build) + " " +
                std::to_string(bundle.size) + " " + bundle.location + "\n";
    GzipWriter writer;
    std::string gzip_error;
    if (!gzip_start(writer, gzip_error)) {
        error = "cannot write delta history: " + gzip_error;
        return false;
    }
    for (const HistoryDelta& delta : history.deltas) {
        // The mirror of delta_line's nine fields: the index from 0 in memory becomes the
        // document's count from 1, so bundle 0 is written as 1.
        text += std::to_string(delta.bundle + 1) + "\t" + delta.base_sha256 + "\t" +
                std::to_string(delta.base_size) + "\t" + delta.sha256 + "\t" + std::to_string(delta.size) +
                "\t0\t" + std::to_string(delta.offset) + "\t" + std::to_string(delta.stored_size) + "\t" +
                delta.delta_sha256 + "\n";
        // Passing the text on at 64 KiB keeps the uncompressed document, which may hold up to a
        // million delta lines, from piling up in memory.
        if (text.size() >= 64 * 1024) {
            if (!gzip_add(writer, text, gzip_error)) {
                error = "cannot write delta history: " + gzip_error;
                return false;
            }
            text.clear();
        }
    }
    // Adds what is left since the last full piece; in a short history this is the whole document.
    // The stream is finished only if that worked.
    if (!gzip_add(writer, text, gzip_error) || !gzip_finish(writer, gzip_error)) {
        error = "cannot write delta history: " + gzip_error;
        return false;
    }
    DeltaHistory check;
    std::string why;
    // Order, ranges and limits are checked here and not while writing: a history with build 0 or
    // with more than 1024 bundles fails at this point.
    if (!read_delta_history_bytes(writer.out.data(), writer.out.size(), check, why)) {
        error = "cannot write delta history: " + why;
        return false;
    }
    gzip_bytes.swap(writer.out);
    return true;
}

static bool read_delta_history_unguarded(const GzipSource& source, DeltaHistory& history,
                                         std::string& error) {
    // Records go into a local history, so a document refused halfway leaves the caller's `history`
    // as it was.
    DeltaHistory read;
    LineReader reader{read};
    // finish() runs only after a complete read, so its complaint about counts cannot replace the
    // error that stopped the reading.
    if (!read_gzip_lines(source, kMaxHistoryLine, kWhat, history_lines(reader), error) ||
        !reader.finish(error))
        return false;
    history = std::move(read);
    return true;
}

bool read_delta_history(const GzipSource& source, DeltaHistory& history, std::string& error) {
    // The body reports into inner_error, the text run_guarded hands it, and not straight into the
    // caller's `error`.
    return run_guarded("reading the delta history", error, [&](std::string& inner_error) {
        return read_delta_history_unguarded(source, history, inner_error);
    });
}

static bool read_delta_history_file_unguarded(const fs::path& path, DeltaHistory& history,
                                              std::string& error) {
    DeltaHistory read;
    LineReader reader{read};
    if (!read_gzip_lines_file(path, kMaxHistoryLine, kWhat, history_lines(reader), error) ||
        !reader.finish(error))
        return false;
    // Moved only once the reader, which refers to `read`, has done its last check.
    history = std::move(read);
    return true;
}

bool read_delta_history_file(const fs::path& path, DeltaHistory& history, std::string& error) {
    return run_guarded("reading the delta history", error, [&](std::string& inner_error) {
        return read_delta_history_file_unguarded(path, history, inner_error);
    });
}

// The in-memory variant, which compose_delta_history uses to check its own output; it applies the
// same LineReader rules as the other two, so a rule changed there binds writer and readers alike.
static bool read_delta_history_bytes_unguarded(const void* data, std::size_t size, DeltaHistory& history,
                                               std::string& error) {
    DeltaHistory read;
    LineReader reader{read};
    if (!read_gzip_lines_bytes(data, size, kMaxHistoryLine, kWhat, history_lines(reader), error) ||
        !reader.finish(error))
        return false;
    history = std::move(read);
    return true;
}

bool read_delta_history_bytes(const void* data, std::size_t size, DeltaHistory& history, std::string& error) {
    return run_guarded("reading the delta history", error, [&](std::string& inner_error) {
        return read_delta_history_bytes_unguarded(data, size, history, inner_error);
    });
}

}  // namespace updater
