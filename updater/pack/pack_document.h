// A document pack writes beside the bundles (the file index, the delta
// history, a change list), as the manifest names it.
#pragma once

#include <filesystem>
#include <string>

#include "updater/documents/apply_plan.h"

namespace updater {

namespace fs = std::filesystem;

// Writes `bytes` as `name` in `out_dir` (write_text_file, its messages) and
// describes it in `artifact`: its name, size and SHA-256.
bool write_pack_document(const fs::path& out_dir, const std::string& name, const std::string& bytes,
                         DownloadArtifact& artifact, std::string& error);

}  // namespace updater
