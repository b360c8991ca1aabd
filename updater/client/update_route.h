// Choosing how an installation of any build reaches the manifest's build,
// by what the player pays in bytes: the patch bundle (only for exactly the
// build it was made from), the entries of the files that differ fetched by
// range from the full bundle, or the whole full bundle.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "updater/documents/update_manifest.h"
#include "updater/download/range_plan.h"
#include "updater/index/install_scan.h"

namespace updater {

enum class UpdateRouteKind { patch, entries, full };

struct UpdateRoute {
    UpdateRouteKind kind = UpdateRouteKind::full;
    std::uint64_t bytes = 0;       // what the route fetches (requests' lengths for entries)
    std::uint64_t full_bytes = 0;  // the full bundle's size, for comparison
    std::string why;               // one line: the route, its bytes and why it won
};

// The files that would come through chains of deltas instead of their
// entries, and what the chains' deltas cost together.
struct ChainChoice {
    std::set<std::string> paths;
    std::uint64_t bytes = 0;
};

// The byte spans of `entries`' data in the full bundle, in file order, but
// for the paths in `leave_out` (may be null; their paths are read back from
// the index at `index_path`, with ListedEntries' messages); an empty file
// has none (it is written without fetching).
bool entry_spans(const FileIndexList& entries, const fs::path& index_path,
                 const std::set<std::string>* leave_out, std::vector<ByteSpan>& spans, std::string& error);

// Prices the routes for an installation of `installed_build` (0: unknown)
// scanned against the manifest's index, and takes the cheapest. The patch
// bundle is a choice only when the installation is its base build and every
// file that differs is one the patch brings (else files it does not carry
// would stay damaged); the entries only when `entries_possible` (the full
// bundle can be read by range). Ties go to the entries, then the patch:
// the entries are checked file by file against the signed index. With
// `chains`, the entries' price counts the files it names at their chains'
// bytes instead of their entries'. Fails with plan_range_requests's
// messages, or ListedEntries' when the index is read again for paths.
bool choose_update_route(const UpdateManifest& manifest, std::int32_t installed_build,
                         const InstallScan& scan, bool entries_possible, UpdateRoute& route,
                         std::string& error, const ChainChoice* chains = nullptr);

// Bytes in a short form for messages: "812 bytes", "3.4 KiB", "2.1 MiB", "1.25 GiB".
std::string byte_count_text(std::uint64_t bytes);

}  // namespace updater
