// Reading and writing the installation's record. The record lives in the
// player's updater directory, where a crash, a disk error or a copied folder
// can leave anything: every fault is an error, and the caller then hashes
// the build's files as if there were no record.
#include "updater/index/install_record.h"

#include <algorithm>

#include "updater/hash/sha256.h"
#include "updater/index/gzip_lines.h"
#include "updater/index/line_fields.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"

namespace updater {

const char kInstallRecordName[] = "install_record.gz";
const char kPendingInstallRecordName[] = "install_record.next.gz";

namespace {

const char kMagicLine[] = "kovrel-install-record 1";
const char kWhat[] = "install record";
constexpr std::size_t kMaxRecordLine = 32u * 1024;

bool read_time(const std::string& seconds, const std::string& nanoseconds, RecordStamp& stamp) {
    const bool negative = !seconds.empty() && seconds[0] == '-';
    std::uint64_t number = 0;
    if (!parse_decimal(negative ? seconds.substr(1) : seconds, number) || number > INT64_MAX ||
        (negative && number == 0))
        return false;
    stamp.modified_seconds =
        negative ? -static_cast<std::int64_t>(number) : static_cast<std::int64_t>(number);
    if (!parse_decimal(nanoseconds, number) || number >= 1000000000u) return false;
    stamp.modified_nanoseconds = static_cast<std::uint32_t>(number);
    return true;
}

struct RecordLines {
    InstallRecord& record;
    int header_lines = 0;
    std::uint64_t count = 0;

    bool fail(const std::string& what, std::string& error) const {
        error = std::string(kWhat) + " " + what;
        return false;
    }

    bool line(const std::string& text, std::string& error) {
        std::uint64_t number = 0;
        if (header_lines == 0) {
            ++header_lines;
            if (text != kMagicLine)
                return fail("header: not a record of this version: " + shown_text(text), error);
            return true;
        }
        if (header_lines == 1) {
            ++header_lines;
            if (text.rfind("build ", 0) != 0 || !parse_decimal(text.substr(6), number) || number == 0 ||
                number > INT32_MAX)
                return fail("header: bad build line: " + shown_text(text), error);
            record.build = static_cast<std::int32_t>(number);
            return true;
        }
        if (header_lines == 2) {
            ++header_lines;
            if (text.rfind("files ", 0) != 0 || !parse_decimal(text.substr(6), count) ||
                count > kMaxRecordEntries)
                return fail("header: bad files line: " + shown_text(text), error);
            record.files.reserve(static_cast<std::size_t>(count));
            return true;
        }
        const std::string where = "entry " + std::to_string(record.files.size() + 1) + ": ";
        if (record.files.size() >= count) return fail(where + "more entries than the header's count", error);
        const std::vector<std::string> fields = split_fields(text, '\t', 5);
        if (fields.size() != 5) return fail(where + "malformed line: " + shown_text(text), error);
        RecordEntry entry;
        if (!sha256_from_hex(fields[0], entry.sha256))
            return fail(where + "bad sha256: " + shown_text(fields[0]), error);
        if (!parse_decimal(fields[1], entry.stamp.size))
            return fail(where + "bad size: " + shown_text(fields[1]), error);
        if (fields[2] == "-" && fields[3] == "-") {
            entry.stamped = false;
        } else if (!read_time(fields[2], fields[3], entry.stamp)) {
            return fail(where + "bad time: " + shown_text(fields[2] + " " + fields[3]), error);
        }
        entry.path = fields[4];
        std::string why;
        if (!check_plain_path(entry.path, why)) return fail(where + why, error);
        if (!record.files.empty() && !(record.files.back().path < entry.path))
            return fail(where + "path out of order or repeated: " + shown_text(entry.path), error);
        record.files.push_back(std::move(entry));
        return true;
    }

