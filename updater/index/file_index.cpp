// Writing and reading the file index. The reader trusts nothing of what it
// reads: the index is checked against the signed manifest's SHA-256 before
// it is read, but a broken pack or a hostile signer must still end in an
// error, never in a path outside the installation or an unbounded buffer.
#include "updater/index/file_index.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

const char kMagicLine[] = "kovrel-file-index 1";
// The end of central directory record: the least a zip holds after the
// last entry's data.
constexpr std::uint64_t kZipEndRecordSize = 22;
constexpr std::size_t kChunk = 64 * 1024;

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

bool is_lower_hex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Plain decimal: digits only, no sign, no leading zero but for "0" itself,
// no overflow. Anything else is a malformed index, not a number to guess at.
bool parse_decimal(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// A path as pack writes it: "/" between names, no empty, "." or ".."
// name, and one the path policy accepts. Other spellings of the same file
// ("a//b", "a\b", "./a") would slip past the order test as different texts.
bool check_entry_path(const std::string& path, std::string& why) {
    if (path.find('\\') != std::string::npos) {
        why = "path with a backslash: " + path;
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string name =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (name.empty() || name == "." || name == "..") {
            why = "path not in its plain form: " + path;
            return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    fs::path clean;
    std::string policy_error;
    if (!to_safe_relative_path(path, clean, policy_error)) {
        why = policy_error;
        return false;
    }
    if (is_protected_path(path)) {
        why = "protected path: " + path;
        return false;
    }
    return true;
}

std::vector<std::string> split(const std::string& line, char separator, std::size_t max_fields) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() + 1 < max_fields) {
        const std::size_t at = line.find(separator, start);
        if (at == std::string::npos) break;
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// Shown in messages: the index may hold any bytes.
std::string shown(const std::string& text) {
    std::string out = text.substr(0, 200);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

struct LineReader {
    FileIndexHeader& header;
    const FileIndexVisitor& visit;
    int header_lines = 0;  // header lines read so far (4 in all)
    std::uint64_t entries = 0;
    std::uint64_t data_end = 0;  // where the previous entry's data ends
    std::string previous_path;

    bool fail_entry(const std::string& what, std::string& error) const {
        error = "file index entry " + std::to_string(entries + 1) + ": " + what;
        return false;
    }

    bool header_line(const std::string& line, std::string& error) {
        const auto bad = [&](const std::string& what) {
            error = "file index header: " + what;
            return false;
        };
        std::uint64_t number = 0;
        switch (header_lines++) {
            case 0:
                if (line != kMagicLine) return bad("not a file index of this version: " + shown(line));
                return true;
            case 1:
                if (line.rfind("build ", 0) != 0 || !parse_decimal(line.substr(6), number) || number == 0 ||
                    number > INT32_MAX)
                    return bad("bad build line: " + shown(line));
                header.build = static_cast<std::int32_t>(number);
                return true;
            case 2: {
                const std::size_t last = line.rfind(' ');
                if (line.rfind("bundle ", 0) != 0 || last == std::string::npos || last <= 7 ||
                    !parse_decimal(line.substr(last + 1), number))
                    return bad("bad bundle line: " + shown(line));
                header.bundle_file = line.substr(7, last - 7);
                for (char c : header.bundle_file)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                        return bad("bad bundle line: " + shown(line));
                header.bundle_size = number;
                return true;
            }
            default:
                if (line.rfind("files ", 0) != 0 || !parse_decimal(line.substr(6), number))
                    return bad("bad files line: " + shown(line));
                header.file_count = number;
                return true;
        }
    }

    bool entry_line(const std::string& line, std::string& error) {
        if (entries >= header.file_count) return fail_entry("more entries than the header's count", error);
        const std::vector<std::string> fields = split(line, '\t', 7);
        if (fields.size() != 7) return fail_entry("malformed line: " + shown(line), error);
        FileIndexEntry entry;
        entry.sha256 = fields[0];
        if (!is_lower_hex(entry.sha256, 64)) return fail_entry("bad sha256: " + shown(fields[0]), error);
        std::uint64_t method = 0;
        std::uint64_t gap = 0;
        if (!parse_decimal(fields[1], entry.size)) return fail_entry("bad size: " + shown(fields[1]), error);
        if (!is_lower_hex(fields[2], 8)) return fail_entry("bad crc32: " + shown(fields[2]), error);
        entry.crc = static_cast<std::uint32_t>(std::strtoul(fields[2].c_str(), nullptr, 16));
        if (!parse_decimal(fields[3], method) ||
            (method != kIndexMethodStored && method != kIndexMethodDeflate))
            return fail_entry("bad method: " + shown(fields[3]), error);
        entry.method = static_cast<int>(method);
        if (!parse_decimal(fields[4], gap)) return fail_entry("bad gap: " + shown(fields[4]), error);
        if (!parse_decimal(fields[5], entry.stored_size))
            return fail_entry("bad stored size: " + shown(fields[5]), error);
        entry.path = fields[6];
        std::string why;
        if (!check_entry_path(entry.path, why)) return fail_entry(why, error);
        // Strictly ascending: a path named twice would be fetched, staged
        // and judged twice with different answers.
        if (entries > 0 && !(previous_path < entry.path))
            return fail_entry("path out of order or repeated: " + shown(entry.path), error);
        if (entry.method == kIndexMethodStored && entry.stored_size != entry.size)
            return fail_entry("stored entry whose stored size is not its size: " + shown(entry.path), error);
        // The gap holds at least the entry's local header and name, so no
        // entry's data can start inside another's.
        if (gap < kZipLocalHeaderSize + entry.path.size())
            return fail_entry("entry overlaps the one before it: " + shown(entry.path), error);
        const std::uint64_t limit =
            header.bundle_size >= kZipEndRecordSize ? header.bundle_size - kZipEndRecordSize : 0;
        if (gap > limit || data_end > limit - gap || entry.stored_size > limit - data_end - gap)
            return fail_entry("entry lies past the bundle's end: " + shown(entry.path), error);
        entry.offset = data_end + gap;
        data_end = entry.offset + entry.stored_size;
        ++entries;
        previous_path = entry.path;
        return visit(entry, error);
    }

    bool line(const std::string& text, std::string& error) {
        if (header_lines < 4) return header_line(text, error);
        return entry_line(text, error);
    }

    bool finish(std::string& error) {
        if (header_lines < 4) {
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

struct InflateEnd {
    z_stream* stream;
    ~InflateEnd() { inflateEnd(stream); }
};

}  // namespace

std::string file_index_name(std::int32_t build_number) {
    return "build-" + std::to_string(build_number) + "-index.gz";
}

bool compose_file_index(const FileIndexHeader& header, const std::vector<FileIndexEntry>& entries,
                        std::string& gzip_bytes, std::string& error) {
    z_stream stream{};
    // Level 9: the index is small and written once per build; its hashes
    // do not compress, so every other byte saved counts.
    if (deflateInit2(&stream, 9, Z_DEFLATED, MAX_WBITS + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "cannot write file index: deflate init failed";
        return false;
    }
    struct End {
        z_stream* stream;
        ~End() { deflateEnd(stream); }
    } end{&stream};
    // No time, name or system in the gzip header: the same build gives the
    // same bytes on every studio machine.
    gz_header gz{};
    gz.os = 255;
    if (deflateSetHeader(&stream, &gz) != Z_OK) {
        error = "cannot write file index: gzip header refused";
        return false;
    }
    std::string out;
    std::string text;
    const auto feed = [&](int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        char buffer[kChunk];
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) return false;
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (flush == Z_FINISH ? result != Z_STREAM_END : stream.avail_out == 0);
        text.clear();
        return true;
    };
    text = std::string(kMagicLine) + "\nbuild " + std::to_string(header.build) + "\nbundle " +
           header.bundle_file + " " + std::to_string(header.bundle_size) + "\nfiles " +
           std::to_string(entries.size()) + "\n";
    std::uint64_t data_end = 0;
    for (const FileIndexEntry& entry : entries) {
        if (entry.offset < data_end) {
            error = "cannot write file index: entries overlap at " + entry.path;
            return false;
        }
        text += entry.sha256;
        text += '\t';
        append_number(text, entry.size);
        text += '\t';
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(entry.crc));
        text += crc;
        text += '\t';
        append_number(text, static_cast<std::uint64_t>(entry.method));
        text += '\t';
        append_number(text, entry.offset - data_end);
        text += '\t';
        append_number(text, entry.stored_size);
        text += '\t';
        text += entry.path;
        text += '\n';
        data_end = entry.offset + entry.stored_size;
        if (text.size() >= kChunk && !feed(Z_NO_FLUSH)) {
            error = "cannot write file index: deflate failed";
            return false;
        }
    }
    if (!feed(Z_FINISH)) {
        error = "cannot write file index: deflate failed";
        return false;
    }
    gzip_bytes.swap(out);
    return true;
}

bool read_file_index(const FileIndexSource& source, FileIndexHeader& header, const FileIndexVisitor& visit,
                     std::string& error) {
    FileIndexHeader read_header;
    // Entries are checked against the header as they come; the caller's
    // header is filled once its lines are read.
    LineReader lines{read_header, visit, 0, 0, 0, std::string()};
    z_stream stream{};
    if (inflateInit2(&stream, MAX_WBITS + 16) != Z_OK) {
        error = "file index: inflate init failed";
        return false;
    }
    InflateEnd end{&stream};
    std::unique_ptr<char[]> in(new char[kChunk]);
    std::unique_ptr<char[]> out(new char[kChunk]);
    std::string line;
    bool ended = false;
    bool header_given = false;
    for (;;) {
        std::size_t got = 0;
        if (!source(in.get(), kChunk, got, error)) return false;
        if (got == 0) break;
        if (ended) {
            error = "file index: data after the end of its gzip stream";
            return false;
        }
        stream.next_in = reinterpret_cast<Bytef*>(in.get());
        stream.avail_in = static_cast<uInt>(got);
        while (stream.avail_in > 0 && !ended) {
            stream.next_out = reinterpret_cast<Bytef*>(out.get());
            stream.avail_out = static_cast<uInt>(kChunk);
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                error = std::string("file index: not a valid gzip stream (") +
                        (stream.msg ? stream.msg : "inflate failed") + ")";
                return false;
            }
            const std::size_t produced = kChunk - stream.avail_out;
            const char* at = out.get();
            const char* stop = at + produced;
            while (at < stop) {
                const char* newline =
                    static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
                const std::size_t take = static_cast<std::size_t>((newline ? newline : stop) - at);
                if (line.size() + take > kMaxIndexLine) {
                    error = "file index: line longer than " + std::to_string(kMaxIndexLine) + " bytes";
                    return false;
                }
                line.append(at, take);
                at += take;
                if (!newline) break;
                ++at;
                if (!lines.line(line, error)) return false;
                if (!header_given && lines.header_lines == 4) {
                    header = read_header;
                    header_given = true;
                }
                line.clear();
            }
            if (result == Z_STREAM_END) {
                ended = true;
                if (stream.avail_in > 0) {
                    error = "file index: data after the end of its gzip stream";
                    return false;
                }
            }
        }
    }
    if (!ended) {
        error = "file index: gzip stream cut short";
        return false;
    }
    if (!line.empty()) {
        error = "file index: last line has no line end";
        return false;
    }
    return lines.finish(error);
}

bool read_file_index_file(const fs::path& path, FileIndexHeader& header, const FileIndexVisitor& visit,
                          std::string& error) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_file(path, "rb"), &std::fclose);
    if (!file) {
        const int code = errno;
        error = "cannot read file index: " + path_text(path) + " (" +
                (code ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    const FileIndexSource source = [&](char* buffer, std::size_t capacity, std::size_t& got,
                                       std::string& read_error) {
        errno = 0;
        got = std::fread(buffer, 1, capacity, file.get());
        if (got == 0 && std::ferror(file.get())) {
            const int code = errno;
            read_error = "cannot read file index: " + path_text(path) + " (" +
                         (code ? std::strerror(code) : "read failed") + ")";
            return false;
        }
        return true;
    };
    return read_file_index(source, header, visit, error);
}

bool read_file_index_bytes(const void* data, std::size_t size, FileIndexHeader& header,
                           const FileIndexVisitor& visit, std::string& error) {
    std::size_t position = 0;
    const FileIndexSource source = [&](char* buffer, std::size_t capacity, std::size_t& got, std::string&) {
        got = std::min(capacity, size - position);
        if (got) std::memcpy(buffer, static_cast<const char*>(data) + position, got);
        position += got;
        return true;
    };
    return read_file_index(source, header, visit, error);
}

}  // namespace updater
