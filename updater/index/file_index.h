// The file index of a build: every file's path, size, SHA-256 and CRC-32,
// and where its entry's data lies in the build's full bundle, so that a
// client can compare an installation with the build and fetch the entries
// it lacks by range. The signed manifest names the index with its size and
// SHA-256, which makes every file's hash part of what the signature covers.
//
// The index is a gzip file (zcat shows it) of text lines:
//
//   kovrel-file-index 1
//   build <build number>
//   bundle <full bundle file name> <its size in bytes>
//   files <number of entries>
//   <sha256> TAB <size> TAB <crc32> TAB <method> TAB <gap> TAB <stored size> TAB <path>
//
// one entry line per file, in byte-wise order of paths, which is also the
// order of the entries in the bundle. `gap` is the distance from the end of
// the previous entry's data (the bundle's start for the first) to the start
// of this entry's data, which holds the entry's local header: it keeps the
// numbers small, and entries that overlap cannot be written. `method` is 0
// (stored; the stored size is then the size) or 8 (raw deflate). Numbers are
// plain decimal; digests are lower-case hexadecimal.
//
// The reader works through the index as a stream, one entry at a time, in
// memory bounded by the longest line, whatever the number of files.
//
// A change list has the same form for the files of a build that differ from
// an earlier build's (changed or added), with the paths that build had and
// this one lacks, so that an installation of the earlier build learns what
// it needs without the whole index:
//
//   kovrel-file-changes 1
//   build <build number>
//   since <earlier build number>
//   bundle <full bundle file name> <its size in bytes>
//   removed <number of paths>
//   <path>                       (one line each, byte-wise order)
//   files <number of entries>
//   <entry lines as above>
//
// Its gaps count from the end of the previous listed entry's data, so the
// entries' places are those of the whole index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/index/gzip_lines.h"

namespace updater {

namespace fs = std::filesystem;

struct FileIndexHeader {
    std::int32_t build = 0;   // > 0
    std::string bundle_file;  // the full bundle's name as the manifest gives it
    std::uint64_t bundle_size = 0;
    std::uint64_t file_count = 0;
    // A change list's: the earlier build (0 for a whole index) and the paths
    // it had that this build lacks, in byte-wise order.
    std::int32_t since = 0;
    std::vector<std::string> removed;
};

struct FileIndexEntry {
    std::string path;  // UTF-8, "/" between names; passes the path policy, not protected
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint32_t crc = 0;
    int method = 0;                 // 0 stored, 8 deflate
    std::uint64_t offset = 0;       // of the entry's data in the full bundle
    std::uint64_t stored_size = 0;  // == size when stored
};

constexpr int kIndexMethodStored = 0;
constexpr int kIndexMethodDeflate = 8;

// The smallest local header a zip entry has before its data: 30 bytes and
// its name. An entry's gap is never smaller.
constexpr std::uint64_t kZipLocalHeaderSize = 30;

// The longest line the reader accepts: the longest path a Windows
// installation holds, in UTF-8, and the numbers.
constexpr std::size_t kMaxIndexLine = 32u * 1024;

// The index's name in the output folder and the manifest.
std::string file_index_name(std::int32_t build_number);
// The name of the change list of `build_number` since `since`.
std::string file_changes_name(std::int32_t build_number, std::int32_t since);

// The most removed paths a change list may name: a bound on what a damaged
// one can make the reader hold.
constexpr std::uint64_t kMaxRemovedPaths = 4000000;

// The whole index, gzip-compressed, deterministic for the same header and
// entries (no time or name in the gzip header). `entries` must be in
// byte-wise path order with ascending, non-overlapping offsets (the writer's
// caller lays them out from a bundle it wrote). Fails with "cannot write file
// index: <reason>".
bool compose_file_index(const FileIndexHeader& header, const std::vector<FileIndexEntry>& entries,
                        std::string& gzip_bytes, std::string& error);
// The change list of `header.build` since `header.since` (> 0), with
// `header.removed` in byte-wise order: compose_file_index's form and rules
// otherwise. Fails with "cannot write change list: <reason>".
bool compose_file_changes(const FileIndexHeader& header, const std::vector<FileIndexEntry>& entries,
                          std::string& gzip_bytes, std::string& error);

// Called with each entry in order; returning false stops the reading with
// the error the visitor set.
using FileIndexVisitor = std::function<bool(const FileIndexEntry& entry, std::string& error)>;

// Supplies the gzip file's bytes (see gzip_lines.h).
using FileIndexSource = GzipSource;

// Reads an index or a change list from `source`: checks every line (its form, the path
// policy, the order of paths, the gaps, offsets within the bundle's size, the
// count of entries, the gzip stream whole and nothing after it), fills
// `header` once its lines are read and calls `visit` with each entry. Every
// failure of the index itself is "file index <what>: <detail>", e.g. "file
// index entry 12: path out of order: <path>"; a source's or a visitor's
// error is passed on as it is.
bool read_file_index(const FileIndexSource& source, FileIndexHeader& header, const FileIndexVisitor& visit,
                     std::string& error);

// read_file_index over a file; "cannot read file index: <path> (<reason>)"
// when it cannot be opened or read.
bool read_file_index_file(const fs::path& path, FileIndexHeader& header, const FileIndexVisitor& visit,
                          std::string& error);

// The same checks as read_file_index_file, an entry at a time on request:
// for a second walk through an index beside other work, such as staging
// the entries a scan found missing without holding them all.
class FileIndexReader {
public:
    FileIndexReader();
    ~FileIndexReader();
    FileIndexReader(const FileIndexReader&) = delete;
    FileIndexReader& operator=(const FileIndexReader&) = delete;

    // Opens the index at `path` and reads its header.
    bool open(const fs::path& path, std::string& error);
    const FileIndexHeader& header() const;
    // The next entry, or `ended` true once the last was read and the index
    // found whole. Fails with read_file_index_file's messages.
    bool next(FileIndexEntry& entry, bool& ended, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// read_file_index over bytes in memory.
bool read_file_index_bytes(const void* data, std::size_t size, FileIndexHeader& header,
                           const FileIndexVisitor& visit, std::string& error);

}  // namespace updater
