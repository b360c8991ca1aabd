// The apply lock: written once when an apply starts (its time touched while a
// long run works), removed when it ends, and kept under the failed name when
// it fails. It is advisory: nothing reads its text back, and freshness is
// judged by its last-write time alone.
#include "updater/apply/apply_lock.h"

#include <cstdint>

#include "updater/common/clock.h"
#include "updater/json/json_escape.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

constexpr std::int64_t kStaleAge100ns = 600LL * 10000000LL;

}  // namespace

fs::path apply_lock_path(const fs::path& updater_dir) { return updater_dir / "apply.lock"; }

bool create_apply_lock(const ApplyPlan& plan, const LogSink& log, std::string& error) {
    std::string text = "{\n";
    text += "\t\"target_build\": " + std::to_string(plan.build_number) + ",\n";
    text += "\t\"platform\": \"" + json_escape(plan.platform) + "\",\n";
    text += "\t\"started\": \"" + utc_timestamp() + "\",\n";
    text += "\t\"process_id\": " + std::to_string(current_process_id()) + "\n";
    text += "}\n";
    if (!write_text_file(apply_lock_path(plan.updater_dir), text, log, error)) return false;
    log("[Updater] Created apply lock");
    return true;
}

void keep_apply_lock_fresh(ApplyLockRefresh& refresh) {
    const auto now = std::chrono::steady_clock::now();
    if (elapsed_ms(refresh.last, now) < refresh.interval_ms) return;
    refresh.last = now;
    std::error_code ec;
    touch_file(apply_lock_path(refresh.updater_dir), ec);
}

bool remove_apply_lock(const fs::path& updater_dir, const LogSink& log, std::string& error) {
    std::error_code ec;
    if (!remove_path(apply_lock_path(updater_dir), ec)) {
        error = "cannot remove apply lock: " + ec.message();
        return false;
    }
    log("[Updater] Removed apply lock");
    return true;
}

void mark_apply_failed(const fs::path& updater_dir, const LogSink& log) {
    const fs::path failed = updater_dir / "apply.failed.lock";
    const fs::path lock = apply_lock_path(updater_dir);
    std::error_code ec;
    remove_path(failed, ec);
    // A failed query counts as absence: there is then nothing to keep.
    if (path_exists(lock, ec) && !rename_replace(lock, failed, ec)) {
        log("[Updater] Apply failed; keeping failed lock: " + ec.message());
        return;
    }
    log("[Updater] Apply failed; keeping failed lock");
}

bool is_lock_fresh(const fs::path& lock_path) {
    std::int64_t written = 0;
    std::error_code ec;
    if (!last_write_time_100ns(lock_path, written, ec)) return true;
    return current_time_100ns() - written < kStaleAge100ns;
}

bool is_apply_in_progress(const fs::path& updater_dir) {
    // The client asks this from its own code paths, where an escaping
    // exception (path arithmetic can allocate) would end the game.
    try {
        std::error_code ec;
        const fs::path lock = apply_lock_path(updater_dir);
        if (file_kind(lock, ec) != FileKind::regular) return false;
        return is_lock_fresh(lock);
    } catch (...) {
        return false;
    }
}

bool recover_stale_apply_lock(const fs::path& updater_dir, const LogSink& log) {
    const fs::path lock = apply_lock_path(updater_dir);
    const fs::path stale = updater_dir / "apply.stale.lock";
    std::error_code ec;
    if (file_kind(lock, ec) != FileKind::regular) return true;
    if (is_lock_fresh(lock)) return true;
    log("[Updater] Stale apply lock found");
    remove_path(stale, ec);
    if (rename_replace(lock, stale, ec)) return true;
    log("[Updater] Could not move stale apply lock: " + ec.message());
    if (remove_path(lock, ec)) return true;
    log("[Updater] Could not remove stale apply lock: " + ec.message());
    return false;
}

}  // namespace updater
