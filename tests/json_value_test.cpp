// JsonValue: constructors, value semantics and the accessors with their
// defaults; json_escape of every byte class.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "updater/json/json_escape.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"

using updater::JsonArray;
using updater::JsonKind;
using updater::JsonObject;
using updater::JsonValue;

namespace {

// Parses short JSON texts and checks what the accessors of the resulting JsonValue return. A value
// is a kind with a payload for it, and an accessor asked for another kind gives the caller's
// default or a shared empty object instead of failing. Number cases sit on both sides of the range
// limits, where truncation and rounding matter. The escape tests compare exact bytes and then send
// escaped text back through the parser, which ties the two together.
JsonValue parse(const std::string& text) {
    JsonValue value;
    std::string error;
    // EXPECT and not ASSERT, because the fatal macros need a function that returns void. After a
    // parse error the caller goes on with whatever value holds.
    EXPECT_TRUE(updater::parse_json(text, value, error)) << text << ": " << error;
    return value;
}

// Reordering the kinds, or inserting one before Object, changes a number and fails here.
TEST(JsonValue, KindNumbersAreFixed) {
    EXPECT_EQ(static_cast<int>(JsonKind::Null), 0);
    EXPECT_EQ(static_cast<int>(JsonKind::Bool), 1);
    EXPECT_EQ(static_cast<int>(JsonKind::Number), 2);
    EXPECT_EQ(static_cast<int>(JsonKind::String), 3);
    EXPECT_EQ(static_cast<int>(JsonKind::Array), 4);
    EXPECT_EQ(static_cast<int>(JsonKind::Object), 5);
}

TEST(JsonValue, ConstructorsSetKindAndPayload) {
    EXPECT_EQ(JsonValue().kind, JsonKind::Null);
    EXPECT_EQ(JsonValue(true).kind, JsonKind::Bool);
    EXPECT_EQ(JsonValue(2.5).number, 2.5);
    EXPECT_EQ(JsonValue(std::string("s")).string, "s");
    // A pointer converts to bool more readily than to std::string, so without a constructor for
    // character pointers a literal would quietly become a Bool.
    EXPECT_EQ(JsonValue("lit").kind, JsonKind::String);
    EXPECT_EQ(JsonValue(JsonArray{JsonValue(1.0)}).array.size(), 1u);
    JsonObject members;
    members["k"] = JsonValue(false);
    EXPECT_EQ(JsonValue(std::move(members)).object.size(), 1u);
}

TEST(JsonValue, CopyIsDeepAndMoveEmptiesTheSource) {
    JsonValue original = parse("{\"a\":[1,{\"b\":\"x\"}]}");
    JsonValue copy = original;
    // Writes through an object, an array and another object, so a copy that shared storage at any
    // of these levels would change the original too.
    copy.object["a"].array[1].object["b"].string = "changed";
    EXPECT_EQ(original.member("a").as_array()[1].member("b").as_string(""), "x");

    JsonValue moved = std::move(original);
    EXPECT_EQ(moved.member("a").as_array().size(), 2u);
    // A member-wise move only copies an enum and would leave Object here beside an emptied map.
    // The move has to reset the kind itself so that kind and payload still agree.
    EXPECT_EQ(original.kind, JsonKind::Null);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(original.object.empty());

    JsonValue target(1.0);
    JsonValue text("t");
    // Assignment must replace the kind as well: target held a Number before.
    target = std::move(text);
    EXPECT_EQ(target.kind, JsonKind::String);
    EXPECT_EQ(text.kind, JsonKind::Null);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(text.string.empty());
}

TEST(JsonValue, MemberFindsExactNamesOnlyInObjects) {
    const JsonValue object = parse("{\"a\":1,\"A\":2}");
    EXPECT_EQ(object.member("a").number, 1.0);
    EXPECT_EQ(object.member("A").number, 2.0);
    EXPECT_EQ(object.member("b").kind, JsonKind::Null);
    EXPECT_EQ(object.object.size(), 2u);  // never inserts
    EXPECT_EQ(parse("[1]").member("a").kind, JsonKind::Null);
    EXPECT_EQ(parse("\"a\"").member("a").kind, JsonKind::Null);
    // Chains through absent members end on the shared Null.
    EXPECT_EQ(object.member("x").member("y").as_int(9), 9);
}

// as_int: a document value, a default and the result.
struct IntCase {
    const char* text;
    std::int32_t expected;
};

TEST(JsonValue, AsIntTruncatesWithinRange) {
    // The range is checked before the fraction is cut off: 2147483647.5 would truncate to a value
    // that fits, yet gives the default. Converting an out-of-range double to an integer is
    // undefined, so the check must come first.
    const IntCase cases[] = {
        {"3.9", 3},
        {"-3.9", -3},
        {"2147483647", 2147483647},
        {"2147483647.5", -1},
        {"2147483648", -1},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-2147483648.5", -1},
        {"-2147483649", -1},
        {"1e300", -1},
        {"\"5\"", -1},
        {"true", -1},
        {"null", -1},
        {"[5]", -1},
        {"{\"a\":5}", -1},
    };
    for (const IntCase& c : cases) EXPECT_EQ(parse(c.text).as_int(-1), c.expected) << c.text;
}

struct Uint64Case {
    const char* text;
    std::uint64_t expected;
};

TEST(JsonValue, AsUint64TruncatesNonNegativeNumbers) {
    // No case yields 77 by conversion, so it can only mean that the default was taken.
    const std::uint64_t fallback = 77;
    // The sign is also tested before truncation: -0.5 gives the default although it would truncate
    // to 0, while -0 compares equal to zero and is accepted. The largest uint64 rounds up to 2^64
    // as a double, so an upper check has to be "below 2^64"; "at most the maximum" would let 2^64
    // through.
    const Uint64Case cases[] = {
        {"-1", fallback},
        {"-0.5", fallback},
        {"-0", 0},
        {"0.9", 0},
        {"10000000000", 10000000000ull},
        {"9007199254740993", 9007199254740992ull},          // above 2^53: nearest double
        {"18446744073709549568", 18446744073709549568ull},  // largest double below 2^64
        {"18446744073709551616", fallback},                 // 2^64: chosen to give the default
        {"1e30", fallback},
        {"\"10\"", fallback},
        {"false", fallback},
    };
    for (const Uint64Case& c : cases) EXPECT_EQ(parse(c.text).as_uint64(fallback), c.expected) << c.text;
}

TEST(JsonValue, OtherAccessorsGiveDefaultsForOtherKinds) {
    EXPECT_TRUE(parse("true").as_bool(false));
    EXPECT_FALSE(parse("false").as_bool(true));
    // A number is not read as true or false: 1 gives back whichever default was passed.
    EXPECT_TRUE(parse("1").as_bool(true));
    EXPECT_FALSE(parse("1").as_bool(false));
    EXPECT_EQ(parse("\"x\"").as_string("d"), "x");
    EXPECT_EQ(parse("12").as_string("d"), "d");
    EXPECT_EQ(parse("null").as_string("d"), "d");
    EXPECT_EQ(parse("[1,2]").as_array().size(), 2u);
    EXPECT_TRUE(parse("{\"a\":1}").as_array().empty());
    EXPECT_EQ(parse("{\"a\":1}").as_object().size(), 1u);
    EXPECT_TRUE(parse("[1]").as_object().empty());
    // The empty answers are shared, not fresh temporaries.
    EXPECT_EQ(&parse("1").as_array(), &parse("true").as_array());
    EXPECT_EQ(&parse("1").as_object(), &parse("true").as_object());
    // A number and an object without the name lead to the same Null, so the reference stays valid
    // after the temporary value is gone.
    EXPECT_EQ(&parse("1").member("a"), &parse("{}").member("a"));
}

// json_escape: input bytes and their escaped text.
struct EscapeCase {
    const char* name;
    // Holds its own length, since one input ends in a NUL that a character pointer would lose.
    std::string input;
    std::string expected;
};

// Bytes from 0x80 up pass through without a UTF-8 check, and slash and delete stay as they are,
// since JSON does not require escapes for them.
TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
    const EscapeCase cases[] = {
        {"empty", "", ""},
        {"plain", "abc", "abc"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"other control bytes", std::string("\x01\x1f\x0b\0", 4), "????"},
        {"delete, slash, accented letter", "\x7f/\xC3\xA9", "\x7f/\xC3\xA9"},
        {"invalid utf-8 stays", "\xFF\x80", "\xFF\x80"},
    };
    for (const EscapeCase& c : cases) EXPECT_EQ(updater::json_escape(c.input), c.expected) << c.name;
}

TEST(JsonEscape, EscapedTextReadsBack) {
    const std::string original = "tab\tquote\"back\\slash/\xC3\xA9";
    // json_escape adds no surrounding quotes, so the caller supplies them to make a complete
    // document.
    const JsonValue value = parse("\"" + updater::json_escape(original) + "\"");
    EXPECT_EQ(value.string, original);
}

}  // namespace
