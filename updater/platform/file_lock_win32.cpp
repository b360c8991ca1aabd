// Windows file lock: LockFileEx on the first byte of a handle that no child
// process inherits. Sharing stays open so that a second run can open the
// file and find the lock taken, instead of failing to open it.
#include "updater/common/path_text.h"
#include "updater/platform/file_lock.h"
#include "updater/platform/text.h"
#include "updater/platform/win32.h"

namespace updater {

bool try_lock_file(const fs::path& path, FileLock& lock, bool& busy, std::string& error) {
    busy = false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot lock " + path_text(path) + " (" + last_error_text() + ")";
        return false;
    }
    OVERLAPPED at = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            CloseHandle(file);
            busy = true;
            return false;
        }
        error = "cannot lock " + path_text(path) + " (" + last_error_text() + ")";
        CloseHandle(file);
        return false;
    }
    lock.handle = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void unlock_file(FileLock& lock) {
    if (lock.handle == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(lock.handle);
    OVERLAPPED at = {};
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
    lock.handle = -1;
}

}  // namespace updater
