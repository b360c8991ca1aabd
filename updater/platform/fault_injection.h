// Test builds only (UPDATER_FAULT_INJECTION): makes the Nth call of one file
// operation fail with a chosen error code, for the failure paths that no real
// condition on the test machine reaches. The product build has no such hook.
#pragma once

#include <functional>

namespace updater {

// copy_block: each block of a copy that reports its progress.
enum class FsOp { copy, rename, remove, create_directories, kind, flush, read, flush_directory, copy_block };

// From now on, the `nth` call (1-based) of `op` fails with `code` (an
// os_category() code) without touching the disk. Several may be armed.
void inject_fs_failure(FsOp op, int nth, int code);
void clear_fs_failures();

// From now on, just before the `nth` call (1-based) of `op` touches the disk,
// `action` runs once (it may change the disk itself, the way another process
// could between two steps); the call then goes on as usual. Cleared by
// clear_fs_failures() too.
void inject_fs_action(FsOp op, int nth, std::function<void()> action);

// From now on, every call of `op` waits `milliseconds` before it goes on
// (an apply made to last, for the window's tests); 0 ends the wait. Cleared
// by clear_fs_failures() too.
void inject_fs_delay(FsOp op, int milliseconds);

}  // namespace updater
