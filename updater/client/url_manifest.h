// A manifest from a server: fetched with its signature, checked before
// anything of it is believed, and kept beside the installation for the
// next run and for the local steps that read it again.
#pragma once

#include <filesystem>
#include <string>

#include "updater/apply/updater.h"
#include "updater/download/download.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

namespace fs = std::filesystem;

// True when the text is an "http://" or "https://" URL (either case), not
// a manifest file.
bool is_update_url(const std::string& argument);

// Where the signature of the manifest at `url` is: ".minisig" added to the
// path, before any query; a fragment is not part of what is fetched.
std::string signature_url(const std::string& url);

// A fetched manifest whose text waits in a temporary file until it is kept
// (save_url_manifest) or the record goes (the file is removed then).
struct UrlManifest {
    TrustedManifest trusted;  // read without the tables of files (ManifestTables::none)
    std::string final_url;    // where the manifest came from, after redirects
    std::string signature;    // the ".minisig" text; empty when the server has none
    bool signed_manifest = false;
    fs::path temp_path;  // empty once saved
    UrlManifest() = default;
    UrlManifest(const UrlManifest&) = delete;
    UrlManifest& operator=(const UrlManifest&) = delete;
    ~UrlManifest();
};

// Fetches `url` (no-cache) into a temporary file as it arrives and
// "<url>.minisig" (absent when the server has none), then checks them under
// `policy` (read_trusted_manifest_file). Fails with the downloader's and the
// trust check's messages, or "cannot find the temporary directory (<why>)".
bool fetch_url_manifest(Updater& updater, const std::string& url, const DownloadOptions& options,
                        const ManifestTrustPolicy& policy, UrlManifest& manifest, std::string& error);

// Keeps the fetched manifest as "server_manifest.json" in `updater_dir`
// and its signature as "server_manifest.json.minisig" beside it (a
// signature of an earlier manifest removed when this one has none), where
// the local steps read them side by side as the server gave them.
bool save_url_manifest(UrlManifest& manifest, const fs::path& updater_dir, fs::path& manifest_path,
                       std::string& error);

}  // namespace updater
