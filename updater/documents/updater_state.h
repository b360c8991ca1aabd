// The updater state file ("state.json"): which build the installation holds
// and when it was last checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

struct UpdaterState {
    bool valid = false;  // set by the reader: both builds > 0 and platform non-empty; never written
    std::int32_t installed_build = 0;
    std::int32_t verified_build = 0;
    std::string last_full_check;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string platform;
    std::string mapcache_content_id;
};

// Writes the state as a small indented document with write_text_file; its
// result and messages are those of the write.
bool write_updater_state(const UpdaterState& state, const fs::path& path, std::string& error);
// The same, with the write's retry notice logged through `log`.
bool write_updater_state(const UpdaterState& state, const fs::path& path, const LogSink& log,
                         std::string& error);

// Reads the state back; a missing, unreadable or malformed file, or a root
// that is not an object, gives the default state (valid false).
UpdaterState read_updater_state(const fs::path& path);

}  // namespace updater
