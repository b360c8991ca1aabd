// Writer and reader of the updater state file.
#include "updater/documents/updater_state.h"

#include "updater/json/json_escape.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"
#include "updater/json/text_file.h"

namespace updater {

// Turns an UpdaterState into a JSON object of five members and back. Both writing overloads end in
// the one that takes a LogSink, which builds the whole text in memory before its single
// write_text_file call. The reader looks up the same member names, so a name changed on one side
// must change on the other, and it works out valid from what it read.
bool write_updater_state(const UpdaterState& state, const fs::path& path, std::string& error) {
    return write_updater_state(state, path, LogSink(), error);
}

bool write_updater_state(const UpdaterState& state, const fs::path& path, const LogSink& log,
                         std::string& error) {
    std::string text = "{\n";
    text += "\t\"installed_build\": " + std::to_string(state.installed_build) + ",\n";
    text += "\t\"verified_build\": " + std::to_string(state.verified_build) + ",\n";
    text += "\t\"last_full_check\": \"" + json_escape(state.last_full_check) + "\",\n";
    text += "\t\"platform\": \"" + json_escape(state.platform) + "\",\n";
    text += "\t\"mapcache_content_id\": \"" + json_escape(state.mapcache_content_id) + "\"\n";
    text += "}\n";
    return write_text_file(path, text, log, error);
}

UpdaterState read_updater_state(const fs::path& path) {
    UpdaterState state;
    std::string text;
    if (!read_text_file(path, text)) return state;
    JsonValue root;
    std::string ignored;
    // Returns a fresh record, and the parser's message is dropped: the caller learns of bad text
    // only through valid being false.
    if (!parse_json(text, root, ignored) || root.kind != JsonKind::Object) return UpdaterState{};
    state.installed_build = root.member("installed_build").as_int(0);
    state.verified_build = root.member("verified_build").as_int(0);
    state.last_full_check = root.member("last_full_check").as_string("");
    state.platform = root.member("platform").as_string("");
    state.mapcache_content_id = root.member("mapcache_content_id").as_string("");
    // A build of 0 counts as unknown: installed_build 120 with verified_build 0 gives valid false,
    // though the fields already read stay filled in.
    state.valid = state.installed_build > 0 && state.verified_build > 0 && !state.platform.empty();
    return state;
}

}  // namespace updater
