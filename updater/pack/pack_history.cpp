// Gathering the deltas of earlier builds. Their manifests are the studio's
// own files and are read without their signatures, but every byte range the
// history names is read back from the bundle itself: a bundle re-packed or
// damaged since its manifest was written is refused here, not found out by
// every player whose chain would use it.
#include "updater/pack/pack_history.h"

#include <algorithm>
#include <map>

#include "updater/common/path_text.h"
#include "updater/delta/delta_folder.h"
#include "updater/hash/sha256.h"
#include "updater/index/delta_history.h"
#include "updater/json/text_file.h"
#include "updater/pack/bundle_layout.h"
#include "updater/pack/pack_document.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Builds one document that tells where the deltas of several patch bundles lie, as byte ranges
// with their hashes. write_pack_delta_history has list_earlier_builds collect the usable
// manifests, keeps the newest, and passes each patch bundle to add_bundle, with the new build's
// own bundle last. add_bundle checks the bundle against its manifest and each delta against the
// bundle's layout, and range_sha256 hashes the stored bytes. All of them add to a single
// DeltaHistory in memory, which is composed and written only after every bundle has passed.
struct EarlierBuild {
    std::int32_t build = 0;
    fs::path folder;
    std::string folder_name;  // UTF-8
    UpdateManifest manifest;
};

// Hashes `length` bytes from `offset` in pieces of at most 64 KiB, so a large delta is never held
// whole in memory: 150000 bytes are read as 65536, 65536 and 18928. A short read is an error,
// since the range must lie wholly inside the file.
bool range_sha256(const fs::path& path, std::uint64_t offset, std::uint64_t length, std::string& hex,
                  std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_file(path, "rb"), &std::fclose);
    if (!file || !seek_file(file.get(), offset)) {
        error = "history: cannot read bundle: " + path_text(path);
        return false;
    }
    Sha256Stream stream;
    sha256_start(stream);
    std::vector<char> buffer(64 * 1024);
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        if (std::fread(buffer.data(), 1, want, file.get()) != want) {
            error = "history: cannot read bundle: " + path_text(path);
            return false;
        }
        sha256_add(stream, buffer.data(), want);
        length -= want;
    }
    hex = sha256_finish_hex(stream);
    // An empty digest means hashing failed; the comma expression then sets the message and yields
    // false.
    return !hex.empty() || (error = "history: cannot hash bundle: " + path_text(path), false);
}

