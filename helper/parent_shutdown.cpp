// Parent shutdown: the escalation from waiting to termination, and its log.
#include "helper/parent_shutdown.h"

#include <chrono>

#include "updater/common/clock.h"
#include "updater/platform/process.h"

namespace updater {
namespace {

constexpr std::uint32_t kExitWaitMs = 5000;
constexpr std::uint32_t kCloseWaitMs = 1000;
constexpr std::uint32_t kTerminateWaitMs = 2000;
constexpr std::int64_t kSettlePauseMs = 100;

std::string since(std::chrono::steady_clock::time_point start) {
    return std::to_string(elapsed_ms(start, std::chrono::steady_clock::now())) + " ms.";
}

}  // namespace

bool shut_down_parent(std::uint32_t pid, LogSink log, std::string& error) {
    if (pid == 0) return true;
    ProcessHandle process;
    std::string open_error;
    if (!open_process(pid, process, open_error)) {
        log("[Updater] OpenProcess for parent pid " + std::to_string(pid) + " failed: " + open_error +
            "; continuing apply.");
        return true;
    }
    // The client exits right after starting the helper, and its id can be
    // given to another program before the helper gets here: a process
    // younger than the helper cannot be the client, and is left alone.
    if (started_after_current_process(process)) {
        log("[Updater] Process " + std::to_string(pid) +
            " started after this helper and is not its parent; continuing apply.");
        close_process(process);
        return true;
    }
    log("[Updater] Waiting for parent process to exit...");
    const auto start = std::chrono::steady_clock::now();
    if (wait_for_process(process, kExitWaitMs)) {
        log("[Updater] Parent process exited after " + since(start));
        close_process(process);
    } else {
        log("[Updater] Parent process did not exit in time; forcing fast restart.");
        request_process_close(pid);
        if (wait_for_process(process, kCloseWaitMs)) {
            log("[Updater] Parent process closed via WM_CLOSE after " + since(start));
            close_process(process);
        } else {
            std::string terminate_error;
            if (!terminate_process(process, terminate_error))
                log("[Updater] TerminateProcess on parent pid " + std::to_string(pid) +
                    " failed: " + terminate_error);
            const bool ended = wait_for_process(process, kTerminateWaitMs);
            close_process(process);
            if (!ended) {
                error = "parent process could not be terminated";
                return false;
            }
            log("[Updater] Parent process terminated after " + since(start));
        }
    }
    pause_for(kSettlePauseMs);
    return true;
}

}  // namespace updater
