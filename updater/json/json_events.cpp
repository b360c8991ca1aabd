// The recursive-descent JSON reader behind parse_json and the document
// readers: it checks the grammar and hands each value on as an event;
// nesting depth is bounded by kMaxJsonDepth.
#include "updater/json/json_events.h"

#include <charconv>
#include <system_error>
#include <utility>

#include "updater/json/json_parser.h"

namespace updater {

namespace {

// Moves one shared cursor forward through the text. read_json_events reads a single root through
// parse_value, which picks a parser by the first byte; arrays and objects come back to parse_value
// for their contents, so it has to be declared ahead of them. A parser that fails sets `error` and
// returns false, and its callers return at once, so the first message is the one reported and no
// further events are sent.
bool parse_value(JsonCursor& cursor, JsonEvents& events, std::string& error);

bool at_end(const JsonCursor& cursor) { return cursor.position >= cursor.text.size(); }

// Reads without a bounds check, so at_end must have been ruled out first, here or by the caller.
char current(const JsonCursor& cursor) { return cursor.text[cursor.position]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Space, tab, line feed, vertical tab, form feed, carriage return; nothing
// at or above 0x80, so a byte-order mark is not whitespace.
void skip_whitespace(JsonCursor& cursor) {
    while (!at_end(cursor)) {
        const char c = current(cursor);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            ++cursor.position;
        } else {
            break;
        }
    }
}

// The byte after the word is left to the caller: "trueabc" matches "true".
bool match_literal(JsonCursor& cursor, const char* word, std::size_t length) {
    // Comparing the bytes left cannot wrap, since the position never passes the end of the text.
    // With "tru" left, 3 < 4 fails and the cursor stays put.
    if (cursor.text.size() - cursor.position < length) return false;
    if (cursor.text.compare(cursor.position, length, word, length) != 0) return false;
    cursor.position += length;
    return true;
}

void skip_digits(JsonCursor& cursor) {
    while (!at_end(cursor) && is_digit(current(cursor))) ++cursor.position;
}

// Unescapes into a local string and moves it to `out` only at the closing quote, so a failure
// leaves `out` as it was, though the cursor may have moved. On success the cursor stands just
// after the closing quote.
bool parse_string(JsonCursor& cursor, std::string& out, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor) || current(cursor) != '"') {
        error = "expected json string";
        return false;
    }
    ++cursor.position;
    std::string result;
    const std::string& text = cursor.text;
    while (cursor.position < text.size()) {
        const char c = text[cursor.position++];
        if (c == '"') {
            out = std::move(result);
            return true;
        }
        // Raw control bytes and bytes of 0x80 and above land here too and are kept as they are; a
        // line feed inside the quotes does not end the string.
        if (c != '\\') {
            result.push_back(c);
            continue;
        }
        if (cursor.position >= text.size()) {
            error = "unfinished json escape";
            return false;
        }
        const char escape = text[cursor.position++];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                result.push_back(escape);
                break;
            case 'b':
                result.push_back('\b');
                break;
            case 'f':
                result.push_back('\f');
                break;
            case 'n':
                result.push_back('\n');
                break;
            case 'r':
                result.push_back('\r');
                break;
            case 't':
                result.push_back('\t');
                break;
            case 'u':
                // The four bytes are skipped unexamined: no code point is
                // decoded, so every \u escape reads as one "?".
                if (text.size() - cursor.position < 4) {
                    error = "unfinished unicode escape";
                    return false;
                }
                cursor.position += 4;
                result.push_back('?');
                break;
            default:
                error = "invalid json escape";
                return false;
        }
    }
    error = "unterminated json string";
    return false;
}

// Length of the longest leading part of `span` that is a decimal
// floating-point number: optional minus, digits with an optional point and
// at least one digit, then an exponent only when it has a digit. 0 when none.
std::size_t convertible_prefix(const char* span, std::size_t length) {
    std::size_t i = 0;
    if (i < length && span[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < length && is_digit(span[i])) ++i, ++digits;
    if (i < length && span[i] == '.') {
        ++i;
        while (i < length && is_digit(span[i])) ++i, ++digits;
    }
    // A lone "-" or "-." stops here, while "-.5" and "5." each have a digit and go on.
    if (digits == 0) return 0;
    const std::size_t mantissa_end = i;
    if (i < length && (span[i] == 'e' || span[i] == 'E')) {
        ++i;
        if (i < length && (span[i] == '-' || span[i] == '+')) ++i;
        const std::size_t exponent_digits_start = i;
        while (i < length && is_digit(span[i])) ++i;
        // For "-1.5e+" the mantissa ends at 4 and no digit follows the sign, so 4 is returned;
        // "-1.5e+2" gives all 7.
        if (i == exponent_digits_start) return mantissa_end;
        return i;
    }
    return mantissa_end;
}

// Collects a loose span of number characters, then converts the part that convertible_prefix
// allows. Expects the cursor on a minus or a digit, which parse_value has checked; the first read
// relies on it. Leading zeros are not refused, so "007" gives 7.
bool parse_number(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    const std::size_t start = cursor.position;
    if (current(cursor) == '-') ++cursor.position;
    skip_digits(cursor);
    if (!at_end(cursor) && current(cursor) == '.') {
        ++cursor.position;
        skip_digits(cursor);
    }
    if (!at_end(cursor) && (current(cursor) == 'e' || current(cursor) == 'E')) {
        ++cursor.position;
        if (!at_end(cursor) && (current(cursor) == '-' || current(cursor) == '+')) ++cursor.position;
        skip_digits(cursor);
    }
    // The position stays after the whole span even when less of it converts,
    // which is how a dangling exponent ("1e", "2E+") is dropped.
    const char* span = cursor.text.data() + start;
    const std::size_t prefix = convertible_prefix(span, cursor.position - start);
    if (prefix == 0) {
        error = "invalid json number";
        return false;
    }
    // from_chars ignores the locale ("." always) and reports out-of-range
    // magnitudes instead of raising.
    double number = 0.0;
    const auto result = std::from_chars(span, span + prefix, number);
    // An out-of-range magnitude such as 1e999 ends here, so the receiver is not handed an
    // infinity.
    if (result.ec != std::errc() || result.ptr != span + prefix) {
        error = "invalid json number";
        return false;
    }
    events.number_value(number);
    return true;
}

bool parse_array(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor) || current(cursor) != '[') {
        error = "expected json array";
        return false;
    }
    ++cursor.position;
    events.begin_array();
    skip_whitespace(cursor);
    // The empty array is settled before the loop, which demands a value at once. After a comma the
    // loop demands one again, so "[1,]" fails inside parse_value with "invalid json value".
    if (!at_end(cursor) && current(cursor) == ']') {
        ++cursor.position;
        events.end_array();
        return true;
    }
    for (;;) {
        if (!parse_value(cursor, events, error)) return false;
        skip_whitespace(cursor);
        if (!at_end(cursor) && current(cursor) == ']') {
            ++cursor.position;
            events.end_array();
            return true;
        }
        if (at_end(cursor) || current(cursor) != ',') {
            error = "expected comma in json array";
            return false;
        }
        ++cursor.position;
    }
}

