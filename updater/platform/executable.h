// Making a downloaded program runnable: POSIX files carry execute bits that
// a download (created like any data file) does not have; Windows decides by
// the name, so there it has nothing to do.
#pragma once

#include <filesystem>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

// POSIX: adds execute permission wherever read permission is set. Windows:
// nothing, true.
bool mark_executable(const fs::path& path, std::error_code& ec);

}  // namespace updater
