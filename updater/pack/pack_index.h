// The file index of a packed build, made from the full bundle pack has just
// written: each build file's checksums with the place of its entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/documents/apply_plan.h"
#include "updater/pack/build_tree.h"

namespace updater {

namespace fs = std::filesystem;

// Reads the layout of the full bundle at `zip_path` (written from `files`,
// in the same order), checks that its entries are those files (names, sizes,
// CRC-32), and writes the index as file_index_name(build) in `out_dir`; the
// index's name, size and SHA-256 go into `artifact`. Fails with
// read_bundle_layout's messages, "full bundle does not hold the build's files
// as packed: <name>", compose_file_index's and write_text_file's.
bool write_pack_file_index(const fs::path& zip_path, const std::string& bundle_file, std::int32_t build,
                           const std::vector<const BuildFile*>& files, const fs::path& out_dir,
                           DownloadArtifact& artifact, std::string& error);

}  // namespace updater
