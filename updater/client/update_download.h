// The client's side of an update from a server, before the local
// preparation: the installation's update lock, and the download of the
// bundle the installation needs (and the helper the manifest names) into the
// updater directory's own "downloads", which the apply then consumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"
#include "updater/download/download.h"
#include "updater/platform/file_lock.h"

namespace updater {

namespace fs = std::filesystem;

// The installation's updater directory (created, the legacy one migrated,
// as the preparation does). Fails with "installation directory not found:
// <path>" or "cannot create updater directory: <path>".
bool locate_updater_dir(Updater& updater, const fs::path& install_dir, fs::path& updater_dir,
                        std::string& error);

// Holds the installation's "update.lock" in its updater directory (created,
// the legacy one migrated, as the preparation does) with an operating-system
// lock, for the length of one update run. Fails with "another update of this
// installation is running: <lock>" while another process holds it,
// "installation directory not found: <path>" or the lock's own messages.
// `updater_dir`, when given, gets the directory the lock is in.
bool lock_installation(Updater& updater, const fs::path& install_dir, FileLock& lock, std::string& error,
                       fs::path* updater_dir = nullptr);

struct UpdateDownload {
    fs::path updater_dir;
    fs::path downloads_dir;            // updater_dir / "downloads"
    std::int32_t installed_build = 0;  // 0 when unknown
    bool up_to_date = false;           // nothing was downloaded
    PlanBundle bundle;                 // the bundle chosen and downloaded (the file index when `indexed`)
    bool indexed = false;              // the manifest names a file index: only it was downloaded
    bool change_list = false;          // ... or the change list since the installed build instead
    std::string base_url;              // the manifest's "url" resolved against its URL
    bool helper = false;               // the manifest's helper was downloaded too
    std::uint64_t fetched = 0;         // body bytes received over all downloads of this call
};

// Refuses a manifest older than the installed build as the preparation does
// (unless `allow_downgrade`), chooses the bundle as the preparation will
// (choose_update_bundle for the installed build), checks the free space for
// what is still missing, and downloads the bundle, then the manifest's helper
// when it names one, from the manifest's "url" resolved against
// `manifest_url` (resolve_base_url; the URL the manifest came from, after
// redirects: FetchedDocument::final_url). With a manifest that names a file
// index, the index is downloaded instead of a bundle (the preparation then
// chooses and fetches). With `repair`, an installation already at the
// manifest's build is not up to date, and no helper is fetched. With
// `documents_only` (a check of the server), only the documents that price
// the update are fetched: the file index and the delta history when the
// manifest names them, else nothing. Fails with "not enough free space
// for the download: need <n> bytes, <m> available in <dir>", the base URL's
// and the downloader's messages.
bool download_update(Updater& updater, const UpdateManifest& manifest, const std::string& manifest_url,
                     const fs::path& install_dir, const DownloadOptions& options, bool allow_downgrade,
                     UpdateDownload& download, std::string& error, bool repair = false,
                     bool documents_only = false, const fs::path& known_updater_dir = fs::path());

// Downloads one bundle the preparation chose (download_artifact from
// `base_url`) after the free-space check download_update makes: for a
// manifest with a file index, whose bundles are fetched only once the
// installation has been compared with it.
bool download_bundle(Updater& updater, const std::string& base_url, const PlanBundle& bundle,
                     const fs::path& downloads_dir, const DownloadOptions& options, std::string& error,
                     std::uint64_t* fetched = nullptr);

}  // namespace updater
