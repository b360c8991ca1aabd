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

// One argument after the first, quoted so that the Windows command-line
// reader (CommandLineToArgvW, and the C runtime's own reader) gives back
// exactly `text`: a double quote, the text with every double quote preceded
// by a backslash, a closing double quote. Backslashes mean something only
// before a double quote, so a run of them followed by a double quote of the
// text, or by the closing quote, is doubled; every other backslash stays as
// it is. Without that, "tok\" would arrive as tok" and swallow what follows.
std::wstring quote_command_argument(const std::wstring& text);
std::string quote_command_argument(const std::string& text);

// The program path as the first argument of a command line: the reader takes
// the first argument up to the next double quote with no escapes at all, so
// the path is only wrapped in double quotes (a Windows path holds none).
std::wstring quote_program_path(const std::wstring& path);
std::string quote_program_path(const std::string& path);

// Splits a command line by the rules of CommandLineToArgvW, for the systems
// that have no such reader. The first argument runs to the next double quote
// when it starts with one, else to the next blank, with no escapes. After it,
// blanks (space, tab) outside quotes separate arguments; 2n backslashes before
// a double quote give n backslashes and the quote toggles quoting; 2n+1 give n
// backslashes and a literal double quote; other backslashes are literal.
// Within quotes, a run of double quotes counts every third as a literal one.
// An empty line gives an empty list (Windows would give the program's name).
std::vector<std::wstring> split_command_line(const std::wstring& line);
std::vector<std::string> split_command_line(const std::string& line);

}  // namespace updater
