// The change lists of a packed build (see file_index.h): for each earlier
// build a player may still hold, the files that differ and the paths that
// went, so that such a player fetches those instead of the whole index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

struct ChangesInput {
    fs::path out_dir;
    std::int32_t build = 0;       // the new build
    fs::path index_path;          // its file index, as written
    PlanBundle patch;             // the patch bundle from the previous build (file empty: none)
    fs::path history_dir;         // earlier output folders; empty: none
    unsigned history_builds = 0;  // the newest earlier builds with an index that get a list
};

// Writes file_changes_name(build, K) in `out_dir` for the previous build
// (from the patch bundle's files and removed paths, which pack found by
// comparing the builds' bytes) and for each of the newest `history_builds`
// earlier builds in `history_dir` whose folder holds its file index (read
// with its manifest, checked against the manifest's size and SHA-256, and
// compared with the new index by path, size and SHA-256). A path the new
// build has in another letter case is not removed: on Windows it is the
// same file. `changes` gets the lists newest first; `written` their paths.
// Fails with "changes: <reason>", the index reader's and the writer's
// messages.
bool write_pack_change_lists(Updater& updater, const ChangesInput& input, std::vector<ChangeListRef>& changes,
                             std::vector<fs::path>& written, std::string& error);

}  // namespace updater
