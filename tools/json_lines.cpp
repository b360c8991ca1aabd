// Composition of the tool's JSON-lines events.
#include "tools/json_lines.h"

#include "updater/common/path_text.h"
#include "updater/json/json_escape.h"
#include "updater/paths/name_rules.h"

namespace updater {
namespace {

// Length of the valid UTF-8 sequence at `at`, 0 when none starts there
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(const std::string& text, std::size_t at) {
    // The cast keeps bytes from 0x80 up positive; where plain char is signed they would compare as
    // negative numbers and pass for ASCII below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    // 0xC0 and 0xC1 could only begin overlong two-byte forms, so they fall through to the last
    // branch with the stray continuation bytes 0x80 to 0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would spell a value that fits in two bytes; after
        // 0xED one above 0x9F would spell a surrogate. ED A0 80, which is U+D800, therefore yields
        // 0.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last one allowed.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read: a text that ends in E2 82 has no third byte
    // to look at.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// Copies each valid sequence whole and turns each other byte into one "?", moving on by that byte
// alone so that a good character right after a broken lead survives: E2 41 becomes "?A". The
// result is never longer than the input, so the reserve is enough.
std::string valid_utf8(const std::string& text) {
    if (is_valid_utf8(text)) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            out.push_back('?');
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Builds one JSON object in the order of the add calls. The first add writes the opening brace, so
// at least one field must be added before done().
struct Fields {
    std::string text;
    // The value must already be JSON text and the key is written unescaped, so keys have to be
    // plain literals.
    void add_raw(const char* key, const std::string& value) {
        text += text.empty() ? "{" : ",";
        text += "\"";
        text += key;
        text += "\":";
        text += value;
    }
    void add(const char* key, const std::string& value) { add_raw(key, json_quoted(value)); }
    // Needed for string literals: without this overload a const char* would convert to bool before
    // std::string, and "hello" would be written as true.
    void add(const char* key, const char* value) { add_raw(key, json_quoted(value)); }
    void add(const char* key, std::uint64_t value) { add_raw(key, std::to_string(value)); }
    // Takes the plain int values; without it an int would be ambiguous between the std::uint64_t
    // and bool overloads.
    void add(const char* key, std::int32_t value) { add_raw(key, std::to_string(value)); }
    void add(const char* key, bool value) { add_raw(key, value ? "true" : "false"); }
    std::string done() const { return text + "}"; }
};

const char* note_kind_name(JobNote::Kind kind) {
    switch (kind) {
        case JobNote::Kind::warning:
            return "warning";
        case JobNote::Kind::route:
            return "route";
        case JobNote::Kind::finding:
            return "finding";
        // Also catches a kind added later, which then reads as "info" until it gets a case of its
        // own.
        default:
            return "info";
    }
}

}  // namespace

std::string json_quoted(const std::string& text) { return "\"" + json_escape(valid_utf8(text)) + "\""; }

std::string json_hello_event(const std::string& command) {
    Fields f;
    f.add("event", "hello");
    f.add("version", kJsonLinesVersion);
    f.add("tool", "kovrel-update-tool");
    f.add("command", command);
    return f.done();
}

std::string json_progress_event(const ToolProgress& progress) {
    Fields f;
    f.add("event", "progress");
    f.add("phase", progress.phase);
    f.add("bytes_done", progress.bytes_done);
    f.add("bytes_total", progress.bytes_total);
    f.add("files_done", progress.files_done);
    f.add("files_total", progress.files_total);
    f.add("bytes_per_second", progress.bytes_per_second);
    f.add("name", progress.name);
    return f.done();
}

std::string json_log_event(const std::string& line) {
    Fields f;
    f.add("event", "log");
    f.add("line", line);
    return f.done();
}

std::string json_note_event(const JobNote& note, const std::string& route) {
    Fields f;
    if (note.kind == JobNote::Kind::route) {
        f.add("event", "route");
        f.add("route", route);
        f.add("text", note.text);
        return f.done();
    }
    f.add("event", "note");
    f.add("kind", note_kind_name(note.kind));
    f.add("text", note.text);
    // Path and state belong to findings alone; a reader must not expect these keys in the other
    // notes.
    if (note.kind == JobNote::Kind::finding) {
        f.add("path", note.path);
        f.add("state", note.state);
    }
    return f.done();
}

// Writes the same keys whatever the outcome, so after a failure a reader still finds each field,
// with whatever value the job left in it.
std::string json_result_event(const JobResult& result, const ToolEnd& end) {
    Fields f;
    f.add("event", "result");
    f.add("command", end.command);
    // The cast picks the integer overload of add, since a scoped enum does not convert by itself.
    // The code tells kinds of failure apart, which exit_code need not do.
    f.add("code", static_cast<int>(result.code));
    f.add("code_name", job_code_name(result.code));
    f.add("exit_code", end.exit_code);
    f.add("message", result.message);
    f.add("installed_build", result.installed_build);
    f.add("offered_build", result.offered_build);
    f.add("update_available", result.update_available);
    f.add("up_to_date", result.up_to_date);
    f.add("route", result.route);
    f.add("route_why", result.route_why);
    f.add("bytes_to_fetch", result.bytes_to_fetch);
    f.add("bytes_fetched", result.bytes_fetched);
    f.add("files_checked", result.files_checked);
    f.add("files_missing", result.files_missing);
    f.add("files_damaged", result.files_damaged);
    f.add("signed_manifest", result.signed_manifest);
    f.add("signer", result.signer);
    f.add("patch_notes", result.patch_notes);
    return f.done();
}

}  // namespace updater
