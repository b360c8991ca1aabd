// The JSON reader over an input read in parts: for every document, valid or
// faulty, the same events, result and message as the reading of the whole
// text, whatever the parts' sizes; and a read that fails anywhere fails the
// reading with the input's message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/json/json_events.h"
#include "updater/json/json_parser.h"

using updater::kJsonChunkSize;
using updater::kMaxJsonDepth;
using updater_test::TextInParts;

namespace {

// Every event as text, in order, so that two readings compare as strings.
class EventLog : public updater::JsonEvents {
public:
    std::string text;

    void begin_object() override { text += "{"; }
    void member_name(std::string&& name) override { add("m", name); }
    void end_object() override { text += "}"; }
    void begin_array() override { text += "["; }
    void end_array() override { text += "]"; }
    void string_value(std::string&& value) override { add("s", value); }
    void number_value(double number) override {
        // The bits, so that -0 and 0 differ and nothing is rounded.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        text += "n" + std::to_string(bits) + ";";
    }
    void bool_value(bool flag) override { text += flag ? "t" : "f"; }
    void null_value() override { text += "0"; }

private:
    void add(const char* kind, const std::string& value) {
        text += kind + std::to_string(value.size()) + ":" + value;
    }
};

struct Reading {
    bool ok = false;
    std::string error;
    std::string events;
};

Reading read_whole(const std::string& text) {
    Reading reading;
    EventLog log;
    reading.error = "untouched";
    reading.ok = updater::read_json_events(text, log, reading.error);
    reading.events = log.text;
    return reading;
}

Reading read_in_parts(TextInParts& input) {
    Reading reading;
    EventLog log;
    reading.error = "untouched";
    reading.ok = updater::read_json_events(input, log, reading.error);
    reading.events = log.text;
    return reading;
}

std::string repeated(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

// Documents of every kind, and one for each fault the reader reports.
struct Document {
    const char* name;
    std::string text;
};

std::vector<Document> documents() {
    const std::string long_text = repeated("path/to/a file \\\"quoted\\\" \\u00e9\\n", 5000);
    return {
        {"empty object", "{}"},
        {"empty array", " [ ] "},
        {"scalar roots", "  42  "},
        {"string root", "\"text\""},
        {"true", "true"},
        {"false", "\tfalse\n"},
        {"null", "null"},
        {"nested", "{\"list\":[{},[],{\"x\":[true,false,null]}],\"n\":-1.5}"},
        {"whitespace bytes", "\v{\f\"a\"\v:\f[\v1\f,\v2\f]\v}\f\r\n"},
        {"a name twice", "{\"b\":1,\"a\":2,\"ab\":3,\"\xC3\xA9\":4,\"a\":5}"},
        {"numbers", "[42,-7,007,1.,-.5,0.25,1e,2E+,2e-,1.5e2,1.5E-2,-0,123456789012,1.7976931348623157e308]"},
        {"escapes",
         "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\",\"a\\u00e9b\",\"\\ud83d\\ude00\",\"\\uZZZZ\",\"\\u12\"ab\"]"},
        {"raw bytes", std::string("[\"a\tb\nc\",\"a\x01z\",\"\xC3\xA9\xFF\x80\",\"a\0b\"]", 28)},
        {"a string longer than a chunk", "[\"" + long_text + "\",\"" + long_text + "\"]"},
        {"a number longer than a chunk", "[0." + std::string(kJsonChunkSize + 10, '0') + "1]"},
        {"leading zeros longer than a chunk", std::string(kJsonChunkSize + 3, '0') + "12e-1"},
        {"whitespace longer than a chunk",
         std::string(kJsonChunkSize + 5, ' ') + "[1," + std::string(kJsonChunkSize, '\n') + "2]"},
        {"files of a plan", "{\"bundles\":[{\"file\":\"b.zip\",\"files\":{" +
                                repeated("\"data/d0/f0.dat\":\"b8320b52\",", 3000) + "\"z\":\"1\"}}]}"},
        {"nesting at the limit", repeated("[", kMaxJsonDepth) + repeated("]", kMaxJsonDepth)},
        {"objects at the limit", repeated("{\"a\":", kMaxJsonDepth) + "1" + repeated("}", kMaxJsonDepth)},
        // Faults, each message at least once.
        {"empty text", ""},
        {"whitespace only", " \t\r\n\v\f"},
        {"short true", "tru"},
        {"wrong true", "trUe"},
        {"short false", "fals"},
        {"wrong false", "falsy"},
        {"short null", "nul"},
        {"true then letters", "trueabc"},
        {"plus sign", "+1"},
        {"byte order mark", "\xEF\xBB\xBF{}"},
        {"array trailing comma", "[1,]"},
        {"array elements without comma", "[1 2]"},
        {"lone opening bracket", "["},
        {"bracket and one element", "[1"},
        {"object trailing comma", "{\"a\":1,}"},
        {"object unquoted name", "{a:1}"},
        {"object name without colon", "{\"a\" 1}"},
        {"object name at end", "{\"a\""},
        {"object members without comma", "{\"a\":1 \"b\":2}"},
        {"object unclosed after member", "{\"a\":1"},
        {"object name and colon at end", "{\"a\":"},
        {"object lone brace", "{"},
        {"unterminated string", "\"abc"},
        {"unterminated name", "{\"abc"},
        {"backslash at end", "\"abc\\"},
        {"invalid escape", "\"a\\xb\""},
        {"unicode escape two bytes", "\"\\u12"},
        {"unicode escape three bytes", "\"\\u123"},
        {"unicode escape swallows quote", "\"\\u12\"ab"},
        {"lone minus", "-"},
        {"minus and point", "-."},
        {"minus and exponent", "-e5"},
        {"too large", "1e400"},
        {"too large in array", "[1, 1e400]"},
        {"too large and longer than a chunk", "[1" + std::string(kJsonChunkSize + 400, '0') + "]"},
        {"hex number", "0x10"},
        {"second root", "1 2"},
        {"two objects", "{}{}"},
        {"one level too deep", repeated("[", kMaxJsonDepth + 1) + repeated("]", kMaxJsonDepth + 1)},
        {"100000 brackets open", std::string(100000, '[')},
        {"a fault after a long string", "[\"" + long_text + "\" \"x\"]"},
        {"a long string unterminated", "[\"" + long_text},
    };
}

// Parts of these sizes put a part's end at every byte of a short document,
// and on each side of every token; the chunk size reads it as a file would.
const std::size_t kPartSizes[] = {1, 2, 3, 7, 64, 4093, kJsonChunkSize};

void expect_same_reading(const Document& document, std::size_t part) {
    const Reading whole = read_whole(document.text);
    TextInParts input(document.text, part);
    const Reading parts = read_in_parts(input);
    EXPECT_EQ(parts.ok, whole.ok) << document.name << ", parts of " << part;
    EXPECT_EQ(parts.error, whole.error) << document.name << ", parts of " << part;
    EXPECT_TRUE(parts.events == whole.events) << document.name << ", parts of " << part;
}

TEST(JsonStream, PartsReadAsTheWholeText) {
    for (const Document& document : documents())
        for (const std::size_t part : kPartSizes) expect_same_reading(document, part);
}

// The table holds each fault the reader reports, so that the comparison
// above covers every message.
TEST(JsonStream, TheDocumentsHoldEveryMessage) {
    std::vector<std::string> messages;
    for (const Document& document : documents()) {
        const Reading whole = read_whole(document.text);
        if (!whole.ok) messages.push_back(whole.error);
    }
    const char* const expected[] = {
        "unexpected end of json",
        "invalid true literal",
        "invalid false literal",
        "invalid null literal",
        "invalid json value",
        "expected comma in json array",
        "expected json string",
        "expected colon in json object",
        "expected comma in json object",
        "unterminated json string",
        "unfinished json escape",
        "invalid json escape",
        "unfinished unicode escape",
        "invalid json number",
        "unexpected trailing json data",
        "json nesting too deep",
    };
    for (const char* message : expected)
        EXPECT_NE(std::find(messages.begin(), messages.end(), message), messages.end()) << message;
}

// Each read of the input in turn fails, the one that finds its end too: a
// failed read gives the input's message wherever it comes, also after a
// fault in the text (the rest is still read).
TEST(JsonStream, AFailedReadAnywhereGivesTheInputsMessage) {
    const Document cases[] = {
        {"valid", "{\"a\":[1,2.5,\"three\",true,null],\"b\":{\"c\":\"d\"}}"},
        {"a fault at the start", "{a:1, \"b\": \"padding to read after the fault\"}"},
        {"a fault at the end", "{\"a\":[1,2.5,\"three\",true,null]} x"},
        {"empty", ""},
    };
    for (const Document& c : cases) {
        for (const std::size_t part : {std::size_t{1}, std::size_t{7}}) {
            const int reads = static_cast<int>((c.text.size() + part - 1) / part) + 1;
            for (int failing = 1; failing <= reads; ++failing) {
                TextInParts input(c.text, part, failing, "cannot read the parts");
                const Reading reading = read_in_parts(input);
                EXPECT_FALSE(reading.ok) << c.name << ", read " << failing << " failing";
                EXPECT_EQ(reading.error, "cannot read the parts")
                    << c.name << ", read " << failing << " failing";
            }
            TextInParts beyond(c.text, part, reads + 1);
            const Reading reading = read_in_parts(beyond);
            const Reading whole = read_whole(c.text);
            EXPECT_EQ(reading.ok, whole.ok) << c.name;
            EXPECT_EQ(reading.error, whole.error) << c.name;
            EXPECT_EQ(beyond.reads(), reads) << c.name;
        }
    }
}

// Reads never ask for more than a chunk, whatever a token's length.
TEST(JsonStream, ReadsAskForAChunkAtMost) {
    TextInParts input(
        "[\"" + std::string(5 * kJsonChunkSize, 'x') + "\",0." + std::string(3 * kJsonChunkSize, '1') + "]",
        std::numeric_limits<std::size_t>::max());
    EventLog log;
    std::string error;
    ASSERT_OK(updater::read_json_events(input, log, error), error);
    EXPECT_EQ(input.largest_capacity(), kJsonChunkSize);
}

}  // namespace
