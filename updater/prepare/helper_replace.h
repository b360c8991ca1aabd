// Swapping a validated new helper executable into place, with the previous
// one kept beside it under ".old" and put back when the swap fails.
#pragma once

#include <filesystem>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

// Renames `from` to `to` (replacing `to`), retrying up to ten times, 200 ms
// apart, while another process blocks the rename (is_rename_blocked_code).
// Logs one notice at the first blocked attempt when `log` holds a callable.
// Fails with "rename failed: <reason> (source=.., target=.., code=N)".
bool rename_with_retry(const fs::path& from, const fs::path& to, LogSink log, std::string& error);

// The swap's first rename parks the helper under "<helper>.old" and its
// second moves the new copy in; a process that dies between the two (a
// crash, a power loss) leaves no helper under its own name. When nothing is
// at `helper_path` and "<helper_path>.old" is a regular file, renames it
// back (never over anything) and logs "[Updater] Helper missing; restored
// the previous helper from <old path>", or "[Updater] Helper missing; cannot
// restore the previous helper from <old path>: <reason>" when the rename
// fails. True when a helper was put back.
bool restore_helper_left_as_old(const fs::path& helper_path, const LogSink& log);

}  // namespace updater
