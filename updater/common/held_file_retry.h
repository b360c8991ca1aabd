// Waiting out a file that another process holds for a moment: a virus
// scanner, a backup tool or an overlay that opens a freshly written file, or
// a process that is still closing its handles. Every retrying file operation
// of the module uses the same budget, so that a file held for good costs at
// most about two seconds before the usual failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

constexpr int kHeldFileAttempts = 10;
constexpr std::int64_t kHeldFilePauseMs = 200;

// Calls `attempt` until it succeeds, fails with a code that is not a
// "held by another process" code (is_rename_blocked_code), or has been made
// kHeldFileAttempts times, pausing kHeldFilePauseMs between attempts.
// `on_first_block` (may be empty) runs once, before the first pause. On
// failure `ec` holds the last attempt's code.
bool retry_while_held(const std::function<bool(std::error_code&)>& attempt,
                      const std::function<void()>& on_first_block, std::error_code& ec);

// rename_replace and remove_path under retry_while_held. When `log` holds a
// callable, the first blocked attempt logs one line naming the file:
// "[Updater] File rename blocked by another process; retrying briefly: " +
// source path, or "[Updater] File delete blocked by another process; retrying
// briefly: " + path. The error code after the last attempt is the one the
// plain operation would have given.
bool rename_replace_when_free(const fs::path& from, const fs::path& to, const LogSink& log,
                              std::error_code& ec);
bool remove_path_when_free(const fs::path& path, const LogSink& log, std::error_code& ec);

}  // namespace updater
