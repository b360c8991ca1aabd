// Everything the tool writes goes through one ToolOutput: on a console, the
// lines a player or a studio reads on standard output, errors on standard
// error, and one progress bar that owns the terminal's last line; with
// --json, one JSON object per line on standard output and nothing else
// anywhere. The module's log lines ("[Updater] ...") go to the tool's log
// file, and to the console only with --verbose.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <iosfwd>
#include <string>
#include <vector>

#include "tools/json_lines.h"
#include "tools/progress_bar.h"
#include "updater/apply/updater.h"
#include "updater/client/client_job.h"

namespace updater {

// The name of the tool's log file in the "logs" folder of an installation's
// updater directory, beside the helper's "helper.log".
extern const char kToolLogName[];

struct ToolOutput {
    std::string command;
    bool json = false;
    bool verbose = false;
    std::ostream* out = nullptr;  // standard output unless a test says otherwise
    std::ostream* err = nullptr;  // standard error likewise
    bool terminal = false;        // `out` is a terminal: the bar is redrawn in place
    ProgressLine line;
    std::string bar;      // the bar on the terminal's last line; empty when none
    std::string phase;    // the phase of the last progress shown
    std::string pending;  // no terminal: the phase's one line, printed when the phase ends
    std::chrono::steady_clock::time_point last_event{};  // of the last JSON progress event
    std::string last_sent;                               // the JSON snapshot last written in this phase
    std::string unsent;  // a JSON snapshot held back by the rate limit, sent when its phase ends
    std::ofstream log_file;
    bool log_open = false;
    bool log_failed = false;
    fs::path log_install_dir;                   // empty: the command works on no installation
    std::vector<std::string> early_log;         // lines logged before the file was opened
    std::string route;                          // the route's name, for the JSON route event
    JobResult result;                           // what the result reports; commands fill it in
    // Set by an interrupt, and with --json by a reader that went away;
    // never null in the tool.
    std::atomic<bool>* cancel = nullptr;
};

// Takes "--json" and "--verbose" out of `args`, wherever they stand.
void take_output_options(std::vector<std::string>& args, ToolOutput& out);

// Sets up the streams (a terminal is looked for only without --json) and,
// with --json, writes the "hello" event. With --json, a line that cannot be
// written (the launcher closed its end) sets the cancel flag: nobody hears
// of the run any more, and a cancelled job leaves the installation as it was.
void start_tool_output(ToolOutput& out, const std::string& command);

// Names the installation whose log file the run appends to:
// <install_dir>/mydata/logs/update-tool.log, opened (with the lines logged
// so far) as soon as the updater directory "mydata" exists, never made for
// the log alone. When it cannot be opened, a warning says so once and log
// lines reach the console only with --verbose.
void open_tool_log(ToolOutput& out, const fs::path& install_dir);

// A line for the reader: standard output on a console, an info note in JSON.
void tool_say(ToolOutput& out, const std::string& text);
// A warning: "warning: <text>" on standard output, a warning note in JSON.
void tool_warn(ToolOutput& out, const std::string& text);
// A job's note: its text on standard output, a note or route event in JSON.
void tool_note(ToolOutput& out, const JobNote& note);
// A module log line: the log file; the console's standard error with
// --verbose; a log event in JSON.
void tool_log(ToolOutput& out, const std::string& line);

// Shows progress. A terminal redraws the bar; without one, the phase's last
// snapshot is printed as one line when the phase ends; JSON gets an event at
// a phase's first snapshot, at its end, and at most ten a second between.
void tool_progress(ToolOutput& out, const ToolProgress& progress);
// The current phase has ended: its bar stays as a line, or its one line is
// printed.
void end_progress(ToolOutput& out);

// Records a failure: the message on standard error ("kovrel-update-tool:
// <message>") or in the result event, and in the log. Returns exit code 1
// (2 for bad_argument).
int tool_error(ToolOutput& out, JobCode code, const std::string& message);

// Ends the run: ends the progress, logs the end, writes the result event
// (JSON), and returns `exit_code`. The result's code is ok for exit code 0,
// else the one a failure recorded (failed when none did).
int finish_tool_output(ToolOutput& out, int exit_code);

// An Updater whose log lines go to tool_log.
Updater tool_updater(ToolOutput& out);

// A progress sink for the module's records: the phase is `label`, then the
// record's stage where it names one ("pack read"); counts are of bytes or
// of files as the record says (bytes too with `bytes`).
ProgressSink progress_sink(ToolOutput& out, const std::string& label, bool bytes);

// The text of a progress snapshot as the console shows it, bar or line.
std::string progress_text(const ToolProgress& progress, std::size_t columns, bool bar);

}  // namespace updater
