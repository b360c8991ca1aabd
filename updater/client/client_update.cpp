// The client's preparation of an update, step by step through the module's
// own operations, so that a client linking the module and the command-line
// tool take the same path.
#include "updater/client/client_update.h"

#include "updater/apply/apply_lock.h"
#include "updater/common/path_text.h"
#include "updater/delta/bundle_deltas.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download_check.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

// The downloaded file of `bundle` in `downloads_dir`, checked against the
// manifest's record. The name comes from the server: one plain file name,
// nothing that could reach outside the downloads directory.
bool locate_downloaded_bundle(const PlanBundle& bundle, const fs::path& downloads_dir, bool require_sha256,
                              fs::path& bundle_path, std::string& error) {
    fs::path name;
    if (!to_safe_relative_path(bundle.file, name, error)) return false;
    if (name != name.filename()) {
        error = "bundle name is not a plain file name: " + bundle.file;
        return false;
    }
    if (require_sha256 && ascii_lower(bundle.hash_algorithm) != "sha256") {
        error = bundle.file + ": checksum algorithm " + bundle.hash_algorithm +
                " refused for a signed update: sha256 needed";
        return false;
    }
    bundle_path = downloads_dir / name;
    return check_downloaded_bundle(bundle_path, bundle, error);
}

// Clears the staging directory when the preparation fails after staging
// began, on every return path: a failed preparation leaves nothing that a
// launch could take for the update, and no rebuilt multi-GiB files that
// would sit on the player's disk until the next run. `keep` is set once the
// staged update is complete.
struct StagingCleanup {
    fs::path staging_dir;
    bool keep = false;
    ~StagingCleanup() {
        if (keep) return;
        std::error_code ec;
        remove_tree(staging_dir, ec);
    }
};

// How long a launched helper may take to start and see its parent exit
// (up to 8 s of the parent's shutdown, the rest for a slow start) before it
// writes its apply lock.
constexpr std::int64_t kHandOffLimit100ns = 120LL * 10000000LL;

// A helper started by an earlier run reads the staging directory once its
// parent has exited, but shows itself (the apply lock) only then: until it
// does, its plan is the sign that it is coming. A plan older than the limit,
// or one that an apply lock or a failed marker has followed since, is not.
bool helper_still_starting(const fs::path& updater_dir, std::int64_t& age_seconds) {
    std::error_code ec;
    std::int64_t written = 0;
    const fs::path plan = updater_dir / "apply_plan.json";
    if (file_kind(plan, ec) != FileKind::regular || !last_write_time_100ns(plan, written, ec)) return false;
    const std::int64_t age = current_time_100ns() - written;
    if (age < 0 || age >= kHandOffLimit100ns) return false;
    for (const char* lock : {"apply.lock", "apply.failed.lock"}) {
        std::int64_t lock_written = 0;
        if (file_kind(updater_dir / lock, ec) == FileKind::regular &&
            last_write_time_100ns(updater_dir / lock, lock_written, ec) && lock_written >= written)
            return false;
    }
    age_seconds = age / 10000000LL;
    return true;
}

}  // namespace

bool choose_update_bundle(const UpdateManifest& manifest, std::int32_t installed_build, PlanBundle& bundle,
                          bool& full, std::string& error) {
    const PlanBundle& patch = manifest.archive_update;
    full = !(installed_build > 0 && !patch.file.empty() && patch.from_build == installed_build);
    bundle = full ? manifest.full_archive_update : patch;
    if (bundle.file.empty()) {
        error = "manifest offers no bundle for build " + std::to_string(installed_build);
        return false;
    }
    return true;
}

bool check_not_older(const UpdateManifest& manifest, std::int32_t installed_build, bool allow_downgrade,
                     std::string& error) {
    // A signed manifest of an older build is still the studio's: replaying it
    // would put back what a later build fixed.
    if (installed_build > 0 && manifest.build_number < installed_build && !allow_downgrade) {
        error = "manifest offers build " + std::to_string(manifest.build_number) +
                ", older than the installed build " + std::to_string(installed_build);
        return false;
    }
    return true;
}

