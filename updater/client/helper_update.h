// Which helper executable an update launches: the one that travels with the
// update (checked against the manifest), else one already installed.
#pragma once

#include <filesystem>
#include <string>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

struct HelperSources {
    fs::path downloads_dir;  // where a helper named by the manifest was downloaded
    fs::path beside_tool;    // a helper installed beside the calling program; may be empty
    fs::path given;          // a helper the caller names; may be empty
    fs::path target_exe;     // the game, for launch_helper's own fallback copy; may be empty
    bool require_sha256 = false;
};

// Puts the helper into `updater_dir` before launch_helper runs. A helper that
// an interrupted swap left only as "<helper>.old" is first put back
// (restore_helper_left_as_old). Then, in this order:
// 1. the manifest's "helper" when it is in the downloads: checked
//    (check_downloaded_bundle; "sha256" only with require_sha256), copied to
//    "<helper>.new" and flushed to the disk, the copy checked again, then
//    swapped in with replace_helper_executable;
// 2. the helper already in `updater_dir`;
// 3. `beside_tool`, then `given`, copied in (flushed, then swapped in);
// 4. with a `target_exe`, nothing: launch_helper copies the game.
// Otherwise fails with "no update helper: none in the downloads or <dir>,
// none beside the tool, and none given". Log lines say which was used.
// The first step's checks alone, for before anything is extracted: when the
// manifest names a helper that is in the downloads, the download must match
// its entry. Sets `shipped` when it is there.
bool check_shipped_helper(const UpdateManifest& manifest, const HelperSources& sources, bool& shipped,
                          std::string& error);

bool install_update_helper(Updater& updater, const UpdateManifest& manifest, const HelperSources& sources,
                           const fs::path& updater_dir, std::string& error);

}  // namespace updater
