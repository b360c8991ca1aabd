// The helper executable shipped with an update: copied beside the bundles
// and described in the manifest's "helper" entry.
#pragma once

#include <filesystem>
#include <string>

#include "updater/documents/apply_plan.h"

namespace updater {

namespace fs = std::filesystem;

// The file version of a Windows executable's version record ("1.0.0.0"),
// found by its fixed-part signature; empty when the file has none.
std::string executable_file_version(const std::string& bytes);

// Copies `helper_exe` into `out_dir` under helper_file_name() and fills
// `artifact` (that name, its SHA-256, "sha256", its size) and `version`.
// Messages: "cannot read helper executable: <path>", the copy's
// "cannot copy helper executable: <path> (<reason>)".
bool pack_helper_executable(const fs::path& helper_exe, const fs::path& out_dir, DownloadArtifact& artifact,
                            std::string& version, std::string& error);

}  // namespace updater
