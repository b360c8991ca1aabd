// Choosing and making the deltas of a patch bundle. Entry names are numbered
// in the order of the files' names, so that the same builds give the same
// bundle; the delta files stay in the work directory until the bundle writer
// has copied them.
#include "updater/pack/pack_deltas.h"

#include <cstdio>

#include "updater/common/path_text.h"
#include "updater/delta/delta_folder.h"
#include "updater/delta/delta_make.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

std::string hex_crc(std::uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

}  // namespace

std::uint64_t bundle_entry_bytes(const BuildFile& file) {
    return file.deflate ? file.deflated_size : file.size;
}

bool make_pack_deltas(const std::vector<DeltaCandidate>& candidates, const fs::path& work_dir,
                      PackDeltas& deltas, std::string& error) {
    std::size_t number = 0;
    for (const DeltaCandidate& candidate : candidates) {
        const BuildFile& target = *candidate.target;
        if (target.size < kMinDeltaFileSize) continue;
        ++number;
        const fs::path delta_path = work_dir / (std::to_string(number) + ".delta");
        MadeDelta made;
        if (!make_file_delta(candidate.base->path, target.path, delta_path, made, error)) return false;
        if (made.target_size != target.size || made.base_size != candidate.base->size) {
            error = "build file changed while packing: " + target.name;
            return false;
        }
        const std::uint64_t whole = bundle_entry_bytes(target);
        if (made.size * 100 >= whole * kMaxDeltaPercent) {
            std::error_code ec;
            remove_path(delta_path, ec);
            continue;
        }
        BuildFile entry;
        entry.name = std::string(kDeltaFolder) + std::to_string(number) + ".delta";
        entry.path = delta_path;
        entry.size = made.size;
        entry.crc = made.crc;
        entry.checksum = hex_crc(made.crc);
        entry.deflate = false;  // zstd already
        FileDelta record;
        record.path = target.name;
        record.base_sha256 = made.base_sha256;
        record.base_size = made.base_size;
        record.sha256 = made.sha256;
        record.size = made.target_size;
        record.delta = entry.name;
        record.delta_size = made.size;
        deltas.whole_bytes += whole;
        deltas.delta_bytes += made.size;
        deltas.entries.push_back(std::move(entry));
        deltas.deltas.push_back(std::move(record));
    }
    return true;
}

}  // namespace updater
