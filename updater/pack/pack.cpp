// Packing an update. The patch bundle holds what a player with the previous
// build lacks; the full bundle holds everything, for any other installation.
// Both list the previous build's files that are gone, so that either brings
// an installation of the previous build to exactly the new one.
#include "updater/pack/pack.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "updater/apply/staged_file.h"
#include "updater/common/path_text.h"
#include "updater/documents/update_manifest_writer.h"
#include "updater/hash/sha256.h"
#include "updater/pack/build_tree.h"
#include "updater/pack/bundle_writer.h"
#include "updater/pack/document_gzip.h"
#include "updater/pack/file_compression.h"
#include "updater/pack/helper_artifact.h"
#include "updater/pack/pack_changes.h"
#include "updater/pack/pack_deltas.h"
#include "updater/pack/pack_history.h"
#include "updater/pack/pack_index.h"
#include "updater/paths/name_rules.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/helper_launch.h"

namespace updater {
namespace {

// A CRC-32 finds damage but not tampering; the bundles' checksums are
// what a signed manifest vouches for.
const char kHashAlgorithm[] = "sha256";

bool check_request(const PackRequest& request, std::string& error) {
    if (request.build_number <= 0) {
        error = "build number must be a positive whole number";
        return false;
    }
    if (!request.previous_build_dir.empty() &&
        (request.from_build <= 0 || request.from_build == request.build_number)) {
        error = "previous build number must be positive and differ from the new build's";
        return false;
    }
    if (request.base_url.empty()) {
        error = "base url must not be empty";
        return false;
    }
    std::error_code ec;
    if (!request.helper_exe.empty() && file_kind(request.helper_exe, ec) != FileKind::regular) {
        error = "helper executable not found: " + path_to_utf8(request.helper_exe);
        return false;
    }
    // Packing into a build would pack the bundles themselves next time; a
    // build inside pack's own work directories would be emptied with them.
    // Both are judged through links too: an output directory that is a link
    // into the build, or one whose work directory leads to the build, is
    // the same fault spelt otherwise.
    for (const fs::path& build : {request.new_build_dir, request.previous_build_dir}) {
        if (build.empty()) continue;
        bool within = false;
        if (!check_path_within_resolved(build, request.out_dir, within, error)) return false;
        if (within) {
            error = "output directory lies inside a build directory: " + path_to_utf8(request.out_dir);
            return false;
        }
        for (const char* work : {"pack.partial", "deltas.partial"}) {
            if (!check_path_within_resolved(request.out_dir / work, build, within, error)) return false;
            if (within) {
                error = "build directory lies inside pack's work directory " +
                        path_to_utf8(request.out_dir / work) + ", which pack empties: " + path_to_utf8(build);
                return false;
            }
        }
    }
    return true;
}

// Every file the manifest names is on the disk, under its name, before the
// manifest is: after a power cut a manifest must not vouch for a bundle or
// an index that came back empty, which an upload would then publish.
bool flush_pack_outputs(const fs::path& out_dir, std::string& error) {
    std::vector<fs::path> names;
    std::error_code ec;
    if (!list_directory(out_dir, names, ec)) {
        error = "cannot list output directory: " + path_text(out_dir) + " (" + ec.message() + ")";
        return false;
    }
    std::vector<fs::path> files;
    for (const fs::path& name : names)
        if (file_kind(out_dir / name, ec) == FileKind::regular) files.push_back(out_dir / name);
    fs::path failed;
    if (!flush_files_to_disk(files, failed, ec)) {
        error = "cannot flush file to disk: " + path_text(failed) + " (" + ec.message() + ")";
        return false;
    }
    if (!flush_directory(out_dir, ec)) {
        error = "cannot flush directory to disk: " + path_text(out_dir) + " (" + ec.message() + ")";
        return false;
    }
    return true;
}

// The signing key must not ship under any name: a link to it or to its
// folder placed in the build, a hard link to it or a copy of it all pack the
// studio's secret. Only files of the key's size are looked at, so a large
// build costs a comparison of sizes. The previous build is not looked at:
// none of its bytes go into a bundle.
bool refuse_signing_key(const std::vector<BuildFile>& files, const fs::path& key, std::string& error) {
    std::error_code ec;
    FileStamp key_stamp;
    if (!file_stamp(key, key_stamp, ec)) {
        error = "cannot read signing key: " + path_text(key) + " (" + ec.message() + ")";
        return false;
    }
    for (const BuildFile& file : files) {
        if (file.stamp.size != key_stamp.size) continue;
        const fs::path path = build_file_path(file);
        bool same = is_same_file(path, key, ec);
        if (ec) {
            error = "cannot read build file: " + path_text(path) + " (" + ec.message() + ")";
            return false;
        }
        if (!same && !same_file_contents(path, key, same, error)) return false;
        if (same) {
            error =
                "build file is the signing key: " + std::string(file.name) +
                " (it would ship to every player; keep the key outside the build, with no link to it there)";
            return false;
        }
    }
    return true;
}

bool finish_bundle(const fs::path& zip_path, PlanBundle& bundle, std::uint64_t& zip_bytes,
                   std::string& error) {
    std::error_code ec;
    if (!file_size(zip_path, zip_bytes, ec)) {
        error = "cannot read bundle: " + path_text(zip_path) + " (" + ec.message() + ")";
        return false;
    }
    if (!file_sha256_hex(zip_path, bundle.checksum, error)) return false;
    bundle.hash_algorithm = kHashAlgorithm;
    bundle.size_bytes = zip_bytes;
    return true;
}

// What a run writes into the output directory before the manifest: the
// bundles under temporary names ("<name>.partial") until every check has
// passed, the file index and the delta history under their own. A run that
// fails removes all of it, so that no bundle looks complete without the
// manifest that describes it: a studio uploading the folder would publish
// bundles no client can check, and a rerun would take them for its own.
struct PackOutputs {
    struct Bundle {
        fs::path partial;
        fs::path final_path;
    };
    std::vector<Bundle> bundles;  // not yet under their names
    std::vector<fs::path> named;  // under their final names
    bool kept = false;            // the manifest was written
    ~PackOutputs() {
        if (kept) return;
        std::error_code ignored;
        for (const Bundle& bundle : bundles) remove_path(bundle.partial, ignored);
        for (const fs::path& path : named) remove_path(path, ignored);
    }
    const fs::path& add_bundle(const fs::path& final_path) {
        fs::path partial = final_path;
        partial += ".partial";
        bundles.push_back({partial, final_path});
        return bundles.back().partial;
    }
    // The bundles under their names, in the order they were added; a
    // rename that fails leaves the rest to the destructor.
    bool name_bundles(std::string& error) {
        std::error_code ec;
        while (!bundles.empty()) {
            const Bundle& bundle = bundles.front();
            if (!rename_replace(bundle.partial, bundle.final_path, ec)) {
                error = "cannot name bundle: " + path_text(bundle.final_path) + " (" + ec.message() + ")";
                return false;
            }
            named.push_back(bundle.final_path);
            bundles.erase(bundles.begin());
        }
        return true;
    }
};

}  // namespace

std::string patch_bundle_name(std::int32_t from_build, std::int32_t to_build) {
    return "build-" + std::to_string(to_build) + "-from-" + std::to_string(from_build) + ".zip";
}

std::string full_bundle_name(std::int32_t to_build) {
    return "build-" + std::to_string(to_build) + "-full.zip";
}

bool pack_update(Updater& updater, const PackRequest& request, PackSummary& summary, std::string& error) {
    if (!check_request(request, error)) return false;
    const bool has_previous = !request.previous_build_dir.empty();

    BuildTree next;
    BuildTree previous;
    if (!list_build_tree(updater, request.new_build_dir, next, error)) return false;
    if (has_previous && !list_build_tree(updater, request.previous_build_dir, previous, error)) return false;
    summary.protected_names = next.protected_names;
    // Each file's size and time before its first byte is read, taken again
    // before the manifest is written: see check_build_stamps below.
    for (BuildTree* tree : {&next, &previous})
        if (!stamp_build_files(tree->files, request.jobs, error)) return false;
    if (!request.signing_key.empty() && !refuse_signing_key(next.files, request.signing_key, error))
        return false;

    std::error_code ec;
    const bool out_existed = path_exists(request.out_dir, ec);
    if (!make_directories(request.out_dir, ec)) {
        error = "cannot create output directory: " + path_text(request.out_dir) + " (" + ec.message() + ")";
        return false;
    }
    // The spool goes wherever the run ends; an output directory this run
    // made goes too when nothing was written to it.
    struct WorkScope {
        fs::path work_dir;
        fs::path out_dir;
        bool remove_out_dir = false;
        ~WorkScope() {
            std::error_code ignored;
            remove_tree(work_dir, ignored);
            if (remove_out_dir) remove_path(out_dir, ignored);
        }
    } scope{request.out_dir / "pack.partial", request.out_dir, !out_existed};
    if (!remove_tree(scope.work_dir, ec)) {
        error = "cannot clear work directory: " + path_text(scope.work_dir) + " (" + ec.message() + ")";
        return false;
    }
    // A manifest of an earlier run names bundles that this run replaces: it
    // goes before the first of them, so a run that fails half-way leaves no
    // manifest that looks publishable. The new one is written last.
    // Its compressed copy goes with it: a server would hand it out instead.
    for (const char* name : {"manifest.json", "manifest.json.gz"}) {
        const fs::path old_manifest = request.out_dir / name;
        if (file_kind(old_manifest, ec) == FileKind::regular && !remove_path(old_manifest, ec)) {
            error = "cannot remove old manifest: " + path_text(old_manifest) + " (" + ec.message() + ")";
            return false;
        }
    }

    PackProgress progress;
    progress.reporter.sink = &updater.progress;
    progress.reporter.stage = "read";
    progress.reporter.bytes = true;
    std::uint64_t read_total = 0;
    for (const BuildTree* tree : {&next, &previous})
        for (const BuildFile& file : tree->files) read_total += file.stamp.size;
    progress.reporter.total = read_total;
    report_progress(progress.reporter, "", 0, true);
    std::uint64_t previous_read = 0;
    if (has_previous && !measure_build_files(previous.files, request.jobs, error)) return false;
    for (const BuildFile& file : previous.files) previous_read += file.size;
    std::uint64_t next_read = 0;
    CompressionSpool spool;
    const auto tick = [&]() { report_progress(progress.reporter, "", previous_read + next_read, false); };
    if (!compress_build_files(next.files, scope.work_dir, request.jobs, spool, &next_read, tick, error))
        return false;

    // Both trees are in byte-wise name order: one walk through the previous
    // build finds each new file's counterpart.
    PlanBundle full;
    PlanBundle patch;
    std::vector<const BuildFile*> full_files;
    std::vector<const BuildFile*> patch_files;
    std::vector<DeltaCandidate> delta_candidates;
    std::vector<std::string> added_folds;  // case-fold keys of the new build's names the previous lacks
    full_files.reserve(next.files.size());
    std::size_t at_previous = 0;
    for (const BuildFile& file : next.files) {
        const std::string checksum = build_file_checksum(file);
        full.files.assign(file.name, checksum);
        full_files.push_back(&file);
        summary.full_bytes += file.size;
        if (!has_previous) {
            ++summary.files_added;
            continue;
        }
        while (at_previous < previous.files.size() && previous.files[at_previous].name < file.name)
            ++at_previous;
        const BuildFile* old =
            at_previous < previous.files.size() && previous.files[at_previous].name == file.name
                ? &previous.files[at_previous]
                : nullptr;
        if (old == nullptr) added_folds.push_back(case_fold_key(std::string(file.name)));
        bool same = false;
        if (old != nullptr && old->size == file.size && old->crc == file.crc &&
            !same_file_contents(build_file_path(*old), build_file_path(file), same, error))
            return false;
        if (same) {
            ++summary.files_unchanged;
            continue;
        }
        (old == nullptr ? summary.files_added : summary.files_changed) += 1;
        patch.files.assign(file.name, checksum);
        if (old != nullptr)
            delta_candidates.push_back({old, &file});
        else
            patch_files.push_back(&file);
        summary.patch_bytes += file.size;
    }
    std::sort(added_folds.begin(), added_folds.end());
    const auto by_name = [](const BuildFile& file, std::string_view name) { return file.name < name; };
    for (const BuildFile& file : previous.files) {
        const auto in_next = std::lower_bound(next.files.begin(), next.files.end(), file.name, by_name);
        if (in_next != next.files.end() && in_next->name == file.name) continue;
        // A file whose name changed only in letter case is the same file on
        // Windows: the install has already written the new content to it, and
        // deleting the old name would delete that. Its new name is one the
        // previous build lacks, as no two names of one build fold alike.
        if (std::binary_search(added_folds.begin(), added_folds.end(), case_fold_key(std::string(file.name))))
            continue;
        patch.removed.push_back(std::string(file.name));
        ++summary.files_removed;
    }
    std::vector<std::string>().swap(added_folds);
    full.removed = patch.removed;

    full.file = full_bundle_name(request.build_number);
    full.mode = "full";
    full.to_build = request.build_number;
    patch.file = has_previous ? patch_bundle_name(request.from_build, request.build_number) : std::string();
    patch.mode = "patch";
    patch.from_build = request.from_build;
    patch.to_build = request.build_number;

    report_progress(progress.reporter, "", previous_read + next_read, true);

    // Deltas are made in a work directory beside the bundles and removed
    // with it whatever happens.
    const fs::path work_dir = request.out_dir / "deltas.partial";
    struct WorkDirScope {
        fs::path path;
        ~WorkDirScope() {
            std::error_code ignored;
            if (!path.empty()) remove_tree(path, ignored);
        }
    } work_scope;
    PackDeltas deltas;
    if (!delta_candidates.empty()) {
        if (!remove_tree(work_dir, ec) || !make_directories(work_dir, ec)) {
            error = "cannot create delta work directory: " + path_text(work_dir) + " (" + ec.message() + ")";
            return false;
        }
        work_scope.path = work_dir;
        progress.reporter = ProgressReporter();
        progress.reporter.sink = &updater.progress;
        progress.reporter.stage = "delta";
        progress.reporter.bytes = true;
        progress.reporter.total = pack_delta_read_bytes(delta_candidates);
        report_progress(progress.reporter, "", 0, true);
        std::atomic<std::uint64_t> delta_read{0};
        const auto delta_tick = [&]() { report_progress(progress.reporter, "", delta_read.load(), false); };
        if (!make_pack_deltas(delta_candidates, work_dir, request.jobs, deltas, &delta_read, delta_tick,
                              error))
            return false;
        report_progress(progress.reporter, "", delta_read.load(), true);
        std::size_t next_delta = 0;
        for (const DeltaCandidate& candidate : delta_candidates) {
            if (next_delta < deltas.deltas.size() && deltas.deltas[next_delta].path == candidate.target->name)
                ++next_delta;
            else
                patch_files.push_back(candidate.target);
        }
        for (const BuildFile& entry : deltas.entries) patch_files.push_back(&entry);
        std::sort(patch_files.begin(), patch_files.end(),
                  [](const BuildFile* a, const BuildFile* b) { return a->name < b->name; });
    }
    // Nothing more is read of the previous build, and the bundles are the
    // largest step: all it keeps through them is what its stamps' check
    // needs.
    std::vector<DeltaCandidate>().swap(delta_candidates);
    release_build_files(previous);
    summary.delta_files = deltas.deltas.size();
    summary.delta_whole_bytes = deltas.whole_bytes;
    summary.delta_bytes = deltas.delta_bytes;
    std::uint64_t patch_read_bytes = 0;
    for (const BuildFile* file : patch_files) patch_read_bytes += file->size;

    // Declared after the work directories' scopes: removed first, so that
    // an output directory this run made is empty when they look at it.
    PackOutputs outputs;

    // The second round: the bundles' writing.
    progress.reporter = ProgressReporter();
    progress.reporter.sink = &updater.progress;
    progress.reporter.stage = "write";
    progress.reporter.bytes = true;
    progress.reporter.total = summary.full_bytes + (has_previous ? patch_read_bytes : 0);
    report_progress(progress.reporter, "", 0, true);
    fs::path patch_zip_path;
    if (has_previous) {
        patch_zip_path = outputs.add_bundle(request.out_dir / path_from_utf8(patch.file));
        if (!write_bundle_zip(patch_zip_path, patch_files, &spool, progress, error)) return false;
        if (!finish_bundle(patch_zip_path, patch, summary.patch_zip_bytes, error)) return false;
    }
    const fs::path zip_path = outputs.add_bundle(request.out_dir / path_from_utf8(full.file));
    if (!write_bundle_zip(zip_path, full_files, &spool, progress, error)) return false;
    if (!finish_bundle(zip_path, full, summary.full_zip_bytes, error)) return false;
    report_progress(progress.reporter, "", progress.done, true);

    UpdateManifest& manifest = summary.manifest;
    if (!write_pack_file_index(zip_path, full.file, request.build_number, full_files, request.out_dir,
                               manifest.file_index, error))
        return false;
    outputs.named.push_back(request.out_dir / path_from_utf8(manifest.file_index.file));
    if (!request.history_dir.empty()) {
        HistoryInput input;
        input.history_dir = request.history_dir;
        input.builds = request.history_builds;
        input.build = request.build_number;
        input.out_dir = request.out_dir;
        if (has_previous) input.patch = patch;
        input.patch_path = patch_zip_path;
        input.deltas = deltas.deltas;
        HistorySummary history;
        if (!write_pack_delta_history(updater, input, history, error)) return false;
        outputs.named.push_back(request.out_dir / path_from_utf8(history.artifact.file));
        manifest.delta_history = history.artifact;
        summary.history_bundles = history.relied_on;
        summary.history_deltas = history.deltas;
    }
    {
        // What a player of the previous build, or of one the history
        // keeps, needs instead of the whole index.
        ChangesInput input;
        input.out_dir = request.out_dir;
        input.build = request.build_number;
        input.index_path = request.out_dir / path_from_utf8(manifest.file_index.file);
        if (has_previous) input.patch = patch;
        input.history_dir = request.history_dir;
        input.history_builds = request.history_dir.empty() ? 0 : request.history_builds;
        std::vector<fs::path> written;
        const bool listed = write_pack_change_lists(updater, input, manifest.changes, written, error);
        for (const fs::path& path : written) outputs.named.push_back(path);
        if (!listed) return false;
    }
    if (!request.helper_exe.empty()) {
        // A helper given from the output directory itself is the studio's
        // file, not a copy of this run's.
        const fs::path shipped = request.out_dir / path_from_utf8(helper_file_name());
        const bool in_place = is_same_file(request.helper_exe, shipped, ec);
        if (!pack_helper_executable(request.helper_exe, request.out_dir, manifest.helper,
                                    manifest.helper_version, error))
            return false;
        if (!in_place) outputs.named.push_back(shipped);
    }
    // Every read of both builds is done. A file edited meanwhile may have
    // given its bundle entry, its delta and the manifest's checksums from
    // different reads (a large file's pieces each read their dictionary
    // again), which every client would refuse: such a run writes no
    // manifest.
    if (!check_build_stamps(next, request.jobs, error) || !check_build_stamps(previous, request.jobs, error))
        return false;
    manifest.expires = request.expires;
    manifest.build_number = request.build_number;
    manifest.base_url = request.base_url;
    // The bundles' records are not needed again: moved, not copied, as
    // their file tables are a build's size.
    manifest.files = full.files;
    manifest.archive_update = has_previous ? std::move(patch) : PlanBundle();
    manifest.archive_update_deltas = std::move(deltas.deltas);
    manifest.full_archive_update = std::move(full);
    // Every file's checksums are in the index; the manifest names them once,
    // through it.
    manifest.files_in_index = !request.manifest_tables;
    // The bundles take their names only now, and the manifest that names
    // them comes last, once they are on the disk under those names.
    if (!outputs.name_bundles(error)) return false;
    if (!flush_pack_outputs(request.out_dir, error)) return false;
    summary.manifest_path = request.out_dir / "manifest.json";
    if (!write_update_manifest(summary.manifest_path, manifest, error)) return false;
    // Beside it, for a server that serves documents compressed from a
    // file (the manifest is most of what a check costs). A run that cannot
    // write it fails whole, like any other: the manifest goes with the
    // bundles, so that nothing of the run looks complete.
    if (!write_gzip_copy(summary.manifest_path, error)) {
        std::error_code ignored;
        remove_path(summary.manifest_path, ignored);
        return false;
    }
    outputs.kept = true;
    scope.remove_out_dir = false;
    return true;
}

}  // namespace updater
