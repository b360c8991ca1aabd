// The update manifest: the server's description of the current build, its
// downloads and bundles, and the readers of its member shapes that the apply
// plan shares.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "updater/documents/apply_plan.h"
#include "updater/json/json_events.h"

namespace updater {

// A file of the patch bundle that ships as a delta against the previous
// build's file: the bundle holds the delta under `delta`, and the client
// rebuilds the file before it verifies the bundle. Carried in the patch
// entry's "deltas" array, which readers of the older format ignore.
struct FileDelta {
    std::string path;  // the file, as in the bundle's "files"
    std::string base_sha256;
    std::uint64_t base_size = 0;
    std::string sha256;  // of the rebuilt file
    std::uint64_t size = 0;
    std::string delta;  // the bundle entry holding the delta
    std::uint64_t delta_size = 0;
};

// A change list the manifest names (see file_index.h): what differs
// between build `since` and the manifest's.
struct ChangeListRef {
    std::int32_t since = 0;
    DownloadArtifact artifact;
};

struct UpdateManifest {
    std::int32_t build_number = 0;
    std::string patch_notes;
    std::string base_url;  // the manifest's "url"
    std::string mapcache_content_id;
    FileTable files;
    DownloadArtifact binary;
    DownloadArtifact helper;
    std::string helper_version;  // "helper"."version", else the root's "helper_version"
    PlanBundle archive_update;
    std::vector<FileDelta> archive_update_deltas;  // "archive_update"."deltas"
    PlanBundle full_archive_update;
    // "file_index": the build's file index (every file's SHA-256 and where
    // its entry lies in the full bundle); empty when the pack that wrote the
    // manifest made none. Readers of the older format ignore it.
    DownloadArtifact file_index;
    // "delta_history": the deltas of the last builds' patch bundles, for
    // chains (see delta_history.h); empty without one. Older readers ignore
    // it.
    DownloadArtifact delta_history;
    // A manifest written with the build's files listed only in its index:
    // the full bundle comes from "full_bundle" (no "files" table) and the
    // index from "build_index", names that clients which need the tables in
    // the manifest do not read, so that they take the patch or fail before
    // a byte is fetched instead of installing a bundle without its files.
    // What such a client needs of the tables comes from the index.
    bool files_in_index = false;
    // "changes": the change lists from earlier builds; empty without any.
    std::vector<ChangeListRef> changes;
    PlanBundle mapcache_full;
    PlanBundle mapcache_patch;
    bool has_mapcache_full = false;   // "mapcache_full" present as an object
    bool has_mapcache_patch = false;  // "mapcache_patch" present as an object
    bool has_error = false;           // == !error.empty()
    std::string error;                // the server's own message
    std::string expires;              // "expires": UTC, RFC 3339; empty: the manifest does not expire
    bool has_expires = false;         // "expires" is present, whatever its type
};

// Fills `manifest` from `text`. Fails with the JSON reader's message, with
// "manifest root is not an object" (manifest untouched in both cases), or,
// unless the server sent an "error", with "manifest missing build_number" or
// "manifest missing base url" (all fields already assigned).
bool parse_update_manifest(UpdateManifest& manifest, const std::string& text, std::string& error);
// Which of a manifest's "files" tables a reader keeps; the others are read
// (and checked) but left empty. A 100,000-file build's own table and its
// full bundle's take 4 MB in the 32-bit build, which a caller that works
// from the file index need not hold.
enum class ManifestTables {
    all,
    none,   // for a caller that works from the file index alone
    patch,  // the patch bundle's only ("archive_update"): it is priced before anything is fetched
};

// The same for a manifest read in parts (a file in chunks), with the input's
// own message when a read fails, keeping the tables `tables` names.
bool parse_update_manifest(UpdateManifest& manifest, JsonInput& input, std::string& error,
                           ManifestTables tables = ManifestTables::all);

// "file", "checksum", "hash_algorithm" and the size of an object; an empty
// record for any other kind.
DownloadArtifact read_download_artifact(const JsonValue& value);

// A bundle object as the manifest gives it: no keep rule, "size"/"bytes" as
// further size names, "deleted_files" appended to "removed".
PlanBundle read_manifest_bundle(const JsonValue& value);

// The "deltas" array of a bundle object; elements that are not objects are
// skipped, mistyped members give empty values.
std::vector<FileDelta> read_file_deltas(const JsonValue& value);

// The first positive whole size among "size_bytes", "size" and "bytes"; 0
// when none.
std::uint64_t read_size_bytes(const JsonValue& value);

// The String members of an object, by name; other members are skipped.
FileTable read_string_map(const JsonValue& value);

// The String elements of an array, in order; other elements are skipped.
std::vector<std::string> read_string_list(const JsonValue& value);

}  // namespace updater
