// The helper's command line, log location and log file, tested in process.
#include <fstream>

#include "helper/helper_log.h"
#include "tests/helper_command_line_cases.h"
#include "tests/support/test_support.h"
#include "updater/common/command_line.h"
#include "updater/common/path_text.h"

namespace updater_test {
namespace {

// An option takes the next argument as its value unless that one is absent or starts with two
// dashes, in which case the value is "1"; so "-5" is a value, but "--c" after "--b" is not. The
// first element is skipped as the program name, which is why {"--a", "b"} yields an empty map. A
// repeated option keeps its last value.
TEST(ParseArguments, Table) {
    struct Case {
        Args args;
        updater::ArgumentMap expected;
    };
    const Case cases[] = {
        {{"prog", "--a", "x", "--b", "--c"}, {{"--a", "x"}, {"--b", "1"}, {"--c", "1"}}},
        {{"prog", "--a", "-5"}, {{"--a", "-5"}}},
        {{"prog", "x--y"}, {}},
        {{"--a", "b"}, {}},
        {{"prog", "--a", ""}, {{"--a", ""}}},
        {{"prog", "--a", "x", "--a", "y"}, {{"--a", "y"}}},
        {{"prog", "-", "--"}, {{"--", "1"}}},
        {{"prog", "--plan-file"}, {{"--plan-file", "1"}}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::parse_arguments(c.args), c.expected) << ::testing::PrintToString(c.args);
}

// The match is exact and case sensitive, and "=1" appended to the option breaks it. Unlike
// parse_arguments, this check also looks at the first element.
TEST(HasApplyUpdateOption, Table) {
    struct Case {
        Args args;
        bool expected;
    };
    const Case cases[] = {
        {{"prog", "--kovrel-apply-update"}, true},
        {{"--kovrel-apply-update"}, true},
        {{"prog", "--KOVREL-APPLY-UPDATE"}, false},
        {{"prog", "--kovrel-apply-update=1"}, false},
        {{"prog"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::has_apply_update_option(c.args), c.expected) << ::testing::PrintToString(c.args);
}

class IsHelperLaunch : public TempDirTest {};

// A launch needs both the option, in either order, and a plan path that names an existing file; a
// folder does not count. With --plan-file given twice the last one decides, as in parse_arguments.
TEST_F(IsHelperLaunch, Table) {
    write_file(dir / "plan.json", "{}");
    write_file(dir / "1", "{}");
    fs::create_directories(dir / "folder");
    const std::string plan = updater::path_to_utf8(dir / "plan.json");
    const std::string folder = updater::path_to_utf8(dir / "folder");
    const std::string missing = updater::path_to_utf8(dir / "missing.json");
    struct Case {
        Args args;
        bool expected;
    };
    const Case cases[] = {
        {{"prog", "--kovrel-apply-update", "--plan-file", plan}, true},
        {{"prog", "--plan-file", plan, "--kovrel-apply-update"}, true},
        {{"prog", "--plan-file", plan}, false},
        {{"prog", "--KOVREL-APPLY-UPDATE", "--plan-file", plan}, false},
        {{"prog", "--kovrel-apply-update", "--plan-file", folder}, false},
        {{"prog", "--kovrel-apply-update", "--plan-file", missing}, false},
        {{"prog", "--kovrel-apply-update"}, false},
        {{"prog", "--kovrel-apply-update", "--plan-file", plan, "--plan-file", missing}, false},
        {{"prog", "--kovrel-apply-update", "--plan-file", missing, "--plan-file", plan}, true},
        // A trailing "--plan-file" means "1", a file of that name in the
        // current directory.
        {{"prog", "--kovrel-apply-update", "--plan-file"}, true},
    };
    // The current directory belongs to the whole process, and the relative name "1" is resolved
    // against it. The checks below are EXPECT, not ASSERT, so a failed row still reaches the line
    // that restores it.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    for (const Case& c : cases)
        EXPECT_EQ(updater::is_helper_launch(c.args), c.expected) << ::testing::PrintToString(c.args);
    // With the file gone the same arguments must give false, which shows that the row above passed
    // because of the file and not because of the bare option.
    fs::remove(dir / "1");
    EXPECT_FALSE(updater::is_helper_launch({"prog", "--kovrel-apply-update", "--plan-file"}));
    fs::current_path(previous);
}

// The text is always wrapped in quotes, even when empty. Backslashes are doubled only where a
// quote follows, whether embedded or the closing one: two backslashes before an embedded quote
// become four, plus one to escape the quote, while those in the middle of a path stay as they are.
TEST(QuoteCommandArgument, Table) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"abc", "\"abc\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\dir\\\\\""},
        {"", "\"\""},
        {"tok\\", "\"tok\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b\\c", "\"a\\\\b\\c\""},
        {"\\\\\"", "\"\\\\\\\\\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::quote_command_argument(c.text), c.expected) << c.text;
        // Widening char by char is correct only while the texts in the table are ASCII.
        const std::wstring wide(c.text.begin(), c.text.end());
        EXPECT_EQ(updater::quote_command_argument(wide), std::wstring(c.expected.begin(), c.expected.end()))
            << c.text;
    }
}

// Both the narrow and the wide overload must give the same split. The closing quote ends a quoted
// program name, so "a"b c makes three arguments, while in later arguments quoted and bare parts
// join.
TEST(SplitCommandLine, FollowsTheWindowsReader) {
    for (const SplitCase& c : kSplitCases) {
        EXPECT_EQ(updater::split_command_line(std::string(c.line)), c.expected) << c.line;
        const std::string line(c.line);
        Args narrowed;
        for (const std::wstring& arg : updater::split_command_line(std::wstring(line.begin(), line.end())))
            narrowed.push_back(std::string(arg.begin(), arg.end()));
        EXPECT_EQ(narrowed, c.expected) << c.line;
    }
}

// The text stands before another quoted argument on purpose: if its final backslash were not
// doubled, the closing quote would be read as a literal one and "last" would run into it.
TEST(QuoteCommandArgument, EveryTextSurvivesTheSplit) {
    for (const char* text : kArgumentTexts) {
        const std::string line = updater::quote_program_path(std::string("C:\\Kovrel Saga\\game.exe")) +
                                 " --x " + updater::quote_command_argument(std::string(text)) + " " +
                                 updater::quote_command_argument(std::string("last"));
        EXPECT_EQ(updater::split_command_line(line), (Args{"C:\\Kovrel Saga\\game.exe", "--x", text, "last"}))
            << line;
    }
}

// The reader ends a quoted program name at the next quote and keeps backslashes literally, so a
// path ending in a backslash must not have it doubled; quote_command_argument would add one that
// the split returns.
TEST(QuoteProgramPath, IsTakenWithoutEscapes) {
    for (const char* path :
         {"C:\\Games\\Kovrel Saga\\game.exe", "/tmp/x y/KOVRELUpdateApply.exe", "C:\\dir\\"}) {
        EXPECT_EQ(updater::quote_program_path(std::string(path)), "\"" + std::string(path) + "\"");
        EXPECT_EQ(updater::split_command_line(updater::quote_program_path(std::string(path))), Args{path});
    }
}

// The log goes into a logs folder beside the plan file, which need not exist. Here the first
// --plan-file wins, and the argument after it is taken even when it starts with dashes:
// "--parent-pid" counts as a bare file name, giving logs/helper.log.
TEST(HelperLogPath, Table) {
    struct Case {
        Args args;
        fs::path expected;
    };
    const fs::path fallback = "KOVRELUpdateApply.log";
    const Case cases[] = {
        {{}, fallback},
        {{"prog"}, fallback},
        {{"prog", "--plan-file"}, fallback},
        {{"prog", "--other", "x"}, fallback},
        {{"prog", "--plan-file", "g/apply_plan.json"}, fs::path("g") / "logs" / "helper.log"},
        {{"prog", "--plan-file", "apply_plan.json"}, fs::path("logs") / "helper.log"},
        {{"prog", "--plan-file", "a/p.json", "--plan-file", "b/p.json"},
         fs::path("a") / "logs" / "helper.log"},
        {{"prog", "--plan-file", "--parent-pid", "4"}, fs::path("logs") / "helper.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(updater::helper_log_path(c.args), c.expected) << ::testing::PrintToString(c.args);
}

class HelperLog : public TempDirTest {};

// The stream is closed at the end of each pass, so the first line survives only if reopening
// appends instead of truncating.
TEST_F(HelperLog, CreatesItsFolderAndAppends) {
    const fs::path path = dir / "g" / "logs" / "helper.log";
    for (const char* line : {"[Updater] one", "[Updater] two"}) {
        std::ofstream log = updater::open_helper_log(path);
        ASSERT_TRUE(log.is_open());
        updater::LogSink sink = updater::log_file_sink(log);
        sink(line);
    }
    // Text mode decides the stored line break; both lines are there, in order.
    const std::string text = read_file(path);
    EXPECT_EQ(text.find("[Updater] one"), 0u);
    // Checked separately because npos is the largest value, so the order check below would pass on
    // a missing line.
    EXPECT_NE(text.find("[Updater] two"), std::string::npos);
    EXPECT_GT(text.find("[Updater] two"), text.find("[Updater] one"));
}

// A plain file named "g" keeps the folder from being created. Opening must then return a closed
// stream, writing to it must do nothing, and no log may appear elsewhere in the directory.
TEST_F(HelperLog, UnopenableFileDropsLines) {
    write_file(dir / "g", "a file where the folder should be");
    std::ofstream log = updater::open_helper_log(dir / "g" / "logs" / "helper.log");
    EXPECT_FALSE(log.is_open());
    updater::write_log_line(log, "[Updater] dropped");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"g"});
}

}  // namespace
}  // namespace updater_test
