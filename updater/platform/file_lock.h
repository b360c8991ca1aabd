// An operating-system lock on a file, held while a process runs one
// operation that must not overlap with itself (two updates of one
// installation). The system drops the lock when the process ends, however it
// ends, so a crash never leaves a later run locked out, as a marker file
// would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

struct FileLock {
    std::intptr_t handle = -1;  // POSIX: the descriptor; Windows: the HANDLE; -1 when not held
};

// Opens `path` (created when missing) and takes an exclusive lock on it
// without waiting. POSIX: flock; Windows: LockFileEx on its first byte. When
// another process holds it: false with `busy` set and `error` empty. Other
// failures: false with "cannot lock <path> (<reason>)".
bool try_lock_file(const fs::path& path, FileLock& lock, bool& busy, std::string& error);

// Releases and closes; harmless on a lock not held.
void unlock_file(FileLock& lock);

}  // namespace updater
