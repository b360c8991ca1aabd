// Injected file-operation failures for the test build: a small table of armed
// (operation, countdown, code) entries consulted by fault_point().
#include "updater/platform/fault_injection.h"

#include <mutex>
#include <vector>

#include "updater/platform/fault_point.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

struct ArmedFault {
    FsOp op;
    int remaining;  // calls of `op` still to pass before this one fails
    int code;
};

std::mutex armed_mutex;
std::vector<ArmedFault> armed;

}  // namespace

void inject_fs_failure(FsOp op, int nth, int code) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed.push_back({op, nth - 1, code});
}

void clear_fs_failures() {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed.clear();
}

bool fault_point(FsOp op, std::error_code& ec) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    bool fail = false;
    for (auto it = armed.begin(); it != armed.end();) {
        if (it->op != op) {
            ++it;
            continue;
        }
        if (it->remaining == 0 && !fail) {
            ec.assign(it->code, os_category());
            fail = true;
            it = armed.erase(it);
            continue;
        }
        if (it->remaining > 0) --it->remaining;
        ++it;
    }
    return fail;
}

}  // namespace updater
