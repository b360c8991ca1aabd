// The delta history of a packed build (see delta_history.h), made from the
// output folders of earlier builds as they were uploaded and from the patch
// bundle pack has just written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

// How many builds' patch bundles a history lists by default, the new
// build's own among them, and the most it may be asked for.
constexpr unsigned kDefaultHistoryBuilds = 8;
constexpr unsigned kMaxHistoryBuilds = 64;

struct HistoryInput {
    fs::path history_dir;                     // one subfolder per earlier build, as pack wrote it
    unsigned builds = kDefaultHistoryBuilds;  // 1 to kMaxHistoryBuilds
    std::int32_t build = 0;                   // the new build
    fs::path out_dir;                         // where the new build's files are
    PlanBundle patch;                         // the new build's patch bundle (file empty: none)
    fs::path patch_path;                      // where it is now; empty: out_dir / patch.file
    std::vector<FileDelta> deltas;            // its deltas
};

struct HistorySummary {
    DownloadArtifact artifact;           // the document, as the manifest names it
    std::vector<std::string> relied_on;  // the patch bundles whose deltas it lists, as their locations
    std::uint64_t deltas = 0;
};

// Reads each subfolder of `history_dir` holding a manifest.json of a build
// older than the new one (any other is passed over, with a log line when it
// holds files), keeps the `builds - 1` newest whose manifest names a patch
// bundle with deltas, checks each such bundle against its manifest (size and
// SHA-256) and its delta entries against the bundle's zip records (stored,
// of the recorded size, inside the bundle), then writes the history of those
// and the new build's own patch as delta_history_name(build) in `out_dir`.
// Fails with "history: <reason>": two folders of one build, a bundle missing
// or not the one its manifest names, a delta entry missing or other than
// its record; and with compose_delta_history's and write_text_file's
// messages.
bool write_pack_delta_history(Updater& updater, const HistoryInput& input, HistorySummary& summary,
                              std::string& error);

}  // namespace updater
