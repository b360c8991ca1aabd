// The apply lock in the updater directory: "apply.lock" while an apply runs,
// moved to "apply.failed.lock" when it fails, and its freshness by age.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/common/sinks.h"
#include "updater/documents/apply_plan.h"

namespace updater {

namespace fs = std::filesystem;

// updater_dir / "apply.lock".
fs::path apply_lock_path(const fs::path& updater_dir);

// Writes the lock text (target build, platform, start time, process id) to
// apply_lock_path(plan.updater_dir), replacing any earlier lock.
bool create_apply_lock(const ApplyPlan& plan, const LogSink& log, std::string& error);

// Removes the lock; one that is already gone counts as removed.
bool remove_apply_lock(const fs::path& updater_dir, const LogSink& log, std::string& error);

// Replaces an earlier "apply.failed.lock" with the current lock, if there is
// one. Cannot fail: a failed rename is only logged.
void mark_apply_failed(const fs::path& updater_dir, const LogSink& log);

// A run's lock kept young while it works: a client counts a lock older than
// 600 s as left by a helper that died, and an apply of a large game can take
// longer than that. keep_apply_lock_fresh sets the lock's last-write time to
// now once `interval_ms` have passed since the last time (or the record was
// made); it is cheap enough to call for every file. A lock that cannot be
// touched is left as it is.
struct ApplyLockRefresh {
    fs::path updater_dir;
    std::int64_t interval_ms = 60000;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};
void keep_apply_lock_fresh(ApplyLockRefresh& refresh);

// True when the file was last written less than 600 seconds ago, lies in the
// future, or its time cannot be read.
bool is_lock_fresh(const fs::path& lock_path);

// Client side: true while "apply.lock" is a regular file that is still fresh.
// Never raises; a failed query means no apply is in progress.
bool is_apply_in_progress(const fs::path& updater_dir);

// Client side: moves a stale "apply.lock" aside to "apply.stale.lock" (or
// deletes it when it cannot be moved). A fresh lock, a missing one or
// something else under its name is left alone. False only when the stale lock
// can be neither moved nor removed.
bool recover_stale_apply_lock(const fs::path& updater_dir, const LogSink& log);

}  // namespace updater
