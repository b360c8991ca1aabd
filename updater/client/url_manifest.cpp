// The manifest of an update from a server, fetched and checked before the
// downloads it decides.
#include "updater/client/url_manifest.h"

#include "updater/common/path_text.h"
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

bool fetch_url_manifest(Updater& updater, const std::string& url, const DownloadOptions& options,
                        const ManifestTrustPolicy& policy, UrlManifest& manifest, std::string& error) {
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
    FetchedDocument fetched;
    if (!fetch_document_to_file(updater, url, options, kMaxManifestBytes, manifest.temp_path, fetched, error))
        return false;
    manifest.final_url = fetched.final_url;
    FetchedDocument signature_file;
    if (!fetch_document(updater, signature_url(url), options, kMaxSignatureBytes, true, signature_file,
                        error))
        return false;
    manifest.signature = std::move(signature_file.text);
    manifest.signed_manifest = signature_file.found;
    // What is downloaded, from where and how much, is decided by a manifest
    // that has passed the same checks as the local form's. The downloads
    // need none of its tables of files; the local steps read them after.
    return read_trusted_manifest_file(manifest.temp_path,
                                      "cannot read fetched manifest: " + path_text(manifest.temp_path),
                                      manifest.signed_manifest ? &manifest.signature : nullptr, policy,
                                      manifest.trusted, error, ManifestTables::none);
}

bool save_url_manifest(UrlManifest& manifest, const fs::path& updater_dir, fs::path& manifest_path,
                       std::string& error) {
    // The local steps read the manifest and its signature side by side, as
    // the server gave them; a signature of an earlier manifest must not stay.
    manifest_path = updater_dir / "server_manifest.json";
    fs::path signature_path = manifest_path;
    signature_path += ".minisig";
    std::error_code ec;
    if (!remove_path(signature_path, ec)) {
        error =
            "cannot remove old manifest signature: " + path_text(signature_path) + " (" + ec.message() + ")";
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
    return !manifest.signed_manifest || write_text_file(signature_path, manifest.signature, error);
}

}  // namespace updater
