// The fields of the index files' lines: plain decimal numbers, lower-case
// hexadecimal digests and paths in their plain form, each read strictly, so
// that one file or one number has one spelling only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// Digits only, no sign, no leading zero but for "0" itself, no overflow.
bool parse_decimal(const std::string& text, std::uint64_t& value);

// Exactly `length` digits 0-9 and a-f.
bool is_lower_hex(const std::string& text, std::size_t length);

// A path as pack writes it: "/" between names, no empty, "." or ".." name,
// no backslash, accepted by the path policy and not protected. Other
// spellings of one file ("a//b", "a\b", "./a") would pass an order test as
// different texts. False with the reason in `why`.
bool check_plain_path(const std::string& path, std::string& why);

// `line` cut at `separator` into at most `max_fields` fields, the last one
// holding the rest.
std::vector<std::string> split_fields(const std::string& line, char separator, std::size_t max_fields);

// At most 200 bytes of `text` with control bytes shown as "?", for messages
// about text that may hold anything.
std::string shown_text(const std::string& text);

}  // namespace updater
