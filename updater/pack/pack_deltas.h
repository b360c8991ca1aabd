// The deltas of a patch bundle: for each changed file large enough to be
// worth it, the delta against the previous build's file, kept only where it
// is well under the whole file's size in the bundle.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/documents/update_manifest.h"
#include "updater/pack/build_tree.h"

namespace updater {

namespace fs = std::filesystem;

// Files smaller than this go whole: their delta saves too little to pay for
// the rebuild and the manifest entry.
constexpr std::uint64_t kMinDeltaFileSize = 4096;
// A delta is kept when it is under this share (per cent) of what the whole
// file would take in the bundle (deflated when that is smaller).
constexpr std::uint64_t kMaxDeltaPercent = 60;

struct DeltaCandidate {
    const BuildFile* base = nullptr;    // the previous build's file of that name
    const BuildFile* target = nullptr;  // measured: its size says what it costs whole
};

struct PackDeltas {
    std::unique_ptr<fs::path> root;  // the work directory: the entries are files below it under their names
    NameStore names;                 // the entries' names
    std::vector<BuildFile> entries;  // the bundle entries holding the deltas, in name order
    std::vector<FileDelta> deltas;   // the manifest's records, in the files' name order
    std::uint64_t whole_bytes = 0;   // what the files would have taken in the bundle whole
    std::uint64_t delta_bytes = 0;   // what their deltas take
};

// The bytes a file takes as a bundle entry: deflated when that was smaller.
std::uint64_t bundle_entry_bytes(const BuildFile& file);

// Makes the delta of every candidate (in the given order, which names the
// entries) into `work_dir`, which must exist, under the entries' names, on `jobs` threads (0: one per
// core), and keeps those that pay; the result never depends on the jobs.
// Messages are make_file_delta's, and "build file changed while packing:
// <name>" when a file no longer has the size it was measured with.
// `read_bytes` (may be null) counts the bytes read, base and target, and
// `tick` (may be empty) is called on the calling thread about every 100 ms.
bool make_pack_deltas(const std::vector<DeltaCandidate>& candidates, const fs::path& work_dir, unsigned jobs,
                      PackDeltas& deltas, std::atomic<std::uint64_t>* read_bytes,
                      const std::function<void()>& tick, std::string& error);

// The bytes make_pack_deltas reads for `candidates`: each tried base and
// target once.
std::uint64_t pack_delta_read_bytes(const std::vector<DeltaCandidate>& candidates);

}  // namespace updater
