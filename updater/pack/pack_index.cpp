// Laying out the file index from the full bundle as written, so that the
// offsets a client fetches by are the bundle's own, not a prediction of
// what the zip writer would do.
#include "updater/pack/pack_index.h"

#include <string_view>

#include "updater/index/file_index.h"
#include "updater/pack/bundle_layout.h"
#include "updater/pack/pack_document.h"

namespace updater {

bool write_pack_file_index(const fs::path& zip_path, const std::string& bundle_file, std::int32_t build,
                           const std::vector<const BuildFile*>& files, const fs::path& out_dir,
                           DownloadArtifact& artifact, std::string& error) {
    FileIndexHeader header;
    header.build = build;
    header.bundle_file = bundle_file;
    header.file_count = files.size();
    std::vector<FileIndexEntry> entries;
    entries.reserve(files.size());
    // Each entry is checked and laid out as the layout is read, so that no
    // copy of the bundle's records is held beside the index's.
    const auto mismatch = [&](std::string_view name, std::string& visit_error) {
        visit_error = "full bundle does not hold the build's files as packed: " + std::string(name);
        return false;
    };
    const auto add = [&](const BundleEntryPlace& place, std::string& visit_error) {
        const std::size_t i = entries.size();
        if (i >= files.size()) return mismatch(place.name, visit_error);
        const BuildFile& file = *files[i];
        if (place.name != file.name || place.size != file.size || place.crc != file.crc ||
            (place.method != kIndexMethodStored && place.method != kIndexMethodDeflate) || !file.has_sha256)
            return mismatch(place.name, visit_error);
        FileIndexEntry entry;
        entry.path = std::string(file.name);
        entry.size = file.size;
        entry.sha256 = build_file_sha256_hex(file);
        entry.crc = file.crc;
        entry.method = place.method;
        entry.offset = place.data_offset;
        entry.stored_size = place.stored_size;
        entries.push_back(std::move(entry));
        return true;
    };
    if (!visit_bundle_layout(zip_path, add, header.bundle_size, error)) return false;
    if (entries.size() < files.size()) return mismatch(files[entries.size()]->name, error);
    std::string bytes;
    if (!compose_file_index(header, entries, bytes, error)) return false;
    const std::string name = file_index_name(build);
    return write_pack_document(out_dir, name, bytes, artifact, error);
}

}  // namespace updater
