// The helper's command line as both sides see it: the quoting the launcher
// applies to each argument, and the reading of an argument list into options.
// The client links these too, so that a game executable copied into the
// helper's place can recognise a helper launch.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updater {

// Option text with its leading "--" -> value text; an option without a value
// maps to "1". Byte-wise order.
using ArgumentMap = std::map<std::string, std::string>;

// Element 0 is never an option. An argument that starts with "--" (and is at
// least 2 bytes long) is an option; the next argument is its value unless it
// is itself an option. The last occurrence of an option wins.
ArgumentMap parse_arguments(const std::vector<std::string>& args);

// True when any argument, element 0 included, is exactly
// "--kovrel-apply-update".
bool has_apply_update_option(const std::vector<std::string>& args);

// The helper-mode test: the apply option is present and "--plan-file" names
// an existing regular file (following links; any query error counts as no).
bool is_helper_launch(const std::vector<std::string>& args);

// A double quote, the text with each double quote preceded by a backslash,
// a closing double quote. Backslashes, trailing ones included, stay as they
// are: the launcher relies on paths never ending in a backslash.
std::wstring quote_command_argument(const std::wstring& text);
std::string quote_command_argument(const std::string& text);

}  // namespace updater
