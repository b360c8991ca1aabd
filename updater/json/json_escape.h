// Escaping of a byte string for the inside of a JSON string literal, as the
// document writers use it.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// The escaped text without surrounding quotes. Backspace, tab, line feed,
// form feed, carriage return, double quote and backslash get their short
// escapes; every other byte below 0x20 becomes "?"; all other bytes (0x7F and
// 0x80 and above included) pass unchanged. No \u escape is ever produced.
std::string json_escape(const std::string& text);
// The same escaped text appended to `out`, for writers of large documents.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace updater
