// Constructors and accessors of JsonValue, and the three shared empty values
// that the accessors hand out by reference.
#include "updater/json/json_value.h"

#include <utility>

namespace updater {

namespace {

// Created on first use (thread-safe local statics) and never modified, so
// references to them stay valid until the process ends.
const JsonValue& shared_null() {
    static const JsonValue value;
    return value;
}

const JsonArray& shared_empty_array() {
    static const JsonArray value;
    return value;
}

const JsonObject& shared_empty_object() {
    static const JsonObject value;
    return value;
}

}  // namespace

JsonValue::JsonValue(bool flag) : kind(JsonKind::Bool), boolean(flag) {}

JsonValue::JsonValue(double value) : kind(JsonKind::Number), number(value) {}

JsonValue::JsonValue(std::string text) : kind(JsonKind::String), string(std::move(text)) {}

JsonValue::JsonValue(const char* text) : kind(JsonKind::String), string(text) {}

JsonValue::JsonValue(JsonArray elements) : kind(JsonKind::Array), array(std::move(elements)) {}

JsonValue::JsonValue(JsonObject members) : kind(JsonKind::Object), object(std::move(members)) {}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      boolean(other.boolean),
      number(other.number),
      string(std::move(other.string)),
      array(std::move(other.array)),
      object(std::move(other.object)) {
    other.kind = JsonKind::Null;
    other.boolean = false;
    other.number = 0.0;
    other.string.clear();
    other.array.clear();
    other.object.clear();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this == &other) return *this;
    kind = other.kind;
    boolean = other.boolean;
    number = other.number;
    string = std::move(other.string);
    array = std::move(other.array);
    object = std::move(other.object);
    other.kind = JsonKind::Null;
    other.boolean = false;
    other.number = 0.0;
    other.string.clear();
    other.array.clear();
    other.object.clear();
    return *this;
}

const JsonValue& JsonValue::member(const std::string& key) const {
    if (kind != JsonKind::Object) return shared_null();
    auto it = object.find(key);
    if (it == object.end()) return shared_null();
    return it->second;
}

bool JsonValue::as_bool(bool fallback) const { return kind == JsonKind::Bool ? boolean : fallback; }

std::int32_t JsonValue::as_int(std::int32_t fallback) const {
    // Written so that NaN fails both comparisons and falls back.
    if (kind == JsonKind::Number && number >= -2147483648.0 && number <= 2147483647.0) {
        return static_cast<std::int32_t>(number);
    }
    return fallback;
}

std::uint64_t JsonValue::as_uint64(std::uint64_t fallback) const {
    // 2^64 itself does not fit; converting it would be undefined behaviour.
    if (kind == JsonKind::Number && number >= 0.0 && number < 18446744073709551616.0) {
        return static_cast<std::uint64_t>(number);
    }
    return fallback;
}

std::string JsonValue::as_string(const std::string& fallback) const {
    return kind == JsonKind::String ? string : fallback;
}

const JsonArray& JsonValue::as_array() const {
    return kind == JsonKind::Array ? array : shared_empty_array();
}

const JsonObject& JsonValue::as_object() const {
    return kind == JsonKind::Object ? object : shared_empty_object();
}

}  // namespace updater
