// The JSON reader: every failure message, the lenient corners (whitespace
// bytes, numbers, escapes), the depth limit, and which values come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"

using updater::JsonKind;
using updater::JsonValue;
using updater::parse_json;

namespace {

// Failing documents and the one message each must produce.
struct FailureCase {
    // Streamed into both assertions, because all rows run inside one test and a document may be
    // empty or unprintable, so the text alone would not say which row failed.
    const char* name;
    std::string text;
    // Compared in full, by content, so rewording a message in the parser breaks its rows here.
    const char* message;
};

// The message depends on what the parser was waiting for when the text broke off. "[" still needs
// a value and gives "unexpected end of json", "[1" has its element and needs a comma, and "{"
// needs a member name and gives "expected json string". A valid value followed by leftovers is a
// different failure again: "0x10" reads as 0 and then stops at "x10".
const std::vector<FailureCase>& failure_cases() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The non-breaking space row is written as two adjacent literals because a hex escape
    // takes every hex digit that follows, and "\xA01" would be read as one escape.
    static const std::vector<FailureCase> cases = {
        {"empty text", "", "unexpected end of json"},
        {"whitespace only", " \t\r\n\v\f", "unexpected end of json"},
        {"short true", "tru", "invalid true literal"},
        {"wrong true", "trUe", "invalid true literal"},
        {"short false", "fals", "invalid false literal"},
        {"short null", "nul", "invalid null literal"},
        {"true then letters", "trueabc", "unexpected trailing json data"},
        {"plus sign", "+1", "invalid json value"},
        {"leading point", ".5", "invalid json value"},
        {"closing bracket", "]", "invalid json value"},
        {"closing brace", "}", "invalid json value"},
        {"comma", ",", "invalid json value"},
        {"byte order mark", "\xEF\xBB\xBF{}", "invalid json value"},
        {"non-breaking space",
         "\xC2\xA0"
         "1",
         "invalid json value"},
        {"array trailing comma", "[1,]", "invalid json value"},
        {"array elements without comma", "[1 2]", "expected comma in json array"},
        {"lone opening bracket", "[", "unexpected end of json"},
        {"bracket and one element", "[1", "expected comma in json array"},
        {"array bad separator", "[1;2]", "expected comma in json array"},
        {"object trailing comma", "{\"a\":1,}", "expected json string"},
        {"object unquoted name", "{a:1}", "expected json string"},
        {"object name without colon", "{\"a\" 1}", "expected colon in json object"},
        {"object name at end", "{\"a\"", "expected colon in json object"},
        {"object members without comma", "{\"a\":1 \"b\":2}", "expected comma in json object"},
        {"object unclosed after member", "{\"a\":1", "expected comma in json object"},
        {"object name and colon at end", "{\"a\":", "unexpected end of json"},
        {"object lone brace", "{", "expected json string"},
        {"unterminated string", "\"abc", "unterminated json string"},
        {"unterminated name", "{\"abc", "unterminated json string"},
        {"backslash at end", "\"abc\\", "unfinished json escape"},
        {"invalid escape", "\"a\\xb\"", "invalid json escape"},
        {"escape of a digit", "\"\\0\"", "invalid json escape"},
        {"unicode escape two bytes", "\"\\u12", "unfinished unicode escape"},
        {"unicode escape three bytes", "\"\\u123", "unfinished unicode escape"},
        {"unicode escape swallows quote", "\"\\u12\"ab", "unterminated json string"},
        {"lone minus", "-", "invalid json number"},
        {"minus and point", "-.", "invalid json number"},
        {"minus and exponent", "-e5", "invalid json number"},
        {"minus point exponent", "-.e1", "invalid json number"},
        {"too large", "1e400", "invalid json number"},
        {"too large negative", "-1e400", "invalid json number"},
        {"too large in array", "[1, 1e400]", "invalid json number"},
        {"hex number", "0x10", "unexpected trailing json data"},
        {"second root", "1 2", "unexpected trailing json data"},
        {"two objects", "{}{}", "unexpected trailing json data"},
    };
    return cases;
}

