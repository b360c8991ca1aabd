// POSIX side of the end-to-end test harness: posix_spawn and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"

// Starts programs with posix_spawn and polls for their end; the state these steps share is the pid
// in ChildProcess::native. A successful start sets it, and whichever of wait_child or kill_child
// reaps the child sets it back to 0, after which kill_child does nothing. take_information_message
// only peeks at the exit, so it has to come before the call that reaps. run_host_shell is built
// from the same start, wait and kill steps.
extern char** environ;

namespace updater_test {

fs::path built_program(const std::string& build_path) { return build_path; }

bool start_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 ChildProcess& child, const fs::path& stderr_path, const fs::path& stdout_path) {
    // argv points into these strings, so the vector must be complete before the pointers are
    // taken: a later push_back could move the strings and leave them dangling.
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they were added, so a relative output path is
    // resolved against `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; on failure `child` keeps its old values.
    if (rc != 0) return false;
    child.native = static_cast<std::uintptr_t>(pid);
    child.pid = static_cast<std::uint32_t>(pid);
    return true;
}

bool wait_child(ChildProcess& child, int timeout_ms, int& exit_code) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, which lets the loop watch the deadline.
        const pid_t done = waitpid(static_cast<pid_t>(child.native), &status, WNOHANG);
        if (done == static_cast<pid_t>(child.native)) {
            // A child ended by SIGKILL (9) gives 128 + 9 = 137, the value of terminated_exit_code.
            exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Once reaped, the pid may be reused, and a stale one would let kill_child hit another
            // process.
            child.native = 0;
            return true;
        }
        // Tested after waitpid, so a timeout of 0 still polls once.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void kill_child(ChildProcess& child) {
    if (child.native == 0) return;
    kill(static_cast<pid_t>(child.native), SIGKILL);
    int status = 0;
    // Without this the killed child would stay a zombie.
    waitpid(static_cast<pid_t>(child.native), &status, 0);
    child.native = 0;
}

int terminated_exit_code() { return 128 + SIGKILL; }

std::string log_line_break() { return "\n"; }

std::vector<std::string> expected_close_records() { return {"SIGTERM"}; }

bool take_information_message(ChildProcess& child, const fs::path& stderr_path, std::string& text) {
    // The text is complete once the child has exited; WNOWAIT leaves it to
    // the caller's wait_child to reap it and read the exit code.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        siginfo_t info;
        // waitid also returns 0 when nothing has exited yet; only a nonzero si_pid tells the two
        // apart.
        std::memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(child.native), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
            return false;
        if (info.si_pid != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    text = read_file(stderr_path);
    // Drops one line break at most: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return true;
}

bool make_symbolic_link(const fs::path& target, const fs::path& link, bool directory, std::string& why) {
    std::error_code ec;
    if (directory) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    if (ec) why = ec.message();
    return !ec;
}

bool run_host_shell(const std::string& script, const std::vector<fs::path>& paths, const fs::path& cwd,
                    std::string& why) {
    // The final "sh" is $0, so the first path becomes $1.
    std::vector<std::string> args = {"-c", "set -e; " + script, "sh"};
    for (const fs::path& path : paths) args.push_back(path.string());
    ChildProcess shell;
    if (!start_child("/bin/sh", args, cwd, shell)) {
        why = "cannot start the shell";
        return false;
    }
    int exit_code = -1;
    if (!wait_child(shell, 60000, exit_code)) {
        kill_child(shell);
        why = "the shell's script did not end: " + script;
        return false;
    }
    if (exit_code != 0) why = "the shell's script failed (" + std::to_string(exit_code) + "): " + script;
    return exit_code == 0;
}

bool running_under_wine() { return false; }

void set_environment_variable(const std::string& name, const std::string& value) {
    if (value.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), value.c_str(), 1);
}

bool set_system_proxy(const std::string&, const std::string&) { return false; }

}  // namespace updater_test
