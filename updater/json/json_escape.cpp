// json_escape: the one escaping routine of the document writers.
#include "updater/json/json_escape.h"

namespace updater {

// Prepares raw bytes for the inside of a JSON string literal in a single pass, byte by byte. The
// returning form only sets up a buffer and hands over to the appending form, which leaves what
// `out` already holds in place, so a writer can build a whole document in one string.
std::string json_escape(const std::string& text) {
    std::string out;
    // Seven of the bytes double in length when escaped, so eight spare bytes absorb eight such
    // escapes.
    out.reserve(text.size() + 8);
    append_json_escaped(out, text);
    return out;
}

void append_json_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                // Unsigned compare: bytes of 0x80 and above are negative as char.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.push_back('?');
                } else {
                    out.push_back(c);
                }
                break;
        }
    }
}

}  // namespace updater
