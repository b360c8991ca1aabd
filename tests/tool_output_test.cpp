// The tool's output on its own: the JSON lines read back by the module's
// reader, and the progress bar that another line never lands inside.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/json_lines.h"
#include "tools/tool_output.h"
#include "updater/json/json_parser.h"
#include "updater/paths/name_rules.h"

namespace updater {
namespace {

JsonValue parsed(const std::string& line) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(parse_json(line, value, error)) << error << ": " << line;
    EXPECT_EQ(value.kind, JsonKind::Object) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;
    return value;
}

// Whatever bytes a message carries (a path in the active code page, a
// server's control characters), its event is one line of valid UTF-8 JSON
// that gives the text back, bad bytes as "?".
TEST(JsonLinesTest, AnyTextBecomesOneReadableLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string read_back;
    };
    const Case cases[] = {
        {"plain", "[Updater] Downloaded a.zip", "[Updater] Downloaded a.zip"},
        {"quotes and backslashes", "C:\\games\\\"x\"", "C:\\games\\\"x\""},
        {"line breaks and tabs", "a\nb\r\tc", "a\nb\r\tc"},
        {"other control bytes", std::string("a\x01\x1b[2Jb"), "a??[2Jb"},
        {"UTF-8 kept", "m\xC3\xBCnze \xE5\x9C\xB0 \xF0\x9F\x8E\xAE",
         "m\xC3\xBCnze \xE5\x9C\xB0 \xF0\x9F\x8E\xAE"},
        {"a code-page byte", "caf\xE9.pak", "caf?.pak"},
        {"a cut sequence at the end", "x\xE5\x9C", "x??"},
        {"an overlong form", "\xC0\xAF", "??"},
        {"a surrogate", "\xED\xA0\x80", "???"},
    };
    for (const Case& c : cases) {
        const std::string line = json_log_event(c.text);
        EXPECT_TRUE(is_valid_utf8(line)) << c.name;
        const JsonValue value = parsed(line);
        EXPECT_EQ(value.member("event").as_string(""), "log") << c.name;
        EXPECT_EQ(value.member("line").as_string(""), c.read_back) << c.name;
    }
}

TEST(JsonLinesTest, EventsCarryTheirFields) {
    EXPECT_EQ(parsed(json_hello_event("pack")).member("version").as_uint64(0), 1u);

    ToolProgress progress;
    progress.phase = "downloading";
    progress.bytes_done = 5000000000ull;  // past 32 bits
    progress.bytes_total = 6000000000ull;
    progress.bytes_per_second = 123;
    progress.name = "build-8-full.zip";
    const JsonValue p = parsed(json_progress_event(progress));
    EXPECT_EQ(p.member("phase").as_string(""), "downloading");
    EXPECT_EQ(p.member("bytes_done").as_uint64(0), 5000000000ull);
    EXPECT_EQ(p.member("bytes_total").as_uint64(0), 6000000000ull);
    EXPECT_EQ(p.member("bytes_per_second").as_uint64(0), 123u);

    JobNote route;
    route.kind = JobNote::Kind::route;
    route.text = "update through the patch";
    const JsonValue r = parsed(json_note_event(route, "patch"));
    EXPECT_EQ(r.member("event").as_string(""), "route");
    EXPECT_EQ(r.member("route").as_string(""), "patch");

    JobNote finding;
    finding.kind = JobNote::Kind::finding;
    finding.path = "maps/a.bin";
    finding.state = "damaged";
    const JsonValue f = parsed(json_note_event(finding, ""));
    EXPECT_EQ(f.member("kind").as_string(""), "finding");
    EXPECT_EQ(f.member("path").as_string(""), "maps/a.bin");
    EXPECT_EQ(f.member("state").as_string(""), "damaged");

    JobResult result;
    result.code = JobCode::cancelled;
    result.message = "cancelled";
    result.installed_build = 7;
    result.offered_build = 8;
    result.bytes_fetched = 4294967296ull;
    ToolEnd end;
    end.command = "update";
    end.exit_code = 1;
    const JsonValue e = parsed(json_result_event(result, end));
    EXPECT_EQ(e.member("event").as_string(""), "result");
    EXPECT_EQ(e.member("code").as_uint64(99), 7u);
    EXPECT_EQ(e.member("code_name").as_string(""), "cancelled");
    EXPECT_EQ(e.member("exit_code").as_uint64(99), 1u);
    EXPECT_EQ(e.member("installed_build").as_uint64(0), 7u);
    EXPECT_EQ(e.member("offered_build").as_uint64(0), 8u);
    EXPECT_EQ(e.member("bytes_fetched").as_uint64(0), 4294967296ull);
}

