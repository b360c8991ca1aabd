// The update lock and the download of what an installation needs from a
// server, through the module's own operations.
#include "updater/client/update_download.h"

#include "updater/client/client_update.h"
#include "updater/common/path_text.h"
#include "updater/common/saturating.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download_check.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/executable.h"
#include "updater/platform/fs.h"
#include "updater/prepare/updater_dir.h"

namespace updater {

namespace {

// Removes what earlier runs downloaded for builds this manifest no longer
// offers: bundles never applied (an update that failed, a build skipped)
// and their ".part" files, which could hold gigabytes each. Anything whose
// name begins with a file this manifest names is kept, with its ".part",
// validator and the like, and so is every directory. Letters are compared
// without case, so that no spelling of a file about to be resumed goes.
void remove_stale_downloads(Updater& updater, const UpdateManifest& manifest, const fs::path& downloads_dir) {
    std::vector<std::string> kept;
    for (const std::string* name :
         {&manifest.binary.file, &manifest.helper.file, &manifest.archive_update.file,
          &manifest.full_archive_update.file, &manifest.mapcache_full.file, &manifest.mapcache_patch.file,
          &manifest.file_index.file, &manifest.delta_history.file})
        if (!name->empty()) kept.push_back(ascii_lower(*name));
    for (const ChangeListRef& change : manifest.changes)
        if (!change.artifact.file.empty()) kept.push_back(ascii_lower(change.artifact.file));
    std::error_code ec;
    std::vector<fs::path> names;
    if (!list_directory(downloads_dir, names, ec)) return;
    for (const fs::path& name : names) {
        const std::string text = ascii_lower(path_to_utf8(name));
        bool keep = false;
        for (const std::string& file : kept) keep = keep || text.compare(0, file.size(), file) == 0;
        const fs::path path = downloads_dir / name;
        if (keep || file_kind(path, ec) != FileKind::regular) continue;
        if (remove_path(path, ec))
            updater.log("[Updater] Removed a download no longer needed: " + path_text(path));
        else
            updater.log("[Updater] Cannot remove a download no longer needed: " + path_text(path) + " (" +
                        ec.message() + ")");
    }
}

}  // namespace

bool locate_updater_dir(Updater& updater, const fs::path& install_dir, fs::path& updater_dir,
                        std::string& error) {
    std::error_code ec;
    fs::path install;
    if (!absolute_path(install_dir, install, ec) || file_kind(install, ec) != FileKind::directory) {
        error = "installation directory not found: " + path_text(install_dir);
        return false;
    }
    const UpdaterDirs dirs = prepare_updater_dir(install, updater.log, true);
    if (file_kind(dirs.updater_dir, ec) != FileKind::directory) {
        error = "cannot create updater directory: " + path_text(dirs.updater_dir);
        return false;
    }
    updater_dir = dirs.updater_dir;
    return true;
}

bool lock_installation(Updater& updater, const fs::path& install_dir, FileLock& lock, std::string& error,
                       fs::path* located) {
    fs::path updater_dir;
    if (!locate_updater_dir(updater, install_dir, updater_dir, error)) return false;
    if (located) *located = updater_dir;
    const fs::path path = updater_dir / "update.lock";
    bool busy = false;
    if (try_lock_file(path, lock, busy, error)) return true;
    if (busy) error = "another update of this installation is running: " + path_text(path);
    return false;
}

bool download_update(Updater& updater, const UpdateManifest& manifest, const std::string& manifest_url,
                     const fs::path& install_dir, const DownloadOptions& options, bool allow_downgrade,
                     UpdateDownload& download, std::string& error, bool repair, bool documents_only,
                     const fs::path& known_updater_dir) {
    download = UpdateDownload();
    if (manifest.has_error) {
        error = "update server reports: " + manifest.error;
        return false;
    }
    // Resolved up front, so that the full bundle a patch may fall back to
    // later comes from the same place whatever this run downloads.
    if (!resolve_base_url(manifest_url, manifest.base_url, download.base_url, error)) return false;
    if (!known_updater_dir.empty())
        download.updater_dir = known_updater_dir;
    else if (!locate_updater_dir(updater, install_dir, download.updater_dir, error))
        return false;
    download.downloads_dir = download.updater_dir / "downloads";
    const UpdaterState state = read_updater_state(download.updater_dir / "state.json");
    download.installed_build = state.valid ? state.installed_build : 0;
    if (!repair && download.installed_build > 0 && download.installed_build == manifest.build_number) {
        download.up_to_date = true;
        return true;
    }
    // Refused before a byte is fetched: a replayed older manifest would
    // otherwise cost a whole bundle on every run before the preparation
    // refuses it.
    if (!check_not_older(manifest, download.installed_build, allow_downgrade, error)) return false;
    // With a file index, which of the bundles to fetch (or only some
    // entries of the full one) is decided once the installation has been
    // compared with it: only the index is fetched here.
    download.indexed = !manifest.file_index.file.empty();
    if (documents_only && !download.indexed) return true;
    bool full = false;
    if (download.indexed) {
        // The change list since the installed build stands for the whole
        // index where the installation's record can vouch for the rest; the
        // preparation fetches the index after all if it cannot.
        const ChangeListRef* change =
            repair ? nullptr : change_list_since(manifest, download.installed_build);
        const bool by_changes = change && has_install_record(download.updater_dir);
        static_cast<DownloadArtifact&>(download.bundle) = by_changes ? change->artifact : manifest.file_index;
        download.change_list = by_changes;
    } else if (!choose_update_bundle(manifest, download.installed_build, download.bundle, full, error)) {
        return false;
    }
    download.helper = !manifest.helper.file.empty() && !repair && !documents_only;

    std::error_code ec;
    if (!make_directories(download.downloads_dir, ec)) {
        error = "cannot create downloads directory: " + path_text(download.downloads_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    // Before the free-space check, which the space they take would fail.
    remove_stale_downloads(updater, manifest, download.downloads_dir);
    std::uint64_t need = download_bytes_missing(download.downloads_dir, download.bundle);
    // Sizes come from the manifest.
    if (download.helper)
        need = saturating_add(need, download_bytes_missing(download.downloads_dir, manifest.helper));
    if (!check_free_space(download.downloads_dir, need, "download", error)) return false;

    DownloadResult result;
    const bool got = download_artifact(updater, artifact_url(download.base_url, download.bundle.file),
                                       download.bundle, download.downloads_dir, options, result, error);
    download.fetched += result.fetched;
    if (!got) return false;
    // An installation the patch bundle starts from needs no chains.
    const bool patch_fits = download.change_list &&
                            manifest.archive_update.from_build == download.installed_build &&
                            !manifest.archive_update.file.empty();
    if (download.indexed && !manifest.delta_history.file.empty() && !patch_fits) {
        // Chains only ever save bytes: a history that cannot be fetched
        // leaves every file to its entry in the full bundle.
        PlanBundle history;
        static_cast<DownloadArtifact&>(history) = manifest.delta_history;
        std::string why;
        result = DownloadResult();
        if (!check_free_space(download.downloads_dir, download_bytes_missing(download.downloads_dir, history),
                              "download", why) ||
            !download_artifact(updater, artifact_url(download.base_url, history.file), history,
                               download.downloads_dir, options, result, why))
            updater.log("[Updater] No chains of deltas: " + why);
        download.fetched += result.fetched;
    }
    if (!download.helper) return true;
    result = DownloadResult();
    const bool helper_got =
        download_artifact(updater, artifact_url(download.base_url, manifest.helper.file), manifest.helper,
                          download.downloads_dir, options, result, error);
    download.fetched += result.fetched;
    if (!helper_got) return false;
    const fs::path helper = download.downloads_dir / path_from_utf8(manifest.helper.file);
    if (!mark_executable(helper, ec)) {
        error =
            "cannot make the downloaded helper executable: " + path_text(helper) + " (" + ec.message() + ")";
        return false;
    }
    return true;
}

bool download_bundle(Updater& updater, const std::string& base_url, const PlanBundle& bundle,
                     const fs::path& downloads_dir, const DownloadOptions& options, std::string& error,
                     std::uint64_t* fetched) {
    if (!check_free_space(downloads_dir, download_bytes_missing(downloads_dir, bundle), "download", error))
        return false;
    DownloadResult result;
    const bool got = download_artifact(updater, artifact_url(base_url, bundle.file), bundle, downloads_dir,
                                       options, result, error);
    if (fetched) *fetched += result.fetched;
    return got;
}

}  // namespace updater