// Adds the bundle at `path` and its deltas to `history`, each delta entry
// found in the bundle's own records.
bool add_bundle(const fs::path& path, const PlanBundle& bundle, const std::vector<FileDelta>& deltas,
                const std::string& location, DeltaHistory& history, std::string& error) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (!file_size(path, size, ec)) {
        error = "history: patch bundle missing: " + path_text(path) + " (" + ec.message() + ")";
        return false;
    }
    std::string sha256;
    if (!file_sha256_hex(path, sha256, error)) return false;
    // The algorithm is checked as well as the digest, because the checksum is compared with a
    // SHA-256 computed here. Letter case in the manifest's values does not matter.
    if (size != bundle.size_bytes || ascii_lower(bundle.hash_algorithm) != "sha256" ||
        sha256 != ascii_lower(bundle.checksum)) {
        error = "history: patch bundle is not the one its manifest names: " + path_text(path);
        return false;
    }
    std::vector<BundleEntryPlace> places;
    std::uint64_t zip_size = 0;
    if (!read_bundle_layout(path, places, zip_size, error)) return false;
    // The map points into `places`, which must not grow or move while the map is in use. If a name
    // occurs twice, the later entry wins.
    std::map<std::string, const BundleEntryPlace*> by_name;
    for (const BundleEntryPlace& place : places) by_name[place.name] = &place;

    HistoryBundle entry;
    entry.from_build = bundle.from_build;
    entry.to_build = bundle.to_build;
    entry.size = size;
    entry.location = location;
    std::string why;
    if (!check_history_location(location, why)) {
        error = "history: " + why;
        return false;
    }
    // Taken before the push, this is the bundle's own position, by which its deltas refer to it: 0
    // for the first bundle, 1 for the next. The bundle is added before its deltas are checked, so
    // after a failure `history` is incomplete and the caller must drop it.
    const std::size_t index = history.bundles.size();
    history.bundles.push_back(entry);
    std::vector<HistoryDelta> found;
    for (const FileDelta& record : deltas) {
        const auto at = by_name.find(record.delta);
        if (at == by_name.end() || !is_delta_entry_name(record.delta)) {
            error = "history: delta entry missing from " + path_text(path) + ": " + record.delta;
            return false;
        }
        const BundleEntryPlace& place = *at->second;
        // Method 0 means stored without compression, so the entry's bytes in the zip are the delta
        // itself and can be used straight from their offset. Empty deltas are refused, as are
        // those whose base and result have the same hash, which would lead nowhere.
        if (place.method != 0 || place.stored_size != place.size || place.size != record.delta_size ||
            place.size == 0 || !is_sha256_hex(record.base_sha256) || !is_sha256_hex(record.sha256) ||
            ascii_lower(record.base_sha256) == ascii_lower(record.sha256)) {
            error = "history: delta entry is not as its manifest records it: " + path_text(path) + ": " +
                    record.delta;
            return false;
        }
        HistoryDelta delta;
        delta.bundle = index;
        delta.base_sha256 = ascii_lower(record.base_sha256);
        delta.base_size = record.base_size;
        delta.sha256 = ascii_lower(record.sha256);
        delta.size = record.size;
        delta.offset = place.data_offset;
        delta.stored_size = place.stored_size;
        // The hash covers exactly the offset and length recorded above, so it describes the bytes
        // a reader of that range gets.
        if (!range_sha256(path, place.data_offset, place.stored_size, delta.delta_sha256, error))
            return false;
        found.push_back(std::move(delta));
    }
    // The manifest's order need not be the order in the zip. Sorting by offset within each bundle,
    // then appending, leaves the history's deltas ordered by bundle and, inside it, by position.
    std::sort(found.begin(), found.end(),
              [](const HistoryDelta& a, const HistoryDelta& b) { return a.offset < b.offset; });
    for (HistoryDelta& delta : found) history.deltas.push_back(std::move(delta));
    return true;
}

// Collects the builds older than the new one whose manifests list a patch bundle with deltas,
// oldest first. Folders without a manifest are logged and passed over, but a manifest that cannot
// be parsed or contradicts itself stops the run.
bool list_earlier_builds(Updater& updater, const HistoryInput& input, std::vector<EarlierBuild>& builds,
                         std::string& error) {
    std::error_code ec;
    std::vector<fs::path> names;
    if (file_kind(input.history_dir, ec) != FileKind::directory ||
        !list_directory(input.history_dir, names, ec)) {
        error = "history: cannot read folder: " + path_text(input.history_dir);
        return false;
    }
    // A fixed folder order makes the message about a build found twice name the same two folders
    // in the same order on each run.
    std::sort(names.begin(), names.end());
    std::map<std::int32_t, std::string> seen;
    for (const fs::path& name : names) {
        const fs::path folder = input.history_dir / name;
        if (file_kind(folder, ec) != FileKind::directory) continue;
        std::string text;
        if (!read_text_file(folder / "manifest.json", text)) {
            updater.log("[Pack] History: " + path_text(folder) + " holds no manifest.json; passed over");
            continue;
        }
        EarlierBuild build;
        std::string why;
        if (!parse_update_manifest(build.manifest, text, why)) {
            error = "history: unreadable manifest: " + path_text(folder / "manifest.json") + " (" + why + ")";
            return false;
        }
        build.build = build.manifest.build_number;
        // The new build's own folder (a run packing into the history) and
        // anything newer are not history.
        if (build.build >= input.build) continue;
        build.folder = folder;
        build.folder_name = path_to_utf8(name);
        // Build numbers are noted before the check for deltas, so two folders claiming the same
        // earlier build are refused even if neither has a delta to offer.
        const auto twice = seen.emplace(build.build, build.folder_name);
        if (!twice.second) {
            error = "history: build " + std::to_string(build.build) +
                    " is in two folders: " + twice.first->second + " and " + build.folder_name;
            return false;
        }
        const PlanBundle& patch = build.manifest.archive_update;
        if (patch.file.empty() || build.manifest.archive_update_deltas.empty()) continue;
        // A patch must end at its own build and start at an older, positive one: for build 12, a
        // start of 0 or 12 is refused.
        if (patch.to_build != build.build || patch.from_build <= 0 || patch.from_build >= build.build) {
            error = "history: patch bundle of build " + std::to_string(build.build) + " names builds " +
                    std::to_string(patch.from_build) + " to " + std::to_string(patch.to_build);
            return false;
        }
        builds.push_back(std::move(build));
    }
    std::sort(builds.begin(), builds.end(),
              [](const EarlierBuild& a, const EarlierBuild& b) { return a.build < b.build; });
    return true;
}

}  // namespace

