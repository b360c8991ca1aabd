// The portable command-line splitter and the quoting, checked against the
// system's own reader: both builds then test the same rules.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <shellapi.h>

#include "tests/helper_command_line_cases.h"
#include "tests/support/test_support.h"
#include "updater/common/command_line.h"

namespace updater_test {
namespace {

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// CommandLineToArgvW of `line`, narrowed back (the texts are ASCII).
Args system_split(const std::wstring& line) {
    Args args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    if (argv == nullptr) return args;
    for (int i = 0; i < count; ++i) {
        const std::wstring arg(argv[i]);
        args.push_back(std::string(arg.begin(), arg.end()));
    }
    LocalFree(argv);
    return args;
}

TEST(SplitCommandLineWin32, AgreesWithCommandLineToArgvW) {
    for (const SplitCase& c : kSplitCases) {
        // An empty line gives the program's own name there.
        if (std::string(c.line).empty()) continue;
        EXPECT_EQ(system_split(widen(c.line)), c.expected) << c.line;
    }
}

TEST(QuoteCommandArgumentWin32, EveryTextSurvivesCommandLineToArgvW) {
    const std::wstring program = L"C:\\Kovrel Saga\\game.exe";
    for (const char* text : kArgumentTexts) {
        const std::wstring line = updater::quote_program_path(program) + L" --x " +
                                  updater::quote_command_argument(widen(text)) + L" " +
                                  updater::quote_command_argument(std::wstring(L"last"));
        EXPECT_EQ(system_split(line), (Args{"C:\\Kovrel Saga\\game.exe", "--x", text, "last"})) << text;
    }
}

}  // namespace
}  // namespace updater_test
