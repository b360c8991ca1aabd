// The files that differ, staged from their entries in the full bundle:
// fetched by range (or read from a bundle in a folder), inflated, and each
// checked against the signed file index before it counts as staged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/download/range_fetch.h"
#include "updater/index/file_index.h"
#include "updater/index/file_index_list.h"

namespace updater {

namespace fs = std::filesystem;

// Fetches the spans of one RangeFetch into a sink: fetch_ranges for a
// server, read_ranges for a local bundle, or a test's own.
using RangeFetcher = std::function<bool(const RangeFetch& fetch, const RangeSink& sink,
                                        RangeFetchResult& result, std::string& error)>;

struct EntryStaging {
    std::uint64_t kept = 0;    // entries already staged and intact (an earlier, cut run)
    std::uint64_t staged = 0;  // entries written now
    RangeFetchResult fetch;    // what the fetcher did
};

// Stages `entries` (index order; their whole entries read back from the
// index at `index_path`, see ListedEntries) but for the paths in
// `leave_out` (may be null) into `staging_dir` under their paths.
// Entries whose file is already there and intact are kept; the others are
// fetched with `fetch` (its `source`, `file_size` and `progress_name` from
// `base`, the spans from the entries) and written through EntryOutput. A file
// whose bytes disagree with the index fails the staging with its name (see
// entry_output.h); the fetcher's failures are passed on with their result
// (ranges_unsupported for a server without ranges). Whatever fails, no
// half-written file is left, and the files verified before stay for the
// next run.
bool stage_entries(const FileIndexList& entries, const fs::path& index_path,
                   const std::set<std::string>* leave_out, const fs::path& staging_dir,
                   const RangeFetch& base, const RangeFetcher& fetch, EntryStaging& staging,
                   std::string& error);

}  // namespace updater
