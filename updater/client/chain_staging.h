// Staging files through chains of deltas: the chains' deltas fetched by
// range from the patch bundles that hold them (or read from bundles in
// folders), each checked against its SHA-256, then each file rebuilt step by
// step from the installed one into the staging directory. Any chain that
// cannot be used hands its file back, with the reason, for its entry in the
// full bundle.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/client/delta_chain.h"
#include "updater/download/range_fetch.h"
#include "updater/index/delta_history.h"
#include "updater/index/file_index.h"
#include "updater/index/file_index_list.h"

namespace updater {

namespace fs = std::filesystem;

struct ChainedFile {
    FileIndexEntry entry;  // the build's file
    fs::path installed;    // the installed file the chain starts from
    std::string installed_sha256;
    std::uint64_t installed_size = 0;
    DeltaChain chain;
};

// The files of `needed` worth rebuilding through a chain: those whose
// installed file (in `install_dir`) is a regular file from which a chain of
// at most `max_steps` deltas of `graph` leads to the build's file for fewer
// bytes than the file's entry takes in the full bundle. Only files that some
// delta could start from (by size) and end at are hashed. A file that
// cannot be read is left to its entry, with a log line. The entries' sizes
// and SHA-256s are read back from the index at `index_path`; when that
// fails, no chain is planned (with a log line) and staging meets the error.
void plan_chained_files(Updater& updater, const ChainGraph& graph, const FileIndexList& needed,
                        const fs::path& index_path, const fs::path& install_dir, unsigned max_steps,
                        std::vector<ChainedFile>& files);

// Fetches the spans of one patch bundle of the history into a sink.
using ChainFetcher = std::function<bool(const HistoryBundle& bundle, const RangeFetch& fetch,
                                        const RangeSink& sink, RangeFetchResult& result, std::string& error)>;

struct ChainFallback {
    FileIndexEntry entry;
    std::string why;  // one line
};

struct ChainStaging {
    std::uint64_t kept = 0;     // files already staged and intact (an earlier, cut run)
    std::uint64_t rebuilt = 0;  // files rebuilt through their chains now
    std::uint64_t steps = 0;    // deltas applied
    std::uint64_t fetched = 0;  // bytes fetched for deltas, gaps included
    std::uint64_t requests = 0;
    std::vector<ChainFallback> fallbacks;  // files to stage from their entries instead
};

// Stages each of `files` into `staging_dir` under its path through its
// chain. `work_dir` (created, emptied first, removed at the end) holds the
// fetched deltas and one intermediate file at a time: a step's output is
// checked against its SHA-256 before it is the next step's base, and the
// step's base is removed once it is passed, so no more than one step's input
// and output stay on disk. The free space for the deltas is checked before
// they are fetched, and for each file's largest step before it is rebuilt.
// A delta whose bundle cannot be fetched (gone, 404, no ranges), whose bytes
// differ from their SHA-256, or whose rebuild fails, sends every file whose
// chain needs it to `fallbacks`; so does a lack of room. False only for a
// work directory that cannot be made or cleared, and for `cancel` set by
// another thread, seen between files ("cancelled"; the files rebuilt so far
// stay for the next run).
bool stage_chains(Updater& updater, const DeltaHistory& history, const std::vector<ChainedFile>& files,
                  const fs::path& staging_dir, const fs::path& work_dir, const ChainFetcher& fetch,
                  ChainStaging& staging, std::string& error, const std::atomic<bool>* cancel = nullptr);

}  // namespace updater
