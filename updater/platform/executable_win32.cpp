// Windows: a program is runnable by its name; nothing to do.
#include "updater/platform/executable.h"

namespace updater {

bool mark_executable(const fs::path&, std::error_code& ec) {
    ec.clear();
    return true;
}

}  // namespace updater
