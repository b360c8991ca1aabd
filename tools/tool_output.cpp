// The tool's console and JSON lines: where each kind of output goes, and
// the progress bar that owns the terminal's last line.
#include "tools/tool_output.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "updater/common/clock.h"
#include "updater/common/path_text.h"
#include "updater/platform/console.h"
#include "updater/platform/fs.h"

namespace updater {

// Routes the tool's messages, log lines and progress to the console, to JSON events or to the log
// file, with all state held in one ToolOutput. start_tool_output must come first, because it sets
// the streams the other functions write to. Progress snapshots pass through tool_progress, which
// shows, holds back or replaces them until end_progress closes the phase. Log lines wait in memory
// until the log file can be opened, and finish_tool_output closes the run with the last log line
// and the result event.
const char kToolLogName[] = "update-tool.log";

namespace {

// Lines kept for a log file not open yet; a run that never opens one (a
// command without an installation) drops them, bounded meanwhile.
constexpr std::size_t kMaxEarlyLogLines = 10000;
constexpr auto kJsonProgressInterval = std::chrono::milliseconds(100);

// Another line must not land inside the bar: the bar's line is cleared
// first, and the bar drawn again below the line.
void write_line(ToolOutput& out, std::ostream& stream, const std::string& text) {
    // The bar is cleared even when the text goes to standard error, as both streams may show on
    // the same terminal. out.bar keeps the bar's text, so it can be drawn again without a new
    // snapshot.
    const bool bar = out.terminal && !out.bar.empty();
    if (bar) out.line.erase();
    stream << text << "\n" << std::flush;
    if (bar) out.line.draw(out.bar);
}

void write_event(ToolOutput& out, const std::string& event) {
    *out.out << event << "\n" << std::flush;
    // Tested after the flush, so that a write which fails only when the buffer is emptied is
    // noticed at once. The stream stays in its failed state, so later events set the flag again.
    if (!*out.out && out.cancel) out.cancel->store(true);
}

void write_log_file(ToolOutput& out, const std::string& line) {
    out.log_file << line << '\n';
    // Flushed line by line, so that a run that ends abruptly leaves its last lines in the file.
    out.log_file.flush();
}

// Bytes decide when their total is known, and files otherwise. With neither total known a snapshot
// is never complete, so 0 of 0 does not pass for an end.
bool complete(const ToolProgress& p) {
    return p.bytes_total > 0 ? p.bytes_done >= p.bytes_total
                             : p.files_total > 0 && p.files_done >= p.files_total;
}

}  // namespace

void take_output_options(std::vector<std::string>& args, ToolOutput& out) {
    std::vector<std::string> kept;
    for (const std::string& arg : args) {
        if (arg == "--json")
            out.json = true;
        else if (arg == "--verbose")
            out.verbose = true;
        else
            kept.push_back(arg);
    }
    // The other arguments keep their order, which the commands rely on for their positional ones.
    args.swap(kept);
}

void start_tool_output(ToolOutput& out, const std::string& command) {
    out.command = command;
    if (out.out == nullptr) out.out = &std::cout;
    if (out.err == nullptr) out.err = &std::cerr;
    // Set before anything is drawn, as the progress line writes through its own pointer.
    out.line.out = out.out;
    if (out.json) {
        write_event(out, json_hello_event(command));
        return;
    }
    // Only the real standard output is probed; a stream supplied by the caller keeps the terminal
    // flag it came with.
    if (out.out == &std::cout) out.terminal = open_terminal_progress(out.line);
}

namespace {

// Opens the log once the installation has its updater directory: a run
// refused before (a bad signature, a mistyped folder) leaves an
// installation without one exactly as it was.
void try_open_log(ToolOutput& out) {
    // Called again for each log line, so a finished or failed attempt must end here. log_failed is
    // what limits the warning to one.
    if (out.log_open || out.log_failed || out.log_install_dir.empty()) return;
    std::error_code ec;
    const fs::path updater_dir = out.log_install_dir / "mydata";
    // Returns without setting log_failed, so that a later call tries again once the directory
    // exists.
    if (file_kind(updater_dir, ec) != FileKind::directory) return;
    const fs::path logs = updater_dir / "logs";
    if (make_directories(logs, ec)) {
        // Text mode, as the helper's: CR LF on Windows.
        out.log_file.open(logs / kToolLogName, std::ios::out | std::ios::app);
    }
    if (!out.log_file.is_open()) {
        out.log_failed = true;
        tool_warn(out, "cannot open the log file " + path_to_utf8(logs / kToolLogName) +
                           (ec ? " (" + ec.message() + ")" : std::string()) +
                           "; log lines are shown only with --verbose");
        return;
    }
    out.log_open = true;
    // The start line goes in first, then the early lines in the order they were logged. tool_log
    // opens the file before writing its own line, which therefore follows them.
    write_log_file(out, "[Updater] kovrel-update-tool " + out.command + " started at " + utc_timestamp());
    for (const std::string& line : out.early_log) write_log_file(out, line);
    out.early_log.clear();
}

}  // namespace

void open_tool_log(ToolOutput& out, const fs::path& install_dir) {
    // Kept even when the file cannot be opened yet; tool_log and finish_tool_output try again with
    // it.
    out.log_install_dir = install_dir;
    try_open_log(out);
}

void tool_say(ToolOutput& out, const std::string& text) {
    if (out.json) {
        JobNote note;
        note.text = text;
        write_event(out, json_note_event(note, std::string()));
        return;
    }
    write_line(out, *out.out, text);
}

void tool_warn(ToolOutput& out, const std::string& text) {
    if (out.json) {
        JobNote note;
        note.kind = JobNote::Kind::warning;
        note.text = text;
        write_event(out, json_note_event(note, std::string()));
        return;
    }
    write_line(out, *out.out, "warning: " + text);
}

void tool_note(ToolOutput& out, const JobNote& note) {
    if (out.json) {
        write_event(out, json_note_event(note, out.route));
        return;
    }
    write_line(out, *out.out, note.text);
}

void tool_log(ToolOutput& out, const std::string& line) {
    // Tried before the line is stored, so the line that finds the directory present goes straight
    // to the file. Once the early buffer is full, newer lines are dropped and the start of the run
    // is kept.
    try_open_log(out);
    if (out.log_open)
        write_log_file(out, line);
    else if (out.early_log.size() < kMaxEarlyLogLines)
        out.early_log.push_back(line);
    if (out.json)
        write_event(out, json_log_event(line));
    else if (out.verbose)
        write_line(out, *out.err, line);
}

std::string progress_text(const ToolProgress& p, std::size_t columns, bool bar) {
    // Files are counted only when they have a total and bytes have none. With no total at all the
    // text falls back to bytes at 0%.
    const bool bytes = p.bytes_total > 0 || p.files_total == 0;
    const std::uint64_t done = bytes ? p.bytes_done : p.files_done;
    const std::uint64_t total = bytes ? p.bytes_total : p.files_total;
    const double percent =
        total > 0 ? std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 0.0;
    std::string counts = count_text(done, total, bytes);
    // The comparison keeps the bytes left at 0 when done has passed total, where the unsigned
    // subtraction would wrap to a huge number.
    if (bytes && p.bytes_per_second > 0)
        counts += " " + rate_text(static_cast<double>(p.bytes_per_second), total > done ? total - done : 0);
    if (bar) return compose_progress_line(p.phase, percent, counts, p.name, columns);
    char percent_text[16];
    std::snprintf(percent_text, sizeof percent_text, "%.1f%%", percent);
    return p.phase + ": " + counts + " (" + percent_text + ")" + (p.name.empty() ? "" : " " + p.name);
}

void tool_progress(ToolOutput& out, const ToolProgress& progress) {
    // The old phase is closed before its name is replaced, so its bar or pending line is finished
    // and the JSON state starts empty. Since end_progress clears the phase, a later snapshot with
    // the same name counts as new again.
    const bool new_phase = progress.phase != out.phase;
    if (new_phase) end_progress(out);
    out.phase = progress.phase;
    if (out.json) {
        const auto now = std::chrono::steady_clock::now();
        const std::string event = json_progress_event(progress);
        // The same snapshot twice (a file's end reported by two layers) says nothing new.
        if (event == out.last_sent) return;
        // With snapshots at 0, 40 and 120 ms in a new phase, the first is sent, the second held
        // back and the third sent, being 120 ms after the first. A complete snapshot does not wait
        // for the interval.
        if (new_phase || complete(progress) || now - out.last_event >= kJsonProgressInterval) {
            out.last_sent = event;
            write_event(out, event);
            out.last_event = now;
            out.unsent.clear();
        } else {
            // Replaces a snapshot held earlier, so at most the newest one is sent when the phase
            // ends.
            out.unsent = event;
        }
        return;
    }
    if (out.terminal) {
        out.bar = progress_text(progress, out.line.columns, true);
        out.line.draw(out.bar);
        return;
    }
    out.pending = progress_text(progress, 0, false);
}

void end_progress(ToolOutput& out) {
    out.phase.clear();
    if (out.json) {
        if (!out.unsent.empty() && out.unsent != out.last_sent) write_event(out, out.unsent);
        out.last_sent.clear();
        out.unsent.clear();
        return;
    }
    if (out.terminal && !out.bar.empty()) {
        out.line.finish();
        // Cleared once the line is finished, or write_line would draw the ended bar again below
        // the next message.
        out.bar.clear();
    }
    if (!out.pending.empty()) {
        *out.out << out.pending << "\n" << std::flush;
        out.pending.clear();
    }
}

int tool_error(ToolOutput& out, JobCode code, const std::string& message) {
    // Where the phase stopped, then why.
    end_progress(out);
    // Stored for finish_tool_output, which reports this code in the log and the result event. With
    // --json the message reaches the reader through that event, and standard error stays silent.
    out.result.code = code;
    out.result.message = message;
    tool_log(out, "[Updater] kovrel-update-tool " + out.command + " failed: " + message);
    if (!out.json) write_line(out, *out.err, "kovrel-update-tool: " + message);
    return code == JobCode::bad_argument ? 2 : 1;
}

int finish_tool_output(ToolOutput& out, int exit_code) {
    end_progress(out);
    // A failure recorded its own code; the result's default is failed.
    if (exit_code == 0) out.result.code = JobCode::ok;
    // The command may have made the updater directory after the last log line, so this is the last
    // chance to write the early lines.
    try_open_log(out);
    const std::string end = "[Updater] kovrel-update-tool " + out.command +
                            " ended: " + job_code_name(out.result.code) + " (exit code " +
                            std::to_string(exit_code) + ")";
    if (out.log_open) write_log_file(out, end);
    if (out.json) {
        ToolEnd tool_end;
        tool_end.command = out.command;
        tool_end.exit_code = exit_code;
        write_event(out, json_result_event(out.result, tool_end));
    }
    return exit_code;
}

Updater tool_updater(ToolOutput& out) {
    Updater updater;
    // Captures out by reference, so out must outlive the returned Updater and its copies.
    updater.log = [&out](const std::string& line) { tool_log(out, line); };
    return updater;
}

ProgressSink progress_sink(ToolOutput& out, const std::string& label, bool bytes) {
    // The label is copied into the sink but out is held by reference, so out must outlive the
    // sink.
    return [&out, label, bytes](const ProgressRecord& record) {
        ToolProgress progress;
        progress.phase = record.stage.empty() ? label : label + " " + record.stage;
        progress.name = record.name;
        if (bytes || record.bytes) {
            progress.bytes_done = record.done;
            progress.bytes_total = record.total;
        } else {
            progress.files_done = record.done;
            progress.files_total = record.total;
        }
        tool_progress(out, progress);
    };
}

}  // namespace updater
