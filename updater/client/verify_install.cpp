// Verify reads nothing but the index and the installation; it takes no
// lock of the apply's, since it changes no file of the game (only the
// record, written whole through a rename).
#include "updater/client/verify_install.h"

#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download_check.h"
#include "updater/index/install_record.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/updater_dir.h"

namespace updater {

// Checks an installation against the manifest's file index and reports what differs.
// verify_installation locates the index, then the updater directory, whose state gives the
// installed build and whose record may spare hashing, and passes these to scan_installation. The
// record is written back only after the scan has succeeded and the index has proved to be for the
// manifest's build. repair_installation does no scan itself but hands over to
// prepare_client_update.
bool verify_installation(Updater& updater, const UpdateManifest& manifest, const VerifyRequest& request,
                         InstallVerification& verification, std::string& error) {
    verification = InstallVerification();
    if (manifest.file_index.file.empty()) {
        error = "verify needs a manifest with a file index";
        return false;
    }
    std::error_code ec;
    fs::path install_dir;
    if (!absolute_path(request.install_dir, install_dir, ec) ||
        file_kind(install_dir, ec) != FileKind::directory) {
        error = "installation directory not found: " + path_text(request.install_dir);
        return false;
    }
    fs::path index_path;
    if (!locate_download(manifest.file_index, "file index", request.downloads_dir, request.require_sha256,
                         index_path, error))
        return false;

    UpdaterDirs dirs;
    if (request.updater_dir.empty())
        dirs = prepare_updater_dir(install_dir, updater.log, false);
    else
        dirs.updater_dir = request.updater_dir;
    const UpdaterState state = read_updater_state(dirs.updater_dir / "state.json");
    // A state that is not valid counts as build 0, both for adopting the record and for deciding
    // below whether to write one.
    verification.installed_build = state.valid ? state.installed_build : 0;
    RecordFile record;
    std::string why;
    // A full check does not even try the record, so record_used stays false and no reason is
    // logged.
    verification.record_used =
        !request.full && adopt_install_record(dirs.updater_dir, verification.installed_build, record, why);
    if (!request.full && !verification.record_used && !why.empty())
        updater.log("[Updater] Install record not used (" + why + "); every file of the build is hashed");
    ScanOptions options;
    options.record = verification.record_used ? &record : nullptr;
    options.hash_all = request.full;
    options.on_finding = request.on_finding;
    options.cancel = request.cancel;
    if (!scan_installation(updater, index_path, install_dir, options, verification.scan, error)) return false;
    // The build is known only from the header the scan fills in, so on_finding may already have
    // been called when this fails.
    if (verification.scan.header.build != manifest.build_number) {
        error = "file index does not describe the manifest's build: build " +
                std::to_string(verification.scan.header.build);
        return false;
    }
    // With state at build 41 and a manifest for 42, the scan compared the files with another build
    // than the installed one, so no record is written.
    if (verification.installed_build == manifest.build_number &&
        file_kind(dirs.updater_dir, ec) == FileKind::directory) {
        // What was hashed now need not be hashed at the next check; a file
        // that is missing or damaged stays the updater's, to be mended.
        std::string record_error;
        // A failed write is only logged: the findings stand without it.
        if (!write_record_after_scan(verification.scan, dirs.updater_dir / kInstallRecordName, record_error))
            updater.log("[Updater] Cannot write the install record: " + record_error);
    }
    return true;
}

// The request is taken by value, so setting repair does not change the caller's copy.
bool repair_installation(Updater& updater, const UpdateManifest& manifest, ClientUpdateRequest request,
                         ClientUpdate& update, std::string& error) {
    request.repair = true;
    return prepare_client_update(updater, manifest, request, update, error);
}

}  // namespace updater
