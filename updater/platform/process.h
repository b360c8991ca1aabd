// Processes as the helper sees them: its own command line and console, the
// parent client it shuts down, and the game it starts again. Windows works on
// process handles and top-level windows; POSIX on process ids and signals,
// with the same contracts so that the helper's log reads the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

// Another process, opened for waiting and termination. Windows: a HANDLE with
// SYNCHRONIZE, PROCESS_TERMINATE and PROCESS_QUERY_LIMITED_INFORMATION.
// POSIX: the process id itself.
struct ProcessHandle {
    std::uintptr_t native = 0;  // 0: not open
};

// The process's own command line as UTF-8 arguments, element 0 the program
// as the launcher wrote it. Windows: GetCommandLineW split by
// split_command_line, as CommandLineToArgvW splits it (an empty line gives
// the program's own path), an unconvertible argument kept as an empty
// string. POSIX: /proc/self/cmdline.
std::vector<std::string> command_line_arguments();

// The running program's own file (Windows: GetModuleFileNameW; POSIX:
// /proc/self/exe); empty when the system does not say.
fs::path current_executable_path();

// The most memory this process has held so far, in bytes: the peak working
// set on Windows, the peak resident set (ru_maxrss) on POSIX; 0 when unknown.
// For benchmarks.
std::uint64_t own_peak_memory_bytes();

// Hides the console window the process was given, if any. POSIX: nothing.
void hide_console_window();

// Opens process `pid`. On failure `error` is last_error_text() of the failing
// call. POSIX: a pid that cannot be a process (0, or beyond the pid range)
// fails with "No such process" instead of reaching kill(), where it would
// name a process group.
bool open_process(std::uint32_t pid, ProcessHandle& process, std::string& error);

// True only when the system says `process` was created after this one, so
// that it cannot be the process that started this one (its id was freed and
// given to a newer process). False when either start time is unknown.
// Windows: GetProcessTimes; POSIX: the start time in /proc/<pid>/stat, in
// clock ticks, so that a process started in the same tick counts as older.
bool started_after_current_process(const ProcessHandle& process);

// Waits up to `timeout_ms` for the process to end; true only when it has
// ended. POSIX: polls, and counts a zombie (ended, not yet reaped by its own
// parent) as ended.
bool wait_for_process(const ProcessHandle& process, std::uint32_t timeout_ms);

// Asks every top-level window of process `pid`, hidden ones included, to
// close (WM_CLOSE, posted, never sent). POSIX: SIGTERM to the process.
void request_process_close(std::uint32_t pid);

// Ends the process with exit code 0. POSIX: SIGKILL. On failure `error` is
// last_error_text() of the failing call.
bool terminate_process(const ProcessHandle& process, std::string& error);

void close_process(ProcessHandle& process);

// True only when no process with id `pid` runs any more. A process that
// cannot be asked (access denied) counts as running. Windows: OpenProcess
// refusing the id as invalid, or the process signalled. POSIX: kill(pid, 0)
// failing with ESRCH, or a zombie.
bool has_process_ended(std::uint32_t pid);

// Starts `program` with the quoted program path as its whole command line
// (argument 0 only) and `working_dir` as its current directory, passed as it
// is (an empty one included), and does not wait for it. On failure `error` is
// last_error_text() of the failing call.
bool start_process(const fs::path& program, const fs::path& working_dir, std::string& error);

// Starts `program` with `command_line` as its whole command line (argument 0
// included, quoted as quote_program_path and quote_command_argument do) in
// `working_dir`, and does not wait for it; `pid` is the new process's id. On
// failure `error` is last_error_text() of the failing call and `code` the
// system's code for it (GetLastError, read after the text; errno on POSIX).
// The new process's standard streams lead nowhere (POSIX: /dev/null;
// Windows: no handle is inherited), so it holds none of the caller's pipes.
// POSIX has no command line, only an argument vector: the line is split
// with split_command_line, which follows CommandLineToArgvW's rules, so that
// an argument quoted wrongly arrives as wrongly here as on Windows.
bool start_process_with_command_line(const fs::path& program,
                                     const std::filesystem::path::string_type& command_line,
                                     const fs::path& working_dir, std::uint32_t& pid, std::string& error,
                                     std::uint32_t& code);

}  // namespace updater