bool parse_object(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor) || current(cursor) != '{') {
        error = "expected json object";
        return false;
    }
    ++cursor.position;
    events.begin_object();
    skip_whitespace(cursor);
    if (!at_end(cursor) && current(cursor) == '}') {
        ++cursor.position;
        events.end_object();
        return true;
    }
    std::string name;
    // The first name is read ahead of the loop and later ones at its end, so each turn starts at
    // the colon. A comma must be followed by a name: {"a":1,} fails with "expected json string".
    if (!parse_string(cursor, name, error)) return false;
    for (;;) {
        skip_whitespace(cursor);
        if (at_end(cursor) || current(cursor) != ':') {
            error = "expected colon in json object";
            return false;
        }
        ++cursor.position;
        events.member_name(std::move(name));
        if (!parse_value(cursor, events, error)) return false;
        skip_whitespace(cursor);
        if (!at_end(cursor) && current(cursor) == '}') {
            ++cursor.position;
            events.end_object();
            return true;
        }
        if (at_end(cursor) || current(cursor) != ',') {
            error = "expected comma in json object";
            return false;
        }
        ++cursor.position;
        // The receiver may have moved the text out, which leaves the string valid but with
        // unspecified contents; clearing it gives a known state again.
        name.clear();
        if (!parse_string(cursor, name, error)) return false;
    }
}

// Opens one container level around `parse`, refusing to go deeper than
// kMaxJsonDepth so that recursion stays bounded.
template <typename Parse>
bool parse_nested(JsonCursor& cursor, JsonEvents& events, std::string& error, Parse parse) {
    // The root container is checked at depth 0 and the 512th level at 511, so 512 open containers
    // pass and one more is refused before its begin event is sent.
    if (cursor.depth >= kMaxJsonDepth) {
        error = "json nesting too deep";
        return false;
    }
    ++cursor.depth;
    const bool ok = parse(cursor, events, error);
    // Lowered on failure as well as on success. Only open containers count, so "[[],[]]" reaches 2
    // and would stay there with more siblings.
    --cursor.depth;
    return ok;
}

// Whitespace before a value is skipped here, whitespace after it by the caller. A scalar is sent
// as one event once it has been read in full, so a fault inside a string or number sends nothing
// for it.
bool parse_value(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor)) {
        error = "unexpected end of json";
        return false;
    }
    const char c = current(cursor);
    switch (c) {
        case '"': {
            std::string text;
            if (!parse_string(cursor, text, error)) return false;
            events.string_value(std::move(text));
            return true;
        }
        case '{':
            return parse_nested(cursor, events, error, parse_object);
        case '[':
            return parse_nested(cursor, events, error, parse_array);
        // match_literal looks at no byte beyond the word, so "truex" sends its event first and the
        // fault shows up in the caller, as trailing data or a missing comma.
        case 't':
            if (!match_literal(cursor, "true", 4)) {
                error = "invalid true literal";
                return false;
            }
            events.bool_value(true);
            return true;
        case 'f':
            if (!match_literal(cursor, "false", 5)) {
                error = "invalid false literal";
                return false;
            }
            events.bool_value(false);
            return true;
        case 'n':
            if (!match_literal(cursor, "null", 4)) {
                error = "invalid null literal";
                return false;
            }
            events.null_value();
            return true;
        default:
            if (c == '-' || is_digit(c)) return parse_number(cursor, events, error);
            error = "invalid json value";
            return false;
    }
}

}  // namespace

bool read_json_events(const std::string& text, JsonEvents& events, std::string& error) {
    JsonCursor cursor{text};
    skip_whitespace(cursor);
    // Collected apart, so the caller's `error` is written only on failure and keeps its old text
    // on success.
    std::string message;
    if (!parse_value(cursor, events, message)) {
        error = std::move(message);
        return false;
    }
    skip_whitespace(cursor);
    if (!at_end(cursor)) {
        error = "unexpected trailing json data";
        return false;
    }
    return true;
}

}  // namespace updater
