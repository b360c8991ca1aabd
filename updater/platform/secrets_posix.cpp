// POSIX bodies: termios for the silent prompt, open(O_EXCL) with mode 0600
// for the secret file.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "updater/common/path_text.h"
#include "updater/platform/secrets.h"

namespace updater {

// Reads a password with terminal echo off and creates a secret file that must not exist yet. The
// prompt saves the terminal settings, changes them, reads byte by byte and puts the saved ones
// back on every path after the change. The file writer keeps the first error code it meets through
// write, sync and close, and removes the file if there was one.
bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool read_password_from_terminal(const std::string& prompt, std::string& password, std::string& error) {
    if (!stdin_is_terminal()) {
        error = "no terminal to ask for the password on";
        return false;
    }
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        error = std::string("cannot read terminal settings: ") + std::strerror(errno);
        return false;
    }
    termios silent = saved;
    // ECHONL still echoes the Enter key's newline, so later output starts on its own line.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // TCSAFLUSH drops unread input, so keys typed before the prompt do not become part of the
    // password.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
        error = std::string("cannot turn terminal echo off: ") + std::strerror(errno);
        return false;
    }
    password.clear();
    bool ok = true;
    for (;;) {
        char c = 0;
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // End of input or an error after some characters keeps what was read; with none it fails.
        // A bare Enter succeeds with an empty password.
        if (got <= 0) {
            ok = !password.empty();
            break;
        }
        if (c == '\n' || c == '\r') break;
        password.push_back(c);
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!ok) error = "no password entered";
    return ok;
}

bool write_new_private_file(const fs::path& path, const std::string& contents, std::string& error) {
    // O_EXCL joins the existence check and the creation in one step, and a symbolic link in that
    // place counts as existing.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int code = errno;
        error = code == EEXIST
                    ? "already exists: " + path_to_utf8(path)
                    : "cannot write secret file: " + path_to_utf8(path) + " (" + std::strerror(code) + ")";
        return false;
    }
    // The mode given to open() is narrowed by the umask, never widened; set it
    // exactly in case a umask of 0 met an odd default elsewhere.
    fchmod(fd, 0600);
    std::size_t done = 0;
    int code = 0;
    while (done < contents.size()) {
        const ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it.
            code = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (code == 0 && fsync(fd) != 0) code = errno;
    if (close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        // Reached only after the exclusive open succeeded, so the file removed is the one created
        // here.
        unlink(path.c_str());
        error = "cannot write secret file: " + path_to_utf8(path) + " (" + std::strerror(code) + ")";
        return false;
    }
    return true;
}

}  // namespace updater
