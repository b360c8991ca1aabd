// The record of an installation: for each file of the installed build that
// the updater installed or checked, its size, last-write time and SHA-256 as
// they were seen together, and the build. A file whose size and time still
// match is taken at its recorded hash; any other is hashed again, so a
// record never vouches for bytes that changed after it was written (short
// of an edit that keeps both size and time). The files it lists are the
// updater's: a later build that lacks one may delete it, while a file the
// record does not list (the player's own, a mod) is never touched.
//
// A gzip file of text lines, like the file index:
//
//   kovrel-install-record 1
//   build <build number>
//   files <number of entries>
//   <sha256> TAB <size> TAB <seconds> TAB <nanoseconds> TAB <path>
//
// entries in byte-wise order of paths; seconds since the Unix epoch (a
// leading "-" before it), nanoseconds below 1000000000, or "-" for both
// when the file was still to be installed as the record was written: such
// an entry is hashed when it is next looked at, and stays the updater's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

// A file's size and last-write time, as the platform layer's stamp gives
// them (kept apart from it: this header is part of the installed module,
// the platform layer is not).
struct RecordStamp {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;       // since the Unix epoch
    std::uint32_t modified_nanoseconds = 0;  // < 1000000000
};

inline bool operator==(const RecordStamp& a, const RecordStamp& b) {
    return a.size == b.size && a.modified_seconds == b.modified_seconds &&
           a.modified_nanoseconds == b.modified_nanoseconds;
}

struct RecordEntry {
    std::string path;     // as in the file index
    RecordStamp stamp;    // size and last-write time when the hash was taken
    bool stamped = true;  // false: stamp.size only; the time is not known
    std::array<unsigned char, 32> sha256{};
};

struct InstallRecord {
    std::int32_t build = 0;          // > 0 in a record read or written
    std::vector<RecordEntry> files;  // byte-wise order of paths, each once
};

// The record's name in the updater directory, and the name of the record a
// preparation writes for the build it stages, which becomes the record once
// "state.json" says that build is installed (adopt_install_record).
extern const char kInstallRecordName[];
extern const char kPendingInstallRecordName[];

// The most entries a record may hold: far more than any game ships, and
// a bound on what a damaged record can make the client allocate.
constexpr std::uint64_t kMaxRecordEntries = 4000000;

// Reads a record, checking every line as the file index's reader does (the
// path policy, the order, the numbers). Fails with "install record <what>:
// <detail>" or "cannot read install record: <path> (<reason>)"; a caller
// treats any failure as no record.
bool read_install_record(const fs::path& path, InstallRecord& record, std::string& error);
bool read_install_record_bytes(const void* data, std::size_t size, InstallRecord& record, std::string& error);

// Reads a record file one entry at a time, with read_install_record's checks
// and messages: a record of a hundred thousand files is walked beside the
// file index in the memory of one line.
class InstallRecordReader {
public:
    InstallRecordReader();
    ~InstallRecordReader();
    InstallRecordReader(const InstallRecordReader&) = delete;
    InstallRecordReader& operator=(const InstallRecordReader&) = delete;

    // Opens the record at `path` and reads its header.
    bool open(const fs::path& path, std::string& error);
    std::int32_t build() const;
    std::uint64_t count() const;  // the entries the header announces
    // The next entry, or `ended` true once the last was read and the record
    // found whole.
    bool next(RecordEntry& entry, bool& ended, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The record as gzip bytes; deterministic.
bool compose_install_record(const InstallRecord& record, std::string& gzip_bytes, std::string& error);

// Writes the record to `path` through a temporary file renamed over it, so
// that a kill leaves the previous record or the new one, never a part.
bool write_install_record(const fs::path& path, const InstallRecord& record, std::string& error);

// Gives write_install_record_stream the next entry.
using RecordAdd = std::function<bool(const RecordEntry& entry, std::string& error)>;

// write_install_record for a record that is never held whole: `produce`
// gives the `count` entries of build `build`, in byte-wise path order,
// through `add`, and the gzip bytes go to the file as they come. Fails with
// "cannot write install record: <reason>", produce's own error, or the
// writing's.
bool write_install_record_stream(const fs::path& path, std::int32_t build, std::uint64_t count,
                                 const std::function<bool(const RecordAdd& add, std::string& error)>& produce,
                                 std::string& error);

// A record on disk that was found whole and of the installed build: its
// entries are read again as a stream (InstallRecordReader) by whoever walks
// them.
struct RecordFile {
    fs::path path;
    std::int32_t build = 0;
    std::uint64_t files = 0;
};

// The record of the installation in `updater_dir` at `installed_build`:
// a pending record of that build first replaces the record (and one of
// another build, an apply that did not happen, is removed); then the record
// is read through once. False when there is none of use (none, damaged, or
// of another build), with the reason in `why` for a log line (empty when
// there simply is none).
bool adopt_install_record(const fs::path& updater_dir, std::int32_t installed_build, RecordFile& record,
                          std::string& why);

// The entry for `path` in a record's sorted files, or null.
const RecordEntry* find_record_entry(const InstallRecord& record, const std::string& path);

// 64 lower-case hexadecimal digits to 32 bytes, false for anything else.
bool sha256_from_hex(const std::string& hex, std::array<unsigned char, 32>& bytes);

}  // namespace updater
