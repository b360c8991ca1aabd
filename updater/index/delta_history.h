// The delta history of a build: the deltas of the last few builds' patch
// bundles (the new build's own among them), so that an installation several
// builds behind can rebuild a large file through a chain of them instead of
// fetching it whole. Each delta is known by its base's and its result's
// SHA-256 and size, and by where its bytes lie: which patch bundle, at which
// offset, how many. The signed manifest names the document with its size and
// SHA-256, so the signature covers every record and a client needs no older
// manifest (which may have expired).
//
// A gzip file (zcat shows it) of text lines:
//
//   kovrel-delta-history 1
//   build <build number>
//   bundles <number of bundle lines>
//   deltas <number of delta lines>
//   bundle <from build> <to build> <size in bytes> <location>
//   <bundle> TAB <base sha256> TAB <base size> TAB <sha256> TAB <size> TAB
//       <method> TAB <offset> TAB <stored size> TAB <delta sha256>
//
// Bundle lines in ascending order of their to-build, each build once, none
// past the document's; `location` is the bundle's place relative to the
// folder of the document's build on the server: its plain file name
// ("build-9-from-8.zip", the build's own patch) or "../<folder>/<file>" (an
// earlier build's folder beside it). Delta lines follow, `bundle` counting
// the bundle lines from 1, in ascending order of bundle and offset, each
// delta's bytes within its bundle and clear of the one before. `method` is 0:
// a delta entry is stored (its bytes are already compressed), so its range
// is the delta itself. The base and the result differ. Numbers are plain
// decimal; digests lower-case hexadecimal.
//
// The reader works through the document as a stream, in memory bounded by
// the records it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/index/gzip_lines.h"

namespace updater {

namespace fs = std::filesystem;

struct HistoryBundle {
    std::int32_t from_build = 0;  // > 0, < to_build
    std::int32_t to_build = 0;    // <= the document's build
    std::uint64_t size = 0;       // the bundle file's size
    std::string location;         // see above; checked by check_history_location
};

struct HistoryDelta {
    std::size_t bundle = 0;  // index into DeltaHistory::bundles (from 0 in memory)
    std::string base_sha256;
    std::uint64_t base_size = 0;
    std::string sha256;  // of the result; differs from base_sha256
    std::uint64_t size = 0;
    std::uint64_t offset = 0;       // of the delta's bytes in the bundle
    std::uint64_t stored_size = 0;  // > 0
    std::string delta_sha256;       // of those bytes
};

struct DeltaHistory {
    std::int32_t build = 0;  // > 0
    std::vector<HistoryBundle> bundles;
    std::vector<HistoryDelta> deltas;
};

// The most delta lines a document may hold: the records stay in memory.
constexpr std::uint64_t kMaxHistoryDeltas = 1u << 20;
// The most bundle lines: far more builds than anyone keeps online.
constexpr std::uint64_t kMaxHistoryBundles = 1024;

// The document's name in the output folder and the manifest.
std::string delta_history_name(std::int32_t build_number);

// A location as the document may give it: a plain file name, or
// "../<folder>/<file>" with each a plain name (no separator, no "." or "..",
// nothing the path policy refuses). False with the reason in `why`.
bool check_history_location(const std::string& location, std::string& why);

// The whole document, gzip-compressed, deterministic. `history` must be as
// the reader would accept it (the writer checks the order and the ranges).
// Fails with "cannot write delta history: <reason>".
bool compose_delta_history(const DeltaHistory& history, std::string& gzip_bytes, std::string& error);

// Reads and checks the document: every line's form, the counts, the order of
// bundles and deltas, the ranges within their bundles, base != result, the
// gzip stream whole with nothing after it. Every failure of the document
// itself is "delta history <what>: <detail>"; "cannot read delta history:
// <path> (<reason>)" for a file that cannot be read.
bool read_delta_history(const GzipSource& source, DeltaHistory& history, std::string& error);
bool read_delta_history_file(const fs::path& path, DeltaHistory& history, std::string& error);
bool read_delta_history_bytes(const void* data, std::size_t size, DeltaHistory& history, std::string& error);

}  // namespace updater