// A console on a terminal: a line written while a bar is shown clears the
// bar's line first and draws the bar again after it, whatever stream the
// line goes to.
TEST(ToolOutputTest, ALineNeverLandsInsideTheBar) {
    struct Case {
        const char* name;
        bool sequences;
        bool to_err;
        std::string expected_out;
        std::string expected_err;
    };
    const std::string bar = "\rdownload [##########..........]  50.0% 1.0/2.0 MiB";
    const Case cases[] = {
        {"a note, escape sequences", true, false, bar + "\x1b[K\r\x1b[Kmanifest signed\n" + bar + "\x1b[K",
         ""},
        {"a log line on stderr", true, true, bar + "\x1b[K\r\x1b[K" + bar + "\x1b[K", "[Updater] x\n"},
        {"a note, an old console", false, false,
         bar + "\r" + std::string(50, ' ') + "\rmanifest signed\n" + bar, ""},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        ToolOutput tool;
        tool.out = &out;
        tool.err = &err;
        tool.verbose = true;
        start_tool_output(tool, "update");
        tool.terminal = true;
        tool.line.columns = 80;
        tool.line.sequences = c.sequences;
        ToolProgress progress;
        progress.phase = "download";
        progress.bytes_done = 1048576;
        progress.bytes_total = 2 * 1048576;
        tool_progress(tool, progress);
        if (c.to_err)
            tool_log(tool, "[Updater] x");
        else
            tool_say(tool, "manifest signed");
        EXPECT_EQ(out.str(), c.expected_out) << c.name;
        EXPECT_EQ(err.str(), c.expected_err) << c.name;
    }
}

// Without a terminal a phase writes one line, its last snapshot, when it
// ends; JSON gets every phase's first and last snapshot.
TEST(ToolOutputTest, OneLineAPhaseWithoutATerminal) {
    for (const bool json : {false, true}) {
        std::ostringstream out, err;
        ToolOutput tool;
        tool.out = &out;
        tool.err = &err;
        tool.json = json;
        start_tool_output(tool, "pack");
        ToolProgress progress;
        progress.phase = "pack read";
        progress.bytes_total = 1000;
        for (progress.bytes_done = 0; progress.bytes_done <= 1000; progress.bytes_done += 10)
            tool_progress(tool, progress);
        progress.phase = "pack write";
        progress.bytes_done = 7;
        tool_progress(tool, progress);
        finish_tool_output(tool, 0);
        if (!json) {
            EXPECT_EQ(out.str(), "pack read: 0.0/0.0 MiB (100.0%)\npack write: 0.0/0.0 MiB (0.7%)\n");
        } else {
            std::istringstream lines(out.str());
            std::string line;
            std::vector<std::string> events;
            while (std::getline(lines, line)) events.push_back(parsed(line).member("event").as_string(""));
            // hello, pack read at 0, at 1000, pack write, result
            EXPECT_EQ(events,
                      (std::vector<std::string>{"hello", "progress", "progress", "progress", "result"}));
        }
        EXPECT_EQ(err.str(), "");
    }
}

// A failure in the middle of a phase: first where the phase stopped, then
// the error, then (JSON) the result with the failure's code.
TEST(ToolOutputTest, AFailureEndsThePhaseFirst) {
    for (const bool json : {false, true}) {
        std::ostringstream both;
        ToolOutput tool;
        tool.out = &both;
        tool.err = &both;
        tool.json = json;
        start_tool_output(tool, "update");
        ToolProgress progress;
        progress.phase = "download";
        progress.bytes_done = 524288;
        progress.bytes_total = 1048576;
        tool_progress(tool, progress);
        progress.bytes_done = 786432;
        tool_progress(tool, progress);
        EXPECT_EQ(finish_tool_output(tool, tool_error(tool, JobCode::network, "download failed: x")), 1);
        if (!json) {
            EXPECT_EQ(both.str(), "download: 0.8/1.0 MiB (75.0%)\nkovrel-update-tool: download failed: x\n");
            continue;
        }
        std::istringstream lines(both.str());
        std::vector<JsonValue> events;
        for (std::string line; std::getline(lines, line);) events.push_back(parsed(line));
        ASSERT_EQ(events.size(), 5u) << both.str();  // hello, two snapshots, the failure's log line, result
        EXPECT_EQ(events[2].member("bytes_done").as_uint64(0), 786432u) << "the last snapshot before the end";
        EXPECT_EQ(events[3].member("event").as_string(""), "log");
        EXPECT_EQ(events[4].member("code_name").as_string(""), "network");
        EXPECT_EQ(events[4].member("message").as_string(""), "download failed: x");
    }
}

// A launcher that closed its end of the JSON lines cancels the job; a
// console's reader that went away does not stop what the player asked for.
TEST(ToolOutputTest, AReaderThatWentAwayCancelsAJsonRun) {
    for (const bool json : {false, true}) {
        std::ostringstream out, err;
        std::atomic<bool> cancel{false};
        ToolOutput tool;
        tool.out = &out;
        tool.err = &err;
        tool.json = json;
        tool.cancel = &cancel;
        start_tool_output(tool, "update");
        EXPECT_FALSE(cancel.load());
        out.setstate(std::ios::badbit);  // as a write to a closed pipe leaves it
        tool_say(tool, "manifest signed");
        EXPECT_EQ(cancel.load(), json);
    }
}

}  // namespace
}  // namespace updater
