// Reader and writer of the apply plan. The reader falls back to defaults for
// absent or mistyped members and keeps only bundles that can be applied; the
// writer composes compact one-line JSON.
#include "updater/documents/apply_plan.h"

#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/documents/document_reader.h"
#include "updater/documents/update_manifest.h"
#include "updater/json/json_escape.h"
#include "updater/json/json_value.h"
#include "updater/json/text_file.h"

namespace updater {

namespace {

// An absent or mistyped member gives a path made from empty text and no error, so a plan without
// it still parses and the caller has to check for it.
fs::path path_member(const JsonValue& root, const char* key) {
    return path_from_utf8(root.member(key).as_string(""));
}

// A bundle is worth applying only with an archive and its checksum, and
// something to install or delete, or a "full" mode (exact case) that stands
// for "replace everything" even without entries.
bool keep_bundle(const PlanBundle& bundle) {
    // Both are required whatever the mode. With both present but no files and nothing removed,
    // mode "full" is kept while "Full" is dropped.
    if (bundle.file.empty() || bundle.checksum.empty()) return false;
    return !bundle.files.empty() || !bundle.removed.empty() || bundle.mode == "full";
}

// The counterpart of path_member: UTF-8 first, then JSON escaping, so the backslash in a Windows
// path is doubled in the document.
std::string escaped_path(const fs::path& path) { return json_escape(path_to_utf8(path)); }

// Each bundle's "files" is read straight into its table: a plan of the full
// bundle names every file of the build.
const std::vector<DocumentPlace>& plan_file_places() {
    // The steps read as key "bundles", any element, key "files". They have to describe the same
    // spot as the location built in read_plan_document, or the table would not be found there.
    // Built on first use and kept for the process, so the returned reference stays valid.
    static const std::vector<DocumentPlace> places = {{{false, "bundles"}, {true, {}}, {false, "files"}}};
    return places;
}

// The plan from its document, read by either form.
bool read_plan_document(CompactDocument& document, ApplyPlan& plan, std::string& error) {
    const JsonValue& root = document.root;
    // The one check here that rejects a plan. It runs before any member is assigned, so on this
    // failure `plan` is still as the caller passed it.
    if (root.kind != JsonKind::Object) {
        error = "apply plan root is not an object";
        return false;
    }

    // These members are overwritten, but the two lists below are appended to, so a plan that
    // already holds entries would keep them: pass a fresh one.
    plan.install_dir = path_member(root, "install_dir");
    plan.updater_dir = path_member(root, "updater_dir");
    plan.staging_dir = path_member(root, "staging_dir");
    plan.target_exe = path_member(root, "target_exe");
    plan.build_number = root.member("build_number").as_int(0);
    plan.platform = root.member("platform").as_string("");
    plan.mapcache_content_id = root.member("mapcache_content_id").as_string("");
    plan.restart = root.member("restart").as_bool(false);
    plan.session_token = root.member("session_token").as_string("");

    for (const JsonValue& element : root.member("downloaded_bundles").as_array()) {
        // Elements of another kind are skipped without an error, so positions in this list need
        // not match those in the document.
        if (element.kind == JsonKind::String)
            plan.downloaded_bundles.push_back(path_from_utf8(element.string));
    }
    const JsonArray& bundles = root.member("bundles").as_array();
    // `i` counts elements of the document, not of plan.bundles: when element 0 is dropped, the
    // table of element 1 is still looked up under index 1.
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        PlanBundle bundle = read_plan_bundle(bundles[i]);
        // Replaces what read_plan_bundle put in `files`, because this document keeps those tables
        // apart from its value tree. It has to come before keep_bundle, which would otherwise see
        // no files and drop a bundle that only installs.
        bundle.files = take_file_table(
            document, member_location("bundles") + element_location(i) + member_location("files"));
        if (keep_bundle(bundle)) plan.bundles.push_back(std::move(bundle));
    }
    return true;
}

}  // namespace

PlanBundle read_plan_bundle(const JsonValue& value) {
    PlanBundle bundle;
    // The default bundle has no file name, so keep_bundle drops it and one malformed element does
    // not fail the whole plan.
    if (value.kind != JsonKind::Object) return bundle;
    bundle.file = value.member("file").as_string("");
    bundle.checksum = value.member("checksum").as_string("");
    bundle.hash_algorithm = value.member("hash_algorithm").as_string("");
    bundle.mode = value.member("mode").as_string("");
    bundle.size_bytes = value.member("size_bytes").as_uint64(0);
    bundle.from_build = value.member("from_build").as_int(0);
    bundle.to_build = value.member("to_build").as_int(0);
    bundle.min_files_threshold = value.member("min_files_threshold").as_int(0);
    // Serves callers whose value still contains the "files" object; the plan reader overwrites the
    // result from its own table.
    bundle.files = read_string_map(value.member("files"));
    bundle.removed = read_string_list(value.member("removed"));
    return bundle;
}

static bool parse_apply_plan_text_unguarded(const std::string& text, ApplyPlan& plan, std::string& error) {
    CompactDocument document;
    if (!read_compact_document(text, plan_file_places(), document, error)) return false;
    return read_plan_document(document, plan, error);
}

bool parse_apply_plan_text(const std::string& text, ApplyPlan& plan, std::string& error) {
    return run_guarded("reading the apply plan", error, [&](std::string& inner_error) {
        return parse_apply_plan_text_unguarded(text, plan, inner_error);
    });
}

