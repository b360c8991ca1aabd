// The JSON value model: a plain record that holds every payload at once, its
// kind telling which one is meaningful, and the accessors with defaults
// through which the document readers pick out their members.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace updater {

// The numbers are fixed: document readers compare them.
enum class JsonKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct JsonValue;

using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;  // byte-wise key order

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;  // meaningful for Bool only
    double number = 0.0;   // meaningful for Number only; integers above 2^53 are not exact
    std::string string;    // meaningful for String only; bytes, never validated
    JsonArray array;       // meaningful for Array only
    JsonObject object;     // meaningful for Object only

    JsonValue() = default;
    explicit JsonValue(bool flag);
    explicit JsonValue(double value);
    explicit JsonValue(std::string text);
    explicit JsonValue(const char* text);  // keeps a literal from turning into a Bool
    explicit JsonValue(JsonArray elements);
    explicit JsonValue(JsonObject members);

    JsonValue(const JsonValue& other) = default;
    JsonValue& operator=(const JsonValue& other) = default;
    // A moved-from value is Null with every payload empty.
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() = default;

    // The member named exactly `key` of an Object; the shared Null value for
    // any other kind or an absent name. Never inserts.
    const JsonValue& member(const std::string& key) const;

    // The flag of a Bool; `fallback` for every other kind.
    bool as_bool(bool fallback) const;
    // A Number within the 32-bit range, truncated toward zero; `fallback`
    // otherwise. Strings holding digits are not converted.
    std::int32_t as_int(std::int32_t fallback) const;
    // A Number from 0 (negative zero included) up to but excluding 2^64,
    // truncated toward zero; `fallback` for negative numbers, numbers of 2^64
    // and above, and every other kind.
    std::uint64_t as_uint64(std::uint64_t fallback) const;
    // A copy of the text of a String; a copy of `fallback` otherwise.
    std::string as_string(const std::string& fallback) const;
    // The elements of an Array, or the shared empty sequence.
    const JsonArray& as_array() const;
    // The members of an Object, or the shared empty map.
    const JsonObject& as_object() const;
};

}  // namespace updater
