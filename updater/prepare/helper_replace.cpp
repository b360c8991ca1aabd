// Helper self-replacement. The running client may still have the helper image
// mapped, or a virus scanner may be reading the fresh copy, so renames are
// retried briefly; every other failure ends the swap at once.
#include "updater/prepare/helper_replace.h"

#include "updater/apply/updater.h"
#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {

bool rename_with_retry(const fs::path& from, const fs::path& to, LogSink log, std::string& error) {
    std::error_code ec;
    const bool renamed = retry_while_held(
        [&](std::error_code& attempt_ec) { return rename_replace(from, to, attempt_ec); },
        [&] {
            if (log)
                log("[Updater] Helper rename blocked by sharing violation; retrying briefly: " +
                    path_text(from.filename()));
        },
        ec);
    if (renamed) return true;
    error = "rename failed: " + ec.message() + " (source=" + path_text(from) + ", target=" + path_text(to) +
            ", code=" + std::to_string(ec.value()) + ")";
    return false;
}

bool restore_helper_left_as_old(const fs::path& helper_path, const LogSink& log) {
    fs::path old_path = helper_path;
    old_path += ".old";
    std::error_code ec;
    if (file_kind(helper_path, ec) != FileKind::missing || ec) return false;
    if (file_kind(old_path, ec) != FileKind::regular) return false;
    // No replacing rename: whatever took the helper's name since the check
    // is newer than the parked copy.
    if (!rename_no_replace(old_path, helper_path, ec)) {
        if (log)
            log("[Updater] Helper missing; cannot restore the previous helper from " + path_text(old_path) +
                ": " + ec.message());
        return false;
    }
    if (log) log("[Updater] Helper missing; restored the previous helper from " + path_text(old_path));
    return true;
}

bool Updater::replace_helper_executable(const fs::path& helper_path, const fs::path& new_path,
                                        std::string& error) {
    std::error_code ec;
    if (file_kind(new_path, ec) != FileKind::regular) {
        error = "validated helper (.new) is missing: " + path_text(new_path);
        return false;
    }
    fs::path old_path = helper_path;
    old_path += ".old";
    // The swap clears the ".old" name first and then parks the current
    // helper there: a new copy kept under that name would be deleted and
    // the old helper moved back into place, reported as a success.
    if (new_path.lexically_normal() == old_path.lexically_normal() || is_same_file(new_path, old_path, ec)) {
        error = "validated helper (.new) is at the helper's .old path, which the swap overwrites: " +
                path_text(new_path);
        return false;
    }
    const bool helper_existed = path_exists(helper_path, ec) && !ec;

    if (helper_existed) {
        remove_path(old_path, ec);
        if (!rename_with_retry(helper_path, old_path, log, error)) {
            log("[Updater] rename .exe -> .old result: failed (" + error + ")");
            return false;
        }
        log("[Updater] rename .exe -> .old result: ok");
    }
    if (rename_with_retry(new_path, helper_path, log, error)) {
        log("[Updater] rename .new -> .exe result: ok");
        // Durable before the plan that launches it is written: after a power
        // cut the helper's name could otherwise come back empty, or gone
        // with the previous helper only as ".old".
        if (!flush_directory(helper_path.parent_path(), ec)) {
            error = "cannot flush directory to disk: " + path_text(helper_path.parent_path()) + " (" +
                    ec.message() + ")";
            return false;
        }
        return true;
    }
    log("[Updater] rename .new -> .exe result: failed (" + error + "); attempting rollback");
    if (helper_existed) {
        if (rename_replace(old_path, helper_path, ec)) {
            log("[Updater] helper_replace_rollback result: restored previous helper");
            flush_directory(helper_path.parent_path(), ec);
        } else {
            log("[Updater] helper_replace_rollback result: failed (" + ec.message() + ")");
        }
    }
    return false;
}

}  // namespace updater