bool prepare_client_update(Updater& updater, const UpdateManifest& manifest,
                           const ClientUpdateRequest& request, ClientUpdate& update, std::string& error) {
    if (manifest.has_error) {
        error = "update server reports: " + manifest.error;
        return false;
    }
    std::error_code ec;
    fs::path install_dir;
    if (!absolute_path(request.install_dir, install_dir, ec)) {
        error = "cannot resolve installation directory: " + path_text(request.install_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    // Creating the updater directory would otherwise make an installation
    // out of a mistyped path.
    if (file_kind(install_dir, ec) != FileKind::directory) {
        error = "installation directory not found: " + path_text(install_dir);
        return false;
    }
    const UpdaterDirs dirs = prepare_updater_dir(install_dir, updater.log, true);
    if (file_kind(dirs.updater_dir, ec) != FileKind::directory) {
        error = "cannot create updater directory: " + path_text(dirs.updater_dir);
        return false;
    }
    // A helper that is applying works from the staging directory that this
    // preparation would clear; a lock it left behind long ago is moved aside.
    if (is_apply_in_progress(dirs.updater_dir)) {
        error = "an update is being applied: " + path_text(apply_lock_path(dirs.updater_dir));
        return false;
    }
    std::int64_t starting_for = 0;
    if (helper_still_starting(dirs.updater_dir, starting_for)) {
        error = "an update helper was started " + std::to_string(starting_for) +
                " s ago and has not begun applying yet: " + path_text(dirs.updater_dir / "apply_plan.json");
        return false;
    }
    if (!recover_stale_apply_lock(dirs.updater_dir, updater.log)) {
        error = "cannot move stale apply lock aside: " + path_text(apply_lock_path(dirs.updater_dir));
        return false;
    }
    const UpdaterState state = read_updater_state(dirs.updater_dir / "state.json");
    update.installed_build = state.valid ? state.installed_build : 0;
    if (update.installed_build > 0 && update.installed_build == manifest.build_number) {
        update.up_to_date = true;
        return true;
    }
    if (!check_not_older(manifest, update.installed_build, request.allow_downgrade, error)) return false;

    PlanBundle bundle;
    if (!choose_update_bundle(manifest, update.installed_build, bundle, update.full, error)) return false;
    fs::path downloads_dir;
    if (!absolute_path(request.downloads_dir, downloads_dir, ec)) {
        error = "cannot resolve downloads directory: " + path_text(request.downloads_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    fs::path bundle_path;
    if (!locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path, error))
        return false;
    std::vector<fs::path> downloaded = {bundle_path};

    // Files left by an earlier, interrupted preparation are not part of this
    // bundle and must not be mistaken for it.
    const fs::path staging_dir = dirs.updater_dir / "staging";
    if (!remove_tree(staging_dir, ec)) {
        error = "cannot clear staging directory: " + path_text(staging_dir) + " (" + ec.message() + ")";
        return false;
    }
    StagingCleanup cleanup{staging_dir};
    if (update.full && !check_no_delta_entries(bundle_path, error)) return false;
    if (!updater.extract_bundle_to_staging(bundle_path, staging_dir, error)) return false;
    if (!update.full) {
        DeltaFallback fallback;
        if (!rebuild_bundle_deltas(updater, bundle_path, install_dir, staging_dir, bundle,
                                   manifest.archive_update_deltas, fallback, error))
            return false;
        if (!fallback.path.empty()) {
            // The installation is not the build the patch was made from;
            // the full bundle brings any installation to the new build.
            updater.log("[Updater] Using the full bundle: " + fallback.path +
                        " is not the file the patch was made from (" + fallback.why + ")");
            bundle = manifest.full_archive_update;
            update.full = true;
            std::string why;
            if (bundle.file.empty())
                why = "the manifest offers none";
            else if (locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path,
                                              why))
                why.clear();
            else if (request.fetch_bundle && request.fetch_bundle(bundle, why) &&
                     locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path,
                                              why))
                why.clear();
            if (!why.empty()) {
                error =
                    "full bundle needed (" + fallback.path + ": " + fallback.why + ") but unusable: " + why;
                return false;
            }
            downloaded.push_back(bundle_path);
            if (!remove_tree(staging_dir, ec)) {
                error =
                    "cannot clear staging directory: " + path_text(staging_dir) + " (" + ec.message() + ")";
                return false;
            }
            if (!check_no_delta_entries(bundle_path, error)) return false;
            if (!updater.extract_bundle_to_staging(bundle_path, staging_dir, error)) return false;
        }
    }
    if (!updater.verify_staged_bundle(staging_dir, bundle, error)) return false;

    ApplyPlan& plan = update.plan;
    plan.install_dir = install_dir;
    plan.updater_dir = dirs.updater_dir;
    plan.staging_dir = staging_dir;
    if (!request.target_exe.empty() && !absolute_path(request.target_exe, plan.target_exe, ec)) {
        error =
            "cannot resolve game executable: " + path_text(request.target_exe) + " (" + ec.message() + ")";
        return false;
    }
    // Only bundles in the updater directory's own downloads are the module's
    // to consume: a file the caller handed over from elsewhere (pack's
    // output, a copy on a share) stays where it is after the apply. After a
    // fall-back to the full bundle both bundles are listed.
    std::error_code same_ec;
    const bool own_download = is_same_file(downloads_dir, dirs.updater_dir / "downloads", same_ec);
    plan.downloaded_bundles.clear();
    if (own_download) plan.downloaded_bundles = downloaded;
    plan.bundles = {bundle};
    plan.build_number = manifest.build_number;
    plan.platform = request.platform;
    plan.mapcache_content_id = manifest.mapcache_content_id;
    plan.restart = request.restart;
    cleanup.keep = true;
    return true;
}

}  // namespace updater
