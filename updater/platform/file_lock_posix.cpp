// POSIX file lock: flock on a descriptor that no child process inherits.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/common/path_text.h"
#include "updater/platform/file_lock.h"

namespace updater {

bool try_lock_file(const fs::path& path, FileLock& lock, bool& busy, std::string& error) {
    busy = false;
    // A flock lock belongs to the open file description, so a descriptor inherited across exec
    // could keep it held after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot lock " + path_text(path) + " (" + std::strerror(errno) + ")";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            busy = true;
            return false;
        }
        error = "cannot lock " + path_text(path) + " (" + std::strerror(code) + ")";
        return false;
    }
    // The descriptor stays open on success, since closing it would drop the lock.
    lock.handle = fd;
    return true;
}

void unlock_file(FileLock& lock) {
    if (lock.handle < 0) return;
    ::flock(static_cast<int>(lock.handle), LOCK_UN);
    ::close(static_cast<int>(lock.handle));
    // A second call then returns early instead of closing a descriptor number reused since.
    lock.handle = -1;
}

}  // namespace updater
