// Windows codes of a rename that another process blocks.
#include "updater/platform/rename_blocked.h"
#include "updater/platform/win32.h"

namespace updater {

bool is_rename_blocked_code(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_USER_MAPPED_FILE:
            return true;
        default:
            return false;
    }
}

}  // namespace updater
