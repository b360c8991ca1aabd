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
    {"\"C:\\Program Files\\g.exe\" x", {"C:\\Program Files\\g.exe", "x"}},
    {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
    {"C:\\a\\\"b\" c", {"C:\\a\\\"b\"", "c"}},
    {"\"a\"b c", {"a", "b", "c"}},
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
