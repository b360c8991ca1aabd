// Composing the update manifest from literal fragments, escaped strings and
// plain numbers, as the other document writers do.
#include "updater/documents/update_manifest_writer.h"

#include "updater/json/json_escape.h"
#include "updater/json/text_file.h"

namespace updater {
namespace {

// Builds the manifest's JSON by appending to a single string, with text values passed through
// json_escape and numbers written in decimal. compose_update_manifest sets the order of the
// members and leaves artifacts and bundles to helpers that append whole objects. The
// files_in_index flag chooses between two layouts, one with the file tables in the manifest and
// one that names an index instead. The member names must match those that manifest_from_document
// looks up.
std::string quoted(const std::string& text) { return "\"" + json_escape(text) + "\""; }

// A null version leaves the member out, while a pointer to an empty string writes "version":"".
void write_artifact(std::string& text, const DownloadArtifact& artifact, const std::string* version) {
    text += "{\"file\":" + quoted(artifact.file) + ",\"checksum\":" + quoted(artifact.checksum) +
            ",\"hash_algorithm\":" + quoted(artifact.hash_algorithm) +
            ",\"size_bytes\":" + std::to_string(artifact.size_bytes);
    if (version) text += ",\"version\":" + quoted(*version);
    text += "}";
}

// The bundle object with its "deltas" array added before the closing brace,
// when there are any.
void write_patch_bundle(std::string& text, const PlanBundle& bundle, const std::vector<FileDelta>& deltas) {
    write_plan_bundle(text, bundle);
    if (deltas.empty()) return;
    // Relies on write_plan_bundle ending the text with exactly "}", with nothing after it, and on
    // the object having a member already, since a comma follows. So {...} becomes
    // {...,"deltas":[...]}.
    text.pop_back();  // the bundle's closing brace
    text += ",\"deltas\":[";
    bool first = true;
    for (const FileDelta& delta : deltas) {
        if (!first) text += ",";
        first = false;
        text += "{\"path\":" + quoted(delta.path) + ",\"base_sha256\":" + quoted(delta.base_sha256) +
                ",\"base_size\":" + std::to_string(delta.base_size) + ",\"sha256\":" + quoted(delta.sha256) +
                ",\"size\":" + std::to_string(delta.size) + ",\"delta\":" + quoted(delta.delta) +
                ",\"delta_size\":" + std::to_string(delta.delta_size) + "}";
    }
    text += "]}";
}

}  // namespace

std::string compose_update_manifest(const UpdateManifest& manifest) {
    std::string text = "{\n";
    if (manifest.has_error) text += "\"error\":" + quoted(manifest.error) + ",\n";
    text += "\"build_number\":" + std::to_string(manifest.build_number) + ",\n";
    if (!manifest.expires.empty()) text += "\"expires\":" + quoted(manifest.expires) + ",\n";
    text += "\"patch_notes\":" + quoted(manifest.patch_notes) + ",\n";
    text += "\"url\":" + quoted(manifest.base_url) + ",\n";
    text += "\"mapcache_content_id\":" + quoted(manifest.mapcache_content_id) + ",\n";
    text += "\"helper_version\":" + quoted(manifest.helper_version) + ",\n";
    // The members above end with their own comma; from here on each later member begins with one.
    // Whichever optional member comes last, no comma is left before the closing brace.
    text += "\"binary\":";
    write_artifact(text, manifest.binary, nullptr);
    text += ",\n\"helper\":";
    // The version goes out twice, at the root and inside "helper". The parser takes the inner one
    // and turns to the root's only when the inner is empty.
    write_artifact(text, manifest.helper, &manifest.helper_version);
    text += ",\n\"archive_update\":";
    write_patch_bundle(text, manifest.archive_update, manifest.archive_update_deltas);
    if (manifest.files_in_index) {
        // The index lists every file once; the bundle's table stays out.
        PlanBundle full = manifest.full_archive_update;
        // Cleared on a copy, as the caller's manifest is const and keeps its table.
        full.files = FileTable();
        text += ",\n\"full_bundle\":";
        write_plan_bundle(text, full);
        text += ",\n\"build_index\":";
        // Written without a condition, unlike "file_index" below, because the parser refuses a
        // full bundle whose index has no file name unless the server sent an error.
        write_artifact(text, manifest.file_index, nullptr);
    } else {
        text += ",\n\"full_archive_update\":";
        write_plan_bundle(text, manifest.full_archive_update);
        if (!manifest.file_index.file.empty()) {
            text += ",\n\"file_index\":";
            write_artifact(text, manifest.file_index, nullptr);
        }
    }
    if (!manifest.changes.empty()) {
        text += ",\n\"changes\":[";
        bool first = true;
        for (const ChangeListRef& change : manifest.changes) {
            text += first ? "\n" : ",\n";
            first = false;
            std::string artifact;
            write_artifact(artifact, change.artifact, nullptr);
            // Dropping the artifact's opening brace joins its members to "since" in one object:
            // for build 41, {"since":41, is followed by "file":... and the artifact's own closing
            // brace. This needs write_artifact to start with "{" and a member.
            text += "{\"since\":" + std::to_string(change.since) + "," + artifact.substr(1);
        }
        text += "]";
    }
    if (!manifest.delta_history.file.empty()) {
        text += ",\n\"delta_history\":";
        write_artifact(text, manifest.delta_history, nullptr);
    }
    // The flag decides, not the content, so an empty bundle that was present is written again.
    if (manifest.has_mapcache_full) {
        text += ",\n\"mapcache_full\":";
        write_plan_bundle(text, manifest.mapcache_full);
    }
    if (manifest.has_mapcache_patch) {
        text += ",\n\"mapcache_patch\":";
        write_plan_bundle(text, manifest.mapcache_patch);
    }
    // In the index layout the entries of manifest.files are not written, and reading the text back
    // gives an empty table.
    if (!manifest.files_in_index) {
        text += ",\n\"files\":";
        write_file_table(text, manifest.files);
    }
    text += "\n}\n";
    return text;
}

bool write_update_manifest(const fs::path& path, const UpdateManifest& manifest, std::string& error) {
    // The whole text is composed in memory before write_text_file is called.
    return write_text_file(path, compose_update_manifest(manifest), error);
}

}  // namespace updater
