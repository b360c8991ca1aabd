// The tool's JSON lines: one object per line on standard output, for a
// launcher that drives the tool without reading prose. Each function
// composes one event's text (without its line break); docs/json-lines.md
// lists the events and their fields, which only ever grow.
#pragma once

#include <cstdint>
#include <string>

#include "updater/client/client_job.h"

namespace updater {

// The version of the events' fields, carried by the first event ("hello").
// Raised only when a field changes meaning; new fields and events keep it.
constexpr int kJsonLinesVersion = 1;

// A progress snapshot as the console and the JSON lines show it: the phase
// as a name ("downloading", or for pack "pack read"), with counts of bytes
// and of files; totals are 0 while unknown.
struct ToolProgress {
    std::string phase;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_per_second = 0;
    std::string name;
};

// What a command ended with, beyond the job's own result: the command and
// the process's exit code.
struct ToolEnd {
    std::string command;
    int exit_code = 0;
};

std::string json_hello_event(const std::string& command);
std::string json_progress_event(const ToolProgress& progress);
std::string json_log_event(const std::string& line);
// A note of kind route becomes a "route" event carrying the route's name;
// every other kind a "note" event.
std::string json_note_event(const JobNote& note, const std::string& route);
std::string json_result_event(const JobResult& result, const ToolEnd& end);

// The text as a JSON string literal with its quotes: the module's escaping,
// after any byte that is not part of valid UTF-8 has become "?" (a path in
// the active code page would otherwise make the line unreadable to a strict
// reader).
std::string json_quoted(const std::string& text);

}  // namespace updater
