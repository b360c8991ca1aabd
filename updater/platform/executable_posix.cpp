// POSIX: execute bits wherever read bits are set.
#include <sys/stat.h>

#include <cerrno>

#include "updater/platform/executable.h"

namespace updater {

bool mark_executable(const fs::path& path, std::error_code& ec) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 ||
        ::chmod(path.c_str(), (info.st_mode & 07777) | ((info.st_mode & 0444) >> 2)) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    ec.clear();
    return true;
}

}  // namespace updater
