// Command lines and how the Windows reader splits them, shared by the test of
// the portable splitter and, in the Windows build, by its comparison with
// CommandLineToArgvW itself.
#pragma once

#include <string>
#include <vector>

namespace updater_test {

using Args = std::vector<std::string>;

// The rules of CommandLineToArgvW, as Windows and Wine apply them: the
// program name without escapes, then blanks, quotes and backslash runs.
struct SplitCase {
    const char* line;
    Args expected;
};

inline const SplitCase kSplitCases[] = {
    {"prog", {"prog"}},
    {"prog a b", {"prog", "a", "b"}},
    {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
    {"prog\ta", {"prog", "a"}},
    // The first argument: quoted up to the next quote, else up to a blank.
    {"\"C:\\Program Files\\g.exe\" x", {"C:\\Program Files\\g.exe", "x"}},
    {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
    {"C:\\a\\\"b\" c", {"C:\\a\\\"b\"", "c"}},
    {"\"a\"b c", {"a", "b", "c"}},
    {"\"a\tb\" c", {"a\tb", "c"}},
    {"\"C:\\a b", {"C:\\a b"}},
    {"\"\" a", {"", "a"}},
    {" a b", {"", "a", "b"}},
    {"prog\\ x", {"prog\\", "x"}},
    // After it: blanks outside quotes, quotes, backslashes before a quote.
    {"p \"a b\" c", {"p", "a b", "c"}},
    {"p a\\\\\\b", {"p", "a\\\\\\b"}},
    {"p a\\\"b", {"p", "a\"b"}},
    {"p a\\\\\"b c\"", {"p", "a\\b c"}},
    {"p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"p \"tok\\\" x", {"p", "tok\" x"}},
    {"p \"tok\\\\\" x", {"p", "tok\\", "x"}},
    {"p \"\" x", {"p", "", "x"}},
    {"p \"\"", {"p", ""}},
    {"p a\"\"b", {"p", "ab"}},
    {"p \"a\"\"b\"", {"p", "a\"b"}},
    {"p \"\"\"a\"\"\" b", {"p", "\"a\"", "b"}},
    {"p \"a b", {"p", "a b"}},
    {"p \\\"", {"p", "\""}},
    {"p \"\t\"", {"p", "\t"}},
    {"p ", {"p"}},
    // Runs of backslashes before a quote, and runs of quotes.
    {"p a\\\\\\\\\"b\"", {"p", "a\\\\b"}},
    {"p a\\\\\\\\\\\"b", {"p", "a\\\\\"b"}},
    {"p \\\"\"a\"", {"p", "\"a"}},
    {"p \"a\"b\"c d\"", {"p", "abc d"}},
    {"p a\"\"\"b c", {"p", "a\"b", "c"}},
    {"p \"\"\"\"", {"p", "\""}},
    {"p \"\"\"\"\"\"", {"p", "\"\""}},
    // Empty quoted arguments.
    {"p \"\" \"\"", {"p", "", ""}},
    {"p \"\"\t\"\"", {"p", "", ""}},
    {"p a \"\"", {"p", "a", ""}},
    // A trailing backslash, with nothing after it to escape.
    {"p a\\", {"p", "a\\"}},
    {"p a\\\\", {"p", "a\\\\"}},
    {"p \"a\\", {"p", "a\\"}},
    {"", {}},
};

// Argument texts whose backslashes and quotes mean something to the reader.
inline const char* const kArgumentTexts[] = {
    "tok\\",
    "a\\\"b",
    "a b\\",
    "C:\\Program Files\\Kovrel Saga\\",
    "",
    "tab\there\t",
    "\\\\server\\share\\",
    "\"",
    "\\\"\\\\\"",
    "plain",
};

}  // namespace updater_test