TEST(JsonParser, FailuresGiveTheirMessage) {
    for (const FailureCase& c : failure_cases()) {
        // Both are new for each row. A successful parse does not write to the error string, so a
        // shared one could carry the message of an earlier row into a later check.
        JsonValue value;
        std::string error;
        EXPECT_FALSE(parse_json(c.text, value, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
}

// A caller has to go by the returned bool: after a success the error string may still hold an
// older message.
TEST(JsonParser, SuccessLeavesErrorUntouched) {
    JsonValue value;
    // Starts out non-empty so that clearing the string would be noticed as well as overwriting it.
    std::string error = "previous";
    ASSERT_TRUE(parse_json("{\"a\":[1,true,null,\"x\"]}", value, error));
    EXPECT_EQ(error, "previous");
}

// Numbers that parse, with the double they must give.
struct NumberCase {
    const char* text;
    double expected;
};

// A number may begin with a digit or a minus, which is why "-.5" parses while ".5" is in the
// failure table. Leading zeros do not mean octal, so "007" is 7. An exponent mark without digits
// is consumed and ignored: "2E+" gives 2, with no trailing data left over.
TEST(JsonParser, NumbersConvertLeniently) {
    const NumberCase cases[] = {
        {"42", 42.0},
        {"-7", -7.0},
        {"007", 7.0},
        {"1.", 1.0},
        {"3.", 3.0},
        {"-.5", -0.5},
        {"0.25", 0.25},
        {"1e", 1.0},
        {"2E+", 2.0},
        {"2e-", 2.0},
        {"1.5e2", 150.0},
        {"1.5E-2", 0.015},
        {"-0", -0.0},
        {"123456789012", 123456789012.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const NumberCase& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_TRUE(parse_json(c.text, value, error)) << c.text << ": " << error;
        EXPECT_EQ(value.kind, JsonKind::Number) << c.text;
        // Exact equality without a tolerance, so the conversion must yield the same double as the
        // literal in the table. Since -0.0 equals 0.0, the "-0" row accepts either sign.
        EXPECT_EQ(value.number, c.expected) << c.text;
    }
}

// Here the byte after the unfinished exponent is a comma or a closing bracket. The number has to
// end before it, or the array would lose its separator.
TEST(JsonParser, DanglingExponentIsDroppedInsideContainers) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json("[1e,2E+]", value, error)) << error;
    // Fatal on a wrong size, because the next lines index into the array.
    ASSERT_EQ(value.array.size(), 2u);
    EXPECT_EQ(value.array[0].number, 1.0);
    EXPECT_EQ(value.array[1].number, 2.0);
}

// One value object serves every parse in turn, so each success must also replace the kind left by
// the previous one.
TEST(JsonParser, ScalarRootsAreAccepted) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json(" 42 ", value, error)) << error;
    EXPECT_EQ(value.kind, JsonKind::Number);
    ASSERT_TRUE(parse_json("\"text\"", value, error)) << error;
    EXPECT_EQ(value.kind, JsonKind::String);
    EXPECT_EQ(value.string, "text");
    ASSERT_TRUE(parse_json("null", value, error)) << error;
    EXPECT_EQ(value.kind, JsonKind::Null);
    ASSERT_TRUE(parse_json("false", value, error)) << error;
    EXPECT_EQ(value.kind, JsonKind::Bool);
    EXPECT_FALSE(value.boolean);
}

// Strings that parse, with the bytes they must give.
struct StringCase {
    const char* name;
    std::string text;
    std::string expected;
};

// A unicode escape takes the four bytes after the "u", whatever they are, and yields one question
// mark. In the row with a quote inside the escape, those bytes are 1, 2, the quote and a, so the
// string goes on with b and ends at the next quote, giving "?b".
TEST(JsonParser, StringsKeepBytesAndReadEscapes) {
    // Rows with an explicit length count raw bytes: quote, a, NUL, b, quote makes 5. Without the
    // length, the string would be cut at the NUL.
    const StringCase cases[] = {
        {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"unicode escape is one question mark", "\"a\\u00e9b\"", "a?b"},
        {"surrogate pair is two question marks", "\"\\ud83d\\ude00\"", "??"},
        {"unicode escape bytes unexamined", "\"\\uZZZZ\"", "?"},
        {"quote inside unicode escape", "\"\\u12\"ab\"", "?b"},
        {"raw tab and line feed", "\"a\tb\nc\"", "a\tb\nc"},
        {"raw control byte", std::string("\"a\x01z\"", 5), std::string("a\x01z", 3)},
        {"high bytes", "\"\xC3\xA9\xFF\x80\"", "\xC3\xA9\xFF\x80"},
        {"nul byte", std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
    };
    for (const StringCase& c : cases) {
        JsonValue value;
        std::string error;
        ASSERT_TRUE(parse_json(c.text, value, error)) << c.name << ": " << error;
        EXPECT_EQ(value.kind, JsonKind::String) << c.name;
        EXPECT_EQ(value.string, c.expected) << c.name;
    }
}

TEST(JsonParser, VerticalTabAndFormFeedAreWhitespace) {
    JsonValue value;
    std::string error;
    // Puts one of the two bytes before or after every token, so skipping them only at the ends of
    // the document would not be enough.
    ASSERT_TRUE(parse_json("\v{\f\"a\"\v:\f[\v1\f,\v2\f]\v}\f", value, error)) << error;
    EXPECT_EQ(value.member("a").as_array().size(), 2u);
}

TEST(JsonParser, ObjectMembersFollowKeyOrderAndLastDuplicateWins) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json("{\"b\":1,\"a\":2,\"ab\":3,\"\xC3\xA9\":4,\"a\":5}", value, error)) << error;
    std::vector<std::string> names;
    // Walks the container in its own order. Insertion order would have given b, a, ab and then the
    // non-ASCII name.
    for (const auto& entry : value.object) names.push_back(entry.first);
    // Byte-wise: a prefix sorts first, and 0xC3 sorts after ASCII.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "\xC3\xA9"}));
    EXPECT_EQ(value.member("a").number, 5.0);
}