bool write_pack_delta_history(Updater& updater, const HistoryInput& input, HistorySummary& summary,
                              std::string& error) {
    summary = HistorySummary();
    // Zero must be refused here, as the unsigned subtraction below would wrap round to a huge
    // limit.
    if (input.builds == 0 || input.builds > kMaxHistoryBuilds) {
        error = "history: builds must be 1 to " + std::to_string(kMaxHistoryBuilds);
        return false;
    }
    std::vector<EarlierBuild> builds;
    if (!list_earlier_builds(updater, input, builds, error)) return false;
    // One place is set aside for the new build's own bundle, whether or not it has deltas. With
    // `builds` 8 and ten earlier builds, 7 may stay, so the 3 oldest are erased from the front;
    // with `builds` 1 none stay.
    const std::size_t earlier = input.builds - 1;
    if (builds.size() > earlier)
        builds.erase(builds.begin(), builds.end() - static_cast<std::ptrdiff_t>(earlier));

    DeltaHistory history;
    history.build = input.build;
    for (const EarlierBuild& build : builds) {
        const PlanBundle& patch = build.manifest.archive_update;
        fs::path file;
        std::string why;
        // The location climbs out of the output folder into a sibling, such as "../b41/p.zip" for
        // folder "b41" and file "p.zip". The folder's name thus becomes part of the written
        // history.
        const std::string location = "../" + build.folder_name + "/" + patch.file;
        if (!check_history_location(location, why)) {
            error = "history: " + why;
            return false;
        }
        if (!add_bundle(build.folder / path_from_utf8(patch.file), patch,
                        build.manifest.archive_update_deltas, location, history, error))
            return false;
        summary.relied_on.push_back(location);
    }
    if (!input.patch.file.empty() && !input.deltas.empty()) {
        // The bytes may be read from `patch_path`, but the location recorded is still
        // `patch.file`, so the history names the bundle by its manifest name wherever it lies
        // during the run.
        const fs::path patch_path =
            input.patch_path.empty() ? input.out_dir / path_from_utf8(input.patch.file) : input.patch_path;
        if (!add_bundle(patch_path, input.patch, input.deltas, input.patch.file, history, error))
            return false;
        summary.relied_on.push_back(input.patch.file);
    }
    // With no bundle added, the count is zero and an empty history still goes on to be composed.
    summary.deltas = history.deltas.size();
    std::string bytes;
    if (!compose_delta_history(history, bytes, error)) return false;
    const std::string name = delta_history_name(input.build);
    return write_pack_document(input.out_dir, name, bytes, summary.artifact, error);
}

}  // namespace updater
