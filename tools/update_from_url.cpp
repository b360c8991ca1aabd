// kovrel-update-tool update <manifest URL>: the fetch and the downloads that
// come before the local form's preparation.
#include "tools/update_from_url.h"

#include <iostream>

#include "updater/client/update_download.h"
#include "updater/common/path_text.h"
#include "updater/documents/update_manifest.h"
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

bool parse_positive(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return value > 0;
}

}  // namespace

bool is_update_url(const std::string& argument) {
    const std::string head = ascii_lower(argument.substr(0, 8));
    return head == "https://" || head.compare(0, 7, "http://") == 0;
}

bool read_download_options(const ToolArguments& parsed, DownloadOptions& options, std::string& message) {
    if (const std::string* rate = parsed.find("--max-rate")) {
        if (!parse_positive(*rate, options.max_rate)) {
            message = "--max-rate takes a whole number of bytes per second above 0";
            return false;
        }
    }
    if (const std::string* ca = parsed.find("--ca-file")) {
        std::error_code ec;
        if (ca->empty() || file_kind(path_from_utf8(*ca), ec) != FileKind::regular) {
            message = "--ca-file names no file: " + *ca;
            return false;
        }
        options.ca_file = *ca;
    }
    return true;
}

std::string signature_url(const std::string& url) {
    const std::string fetched = url.substr(0, url.find('#'));
    const std::size_t query = fetched.find('?');
    if (query == std::string::npos) return fetched + ".minisig";
    return fetched.substr(0, query) + ".minisig" + fetched.substr(query);
}

bool fetch_url_update(Updater& updater, const std::string& url, const fs::path& install_dir,
                      const ManifestTrustPolicy& policy, const DownloadOptions& options, bool allow_downgrade,
                      FileLock& lock, UrlUpdate& update, std::string& error, bool same_build) {
    update = UrlUpdate();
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
    struct TempScope {
        fs::path path;
        ~TempScope() {
            std::error_code ignored;
            if (!path.empty()) remove_path(path, ignored);
        }
    } temp{temp_dir / ("kovrel-manifest-" + generate_session_token() + ".json")};
    FetchedDocument fetched;
    if (!fetch_document_to_file(updater, url, options, kMaxManifestBytes, temp.path, fetched, error))
        return false;
    FetchedDocument signature_file;
    if (!fetch_document(updater, signature_url(url), options, kMaxSignatureBytes, true, signature_file,
                        error))
        return false;
    const std::string& signature = signature_file.text;
    const bool signed_manifest = signature_file.found;
    // What is downloaded, from where and how much, is decided by a manifest
    // that has passed the same checks as the local form's. The downloads
    // need none of its tables of files; the local form reads them after.
    TrustedManifest trusted;
    if (!read_trusted_manifest_file(temp.path, "cannot read fetched manifest: " + path_text(temp.path),
                                    signed_manifest ? &signature : nullptr, policy, trusted, error,
                                    ManifestTables::none))
        return false;
    const UpdateManifest& manifest = trusted.manifest;
    if (!lock_installation(updater, install_dir, lock, error)) return false;
    UpdateDownload download;
    // A relative "url" (pack's "./") is relative to where the manifest was
    // found, so that one signed folder serves from any server or mirror.
    if (!download_update(updater, manifest, fetched.final_url, install_dir, options, allow_downgrade,
                         download, error, same_build))
        return false;
    update.up_to_date = download.up_to_date;
    update.downloads_dir = download.downloads_dir;
    update.base_url = download.base_url;

    // The local form reads the manifest and its signature side by side, as
    // the server gave them; a signature of an earlier manifest must not stay.
    update.manifest_path = download.updater_dir / "server_manifest.json";
    fs::path signature_path = update.manifest_path;
    signature_path += ".minisig";
    if (!remove_path(signature_path, ec)) {
        error =
            "cannot remove old manifest signature: " + path_text(signature_path) + " (" + ec.message() + ")";
        return false;
    }
    // A temporary directory on another file system cannot be renamed from:
    // copied then (the local form checks the copy against the signature).
    if (rename_replace(temp.path, update.manifest_path, ec))
        temp.path.clear();
    else if (!copy_file_replace(temp.path, update.manifest_path, ec)) {
        error = "cannot write file: " + path_text(update.manifest_path) + " (" + ec.message() + ")";
        return false;
    }
    if (signed_manifest && !write_text_file(signature_path, signature, error)) return false;
    return true;
}

}  // namespace updater
