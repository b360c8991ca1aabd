// The updater directory "mydata" under the installation, its predecessor
// "_updater", and the carrying over of the updater state from the one to the
// other.
#pragma once

#include <filesystem>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

struct UpdaterDirs {
    fs::path updater_dir;              // base / "mydata"
    fs::path legacy_dir;               // base / "_updater"
    bool updater_dir_existed = false;  // a directory before the call; creation does not change it
    bool legacy_dir_existed = false;
    std::string failure;  // empty, or why creating or migrating fell short (also logged)
};

// Locates both directories under `base_dir` and logs whether they exist; with
// `create`, makes the updater directory and copies "state.json" from the
// legacy one when the updater directory has none. Never fails: problems are
// logged, and their reason is also kept in `failure` for callers that must
// report them. The copy goes to a temporary file beside the target and takes
// the name "state.json" only when complete and only if nothing has that name
// by then. The legacy directory is never changed. An empty `log` silences it.
UpdaterDirs prepare_updater_dir(const fs::path& base_dir, const LogSink& log, bool create);

}  // namespace updater
