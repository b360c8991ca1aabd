// The client's first step with what a server sent: the manifest's exact
// bytes checked against their signature and the studio's trusted keys, then
// parsed, then judged by the rules that a signature alone cannot enforce
// (expiry, strong checksums). Takes texts, not paths, so that a client which
// downloads the manifest and its ".minisig" calls the same check as the tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/documents/update_manifest.h"
#include "updater/signing/minisign.h"

namespace updater {

struct ManifestTrustPolicy {
    std::vector<PublicKey> trusted_keys;  // any one of them may sign; empty: no signature is checked
    bool allow_unsigned = false;          // needed when trusted_keys is empty
    std::int64_t now = 0;                 // seconds since 1970-01-01 UTC, for "expires"
};

struct TrustedManifest {
    UpdateManifest manifest;
    bool authenticated = false;   // a trusted key signed the manifest's bytes
    std::string signer;           // the signing key's id (key_id_text); empty unless authenticated
    std::string trusted_comment;  // the signed comment; empty unless authenticated
};

// With trusted keys: `signature_text` must be given (nullptr: "manifest
// signature missing") and verify_signature must accept it for
// `manifest_text` before the text is parsed; then every bundle and the helper
// the manifest names must have "sha256" checksums ("<file>: checksum
// algorithm <name> refused for a signed update: sha256 needed"). Without
// trusted keys: refused with "no trusted key given; an unauthenticated update
// is refused unless explicitly allowed" unless allow_unsigned. Then
// parse_update_manifest's messages (prefixed "manifest: "), and "expires":
// "manifest expiry is not a UTC time: <text>", "manifest expired at <text>".
// Signature messages are prefixed "manifest signature: ".
bool read_trusted_manifest(const std::string& manifest_text, const std::string* signature_text,
                           const ManifestTrustPolicy& policy, TrustedManifest& result, std::string& error);

// The same for the manifest file at `path`, read once in chunks, never held
// whole: its bytes are hashed for the signature and parsed on the way, and
// nothing parsed is kept unless the signature over all of them holds. The
// same messages and order; `read_failure` when the file cannot be read
// (read_text_file's refusals included), before any other. Only the
// "files" tables that `tables` names are kept (see parse_update_manifest):
// downloading and verifying work from the file index, an update needs the
// full bundle's table only late, if at all.
bool read_trusted_manifest_file(const fs::path& path, const std::string& read_failure,
                                const std::string* signature_text, const ManifestTrustPolicy& policy,
                                TrustedManifest& result, std::string& error,
                                ManifestTables tables = ManifestTables::all);

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since 1970 UTC, and back. The parser
// takes exactly that form (RFC 3339 in UTC with whole seconds).
std::string format_utc_time(std::int64_t seconds);
bool parse_utc_time(const std::string& text, std::int64_t& seconds);

// The current time as seconds since 1970 UTC.
std::int64_t current_utc_seconds();

}  // namespace updater
