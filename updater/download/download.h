// Downloads over HTTP(S) for the client side: one artifact of the manifest
// into the downloads directory, resumable and verified, and small documents
// (the manifest and its signature) into memory. The helper executable never
// links this.
//
// An artifact is written to "<file>.part" with the server's validator (its
// ETag, else its Last-Modified) in "<file>.part.validator" beside it; an
// interrupted run is resumed by a range request guarded by If-Range, so a
// file changed on the server restarts from zero instead of being spliced.
// Only a file of the declared size and checksum is renamed to "<file>"; every
// failure leaves the ".part" for the next run and nothing under the final
// name.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/apply/updater.h"
#include "updater/documents/apply_plan.h"
#include "updater/download/url_reference.h"

namespace updater {

namespace fs = std::filesystem;

struct DownloadOptions {
    std::string ca_file;                   // PEM certificates of a private CA; empty: the system's store
    bool allow_http = false;               // plain http URLs (and https -> http redirects never)
    bool http_needs_sha256 = false;        // plain http only for an artifact checked by SHA-256
    std::uint64_t max_rate = 0;            // bytes per second; 0: no limit
    int max_attempts = 6;                  // per artifact, the first included
    std::int64_t first_backoff_ms = 1000;  // doubled after each failed attempt
    std::int64_t max_backoff_ms = 30000;   // also caps a server's Retry-After
    std::int64_t connect_timeout_ms = 15000;
    std::int64_t stall_seconds = 30;  // below stall_floor bytes per second this long: stalled
    std::int64_t stall_floor = 1024;
    int max_redirects = 5;
    // A document's fetch (the manifest, its signature) as a whole, attempts
    // and pauses included: a server that trickles it forever above the stall
    // floor would hold the client as long as it liked. An artifact needs
    // none: its declared size and the stall floor bound it. 0: none.
    std::int64_t document_deadline_ms = 300000;
    int parallel_transfers = 4;                 // range requests at once (fetch_ranges); at least 1
    const std::atomic<bool>* cancel = nullptr;  // set by another thread: stop, keeping the ".part"
};

struct DownloadResult {
    bool already_present = false;    // the final file was there, whole and verified
    std::uint64_t resumed_from = 0;  // bytes of a ".part" kept by the first attempt
    std::uint64_t fetched = 0;       // body bytes received over all attempts
    int attempts = 0;
};

// `url` as messages and logs may show it: without a user name and password
// before the host, and without the query and fragment (a signed link carries
// its token there); "?..." marks a query left out.
std::string url_for_messages(const std::string& url);

// Bytes still to fetch for `artifact` into `downloads_dir`: none for a file
// of its size under its final name (checked before use), the rest of a
// ".part", else all of it.
std::uint64_t download_bytes_missing(const fs::path& downloads_dir, const DownloadArtifact& artifact);

// Downloads `artifact` from `url` into `downloads_dir` / artifact.file (a
// plain file name), created when missing. Progress goes to the Updater's
// `progress` (name: the file, done/total: bytes), retries and restarts to its
// `log`. Transient failures (connection refused or reset, a body cut short,
// timeouts, a stall, 5xx, 408, 429) are retried with a growing pause,
// honouring Retry-After; permanent ones (4xx, TLS and certificate failures,
// a body longer than declared, too many redirects, a redirect from https to
// http, a checksum mismatch) fail at once, and so does a cancel, also while
// waiting to retry. The room for what is still missing is checked first ("not
// enough free space for the download: need <n> bytes, <m> available in
// <dir>"). Fails with "download failed: <url>: <reason>", or with the file and
// checksum messages of the checks.
bool download_artifact(Updater& updater, const std::string& url, const DownloadArtifact& artifact,
                       const fs::path& downloads_dir, const DownloadOptions& options, DownloadResult& result,
                       std::string& error);

// What a server said identifies one version of a document: sent back with
// the next fetch, they let it answer 304 (not modified) and no body.
struct DocumentValidators {
    std::string etag;           // the answer's ETag, weak ones included
    std::string last_modified;  // its Last-Modified, as sent
    bool empty() const { return etag.empty() && last_modified.empty(); }
};

struct FetchedDocument {
    std::string text;
    bool found = false;         // false only for a 404 that was allowed
    bool not_modified = false;  // a 304 to the validators given: the caller's copy is current, `text` empty
    std::string final_url;      // where the text came from, after redirects: what it is relative to
    DocumentValidators validators;  // of the answer (of the 304 too, which may give newer ones)
};

// GETs a small document into `document` with "Cache-Control: no-cache", so
// that a cache in between hands out the current manifest, accepting it
// compressed (the text is the decoded body). Retries like
// download_artifact, within options.document_deadline_ms in all: past it
// the fetch fails with "download failed: <url>: not complete within the
// document deadline of <n> ms". A body longer than `max_bytes` once decoded
// fails (a small compressed body that inflates without end too);
// `missing_ok` makes a 404 a success with `found` false (an unsigned
// manifest has no signature).
// With `if_unchanged` (validators of a copy the caller keeps), the request
// carries If-None-Match / If-Modified-Since and a 304 is a success with
// `found` and `not_modified` set and no text; a 304 to a request that named
// no copy fails with "download failed: <url>: the server answered 304 (not
// modified) to a request that named no copy".
bool fetch_document(Updater& updater, const std::string& url, const DownloadOptions& options,
                    std::size_t max_bytes, bool missing_ok, FetchedDocument& document, std::string& error,
                    const DocumentValidators* if_unchanged = nullptr);

// The same with the body written to the file at `path` as it arrives, so
// that a large build's manifest (megabytes) is not held in memory;
// `document.text` stays empty. Each attempt writes the file anew; a fetch
// that fails removes it; a file that cannot be written fails the fetch
// with "cannot write <path> (<reason>)" in its message. A 304 to
// `if_unchanged` leaves the file empty.
bool fetch_document_to_file(Updater& updater, const std::string& url, const DownloadOptions& options,
                            std::size_t max_bytes, const fs::path& path, FetchedDocument& document,
                            std::string& error, const DocumentValidators* if_unchanged = nullptr);

// True for an "https://" URL, false for "http://" (either case); false with
// "unsupported URL: <url>" for anything else, and for "http://" unless
// `allow_http`, with "plain http refused: <url>".
bool check_url_scheme(const std::string& url, bool allow_http, std::string& error);

}  // namespace updater
