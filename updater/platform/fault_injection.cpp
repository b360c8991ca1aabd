// Injected file-operation failures for the test build: small tables of armed
// (operation, countdown, code) failures and (operation, countdown, action)
// interventions, consulted by fault_point().
#include "updater/platform/fault_injection.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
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

struct ArmedAction {
    FsOp op;
    int remaining;  // calls of `op` still to pass before this one runs
    std::function<void()> action;
};

std::mutex armed_mutex;
std::vector<ArmedFault> armed;
std::vector<ArmedAction> armed_actions;
std::vector<std::pair<FsOp, int>> armed_delays;  // (operation, milliseconds)

// Takes out the action due at this call of `op`, if any, and counts down the
// others. The action runs outside the lock, since it may call file
// operations itself.
std::function<void()> due_action(FsOp op) {
    std::function<void()> due;
    for (auto it = armed_actions.begin(); it != armed_actions.end();) {
        if (it->op != op) {
            ++it;
            continue;
        }
        if (it->remaining == 0 && !due) {
            due = std::move(it->action);
            it = armed_actions.erase(it);
            continue;
        }
        if (it->remaining > 0) --it->remaining;
        ++it;
    }
    return due;
}

}  // namespace

void inject_fs_failure(FsOp op, int nth, int code) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed.push_back({op, nth - 1, code});
}

void inject_fs_action(FsOp op, int nth, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed_actions.push_back({op, nth - 1, std::move(action)});
}

void inject_fs_delay(FsOp op, int milliseconds) {
    std::lock_guard<std::mutex> lock(armed_mutex);
    for (auto it = armed_delays.begin(); it != armed_delays.end();)
        it = it->first == op ? armed_delays.erase(it) : it + 1;
    if (milliseconds > 0) armed_delays.emplace_back(op, milliseconds);
}

void clear_fs_failures() {
    std::lock_guard<std::mutex> lock(armed_mutex);
    armed.clear();
    armed_actions.clear();
    armed_delays.clear();
}

bool fault_point(FsOp op, std::error_code& ec) {
    std::function<void()> action;
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(armed_mutex);
        action = due_action(op);
        for (const auto& armed_delay : armed_delays)
            if (armed_delay.first == op) delay = armed_delay.second;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (action) action();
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
