// The scan reads the index twice: once for the build's total size, which
// progress needs before the first file is hashed, then file by file, with
// the record read as a stream beside it. What stays in memory is the needed
// entries and the stamps of the intact files, not the index or the record.
#include "updater/index/install_scan.h"

#include <algorithm>

#include "updater/apply/staged_verify.h"
#include "updater/common/guarded.h"
#include "updater/common/parallel_files.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/paths/name_rules.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// The copy lets a stamp taken from disk be compared with a recorded one through RecordStamp's own
// ==, which takes size, seconds and nanoseconds together.
RecordStamp record_stamp(const FileStamp& stamp) {
    RecordStamp record;
    record.size = stamp.size;
    record.modified_seconds = stamp.modified_seconds;
    record.modified_nanoseconds = stamp.modified_nanoseconds;
    return record;
}

// Threads hashing at once unless the caller says otherwise. Past a few, a
// scan is bound by the disk and the file system, not by hashing (one core
// hashes over 1 GB/s), while every thread that opens files costs memory of
// its own: under Wine each took about 0.7 MiB of Wine's own memory, 10 MiB
// on 15 cores, a third of the client's budget.
constexpr unsigned kScanJobs = 4;

// Hashes `path`, with its stamp before and after. False with an error only
// when the file cannot be read; `stable` is false when it changed meanwhile.
bool hash_installed_file(const fs::path& path, const FileStamp& before, std::array<unsigned char, 32>& digest,
                         bool& stable, std::string& error) {
    std::string hex;
    std::string hash_error;
    if (!file_sha256_hex(path, before.size, hex, hash_error) || !sha256_from_hex(hex, digest)) {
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

static bool scan_installation_unguarded(Updater& updater, const fs::path& index_path,
                                        const fs::path& install_dir, const ScanOptions& options,
                                        InstallScan& scan, std::string& error) {
    scan = InstallScan();
    FileIndexHeader header;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    if (!read_file_index_file(
            index_path, header,
            [&](const FileIndexEntry& entry, std::string&) {
                total += entry.size;
                ++count;
                return true;
            },
            error))
        return false;
    scan.index_path = index_path;
    if (count > UINT32_MAX) {
        error = "file index holds more files than can be scanned: " + std::to_string(count);
        return false;
    }
    ProgressReporter progress;
    progress.sink = &updater.progress;
    progress.stage = "check";
    progress.bytes = true;
    progress.total = total;
    report_progress(progress, "", 0, true);

    // The record is walked beside the index, both in path order: each
    // file's recorded entry is found, and the recorded files the build
    // lacks, without either being held.
    std::vector<std::string> not_in_build;
    InstallRecordReader record;
    bool use_record = false;
    if (options.record && options.record->files > 0) {
        if (!record.open(options.record->path, error)) return false;
        use_record = true;
    }
    // A change list names only what differs from the recorded build: every
    // other file the record lists must still be as recorded, or the list
    // says nothing of it.
    const bool partial = header.since > 0;
    if (partial && (!use_record || options.record->build != header.since)) {
        error = "change list since build " + std::to_string(header.since) +
                " needs the install record of that build";
        return false;
    }
    if (partial) scan.record_path = options.record->path;
    RecordEntry recorded;
    bool record_ended = !use_record;
    std::uint64_t record_position = 0;  // of `recorded`, in record order
    bool record_started = false;
    const auto next_recorded = [&](std::string& record_error) {
        if (record_started) ++record_position;
        record_started = true;
        return record.next(recorded, record_ended, record_error);
    };
    if (use_record && !next_recorded(error)) return false;
    // A recorded file the change list leaves alone: kept when it is still
    // what the record says, found out otherwise.
    const auto check_unchanged = [&](std::string& check_error) {
        if (options.cancel && options.cancel->load()) {
            check_error = "cancelled";
            return false;
        }
        const fs::path path = install_dir / path_from_utf8(recorded.path);
        std::error_code ec;
        FileStamp stamp;
        bool same = file_kind(path, ec) == FileKind::regular && file_stamp(path, stamp, ec) &&
                    stamp.size == recorded.stamp.size;
        if (same && !(recorded.stamped && recorded.stamp == record_stamp(stamp))) {
            std::array<unsigned char, 32> digest{};
            bool stable = false;
            if (!hash_installed_file(path, stamp, digest, stable, check_error)) return false;
            scan.hashed_bytes += stamp.size;
            same = stable && digest == recorded.sha256;
            if (same) scan.refreshed.push_back({record_position, record_stamp(stamp)});
        }
        if (!same) {
            scan.not_as_recorded = recorded.path;
            check_error = "installed file not as its record says: " + path_text(path);
            return false;
        }
        ++scan.record_kept;
        return true;
    };
    // A recorded file the index does not name: obsolete for a whole index;
    // for a change list, only when the list says it went.
    const auto not_named = [&](std::string& walk_error) {
        if (!partial) {
            not_in_build.push_back(recorded.path);
            return true;
        }
        if (std::binary_search(header.removed.begin(), header.removed.end(), recorded.path)) {
            not_in_build.push_back(recorded.path);
            return true;
        }
        return check_unchanged(walk_error);
    };
    // The build's paths by their letter-case key, for the obsolete files:
    // 8 bytes a file rather than the paths themselves.
    std::vector<std::uint64_t> folded;
    const auto fold_hash = [](const std::string& path) {
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: spread, not secrecy
        for (unsigned char c : case_fold_key(path)) hash = (hash ^ c) * 1099511628211ull;
        return hash;
    };
    std::uint64_t done = 0;

    // A batch of entries looked at together, so that the files to hash can
    // be hashed on every core.
    struct Look {
        FileIndexEntry entry;
        fs::path path;
        FileStamp stamp;
        InstalledFileState state = InstalledFileState::intact;
        std::array<unsigned char, 32> expected{};
        bool hash = false;
        std::array<unsigned char, 32> digest{};
        bool stable = false;
    };
    std::vector<Look> batch;
    std::uint64_t batch_hash_bytes = 0;
    constexpr std::size_t kBatchEntries = 512;
    constexpr std::uint64_t kBatchHashBytes = 256u << 20;
    const unsigned jobs = options.jobs ? options.jobs : std::min(default_pack_jobs(), kScanJobs);

    const auto finish_batch = [&](std::string& batch_error) {
        std::vector<std::size_t> to_hash;
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (batch[i].hash) to_hash.push_back(i);
        const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
            Look& look = batch[to_hash[index]];
            if (options.cancel && options.cancel->load()) {
                task_error = "cancelled";
                return false;
            }
            return hash_installed_file(look.path, look.stamp, look.digest, look.stable, task_error);
        };
        const auto tick = [&]() { report_progress(progress, "", done, false); };
        if (!for_each_file_in_parallel(to_hash.size(), jobs, task, tick, batch_error)) return false;
        for (Look& look : batch) {
            done += look.entry.size;
            if (look.hash) {
                scan.hashed_bytes += look.stamp.size;
                if (!look.stable || look.digest != look.expected) look.state = InstalledFileState::differs;
            }
            switch (look.state) {
                case InstalledFileState::intact:
                    ++scan.intact_files;
                    scan.seen.push_back({look.stamp.modified_seconds, look.stamp.modified_nanoseconds,
                                         static_cast<std::uint32_t>(scan.file_count)});
                    break;
                case InstalledFileState::missing:
                    ++scan.missing_files;
                    break;
                default:
                    ++scan.differing_files;
                    break;
            }
            ++scan.file_count;
            if (look.state != InstalledFileState::intact) {
                scan.needed_bytes += look.entry.size;
                scan.needed_stored_bytes += look.entry.stored_size;
                if (options.on_finding) options.on_finding(look.entry, look.state);
                scan.needed.push_back(look.entry, static_cast<std::uint32_t>(scan.file_count - 1));
            }
        }
        report_progress(progress, batch.empty() ? std::string() : batch.back().path.filename().u8string(),
                        done, false);
        batch.clear();
        batch_hash_bytes = 0;
        return true;
    };

    const FileIndexVisitor visit = [&](const FileIndexEntry& entry, std::string& visit_error) {
        // The record and the index are both in path order: one walk finds
        // each file's recorded entry and the recorded files the build lacks.
        if (options.cancel && options.cancel->load()) {
            visit_error = "cancelled";
            return false;
        }
        const RecordEntry* known = nullptr;
        bool matched = false;
        if (use_record) {
            folded.push_back(fold_hash(entry.path));
            while (!record_ended && recorded.path < entry.path) {
                if (!not_named(visit_error) || !next_recorded(visit_error)) return false;
            }
            matched = !record_ended && recorded.path == entry.path;
            if (matched) known = &recorded;
        }
        if (options.hash_all) known = nullptr;
        scan.build_bytes += entry.size;
        Look look;
        look.entry = entry;
        look.path = install_dir / path_from_utf8(entry.path);
        look.stamp.size = entry.size;
        std::error_code ec;
        const FileKind kind = file_kind(look.path, ec);
        if (ec) {
            visit_error = "cannot read installed file: " + path_text(look.path) + " (" + ec.message() + ")";
            return false;
        }
        if (kind == FileKind::missing) {
            look.state = InstalledFileState::missing;
        } else if (kind != FileKind::regular) {
            look.state = InstalledFileState::not_a_file;
        } else if (!file_stamp(look.path, look.stamp, ec)) {
            visit_error = "cannot read installed file: " + path_text(look.path) + " (" + ec.message() + ")";
            return false;
        } else if (look.stamp.size != entry.size) {
            look.state = InstalledFileState::differs;
        } else {
            sha256_from_hex(entry.sha256, look.expected);
            if (known && known->stamped && known->stamp == record_stamp(look.stamp)) {
                if (known->sha256 != look.expected) look.state = InstalledFileState::differs;
            } else {
                look.hash = true;
                batch_hash_bytes += look.stamp.size;
            }
        }
        batch.push_back(std::move(look));
        if (matched && !next_recorded(visit_error)) return false;
        if (batch.size() >= kBatchEntries || batch_hash_bytes >= kBatchHashBytes)
            return finish_batch(visit_error);
        return true;
    };
    if (!read_file_index_file(index_path, scan.header, visit, error) || !finish_batch(error)) return false;
    if (use_record) {
        while (!record_ended) {
            if (!not_named(error) || !next_recorded(error)) return false;
        }
        std::sort(folded.begin(), folded.end());
        for (std::string& path : not_in_build)
            if (!std::binary_search(folded.begin(), folded.end(), fold_hash(path)))
                scan.obsolete.push_back(std::move(path));
    }
    report_progress(progress, "", done, true);
    return true;
}

bool scan_installation(Updater& updater, const fs::path& index_path, const fs::path& install_dir,
                       const ScanOptions& options, InstallScan& scan, std::string& error) {
    return run_guarded("scanning the installation", error, [&](std::string& inner_error) {
        return scan_installation_unguarded(updater, index_path, install_dir, options, scan, inner_error);
    });
}

bool write_record_after_scan(const InstallScan& scan, const fs::path& path, std::string& error) {
    // After a change list, the earlier record's entries the list leaves
    // alone go in too, merged in one walk of both (each in path order).
    const bool partial = scan.header.since > 0;
    const auto produce = [&scan, partial](const RecordAdd& add, std::string& produce_error) {
        InstallRecordReader record;
        RecordEntry recorded;
        bool record_ended = !partial;
        std::uint64_t position = 0;
        std::size_t refreshed = 0;
        std::uint64_t kept = 0;
        bool started = false;
        const auto next_recorded = [&](std::string& record_error) {
            if (started) ++position;
            started = true;
            return record.next(recorded, record_ended, record_error);
        };
        const std::vector<std::string>& removed = scan.header.removed;
        // The earlier entry as it is (with the stamp it was hashed with
        // again), unless the list removes it.
        const auto keep = [&](std::string& keep_error) {
            if (std::binary_search(removed.begin(), removed.end(), recorded.path)) return true;
            while (refreshed < scan.refreshed.size() && scan.refreshed[refreshed].first < position)
                ++refreshed;
            if (refreshed < scan.refreshed.size() && scan.refreshed[refreshed].first == position) {
                recorded.stamp = scan.refreshed[refreshed].second;
                recorded.stamped = true;
            }
            ++kept;
            return add(recorded, keep_error);
        };
        if (partial && (!record.open(scan.record_path, produce_error) || !next_recorded(produce_error)))
            return false;
        std::uint64_t at = 0;
        std::size_t seen = 0;
        RecordEntry entry;
        FileIndexHeader header;
        const FileIndexVisitor visit = [&](const FileIndexEntry& file, std::string& visit_error) {
            if (at >= scan.file_count) {
                visit_error = "file index changed since it was scanned: " + path_text(scan.index_path);
                return false;
            }
            while (!record_ended && recorded.path < file.path)
                if (!keep(visit_error) || !next_recorded(visit_error)) return false;
            if (!record_ended && recorded.path == file.path && !next_recorded(visit_error)) return false;
            entry.path = file.path;
            entry.stamp = RecordStamp();
            entry.stamp.size = file.size;
            entry.stamped = seen < scan.seen.size() && scan.seen[seen].index == at;
            if (entry.stamped) {
                entry.stamp.modified_seconds = scan.seen[seen].modified_seconds;
                entry.stamp.modified_nanoseconds = scan.seen[seen].modified_nanoseconds;
                ++seen;
            }
            ++at;
            sha256_from_hex(file.sha256, entry.sha256);
            return add(entry, visit_error);
        };
        if (!read_file_index_file(scan.index_path, header, visit, produce_error)) return false;
        while (!record_ended)
            if (!keep(produce_error) || !next_recorded(produce_error)) return false;
        if (at != scan.file_count || header.build != scan.header.build || kept != scan.record_kept) {
            produce_error = partial
                                ? "file index or install record changed since they were scanned: " +
                                      path_text(scan.index_path)
                                : "file index changed since it was scanned: " + path_text(scan.index_path);
            return false;
        }
        return true;
    };
    return write_install_record_stream(path, scan.header.build, scan.record_kept + scan.file_count, produce,
                                       error);
}

}  // namespace updater
