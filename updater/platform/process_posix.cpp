// POSIX side of the process operations: process ids and signals stand in for
// handles and windows, and posix_spawn starts the game.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "updater/common/clock.h"
#include "updater/common/command_line.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"

extern char** environ;

namespace updater {
namespace {

// Polling interval of the waits: short against their 1 to 5 s timeouts.
constexpr std::int64_t kPollMs = 10;

pid_t pid_of(const ProcessHandle& process) { return static_cast<pid_t>(process.native); }

// Whole contents of a /proc file. Plain read(2): a process that is reaped
// while its file is read makes the read fail (ESRCH), which an istream turns
// into an exception rather than an error.
bool read_proc_file(const std::string& path, std::string& text) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// The fields of /proc/<pid>/stat after the command name, which may hold
// spaces and parentheses: element 0 is field 3 (the state letter).
bool stat_fields(const std::string& pid, std::vector<std::string>& fields) {
    std::string text;
    if (!read_proc_file("/proc/" + pid + "/stat", text)) return false;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    fields.clear();
    std::size_t at = close + 1;
    while ((at = text.find_first_not_of(" \n", at)) != std::string::npos) {
        const std::size_t end = text.find_first_of(" \n", at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return true;
}

// kill(pid, 0) still succeeds for a zombie, which has ended but waits for its
// own parent (not us) to reap it; the state letter in /proc tells them apart.
// A /proc file that cannot be read means the process went away meanwhile.
bool has_ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::vector<std::string> fields;
    if (!stat_fields(std::to_string(pid), fields)) return kill(pid, 0) != 0 && errno == ESRCH;
    return !fields.empty() && fields[0] == "Z";
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
bool start_ticks(const std::string& pid, unsigned long long& ticks) {
    std::vector<std::string> fields;
    if (!stat_fields(pid, fields) || fields.size() < 20) return false;
    const std::string& value = fields[19];
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
    ticks = std::strtoull(value.c_str(), nullptr, 10);
    return true;
}

}  // namespace

fs::path current_executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> args;
    std::string text;
    if (!read_proc_file("/proc/self/cmdline", text)) return args;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::uint64_t own_peak_memory_bytes() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

void hide_console_window() {}

bool open_process(std::uint32_t pid, ProcessHandle& process, std::string& error) {
    clear_last_error();
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        errno = ESRCH;
        error = last_error_text();
        return false;
    }
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        error = last_error_text();
        return false;
    }
    process.native = pid;
    return true;
}

bool started_after_current_process(const ProcessHandle& process) {
    unsigned long long theirs = 0, ours = 0;
    return start_ticks(std::to_string(pid_of(process)), theirs) && start_ticks("self", ours) && theirs > ours;
}

bool wait_for_process(const ProcessHandle& process, std::uint32_t timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (has_ended(pid_of(process))) return true;
        const std::int64_t waited = elapsed_ms(start, std::chrono::steady_clock::now());
        if (waited >= static_cast<std::int64_t>(timeout_ms)) return false;
        pause_for(std::min<std::int64_t>(kPollMs, static_cast<std::int64_t>(timeout_ms) - waited));
    }
}

bool has_process_ended(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return true;
    return has_ended(static_cast<pid_t>(pid));
}

void request_process_close(std::uint32_t pid) {
    if (pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) kill(static_cast<pid_t>(pid), SIGTERM);
}

bool terminate_process(const ProcessHandle& process, std::string& error) {
    clear_last_error();
    if (kill(pid_of(process), SIGKILL) != 0) {
        error = last_error_text();
        return false;
    }
    return true;
}

void close_process(ProcessHandle& process) { process.native = 0; }

bool start_process(const fs::path& program, const fs::path& working_dir, std::string& error) {
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc == 0) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        if (rc == 0) {
            std::string arg0 = program.native();
            char* argv[] = {&arg0[0], nullptr};
            pid_t child = 0;
            rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    if (rc != 0) {
        // posix_spawn reports its failure as a value, not through errno.
        errno = rc;
        error = last_error_text();
        return false;
    }
    return true;
}

}  // namespace updater

namespace updater {

bool start_process_with_command_line(const fs::path& program, const std::string& command_line,
                                     const fs::path& working_dir, std::uint32_t& pid, std::string& error,
                                     std::uint32_t& code) {
    std::vector<std::string> args = split_command_line(command_line);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    pid_t child = 0;
    if (rc == 0) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
        // As on Windows, where the helper inherits no handles: a helper that
        // kept the client's standard streams kept a launcher reading them
        // waiting for the end of the apply, long after the client had exited.
        for (int fd = 0; fd <= 2 && rc == 0; ++fd)
            rc =
                posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (rc != 0) {
        // posix_spawn reports its failure as a value, not through errno.
        errno = rc;
        error = last_error_text();
        code = static_cast<std::uint32_t>(rc);
        return false;
    }
    pid = static_cast<std::uint32_t>(child);
    return true;
}

}  // namespace updater
