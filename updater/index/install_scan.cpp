// The scan reads the index twice: once for the build's total size, which
// progress needs before the first file is hashed, then file by file. Both
// passes stream; what stays in memory is the needed entries and the record
// of the intact files, not the index.
#include "updater/index/install_scan.h"

#include <unordered_set>

#include "updater/apply/staged_verify.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/paths/name_rules.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Hashes `path`, with its stamp before and after. False with an error only
// when the file cannot be read; `stable` is false when it changed meanwhile.
bool hash_installed_file(const fs::path& path, const FileStamp& before, std::array<unsigned char, 32>& digest,
                         bool& stable, std::string& error) {
    std::string hex;
    std::string hash_error;
    if (!file_sha256_hex(path, hex, hash_error) || !sha256_from_hex(hex, digest)) {
        std::error_code ec;
        // Gone between the stamp and the read: missing, not an error.
        if (!path_exists(path, ec) && !ec) {
            stable = false;
            return true;
        }
        error = "cannot read installed file: " + path_text(path) + " (" + hash_error + ")";
        return false;
    }
    FileStamp after;
    std::error_code ec;
    stable = file_stamp(path, after, ec) && after == before;
    return true;
}

}  // namespace

bool scan_installation(Updater& updater, const fs::path& index_path, const fs::path& install_dir,
                       const ScanOptions& options, InstallScan& scan, std::string& error) {
    scan = InstallScan();
    FileIndexHeader header;
    std::uint64_t total = 0;
    if (!read_file_index_file(
            index_path, header,
            [&](const FileIndexEntry& entry, std::string&) {
                total += entry.size;
                return true;
            },
            error))
        return false;
    ProgressReporter progress;
    progress.sink = &updater.progress;
    progress.stage = "check";
    progress.bytes = true;
    progress.total = total;
    report_progress(progress, "", 0, true);

    const InstallRecord* record = options.record;
    if (record && record->files.empty()) record = nullptr;
    std::size_t record_at = 0;
    // The build's paths by their letter-case key, for the obsolete files:
    // 8 bytes a file rather than the paths themselves.
    std::unordered_set<std::uint64_t> folded;
    const auto fold_hash = [](const std::string& path) {
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: spread, not secrecy
        for (unsigned char c : case_fold_key(path)) hash = (hash ^ c) * 1099511628211ull;
        return hash;
    };
    std::vector<std::string> not_in_build;
    std::uint64_t done = 0;
    scan.seen.build = header.build;
    const FileIndexVisitor visit = [&](const FileIndexEntry& entry, std::string& visit_error) {
        if (record) {
            folded.insert(fold_hash(entry.path));
            while (record_at < record->files.size() && record->files[record_at].path < entry.path)
                not_in_build.push_back(record->files[record_at++].path);
            if (record_at < record->files.size() && record->files[record_at].path == entry.path) ++record_at;
        }
        scan.build_bytes += entry.size;
        const fs::path path = install_dir / path_from_utf8(entry.path);
        InstalledFileState state = InstalledFileState::intact;
        FileStamp stamp;
        std::error_code ec;
        const FileKind kind = file_kind(path, ec);
        if (ec) {
            visit_error = "cannot read installed file: " + path_text(path) + " (" + ec.message() + ")";
            return false;
        }
        if (kind == FileKind::missing) {
            state = InstalledFileState::missing;
        } else if (kind != FileKind::regular) {
            state = InstalledFileState::not_a_file;
        } else if (!file_stamp(path, stamp, ec)) {
            visit_error = "cannot read installed file: " + path_text(path) + " (" + ec.message() + ")";
            return false;
        } else if (stamp.size != entry.size) {
            state = InstalledFileState::differs;
        } else {
            std::array<unsigned char, 32> expected{};
            sha256_from_hex(entry.sha256, expected);
            const RecordEntry* known =
                options.hash_all || !record ? nullptr : find_record_entry(*record, entry.path);
            if (known && known->stamped && known->stamp == stamp) {
                if (known->sha256 != expected) state = InstalledFileState::differs;
            } else {
                std::array<unsigned char, 32> digest{};
                bool stable = false;
                if (!hash_installed_file(path, stamp, digest, stable, visit_error)) return false;
                scan.hashed_bytes += stamp.size;
                if (!stable || digest != expected) state = InstalledFileState::differs;
            }
            if (state == InstalledFileState::intact) scan.seen.files.push_back({entry.path, stamp, true, expected});
        }
        switch (state) {
            case InstalledFileState::intact:
                ++scan.intact_files;
                break;
            case InstalledFileState::missing:
                ++scan.missing_files;
                break;
            default:
                ++scan.differing_files;
                break;
        }
        if (state != InstalledFileState::intact) {
            scan.needed.push_back(entry);
            scan.needed_bytes += entry.size;
            scan.needed_stored_bytes += entry.stored_size;
            if (options.on_finding) options.on_finding(entry, state);
        }
        done += entry.size;
        report_progress(progress, entry.path, done, false);
        return true;
    };
    if (!read_file_index_file(index_path, scan.header, visit, error)) return false;
    if (record) {
        while (record_at < record->files.size()) not_in_build.push_back(record->files[record_at++].path);
        for (std::string& path : not_in_build)
            if (!folded.count(fold_hash(path))) scan.obsolete.push_back(std::move(path));
    }
    report_progress(progress, "", done, true);
    return true;
}

}  // namespace updater
