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

}  // namespace updater
