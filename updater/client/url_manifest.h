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
    fs::path temp_path;   // empty once saved
    std::string url_key;  // the SHA-256 of the URL asked, never the URL itself (it may carry a token)
    DocumentValidators manifest_validators;   // the server's, kept for the next fetch
    DocumentValidators signature_validators;  // the same for the signature
    bool from_kept_copy = false;              // the server said 304: the kept copy was checked again
    bool fetched_past_caches = false;         // the first answer failed its checks and was fetched again
    UrlManifest() = default;
    UrlManifest(const UrlManifest&) = delete;
    UrlManifest& operator=(const UrlManifest&) = delete;
    ~UrlManifest();
};

// Fetches `url` (no-cache) into a temporary file as it arrives and
// "<url>.minisig" (absent when the server has none), then checks them under
// `policy` (read_trusted_manifest_file). Fails with the downloader's and the
// trust check's messages, or "cannot find the temporary directory (<why>)".
//
// With `kept_dir` (an updater directory where save_url_manifest kept the
// manifest of this same URL), both are asked for only if changed
// (If-None-Match / If-Modified-Since with the kept validators); a 304 makes
// the kept copy the one checked, so nothing older than what the server holds
// passes, and an expired one fails as a fetched one would.
//
// A manifest that fails its checks (a signature that does not match it, an
// expired one: what a cache serving one of the pair stale gives) is fetched
// again once, with its signature, unconditionally and past every cache (a
// query no cache has seen: caches key on the URL and some ignore a
// request's no-cache), and only then refused; the log says so. A 304 whose
// kept copy is gone is fetched again in the same way.
bool fetch_url_manifest(Updater& updater, const std::string& url, const DownloadOptions& options,
                        const ManifestTrustPolicy& policy, UrlManifest& manifest, std::string& error,
                        const fs::path& kept_dir = fs::path());

// `url` with a query no cache has seen ("kovrel-fresh=<random>" added to
// its query), before any fragment: a static server or object store ignores
// it and a cache must ask its origin.
std::string cache_busting_url(const std::string& url);

// Keeps the fetched manifest as "server_manifest.json" in `updater_dir`
// and its signature as "server_manifest.json.minisig" beside it (a
// signature of an earlier manifest removed when this one has none), where
// the local steps read them side by side as the server gave them, and the
// server's validators for both in "server_manifest.json.validators" for
// the next fetch (removed when the server gave none).
bool save_url_manifest(UrlManifest& manifest, const fs::path& updater_dir, fs::path& manifest_path,
                       std::string& error);

}  // namespace updater
