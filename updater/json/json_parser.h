// The JSON reader: a recursive-descent parser over a byte string that is
// lenient in a few fixed ways (extra whitespace bytes, leading zeros, dangling
// exponents, raw control bytes in strings), turns every \u escape into "?",
// and reports the first fault as one short message without a position.
#pragma once

#include <string>

#include "updater/json/json_value.h"

namespace updater {

// Containers nested deeper than this fail with "json nesting too deep". Real
// documents nest a handful of levels; the limit keeps hostile input from
// exhausting the stack, the small main-thread stack of the 32-bit Windows
// build included.
constexpr int kMaxJsonDepth = 512;

// Parses the whole of `text` into `value`. Any kind of root is accepted. On
// failure `error` gets the message and `value` must be ignored by the caller.
bool parse_json(const std::string& text, JsonValue& value, std::string& error);

}  // namespace updater
