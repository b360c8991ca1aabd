// The URL form of the tool's update: the manifest and its signature fetched
// from a server, and the bundle the installation needs downloaded into its
// updater directory, after which the local form goes on from those files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "updater/download/download.h"
#include "updater/platform/file_lock.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

namespace fs = std::filesystem;

// True when the first argument is a URL, not a manifest file.
bool is_update_url(const std::string& argument);

// The options of the URL form: "--ca-file <pem>" and "--max-rate <bytes per
// second>". False with a usage message for a bad value.
bool read_download_options(const ToolArguments& parsed, DownloadOptions& options, std::string& message);

struct UrlUpdate {
    fs::path manifest_path;  // the fetched manifest, saved in the updater directory
    fs::path downloads_dir;  // the updater directory's "downloads"
    std::string base_url;    // the manifest's "url" resolved against its URL
    bool up_to_date = false;
};

// Fetches `url` (no-cache) and "<url>.minisig" (absent when the server has
// none), checks them under `policy` (read_trusted_manifest) before anything
// of the manifest is believed, saves them as "server_manifest.json" and
// "server_manifest.json.minisig" in the updater directory, then downloads
// what the installation needs. The installation's lock is taken into `lock`
// once the manifest has passed, before the first change to the installation.
// A manifest older than the installed build is refused before any download
// unless `allow_downgrade`. With `same_build` (repair, verify), an
// installation at the manifest's build is not up to date: the manifest's
// file index is fetched for it all the same.
bool fetch_url_update(Updater& updater, const std::string& url, const fs::path& install_dir,
                      const ManifestTrustPolicy& policy, const DownloadOptions& options, bool allow_downgrade,
                      FileLock& lock, UrlUpdate& update, std::string& error, bool same_build = false);

// Where the signature of the manifest at `url` is: ".minisig" added to the
// path, before any query; a fragment is not part of what is fetched.
std::string signature_url(const std::string& url);

}  // namespace updater
