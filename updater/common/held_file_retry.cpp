// The retry loop behind every file operation that waits out another
// process's handle, and the rename and removal that the apply uses it for.
#include "updater/common/held_file_retry.h"

#include <string>

#include "updater/common/clock.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/rename_blocked.h"

namespace updater {

bool retry_while_held(const std::function<bool(std::error_code&)>& attempt,
                      const std::function<void()>& on_first_block, std::error_code& ec) {
    for (int count = 1;; ++count) {
        if (attempt(ec)) return true;
        // Tested before the pause, so the tenth failure returns at once with its own code still in
        // `ec`.
        if (!is_rename_blocked_code(ec.value()) || count == kHeldFileAttempts) return false;
        // Later blocks stay silent, so a long wait gives one log line.
        if (count == 1 && on_first_block) on_first_block();
        pause_for(kHeldFilePauseMs);
    }
}

bool rename_replace_when_free(const fs::path& from, const fs::path& to, const LogSink& log,
                              std::error_code& ec) {
    return retry_while_held(
        [&](std::error_code& attempt_ec) { return rename_replace(from, to, attempt_ec); },
        [&] {
            if (log)
                log("[Updater] File rename blocked by another process; retrying briefly: " + path_text(from));
        },
        ec);
}

bool remove_path_when_free(const fs::path& path, const LogSink& log, std::error_code& ec) {
    return retry_while_held(
        [&](std::error_code& attempt_ec) { return remove_path(path, attempt_ec); },
        [&] {
            if (log)
                log("[Updater] File delete blocked by another process; retrying briefly: " + path_text(path));
        },
        ec);
}

}  // namespace updater
