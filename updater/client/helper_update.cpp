// The helper that travels with an update is installed only after its bytes
// match the manifest's entry, and the copy that takes the helper's name is
// the one checked (not the download, which could change in between).
#include "updater/client/helper_update.h"

#include "updater/common/path_text.h"
#include "updater/download/download_check.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/helper_launch.h"
#include "updater/prepare/helper_replace.h"

namespace updater {
namespace {

bool is_file(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && file_kind(path, ec) == FileKind::regular;
}

// Copies `from` to `fresh` and puts the copy's bytes on the disk: the swap
// renames it over the helper's name, and a rename can reach the disk before
// the data it names, so a power loss could otherwise leave an empty helper.
// A copy that cannot be made writable or flushed is removed.
bool make_new_copy(const fs::path& from, const fs::path& fresh, std::string& error) {
    std::error_code ec;
    if (!copy_file_replace(from, fresh, ec)) {
        error = "cannot copy update helper: " + path_text(from) + " (" + ec.message() + ")";
        return false;
    }
    // A read-only source gives a read-only copy, which Windows can neither
    // flush nor, once it is the helper, move aside for the next swap.
    if (!make_owner_writable(fresh, ec)) {
        error = "cannot make update helper copy writable: " + path_text(fresh) + " (" + ec.message() + ")";
        remove_path(fresh, ec);
        return false;
    }
    if (!flush_file_to_disk(fresh, ec)) {
        error = "cannot flush update helper copy to disk: " + path_text(fresh) + " (" + ec.message() + ")";
        remove_path(fresh, ec);
        return false;
    }
    return true;
}

// The manifest's helper name as one plain file name, the form every use
// after the check takes: the raw text may be spelt "./x", ".\\x" or "x/",
// which the check accepts but which name no file (or another one) on disk.
bool shipped_helper_name(const DownloadArtifact& helper, fs::path& name, std::string& error) {
    if (!to_safe_relative_path(helper.file, name, error)) return false;
    if (name != name.filename()) {
        error = "helper name is not a plain file name: " + helper.file;
        return false;
    }
    return true;
}

bool copy_in(Updater& updater, const fs::path& from, const fs::path& helper, std::string& error) {
    fs::path fresh = helper;
    fresh += ".new";
    if (!make_new_copy(from, fresh, error)) return false;
    return updater.replace_helper_executable(helper, fresh, error);
}

}  // namespace

bool check_shipped_helper(const UpdateManifest& manifest, const HelperSources& sources, bool& shipped,
                          std::string& error) {
    shipped = false;
    const DownloadArtifact& helper = manifest.helper;
    if (helper.file.empty()) return true;
    fs::path name;
    if (!shipped_helper_name(helper, name, error)) return false;
    if (!is_file(sources.downloads_dir / name)) return true;
    if (sources.require_sha256 && ascii_lower(helper.hash_algorithm) != "sha256") {
        error = helper.file + ": checksum algorithm " + helper.hash_algorithm +
                " refused for a signed update: sha256 needed";
        return false;
    }
    if (!check_downloaded_bundle(sources.downloads_dir / name, helper, error)) return false;
    shipped = true;
    return true;
}

bool install_update_helper(Updater& updater, const UpdateManifest& manifest, const HelperSources& sources,
                           const fs::path& updater_dir, std::string& error) {
    const fs::path helper = updater_dir / path_from_utf8(helper_file_name());
    bool shipped = false;
    if (!check_shipped_helper(manifest, sources, shipped, error)) return false;
    // Before anything looks for the installed helper, so that one parked by
    // an interrupted swap is found (and is what a new swap moves aside).
    restore_helper_left_as_old(helper, updater.log);
    if (shipped) {
        fs::path name;
        if (!shipped_helper_name(manifest.helper, name, error)) return false;
        const fs::path downloaded = sources.downloads_dir / name;
        fs::path fresh = helper;
        fresh += ".new";
        if (!make_new_copy(downloaded, fresh, error)) return false;
        std::error_code ec;
        if (!check_downloaded_bundle(fresh, manifest.helper, error)) {
            remove_path(fresh, ec);
            return false;
        }
        updater.log("[Updater] Installing the helper shipped with the update: " + path_text(downloaded) +
                    (manifest.helper_version.empty() ? "" : " (version " + manifest.helper_version + ")"));
        return updater.replace_helper_executable(helper, fresh, error);
    }
    if (!manifest.helper.file.empty())
        updater.log("[Updater] The update's helper is not in the downloads: " + manifest.helper.file);
    if (is_file(helper)) return true;
    for (const fs::path* source : {&sources.beside_tool, &sources.given}) {
        if (!is_file(*source)) continue;
        updater.log("[Updater] Installing helper from " + path_text(*source));
        return copy_in(updater, *source, helper, error);
    }
    if (!sources.target_exe.empty()) return true;
    error = "no update helper: none in the downloads or " + path_text(updater_dir) +
            ", none beside the tool, and none given";
    return false;
}

}  // namespace updater
