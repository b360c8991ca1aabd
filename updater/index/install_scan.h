// Comparing an installation with a build's file index: which files of the
// build are missing or differ, which files an earlier build installed that
// this one no longer has, and what the installation holds as seen now, for
// the next record.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/index/file_index.h"
#include "updater/index/file_index_list.h"
#include "updater/index/install_record.h"

namespace updater {

namespace fs = std::filesystem;

enum class InstalledFileState {
    intact,      // its size and SHA-256 are the build's
    missing,     // nothing there
    differs,     // another size, or other bytes
    not_a_file,  // a directory or something else stands there
};

struct ScanOptions {
    // Hash every file, whatever the record says.
    bool hash_all = false;
    // What the updater installed before, read as a stream beside the index;
    // null or a record of no files: none, every file is hashed and nothing
    // is obsolete.
    const RecordFile* record = nullptr;
    // Threads that hash; 0: one per core, at most four.
    unsigned jobs = 0;
    // Called with every file of the build that is not intact (may be empty).
    std::function<void(const FileIndexEntry& entry, InstalledFileState state)> on_finding;
    // Set by another thread: the scan stops between files with "cancelled".
    const std::atomic<bool>* cancel = nullptr;
};

// A file of the build found intact, for the next record: its place in the
// index and the time it was seen with (its size and SHA-256 are the
// index's).
struct SeenFile {
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    std::uint32_t index = 0;  // in index order; increasing
};

struct InstallScan {
    FileIndexHeader header;
    fs::path index_path;   // the index scanned, read again for the record
    FileIndexList needed;  // missing, differing or not a file; index order
    std::uint64_t intact_files = 0;
    std::uint64_t missing_files = 0;
    std::uint64_t differing_files = 0;      // not_a_file counted here too
    std::uint64_t build_bytes = 0;          // the sizes of every file of the build
    std::uint64_t needed_bytes = 0;         // the sizes of the needed files
    std::uint64_t needed_stored_bytes = 0;  // their entries' stored sizes in the full bundle
    std::uint64_t hashed_bytes = 0;         // read to be hashed (the rest taken from the record)
    // Files the record lists that the build does not have, in byte-wise
    // order: the updater installed them, nothing else will remove them. A
    // path that differs from one of the build's only in letter case is left
    // out: on Windows it is the same file.
    std::vector<std::string> obsolete;
    // The intact files, in index order; the other files of the build are
    // recorded as still to be hashed.
    std::vector<SeenFile> seen;
    std::uint64_t file_count = 0;  // entries of the index
    // A scan of a change list (header.since > 0): the record of that build
    // it was checked against, how many of the record's files it left as
    // they are (found as recorded), and those of them hashed again, by
    // their place in the record, with the stamps they were seen with.
    fs::path record_path;
    std::uint64_t record_kept = 0;
    std::vector<std::pair<std::uint64_t, RecordStamp>> refreshed;
    // Set (and the scan failed) when a file the change list leaves alone is
    // not as the record says: only the whole index can tell what it needs.
    std::string not_as_recorded;
};

// Reads the index at `index_path` as a stream and looks at each of its files
// in `install_dir`: a file the record lists with the size and last-write
// time it has now is taken at its recorded SHA-256, any other is hashed
// (its stamp taken before and after: a file that changes while it is read
// counts as differing and is not recorded). Files are hashed a batch of
// index entries at a time, on `options.jobs` threads, and reported in index
// order all the same.
// A change list (see file_index.h) is scanned the same way against the
// record of its earlier build, which must be given: each file the record
// lists that the list leaves alone is checked to be as recorded (hashed
// again when its stamp says nothing), and the recorded files the list
// removes are the obsolete ones. Fails then with "change list since build
// <n> needs the install record of that build", or with "installed file not
// as its record says: <path>" and `not_as_recorded` set.
// Progress goes to the Updater's `progress` over the build's bytes (stage
// "check"). Fails with the index reader's messages or "cannot read
// installed file: <path> (<reason>)".
bool scan_installation(Updater& updater, const fs::path& index_path, const fs::path& install_dir,
                       const ScanOptions& options, InstallScan& scan, std::string& error);

// Writes to `path` the record of the scanned build once every file of it is
// in place (for a change list, merged with the files of the earlier
// build's record that it left alone): the files found intact with the stamps they were seen with, the
// others (about to be installed, or to be mended) without, so that they are
// hashed when next looked at. All of them are the updater's. The index is
// read again for the paths and digests, so that no list of them is held;
// fails with the index reader's or the record writer's messages, or "file
// index changed since it was scanned: <path>".
bool write_record_after_scan(const InstallScan& scan, const fs::path& path, std::string& error);

}  // namespace updater
