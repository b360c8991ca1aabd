// Laying out the file index from the full bundle as written, so that the
// offsets a client fetches by are the bundle's own, not a prediction of
// what the zip writer would do.
#include "updater/pack/pack_index.h"

#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"
#include "updater/json/text_file.h"
#include "updater/pack/bundle_layout.h"

namespace updater {

bool write_pack_file_index(const fs::path& zip_path, const std::string& bundle_file, std::int32_t build,
                           const std::vector<const BuildFile*>& files, const fs::path& out_dir,
                           DownloadArtifact& artifact, std::string& error) {
    std::vector<BundleEntryPlace> places;
    FileIndexHeader header;
    if (!read_bundle_layout(zip_path, places, header.bundle_size, error)) return false;
    header.build = build;
    header.bundle_file = bundle_file;
    header.file_count = files.size();
    std::vector<FileIndexEntry> entries;
    entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size() || i < places.size(); ++i) {
        if (i >= files.size() || i >= places.size() || places[i].name != files[i]->name ||
            places[i].size != files[i]->size || places[i].crc != files[i]->crc ||
            (places[i].method != kIndexMethodStored && places[i].method != kIndexMethodDeflate) ||
            !is_sha256_hex(files[i]->sha256)) {
            error = "full bundle does not hold the build's files as packed: " +
                    (i < places.size() ? places[i].name : files[i]->name);
            return false;
        }
        FileIndexEntry entry;
        entry.path = files[i]->name;
        entry.size = files[i]->size;
        entry.sha256 = files[i]->sha256;
        entry.crc = files[i]->crc;
        entry.method = places[i].method;
        entry.offset = places[i].data_offset;
        entry.stored_size = places[i].stored_size;
        entries.push_back(std::move(entry));
    }
    std::string bytes;
    if (!compose_file_index(header, entries, bytes, error)) return false;
    const std::string name = file_index_name(build);
    if (!write_text_file(out_dir / name, bytes, error)) return false;
    artifact = DownloadArtifact();
    artifact.file = name;
    artifact.size_bytes = bytes.size();
    artifact.checksum = sha256_hex(bytes.data(), bytes.size());
    artifact.hash_algorithm = "sha256";
    return true;
}

}  // namespace updater
