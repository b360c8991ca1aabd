// What the helper's end-to-end tests need from the operating system: start a
// built program with a command line and a working directory, wait for it and
// read its exit code, and read the helper's information message. One body
// per system, like the module's own platform layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

struct ChildProcess {
    std::uintptr_t native = 0;  // Windows: process handle; POSIX: pid
    std::uint32_t pid = 0;
};

// A program the build produced, as the running test can start it.
fs::path built_program(const std::string& build_path);

// Starts `program` with `args` after argument 0, the way the client writes
// them (plain when they hold only letters, digits and "-", else quoted), in
// `cwd`. Standard error goes to `stderr_path` when it is not empty, and
// standard output to `stdout_path` likewise.
bool start_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 ChildProcess& child, const fs::path& stderr_path = fs::path(),
                 const fs::path& stdout_path = fs::path());

// Waits up to `timeout_ms`; false when the child is still running.
bool wait_child(ChildProcess& child, int timeout_ms, int& exit_code);

// Ends the child (if it still runs) and releases it.
void kill_child(ChildProcess& child);

// The exit code a terminated parent shows: 0 on Windows (TerminateProcess
// with 0), 128 + SIGKILL on POSIX.
int terminated_exit_code();

// The line break the helper's text-mode log stores.
std::string log_line_break();

// What the fake game records when asked to close: one line per window on
// Windows, the signal on POSIX.
std::vector<std::string> expected_close_records();

// Waits for the direct-launch message of `child`, returns its text and
// dismisses it. Windows: the message box captioned "Kovrel Saga" owned by
// the child, read and closed with OK. POSIX: the child's standard error,
// once it has exited.
bool take_information_message(ChildProcess& child, const fs::path& stderr_path, std::string& text);

// Makes `link` a symbolic link to `target` (a directory when `directory`).
// Windows: where the system cannot (Wine implements no reparse points), the
// link is made on Wine's Unix side with ln, which Wine then shows as a link
// where it shows one at all. On failure `why` says what stopped it.
bool make_symbolic_link(const fs::path& target, const fs::path& link, bool directory, std::string& why);

// Runs `script` with the machine's own /bin/sh (under Wine: the Unix side's),
// with `paths` as $1, $2, ... in the host's own spelling; true when it
// succeeded. For peer tools that exist only as host programs (minisign).
bool run_host_shell(const std::string& script, const std::vector<fs::path>& paths, const fs::path& cwd,
                    std::string& why);

// Removes links made by make_symbolic_link from the host's side, as they were
// made: Wine shows a link to a folder as the folder, and removing it there
// (as a test's temporary directory is removed) empties the folder it leads to.
inline bool remove_symbolic_links(const std::vector<fs::path>& links, std::string& why) {
    return links.empty() || run_host_shell("rm -f \"$@\"", links, links.front().parent_path(), why);
}

// Sets an environment variable of this process (and of the children it
// starts from now on); an empty value removes it.
void set_environment_variable(const std::string& name, const std::string& value);

// Sets the user's proxy where the system keeps one of its own (Windows: the
// Internet settings' fixed proxy list and bypass list); an empty `proxies`
// removes it again. False where the system has no such settings (POSIX:
// the environment is the configuration) or they cannot be written.
bool set_system_proxy(const std::string& proxies, const std::string& bypass);

// True when the test runs under Wine (which implements some system checks
// differently); always false on POSIX.
bool running_under_wine();

}  // namespace updater_test
