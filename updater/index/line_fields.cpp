// Strict readers of line fields, shared by the index and the record.
#include "updater/index/line_fields.h"

#include <cstdint>

#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"

namespace updater {

// The overflow test runs before multiplying. After 1844674407370955161 a digit 5 gives exactly
// UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is refused. `value`
// is left alone on failure.
bool parse_decimal(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool is_lower_hex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool check_plain_path(const std::string& path, std::string& why) {
    if (path.find('\\') != std::string::npos) {
        why = "path with a backslash: " + shown_text(path);
        return false;
    }
    std::size_t start = 0;
    // Each name between slashes is measured: in "a//b" the second has length 0 and is refused, as
    // are an empty path and the end of "a/".
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        const std::size_t length = end - start;
        if (length == 0 || (length == 1 && path[start] == '.') ||
            (length == 2 && path[start] == '.' && path[start + 1] == '.')) {
            why = "path not in its plain form: " + shown_text(path);
            return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Only the verdict of the path policy is wanted; the converted path is dropped.
    fs::path clean;
    if (!to_safe_relative_path(path, clean, why)) return false;
    if (is_protected_path(path)) {
        why = "protected path: " + shown_text(path);
        return false;
    }
    return true;
}

// There is always at least one field, even for an empty line. "a,b,c" cut at "," into at most 2
// gives "a" and "b,c", so a last field may itself contain the separator.
std::vector<std::string> split_fields(const std::string& line, char separator, std::size_t max_fields) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() + 1 < max_fields) {
        const std::size_t at = line.find(separator, start);
        if (at == std::string::npos) break;
        fields.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

std::string shown_text(const std::string& text) {
    std::string out = text.substr(0, 200);
    // Without the cast, bytes of 0x80 and above would be negative where char is signed, and UTF-8
    // text would turn into "?".
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace updater
