// POSIX codes of a rename that another process blocks.
#include "updater/platform/rename_blocked.h"

#include <cerrno>

namespace updater {

bool is_rename_blocked_code(int code) { return code == EBUSY || code == ETXTBSY; }

}  // namespace updater
