// The helper session.
#include "helper/helper_session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "helper/parent_shutdown.h"
#include "updater/apply/updater.h"
#include "updater/common/clock.h"
#include "updater/common/command_line.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"

namespace updater {

namespace {

void report_stage(const ProgressSink& progress, const char* stage) {
    if (!progress) return;
    ProgressRecord record;
    record.stage = stage;
    progress(record);
}

}  // namespace

bool run_helper_session(const std::vector<std::string>& args, LogSink log, std::string& error) {
    return run_helper_session(args, std::move(log), ProgressSink(), error);
}

bool run_helper_session(const std::vector<std::string>& args, LogSink log, ProgressSink progress,
                        std::string& error) {
    const ArgumentMap map = parse_arguments(args);
    const auto plan_option = map.find("--plan-file");
    if (plan_option == map.end()) {
        error = "missing --plan-file";
        return false;
    }
    const fs::path plan_path = path_from_utf8(plan_option->second);
    ApplyPlan plan;
    if (!read_apply_plan(plan_path, plan, error)) return false;

    if (!plan.session_token.empty()) {
        const auto token = map.find("--session-token");
        if (token == map.end() || token->second != plan.session_token) {
            error = "helper session token missing or mismatched; refusing to apply";
            log("[Updater] " + error);
            return false;
        }
    }

    const auto parent = map.find("--parent-pid");
    if (parent != map.end()) {
        const unsigned long value = std::strtoul(parent->second.c_str(), nullptr, 10);
        // Where unsigned long is 32 bits (Windows), strtoul saturates a value
        // beyond it at 4294967295; a wider unsigned long is clamped the same
        // way rather than cut, which would turn 4294967296 into 0, "no parent".
        const auto pid = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
        if (pid != 0) {
            report_stage(progress, "wait");
            if (!shut_down_parent(pid, log, error)) return false;
        }
    }

    // Shown while the lock is taken and the staged files' sizes are read,
    // before the run's first record.
    report_stage(progress, "apply");
    Updater updater{log, progress};
    const auto apply_start = std::chrono::steady_clock::now();
    if (!updater.run_apply(plan, error)) return false;
    log("[Updater] Applying files took " +
        std::to_string(elapsed_ms(apply_start, std::chrono::steady_clock::now())) + " ms.");

    std::error_code ignored;
    remove_path(plan_path, ignored);

    if (!plan.restart) return true;
    report_stage(progress, "restart");
    const auto launch_start = std::chrono::steady_clock::now();
    std::string launch_error;
    if (!start_process(plan.target_exe, plan.install_dir, launch_error)) {
        error = "update applied but restart failed: " + launch_error;
        return false;
    }
    log("[Updater] Launching updated executable took " +
        std::to_string(elapsed_ms(launch_start, std::chrono::steady_clock::now())) + " ms.");
    return true;
}

}  // namespace updater
