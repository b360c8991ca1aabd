// The recursive-descent JSON reader behind parse_json and the document
// readers: it checks the grammar and hands each value on as an event;
// nesting depth is bounded by kMaxJsonDepth. It reads through a window of
// the document: the whole text, or one chunk of an input at a time.
#include "updater/json/json_events.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "updater/json/json_parser.h"

namespace updater {

namespace {

// The parser's state: a window of the document and the next byte in it,
// which only moves forward. Over a whole text the window is the text (not
// copied); over an input it is the chunk read last, and refill() reads the
// next one when `next` reaches `end`. No token needs to see more than its
// current byte, so none is ever held whole in the window: strings are
// copied out as they go and a number that spans chunks is collected.
struct JsonCursor {
    const char* next = nullptr;
    const char* end = nullptr;
    int depth = 0;                  // containers currently open
    JsonInput* input = nullptr;     // none: the window is the whole document
    std::unique_ptr<char[]> chunk;  // kJsonChunkSize bytes, with an input
    bool input_ended = false;
    bool input_failed = false;  // then input_error holds the input's message
    std::string input_error;
    // While a number is read: where its bytes in the window start, and,
    // once the window has moved on, its earlier bytes.
    const char* number_from = nullptr;
    std::string* number_spilled = nullptr;
};

// Moves the window to the input's next chunk; false at the end of the
// document or when the input fails. Kept apart from at_end() so that the
// check made at every byte stays a comparison.
bool refill(JsonCursor& cursor) {
    if (cursor.input == nullptr || cursor.input_ended || cursor.input_failed) return false;
    if (cursor.number_spilled != nullptr) cursor.number_spilled->append(cursor.number_from, cursor.end);
    char* chunk = cursor.chunk.get();
    std::size_t size = 0;
    if (!cursor.input->read(chunk, kJsonChunkSize, size, cursor.input_error)) {
        cursor.input_failed = true;
        size = 0;
    } else if (size == 0) {
        cursor.input_ended = true;
    }
    cursor.next = chunk;
    cursor.end = chunk + size;
    cursor.number_from = chunk;
    return size > 0;
}

// Moves one shared cursor forward through the text. read_json_events reads a single root through
// parse_value, which picks a parser by the first byte; arrays and objects come back to parse_value
// for their contents, so it has to be declared ahead of them. A parser that fails sets `error` and
// returns false, and its callers return at once, so the first message is the one reported and no
// further events are sent.
bool parse_value(JsonCursor& cursor, JsonEvents& events, std::string& error);

inline bool at_end(JsonCursor& cursor) { return cursor.next == cursor.end && !refill(cursor); }

inline char current(const JsonCursor& cursor) { return *cursor.next; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Space, tab, line feed, vertical tab, form feed, carriage return; nothing
// at or above 0x80, so a byte-order mark is not whitespace.
bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Moves past the bytes that `skip` accepts, a window at a time: the loop
// over the bytes never calls refill(), which comes only at a chunk's end.
template <typename Skip>
void skip_while(JsonCursor& cursor, Skip skip) {
    for (;;) {
        const char* next = cursor.next;
        while (next != cursor.end && skip(*next)) ++next;
        cursor.next = next;
        if (next != cursor.end || !refill(cursor)) return;
    }
}

void skip_whitespace(JsonCursor& cursor) { skip_while(cursor, is_whitespace); }

// The byte after the word is left to the caller: "trueabc" matches "true".
// A mismatch fails the document, so the bytes it passed do not matter.
bool match_literal(JsonCursor& cursor, const char* word, std::size_t length) {
    if (static_cast<std::size_t>(cursor.end - cursor.next) >= length) {
        if (std::memcmp(cursor.next, word, length) != 0) return false;
        cursor.next += length;
        return true;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (at_end(cursor) || current(cursor) != word[i]) return false;
        ++cursor.next;
    }
    return true;
}

void skip_digits(JsonCursor& cursor) { skip_while(cursor, is_digit); }

bool parse_string(JsonCursor& cursor, std::string& out, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor) || current(cursor) != '"') {
        error = "expected json string";
        return false;
    }
    ++cursor.next;
    std::string result;
    for (;;) {
        if (at_end(cursor)) {
            error = "unterminated json string";
            return false;
        }
        // The bytes up to a quote or a backslash (nearly all of a path) go
        // in at once.
        const char* run = cursor.next;
        while (run != cursor.end && *run != '"' && *run != '\\') ++run;
        result.append(cursor.next, run);
        cursor.next = run;
        if (run == cursor.end) continue;
        if (*cursor.next++ == '"') {
            out = std::move(result);
            return true;
        }
        if (at_end(cursor)) {
            error = "unfinished json escape";
            return false;
        }
        const char escape = *cursor.next++;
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
                for (int i = 0; i < 4; ++i) {
                    if (at_end(cursor)) {
                        error = "unfinished unicode escape";
                        return false;
                    }
                    ++cursor.next;
                }
                result.push_back('?');
                break;
            default:
                error = "invalid json escape";
                return false;
        }
    }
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

// Moves past the longest run of number bytes, as parse_number reads it.
void skip_number_span(JsonCursor& cursor) {
    if (current(cursor) == '-') ++cursor.next;
    skip_digits(cursor);
    if (!at_end(cursor) && current(cursor) == '.') {
        ++cursor.next;
        skip_digits(cursor);
    }
    if (!at_end(cursor) && (current(cursor) == 'e' || current(cursor) == 'E')) {
        ++cursor.next;
        if (!at_end(cursor) && (current(cursor) == '-' || current(cursor) == '+')) ++cursor.next;
        skip_digits(cursor);
    }
}

bool parse_number(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    // The span is converted where it lies in the window, unless the window
    // moved on in the middle of it; then refill() has collected its bytes.
    std::string spilled;
    cursor.number_from = cursor.next;
    cursor.number_spilled = &spilled;
    skip_number_span(cursor);
    cursor.number_spilled = nullptr;
    const char* span = cursor.number_from;
    std::size_t length = static_cast<std::size_t>(cursor.next - span);
    if (!spilled.empty()) {
        spilled.append(span, length);
        span = spilled.data();
        length = spilled.size();
    }
    // The position stays after the whole span even when less of it converts,
    // which is how a dangling exponent ("1e", "2E+") is dropped.
    const std::size_t prefix = convertible_prefix(span, length);
    if (prefix == 0) {
        error = "invalid json number";
        return false;
    }
    // from_chars ignores the locale ("." always) and reports out-of-range
    // magnitudes instead of raising.
    double number = 0.0;
    const auto result = std::from_chars(span, span + prefix, number);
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
    ++cursor.next;
    events.begin_array();
    skip_whitespace(cursor);
    if (!at_end(cursor) && current(cursor) == ']') {
        ++cursor.next;
        events.end_array();
        return true;
    }
    for (;;) {
        if (!parse_value(cursor, events, error)) return false;
        skip_whitespace(cursor);
        if (!at_end(cursor) && current(cursor) == ']') {
            ++cursor.next;
            events.end_array();
            return true;
        }
        if (at_end(cursor) || current(cursor) != ',') {
            error = "expected comma in json array";
            return false;
        }
        ++cursor.next;
    }
}

bool parse_object(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    skip_whitespace(cursor);
    if (at_end(cursor) || current(cursor) != '{') {
        error = "expected json object";
        return false;
    }
    ++cursor.next;
    events.begin_object();
    skip_whitespace(cursor);
    if (!at_end(cursor) && current(cursor) == '}') {
        ++cursor.next;
        events.end_object();
        return true;
    }
    std::string name;
    if (!parse_string(cursor, name, error)) return false;
    for (;;) {
        skip_whitespace(cursor);
        if (at_end(cursor) || current(cursor) != ':') {
            error = "expected colon in json object";
            return false;
        }
        ++cursor.next;
        events.member_name(std::move(name));
        if (!parse_value(cursor, events, error)) return false;
        skip_whitespace(cursor);
        if (!at_end(cursor) && current(cursor) == '}') {
            ++cursor.next;
            events.end_object();
            return true;
        }
        if (at_end(cursor) || current(cursor) != ',') {
            error = "expected comma in json object";
            return false;
        }
        ++cursor.next;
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

// The root value and nothing but whitespace after it.
bool parse_document(JsonCursor& cursor, JsonEvents& events, std::string& error) {
    skip_whitespace(cursor);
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

}  // namespace

bool read_json_events(const std::string& text, JsonEvents& events, std::string& error) {
    JsonCursor cursor;
    cursor.next = text.data();
    cursor.end = text.data() + text.size();
    return parse_document(cursor, events, error);
}

bool read_json_events(JsonInput& input, JsonEvents& events, std::string& error) {
    JsonCursor cursor;
    cursor.input = &input;
    cursor.chunk.reset(new char[kJsonChunkSize]);
    std::string message;
    const bool parsed = parse_document(cursor, events, message);
    if (!parsed) {
        while (refill(cursor)) cursor.next = cursor.end;
    }
    if (cursor.input_failed) {
        error = std::move(cursor.input_error);
        return false;
    }
    if (!parsed) error = std::move(message);
    return parsed;
}

}  // namespace updater
