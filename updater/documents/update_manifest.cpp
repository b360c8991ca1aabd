// parse_update_manifest and the readers of the manifest's member shapes.
// Mistyped or absent members quietly give empty values; only the two
// members without which nothing can be downloaded are checked.
#include "updater/documents/update_manifest.h"

#include <utility>

#include "updater/common/guarded.h"
#include "updater/documents/document_reader.h"
#include "updater/json/json_value.h"

namespace updater {

// Turns manifest JSON into an UpdateManifest. Both parse_update_manifest overloads run under
// run_guarded: they give read_compact_document the places of the large "files" tables, then hand
// the document to manifest_from_document. That function copies the plain members through the small
// readers, fetches the tables from the document with take_file_table, and checks the required
// members last. The small readers report no failure, since a value of the wrong kind gives an
// empty record, list or 0. A caller therefore learns of a bad member only through the final checks
// or by looking at the fields.
DownloadArtifact read_download_artifact(const JsonValue& value) {
    DownloadArtifact artifact;
    if (value.kind != JsonKind::Object) return artifact;
    artifact.file = value.member("file").as_string("");
    artifact.checksum = value.member("checksum").as_string("");
    artifact.hash_algorithm = value.member("hash_algorithm").as_string("");
    artifact.size_bytes = read_size_bytes(value);
    return artifact;
}

// A zero counts as absent, so the search goes on to the next name: {"size_bytes":0,"size":512}
// gives 512. The order matters when several names hold different sizes, because the first that is
// not zero wins.
std::uint64_t read_size_bytes(const JsonValue& value) {
    std::uint64_t size = value.member("size_bytes").as_uint64(0);
    if (size == 0) size = value.member("size").as_uint64(0);
    if (size == 0) size = value.member("bytes").as_uint64(0);
    return size;
}

PlanBundle read_manifest_bundle(const JsonValue& value) {
    PlanBundle bundle;
    if (value.kind != JsonKind::Object) return bundle;
    bundle.file = value.member("file").as_string("");
    bundle.checksum = value.member("checksum").as_string("");
    bundle.hash_algorithm = value.member("hash_algorithm").as_string("");
    bundle.size_bytes = read_size_bytes(value);
    bundle.mode = value.member("mode").as_string("");
    bundle.from_build = value.member("from_build").as_int(0);
    bundle.to_build = value.member("to_build").as_int(0);
    bundle.min_files_threshold = value.member("min_files_threshold").as_int(0);
    bundle.files = read_string_map(value.member("files"));
    bundle.removed = read_string_list(value.member("removed"));
    // The list is a temporary that lives until the loop ends, so its strings can be moved out.
    // Duplicates stay: a path named in both "removed" and "deleted_files" appears twice in the
    // result.
    for (std::string& path : read_string_list(value.member("deleted_files"))) {
        bundle.removed.push_back(std::move(path));
    }
    return bundle;
}

std::vector<FileDelta> read_file_deltas(const JsonValue& value) {
    std::vector<FileDelta> deltas;
    if (value.kind != JsonKind::Array) return deltas;
    for (const JsonValue& element : value.array) {
        // Skipped elements leave no gap, so positions in the result need not match those in the
        // array. An empty object is still kept, as a record with empty names and zero sizes.
        if (element.kind != JsonKind::Object) continue;
        FileDelta delta;
        delta.path = element.member("path").as_string("");
        delta.base_sha256 = element.member("base_sha256").as_string("");
        delta.base_size = element.member("base_size").as_uint64(0);
        delta.sha256 = element.member("sha256").as_string("");
        delta.size = element.member("size").as_uint64(0);
        delta.delta = element.member("delta").as_string("");
        delta.delta_size = element.member("delta_size").as_uint64(0);
        deltas.push_back(std::move(delta));
    }
    return deltas;
}

FileTable read_string_map(const JsonValue& value) {
    FileTable result;
    if (value.kind != JsonKind::Object) return result;
    for (const auto& entry : value.object) {
        // The kind is tested here instead of relying on an as_string fallback, so a mistyped
        // member is dropped and does not enter the table with empty text: {"a":"x","b":5} gives
        // only "a".
        if (entry.second.kind == JsonKind::String) result.assign(entry.first, entry.second.string);
    }
    return result;
}

std::vector<std::string> read_string_list(const JsonValue& value) {
    std::vector<std::string> result;
    if (value.kind != JsonKind::Array) return result;
    for (const JsonValue& element : value.array) {
        // Empty strings are kept, as only the kind is tested.
        if (element.kind == JsonKind::String) result.push_back(element.string);
    }
    return result;
}

namespace {

// The members that hold a map of every file of the build or of a bundle.
const char* const kBundleMembers[] = {"archive_update", "full_archive_update", "mapcache_full",
                                      "mapcache_patch"};

// Gives the root's table as a path of one step and each bundle's as a path of two, such as
// "archive_update" then "files". The reader that picks tables tells them apart by that length and
// the first name.
std::vector<DocumentPlace> manifest_file_places() {
    std::vector<DocumentPlace> places = {{{false, "files"}}};
    for (const char* bundle : kBundleMembers) places.push_back({{false, bundle}, {false, "files"}});
    return places;
}

}  // namespace

// The manifest's members from its document, read whole or in parts.
static bool manifest_from_document(UpdateManifest& manifest, CompactDocument& document, std::string& error) {
    const JsonValue& root = document.root;
    if (root.kind != JsonKind::Object) {
        error = "manifest root is not an object";
        return false;
    }

    manifest.error = root.member("error").as_string("");
    manifest.has_error = !manifest.error.empty();
    manifest.build_number = root.member("build_number").as_int(0);
    manifest.patch_notes = root.member("patch_notes").as_string("");
    manifest.base_url = root.member("url").as_string("");
    manifest.mapcache_content_id = root.member("mapcache_content_id").as_string("");
    // Comes from the document by location, not through root.member, as "files" is one of the
    // places given to read_compact_document.
    manifest.files = take_file_table(document, member_location("files"));
    manifest.binary = read_download_artifact(root.member("binary"));
    manifest.helper = read_download_artifact(root.member("helper"));
    manifest.helper_version = root.member("helper").member("version").as_string("");
    if (manifest.helper_version.empty()) {
        manifest.helper_version = root.member("helper_version").as_string("");
    }
    manifest.archive_update = read_manifest_bundle(root.member("archive_update"));
    manifest.archive_update_deltas = read_file_deltas(root.member("archive_update").member("deltas"));
    manifest.full_archive_update = read_manifest_bundle(root.member("full_archive_update"));
    manifest.file_index = read_download_artifact(root.member("file_index"));
    manifest.delta_history = read_download_artifact(root.member("delta_history"));
    const JsonValue& full_bundle = root.member("full_bundle");
    manifest.files_in_index = full_bundle.kind == JsonKind::Object;
    // The newer names replace both records read just above, even when "build_index" is absent. In
    // that case file_index becomes empty and the last check below refuses the manifest, instead of
    // an older "file_index" being paired with this bundle.
    if (manifest.files_in_index) {
        manifest.full_archive_update = read_manifest_bundle(full_bundle);
        manifest.file_index = read_download_artifact(root.member("build_index"));
    }
    // The other members are assigned, but this list is appended to, so a manifest that is filled a
    // second time would keep its old entries without the clear.
    manifest.changes.clear();
    const JsonValue& changes = root.member("changes");
    if (changes.kind == JsonKind::Array)
        for (const JsonValue& element : changes.array) {
            ChangeListRef change;
            change.since = element.member("since").as_int(0);
            // The artifact's members lie beside "since" in the same object, so the element itself
            // is read as the artifact.
            change.artifact = read_download_artifact(element);
            // Elements that are not objects drop out here too, because their artifact has an empty
            // file name.
            if (change.since > 0 && !change.artifact.file.empty()) manifest.changes.push_back(change);
        }
    // An absent bundle and an empty object both read as a default PlanBundle; the flags keep the
    // two apart.
    manifest.has_mapcache_full = root.member("mapcache_full").kind == JsonKind::Object;
    manifest.has_mapcache_patch = root.member("mapcache_patch").kind == JsonKind::Object;
    manifest.mapcache_full = read_manifest_bundle(root.member("mapcache_full"));
    manifest.mapcache_patch = read_manifest_bundle(root.member("mapcache_patch"));
    PlanBundle* const bundles[] = {&manifest.archive_update, &manifest.full_archive_update,
                                   &manifest.mapcache_full, &manifest.mapcache_patch};
    // Pairs bundles[i] with kBundleMembers[i], so both lists must keep the same order and the
    // count of 4 must follow them. It has to run after the read_manifest_bundle calls, each of
    // which replaces a whole PlanBundle, its files included.
    for (std::size_t i = 0; i < 4; ++i)
        bundles[i]->files =
            take_file_table(document, member_location(kBundleMembers[i]) + member_location("files"));
    // The index holds the full bundle's files; whatever "full_archive_update"
    // says beside it is not this manifest's.
    if (manifest.files_in_index) manifest.full_archive_update.files = FileTable();
    // pack gives the full bundle every file of the build, as the manifest's
    // own map: the two are held once.
    if (manifest.full_archive_update.files == manifest.files)
        manifest.full_archive_update.files = manifest.files;
    manifest.expires = root.member("expires").as_string("");
    // A mistyped value leaves the text empty but still sets the flag: "expires":5 gives "" with
    // has_expires true, unlike an absent member.
    manifest.has_expires = root.kind == JsonKind::Object && root.object.count("expires") > 0;

    // A server error switches off this check and the two after it: {"error":"closed"} parses
    // successfully with build_number 0 and no url. Callers must look at has_error before they use
    // the other fields.
    if (manifest.build_number <= 0 && !manifest.has_error) {
        error = "manifest missing build_number";
        return false;
    }
    if (manifest.base_url.empty() && !manifest.has_error) {
        error = "manifest missing base url";
        return false;
    }
    if (manifest.files_in_index && manifest.file_index.file.empty() && !manifest.has_error) {
        error = "manifest names a full bundle without its file index";
        return false;
    }
    return true;
}

static bool parse_update_manifest_unguarded(UpdateManifest& manifest, const std::string& text,
                                            std::string& error) {
    CompactDocument document;
    // The && keeps a document that failed to parse away from the manifest and leaves the reader's
    // own message in error.
    return read_compact_document(text, manifest_file_places(), document, error) &&
           manifest_from_document(manifest, document, error);
}

bool parse_update_manifest(UpdateManifest& manifest, const std::string& text, std::string& error) {
    return run_guarded("reading the manifest", error, [&](std::string& inner_error) {
        return parse_update_manifest_unguarded(manifest, text, inner_error);
    });
}

static bool parse_update_manifest_unguarded(UpdateManifest& manifest, JsonInput& input, std::string& error,
                                            ManifestTables tables) {
    std::vector<DocumentPlace> kept, skipped;
    for (DocumentPlace& place : manifest_file_places()) {
        // Must be worked out before the place is moved into a list below. The length test leaves
        // out the root's own one-step "files".
        const bool patch = place.size() == 2 && place[0].name == "archive_update";
        // Of the five places, "all" keeps five, "none" keeps none, and "patch" keeps the one under
        // "archive_update" and skips four.
        const bool keep = tables == ManifestTables::all || (tables == ManifestTables::patch && patch);
        (keep ? kept : skipped).push_back(std::move(place));
    }
    CompactDocument document;
    // The skipped places are passed along as well, so the reader knows of them.
    // manifest_from_document runs the same way for each choice, so an empty table in the result
    // may mean that it was skipped, not that the manifest lists no files.
    return read_compact_document(input, kept, document, error, skipped) &&
           manifest_from_document(manifest, document, error);
}

bool parse_update_manifest(UpdateManifest& manifest, JsonInput& input, std::string& error,
                           ManifestTables tables) {
    return run_guarded("reading the manifest", error, [&](std::string& inner_error) {
        return parse_update_manifest_unguarded(manifest, input, inner_error, tables);
    });
}

}  // namespace updater
