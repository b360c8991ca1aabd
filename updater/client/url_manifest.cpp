// The manifest of an update from a server, fetched and checked before the
// downloads it decides.
#include "updater/client/url_manifest.h"

#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/json/json_escape.h"
#include "updater/json/json_parser.h"
#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/helper_launch.h"
#include "updater/signing/minisign.h"

namespace updater {

namespace {

// A manifest lists every file of a game with its checksum: 100,000 files
// come to about 10 MB. A signature file is a few lines, bounded as the local
// form bounds it.
constexpr std::size_t kMaxManifestBytes = 64u << 20;
constexpr std::size_t kMaxSignatureBytes = kMaxSignatureFileSize;
// Two ETags and two dates.
constexpr std::uint64_t kMaxValidatorsBytes = 64 * 1024;

const char kKeptManifest[] = "server_manifest.json";
const char kKeptSignature[] = "server_manifest.json.minisig";
const char kKeptValidators[] = "server_manifest.json.validators";

std::string url_key(const std::string& url) { return sha256_hex(url.data(), url.size()); }

const char kCacheBuster[] = "kovrel-fresh=";

// `url` without the query parameter cache_busting_url added, so that a
// pair fetched past the caches is kept under the URL a plain fetch ends at.
std::string without_cache_buster(std::string url) {
    for (const char lead : {'?', '&'}) {
        const std::size_t at = url.find(std::string(1, lead) + kCacheBuster);
        if (at == std::string::npos) continue;
        const std::size_t end = url.find_first_of("&#", at + 1);
        if (end != std::string::npos && url[end] == '&')
            url.erase(at + 1, end - at);  // the next parameter takes its place
        else
            url.erase(at, end == std::string::npos ? std::string::npos : end - at);
        break;
    }
    return url;
}

// What an earlier run kept of the manifest at one URL: usable only whole
// (the manifest, its validators, and the signature when it had one).
struct KeptManifest {
    fs::path manifest_path;
    std::string final_key;  // the SHA-256 of where the kept copy came from, after redirects
    DocumentValidators manifest;
    bool signed_manifest = false;
    std::string signature;
    DocumentValidators signature_validators;
};

bool read_validators(const JsonValue& value, DocumentValidators& validators) {
    validators.etag = value.member("etag").as_string("");
    validators.last_modified = value.member("last_modified").as_string("");
    return !validators.empty();
}

// False (and nothing to send) unless every piece is there and the
// validators were kept for this very URL.
bool read_kept_manifest(const fs::path& dir, const std::string& key, KeptManifest& kept) {
    std::error_code ec;
    std::uint64_t size = 0;
    const fs::path validators_path = dir / kKeptValidators;
    kept.manifest_path = dir / kKeptManifest;
    if (file_kind(kept.manifest_path, ec) != FileKind::regular ||
        file_kind(validators_path, ec) != FileKind::regular || !file_size(validators_path, size, ec) ||
        size > kMaxValidatorsBytes)
        return false;
    std::string text, ignored;
    JsonValue root;
    if (!read_text_file(validators_path, text) || !parse_json(text, root, ignored)) return false;
    if (root.member("url_sha256").as_string("") != key ||
        !read_validators(root.member("manifest"), kept.manifest))
        return false;
    kept.final_key = root.member("final_url_sha256").as_string("");
    if (kept.final_key.empty()) return false;
    kept.signed_manifest = root.member("signed").as_bool(false);
    if (!kept.signed_manifest) return true;
    const fs::path signature_path = dir / kKeptSignature;
    return read_validators(root.member("signature"), kept.signature_validators) &&
           file_kind(signature_path, ec) == FileKind::regular && file_size(signature_path, size, ec) &&
           size <= kMaxSignatureBytes && read_text_file(signature_path, kept.signature);
}

std::string validators_json(const DocumentValidators& validators) {
    return "{\"etag\": \"" + json_escape(validators.etag) + "\", \"last_modified\": \"" +
           json_escape(validators.last_modified) + "\"}";
}

// One fetch of the pair and its check. `retry` tells a failure that a
// fresh copy past the caches may mend (the checks, a kept copy gone) from
// one of the transfer, which another fetch would only repeat.
bool fetch_and_check(Updater& updater, const std::string& url, const DownloadOptions& options,
                     const ManifestTrustPolicy& policy, const KeptManifest* kept, UrlManifest& manifest,
                     bool& retry, std::string& error) {
    retry = false;
    FetchedDocument fetched;
    if (!fetch_document_to_file(updater, url, options, kMaxManifestBytes, manifest.temp_path, fetched, error,
                                kept ? &kept->manifest : nullptr))
        return false;
    manifest.final_url = fetched.final_url;
    manifest.manifest_validators = fetched.validators;
    manifest.from_kept_copy = fetched.not_modified;
    if (fetched.not_modified) {
        // A link that redirects to the current build's folder is answered
        // from another file once a build is out; nginx's validators (the
        // time and size) of two manifests may then be equal.
        if (url_key(without_cache_buster(fetched.final_url)) != kept->final_key) {
            error = "the server answered 304 (not modified) from " + url_for_messages(fetched.final_url) +
                    ", not from where the kept manifest came";
            retry = true;
            return false;
        }
        // Checked again below as a fetched one is, from a copy of its own:
        // the kept file is replaced only when this one is saved.
        std::error_code ec;
        if (!copy_file_replace(kept->manifest_path, manifest.temp_path, ec)) {
            error = "the server says the kept manifest is current, but it cannot be read: " +
                    path_text(kept->manifest_path) + " (" + ec.message() + ")";
            retry = true;
            return false;
        }
        // A 304 may carry no validators; the kept ones still name the copy.
        if (manifest.manifest_validators.empty()) manifest.manifest_validators = kept->manifest;
        updater.log("[Updater] Manifest not modified; checking the kept copy again");
    }
    FetchedDocument signature_file;
    const DocumentValidators* signature_kept =
        kept && kept->signed_manifest ? &kept->signature_validators : nullptr;
    if (!fetch_document(updater, signature_url(url), options, kMaxSignatureBytes, true, signature_file, error,
                        signature_kept))
        return false;
    manifest.signature_validators = signature_file.validators;
    if (signature_file.not_modified) {
        signature_file.text = kept->signature;
        if (manifest.signature_validators.empty()) manifest.signature_validators = kept->signature_validators;
    }
    manifest.signature = std::move(signature_file.text);
    manifest.signed_manifest = signature_file.found;
    // What is downloaded, from where and how much, is decided by a manifest
    // that has passed the same checks as the local form's. The downloads
    // need none of its tables of files; the local steps read them after.
    const std::string unreadable = "cannot read fetched manifest: " + path_text(manifest.temp_path);
    if (read_trusted_manifest_file(manifest.temp_path, unreadable,
                                   manifest.signed_manifest ? &manifest.signature : nullptr, policy,
                                   manifest.trusted, error, ManifestTables::none))
        return true;
    retry = error.compare(0, unreadable.size(), unreadable) != 0;
    return false;
}

}  // namespace

bool is_update_url(const std::string& argument) {
    const std::string head = ascii_lower(argument.substr(0, 8));
    return head == "https://" || head.compare(0, 7, "http://") == 0;
}

std::string signature_url(const std::string& url) {
    const std::string fetched = url.substr(0, url.find('#'));
    const std::size_t query = fetched.find('?');
    if (query == std::string::npos) return fetched + ".minisig";
    return fetched.substr(0, query) + ".minisig" + fetched.substr(query);
}

UrlManifest::~UrlManifest() {
    std::error_code ignored;
    if (!temp_path.empty()) remove_path(temp_path, ignored);
}

std::string cache_busting_url(const std::string& url) {
    const std::string fetched = url.substr(0, url.find('#'));
    return fetched + (fetched.find('?') == std::string::npos ? "?" : "&") + kCacheBuster +
           generate_session_token();
}

bool fetch_url_manifest(Updater& updater, const std::string& url, const DownloadOptions& options,
                        const ManifestTrustPolicy& policy, UrlManifest& manifest, std::string& error,
                        const fs::path& kept_dir) {
    // The text goes to a file of its own, as it arrives, until it is saved
    // beside the installation: a 100,000-file manifest is 7 MB, which would
    // otherwise be held (twice, while its buffer grew) and then beside its
    // parsed tables through every download. Read back, it is checked
    // against its signature as it is parsed, so nothing that changed it in
    // between passes.
    std::error_code ec;
    const fs::path temp_dir = fs::temp_directory_path(ec);
    if (ec) {
        error = "cannot find the temporary directory (" + ec.message() + ")";
        return false;
    }
    manifest.temp_path = temp_dir / ("kovrel-manifest-" + generate_session_token() + ".json");
    manifest.url_key = url_key(url);
    KeptManifest kept;
    const bool have_kept = !kept_dir.empty() && read_kept_manifest(kept_dir, manifest.url_key, kept);
    bool retry = false;
    std::string first_error;
    if (fetch_and_check(updater, url, options, policy, have_kept ? &kept : nullptr, manifest, retry,
                        first_error))
        return true;
    if (!retry) {
        error = first_error;
        return false;
    }
    // A cache may hold one of the pair stale while the other is new (they
    // were uploaded at different moments, or expired from it at different
    // ones), or a kept copy may no longer pass: one fresh pair decides.
    updater.log(std::string("[Updater] ") +
                (manifest.from_kept_copy ? "The kept manifest no longer passes" : "Manifest refused") + " (" +
                first_error + "); fetching it and its signature again past any cache");
    manifest.trusted = TrustedManifest();
    manifest.fetched_past_caches = true;
    std::string again_error;
    if (fetch_and_check(updater, cache_busting_url(url), options, policy, nullptr, manifest, retry,
                        again_error))
        return true;
    // The checks' verdict on the fresh pair is the one that counts; a
    // transfer that failed (an object store that refuses unknown queries)
    // leaves the first verdict standing.
    if (retry)
        error = again_error;
    else
        error = first_error + " (fetched again past any cache: " + again_error + ")";
    return false;
}

bool save_url_manifest(UrlManifest& manifest, const fs::path& updater_dir, fs::path& manifest_path,
                       std::string& error) {
    // The local steps read the manifest and its signature side by side, as
    // the server gave them; a signature of an earlier manifest must not stay,
    // nor validators that would name another copy than the one kept now.
    manifest_path = updater_dir / kKeptManifest;
    const fs::path signature_path = updater_dir / kKeptSignature;
    const fs::path validators_path = updater_dir / kKeptValidators;
    std::error_code ec;
    for (const fs::path* stale : {&validators_path, &signature_path})
        if (!remove_path(*stale, ec)) {
            error = "cannot remove old manifest signature: " + path_text(*stale) + " (" + ec.message() + ")";
            return false;
        }
    // A temporary directory on another file system cannot be renamed from:
    // copied then (the local steps check the copy against the signature).
    if (rename_replace(manifest.temp_path, manifest_path, ec))
        manifest.temp_path.clear();
    else if (!copy_file_replace(manifest.temp_path, manifest_path, ec)) {
        error = "cannot write file: " + path_text(manifest_path) + " (" + ec.message() + ")";
        return false;
    }
    if (manifest.signed_manifest && !write_text_file(signature_path, manifest.signature, error)) return false;
    // Validators only for a pair the server named; without them the next
    // fetch is a plain one.
    if (manifest.manifest_validators.empty() ||
        (manifest.signed_manifest && manifest.signature_validators.empty()))
        return true;
    std::string text = "{\"url_sha256\": \"" + manifest.url_key + "\", \"final_url_sha256\": \"" +
                       url_key(without_cache_buster(manifest.final_url)) +
                       "\", \"manifest\": " + validators_json(manifest.manifest_validators) +
                       ", \"signed\": " + (manifest.signed_manifest ? "true" : "false");
    if (manifest.signed_manifest)
        text += ", \"signature\": " + validators_json(manifest.signature_validators);
    text += "}\n";
    // Only an optimisation: a kept copy without validators is fetched whole.
    std::string ignored;
    if (!write_text_file(validators_path, text, ignored)) remove_path(validators_path, ec);
    return true;
}

}  // namespace updater