static bool read_apply_plan_unguarded(const fs::path& path, ApplyPlan& plan, std::string& error) {
    // In chunks: the text of a plan that names every file of a large build
    // would cost as much again as the tables read from it.
    TextFileInput file("cannot read apply plan");
    if (!file.open(path, error)) return false;
    CompactDocument document;
    if (!read_compact_document(file, plan_file_places(), document, error)) return false;
    return read_plan_document(document, plan, error);
}

bool read_apply_plan(const fs::path& path, ApplyPlan& plan, std::string& error) {
    return run_guarded("reading the apply plan", error, [&](std::string& inner_error) {
        return read_apply_plan_unguarded(path, plan, inner_error);
    });
}

// Appends one object to `text`. With a flush, earlier parts may already have been handed on, so on
// return `text` holds only the unsent tail, which the caller must still write. After false the
// JSON is incomplete. The keys must match those in read_plan_bundle, since a misspelt one would
// silently read back as its default.
bool write_plan_bundle(std::string& text, const PlanBundle& bundle, const TextFlush& flush) {
    text += "{";
    text += "\"file\":\"" + json_escape(bundle.file) + "\",";
    text += "\"checksum\":\"" + json_escape(bundle.checksum) + "\",";
    text += "\"hash_algorithm\":\"" + json_escape(bundle.hash_algorithm) + "\",";
    text += "\"size_bytes\":" + std::to_string(bundle.size_bytes) + ",";
    text += "\"mode\":\"" + json_escape(bundle.mode) + "\",";
    text += "\"from_build\":" + std::to_string(bundle.from_build) + ",";
    text += "\"to_build\":" + std::to_string(bundle.to_build) + ",";
    text += "\"min_files_threshold\":" + std::to_string(bundle.min_files_threshold) + ",";
    text += "\"files\":";
    if (!write_file_table(text, bundle.files, flush)) return false;
    text += ",\"removed\":[";
    bool first = true;
    for (const std::string& path : bundle.removed) {
        if (!first) text += ",";
        first = false;
        text += "\"" + json_escape(path) + "\"";
        // Offered after each entry, so the buffer outgrows the flush threshold by little more than
        // one entry. An empty flush leaves everything in `text`.
        if (flush && !flush(text)) return false;
    }
    text += "]}";
    return true;
}

bool write_file_table(std::string& text, const FileTable& files, const TextFlush& flush) {
    text += "{";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Decided by index and not by looking at `text`, which a flush may just have emptied.
        if (i > 0) text += ",";
        text += "\"";
        append_json_escaped(text, files.path(i));
        text += "\":\"";
        append_json_escaped(text, files.checksum(i));
        text += "\"";
        if (flush && !flush(text)) return false;
    }
    text += "}";
    return true;
}

static bool write_apply_plan_unguarded(const fs::path& path, const ApplyPlan& plan, std::string& error) {
    const auto produce = [&plan](const TextPart& put, std::string&) {
        std::string text = "{";
        const TextFlush flush = [&put](std::string& part) {
            constexpr std::size_t kPart = 64 * 1024;
            // Below 65536 bytes the text just accumulates. If an entry takes it from 65500 to
            // 65600, all 65600 bytes go out in one put and the buffer starts again from empty.
            if (part.size() < kPart) return true;
            const bool written = put(part.data(), part.size());
            part.clear();
            return written;
        };
        text += "\"install_dir\":\"" + escaped_path(plan.install_dir) + "\",";
        text += "\"updater_dir\":\"" + escaped_path(plan.updater_dir) + "\",";
        text += "\"staging_dir\":\"" + escaped_path(plan.staging_dir) + "\",";
        text += "\"target_exe\":\"" + escaped_path(plan.target_exe) + "\",";
        text += "\"build_number\":" + std::to_string(plan.build_number) + ",";
        text += "\"platform\":\"" + json_escape(plan.platform) + "\",";
        text += "\"mapcache_content_id\":\"" + json_escape(plan.mapcache_content_id) + "\",";
        // Written as a bare JSON literal, since the reader takes it with as_bool and a quoted
        // "true" would be a string.
        text += "\"restart\":" + std::string(plan.restart ? "true" : "false") + ",";
        text += "\"session_token\":\"" + json_escape(plan.session_token) + "\",";
        text += "\"downloaded_bundles\":[";
        for (std::size_t i = 0; i < plan.downloaded_bundles.size(); ++i) {
            if (i > 0) text += ",";
            text += "\"" + escaped_path(plan.downloaded_bundles[i]) + "\"";
        }
        text += "],\"bundles\":[";
        for (std::size_t i = 0; i < plan.bundles.size(); ++i) {
            if (i > 0) text += ",";
            if (!write_plan_bundle(text, plan.bundles[i], flush)) return false;
        }
        text += "]}";
        // Sends whatever is left since the last flush. A plan that never reaches the threshold is
        // written entirely by this call.
        return put(text.data(), text.size());
    };
    return write_text_file_in_parts(path, produce, error);
}

bool write_apply_plan(const fs::path& path, const ApplyPlan& plan, std::string& error) {
    return run_guarded("writing the apply plan", error, [&](std::string& inner_error) {
        return write_apply_plan_unguarded(path, plan, inner_error);
    });
}

}  // namespace updater