    bool finish(std::string& error) const {
        if (header_lines < 3) return fail("header: incomplete", error);
        if (record.files.size() != count)
            return fail("holds " + std::to_string(record.files.size()) + " entries, its header says " +
                            std::to_string(count),
                        error);
        return true;
    }
};

template <typename Read>
bool read_record(InstallRecord& record, std::string& error, const Read& read) {
    InstallRecord read_record;
    RecordLines lines{read_record};
    const LineVisitor visit = [&](const std::string& text, std::string& line_error) {
        return lines.line(text, line_error);
    };
    if (!read(visit) || !lines.finish(error)) return false;
    record = std::move(read_record);
    return true;
}

}  // namespace

bool sha256_from_hex(const std::string& hex, std::array<unsigned char, 32>& bytes) {
    if (!is_lower_hex(hex, 64)) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes[i] = static_cast<unsigned char>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    }
    return true;
}

bool read_install_record(const fs::path& path, InstallRecord& record, std::string& error) {
    return read_record(record, error, [&](const LineVisitor& visit) {
        return read_gzip_lines_file(path, kMaxRecordLine, kWhat, visit, error);
    });
}

bool read_install_record_bytes(const void* data, std::size_t size, InstallRecord& record,
                               std::string& error) {
    return read_record(record, error, [&](const LineVisitor& visit) {
        return read_gzip_lines_bytes(data, size, kMaxRecordLine, kWhat, visit, error);
    });
}

bool compose_install_record(const InstallRecord& record, std::string& gzip_bytes, std::string& error) {
    GzipWriter writer;
    std::string gzip_error;
    std::string text = std::string(kMagicLine) + "\nbuild " + std::to_string(record.build) + "\nfiles " +
                       std::to_string(record.files.size()) + "\n";
    bool ok = gzip_start(writer, gzip_error);
    for (std::size_t i = 0; ok && i < record.files.size(); ++i) {
        const RecordEntry& entry = record.files[i];
        const std::string time = entry.stamped ? std::to_string(entry.stamp.modified_seconds) + "\t" +
                                                     std::to_string(entry.stamp.modified_nanoseconds)
                                               : std::string("-\t-");
        text += hex_text(entry.sha256.data(), entry.sha256.size()) + "\t" + std::to_string(entry.stamp.size) +
                "\t" + time + "\t" + entry.path + "\n";
        if (text.size() >= 64 * 1024) {
            ok = gzip_add(writer, text, gzip_error);
            text.clear();
        }
    }
    if (!ok || !gzip_add(writer, text, gzip_error) || !gzip_finish(writer, gzip_error)) {
        error = "cannot write install record: " + gzip_error;
        return false;
    }
    gzip_bytes.swap(writer.out);
    return true;
}

bool write_install_record(const fs::path& path, const InstallRecord& record, std::string& error) {
    std::string bytes;
    return compose_install_record(record, bytes, error) && write_text_file(path, bytes, error);
}

bool adopt_install_record(const fs::path& updater_dir, std::int32_t installed_build, InstallRecord& record,
                          std::string& why) {
    why.clear();
    const fs::path path = updater_dir / kInstallRecordName;
    const fs::path pending = updater_dir / kPendingInstallRecordName;
    std::error_code ec;
    if (file_kind(pending, ec) == FileKind::regular) {
        InstallRecord next;
        std::string error;
        // Only the build's own record may stand for it; a pending one of
        // another build is from an apply that failed or never ran.
        if (installed_build > 0 && read_install_record(pending, next, error) &&
            next.build == installed_build) {
            if (!rename_replace(pending, path, ec)) {
                why = "cannot adopt the record of build " + std::to_string(installed_build) + ": " +
                      ec.message();
                return false;
            }
        } else {
            remove_path(pending, ec);
        }
    }
    if (file_kind(path, ec) != FileKind::regular) return false;
    InstallRecord read;
    if (!read_install_record(path, read, why)) return false;
    if (read.build != installed_build) {
        why = "install record is of build " + std::to_string(read.build) + ", not of the installed build " +
              (installed_build > 0 ? std::to_string(installed_build) : std::string("(unknown)"));
        return false;
    }
    record = std::move(read);
    return true;
}

const RecordEntry* find_record_entry(const InstallRecord& record, const std::string& path) {
    const auto at =
        std::lower_bound(record.files.begin(), record.files.end(), path,
                         [](const RecordEntry& entry, const std::string& key) { return entry.path < key; });
    return at != record.files.end() && at->path == path ? &*at : nullptr;
}

}  // namespace updater