TEST(JsonParser, NestedDocumentComesBackWhole) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json("{\"list\":[{},[],{\"x\":[true,false,null]}],\"n\":-1.5}", value, error)) << error;
    const auto& list = value.member("list").as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].kind, JsonKind::Object);
    EXPECT_EQ(list[1].kind, JsonKind::Array);
    const auto& x = list[2].member("x").as_array();
    ASSERT_EQ(x.size(), 3u);
    // The argument is the opposite of the expected result, here and on the next line, so an
    // accessor that merely handed it back would fail.
    EXPECT_TRUE(x[0].as_bool(false));
    EXPECT_FALSE(x[1].as_bool(true));
    EXPECT_EQ(x[2].kind, JsonKind::Null);
    EXPECT_EQ(value.member("n").number, -1.5);
}

TEST(JsonParser, FailureInsideValueLeavesTargetUnchanged) {
    // A number as the starting value makes any change visible: the document is an array whose
    // first two elements are good before the third fails, and none of that may reach the target.
    JsonValue value(7.0);
    std::string error;
    EXPECT_FALSE(parse_json("[1, 2, {\"a\": tru}]", value, error));
    EXPECT_EQ(error, "invalid true literal");
    EXPECT_EQ(value.kind, JsonKind::Number);
    EXPECT_EQ(value.number, 7.0);
}

// `depth` containers around `inner`.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
    // The depth counts repeats of the opening text, not containers: an opener such as "[{\"k\":"
    // adds two per repeat. An empty closing text leaves the document unclosed. With "[" and "]"
    // and a depth of 2 the result is "[[]]".
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(JsonParser, NestingUpToTheLimitParses) {
    JsonValue value;
    std::string error;
    ASSERT_TRUE(parse_json(nested("[", "", "]", updater::kMaxJsonDepth), value, error)) << error;
    ASSERT_TRUE(parse_json(nested("{\"a\":", "1", "}", updater::kMaxJsonDepth), value, error)) << error;
    // Arrays and objects count towards the same limit, and each repeat opens one of both, hence
    // half the number of repeats.
    ASSERT_TRUE(parse_json(nested("[{\"k\":", "null", "}]", updater::kMaxJsonDepth / 2), value, error))
        << error;
}

TEST(JsonParser, NestingBeyondTheLimitFails) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The unclosed rows must report the depth and not the end of the text, so the limit has to be
    // checked on the way down, before the input runs out.
    const Case cases[] = {
        {"one level too deep", nested("[", "", "]", updater::kMaxJsonDepth + 1)},
        {"objects one level too deep", nested("{\"a\":", "1", "}", updater::kMaxJsonDepth + 1)},
        // Deep enough to overflow any thread's stack if the parser recursed
        // once per bracket without a bound.
        {"100000 brackets closed", nested("[", "", "]", 100000)},
        {"100000 brackets open", std::string(100000, '[')},
        {"100000 objects open", nested("{\"a\":", "", "", 100000)},
        {"100000 mixed", nested("[{\"k\":", "", "", 50000)},
    };
    for (const Case& c : cases) {
        JsonValue value;
        std::string error;
        EXPECT_FALSE(parse_json(c.text, value, error)) << c.name;
        EXPECT_EQ(error, "json nesting too deep") << c.name;
    }
}

}  // namespace
