// Helper launch: the updater directory, the helper executable (a prebuilt
// one, else a copy of the game, which recognises the helper command line
// too), the plan with its session token, and the process start. The client is
// expected to exit right after a successful launch; the helper waits for it.
#include "updater/prepare/helper_launch.h"

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/common/command_line.h"
#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"
#include "updater/prepare/helper_replace.h"

namespace updater {
namespace {

// The helper reads its arguments back as UTF-8 and compares the token with
// the plan's bytes, so a caller's non-ASCII token is passed in the native
// encoding of those UTF-8 bytes; only bytes that are not UTF-8 at all are
// widened one by one.
NativeString native_token(const std::string& token) {
    NativeString native;
    if (native_from_utf8(token, native)) return native;
    native.clear();
    for (const char c : token) native.push_back(static_cast<unsigned char>(c));
    return native;
}

// The plan is the helper's order to install what the staging holds: after
// a power cut it must not name staged files that never reached the disk
// (the apply would stop part-way at a checksum mismatch, with some files of
// the new build installed). So every staged file it names is flushed, in
// batches, then every directory on their way up to the updater directory,
// before the plan is written. A name that is not there, or not a safe
// relative path, is left for the apply to report.
bool flush_planned_staging(const ApplyPlan& plan, std::string& error) {
    if (plan.staging_dir.empty()) return true;
    fs::path staging = plan.staging_dir.lexically_normal();
    if (!staging.has_filename()) staging = staging.parent_path();
    constexpr std::size_t kBatch = 512;
    std::vector<fs::path> files;
    std::set<fs::path> directories;
    const auto flush_files = [&files, &error]() {
        fs::path failed;
        std::error_code ec;
        const bool ok = flush_files_to_disk(files, failed, ec);
        files.clear();
        if (!ok) error = "cannot flush staged file to disk: " + path_text(failed) + " (" + ec.message() + ")";
        return ok;
    };
    for (const PlanBundle& bundle : plan.bundles) {
        for (auto it = bundle.files.begin(); it != bundle.files.end(); ++it) {
            fs::path relative;
            std::string ignored;
            if (!to_safe_relative_path(std::string(it.path()), relative, ignored)) continue;
            const fs::path staged = (staging / relative).lexically_normal();
            std::error_code ec;
            if (file_kind(staged, ec) != FileKind::regular) continue;
            files.push_back(staged);
            for (fs::path dir = staged.parent_path(); directories.insert(dir).second;) {
                if (dir == staging || !dir.has_relative_path()) break;
                const fs::path parent = dir.parent_path();
                if (parent == dir) break;
                dir = parent;
            }
            if (files.size() >= kBatch && !flush_files()) return false;
        }
    }
    if (!files.empty() && !flush_files()) return false;
    // The staging directory's own entry, which a first update created.
    if (!directories.empty()) directories.insert(staging.parent_path());
    for (const fs::path& dir : directories) {
        std::error_code ec;
        if (!flush_directory(dir, ec)) {
            error = "cannot flush directory to disk: " + path_text(dir) + " (" + ec.message() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string helper_file_name() { return "KOVRELUpdateApply.exe"; }

std::string generate_session_token() {
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    try {
        std::random_device source;
        for (int word = 0; word < 4; ++word) {
            const std::uint32_t value = static_cast<std::uint32_t>(source());
            for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(value >> shift) & 0x0F];
        }
    } catch (...) {
        // std::random_device raises when the system has no usable source.
        return std::string();
    }
    return token;
}

bool prepare_helper_hand_off(Updater& updater, const ApplyPlan& plan, HelperHandOff& hand_off,
                             std::string& error) {
    hand_off = HelperHandOff();
    std::error_code ec;
    if (!make_directories(plan.updater_dir, ec)) {
        error = "cannot create updater directory: " + ec.message();
        return false;
    }
    ApplyPlan copy = plan;
    if (copy.session_token.empty()) {
        copy.session_token = generate_session_token();
        if (copy.session_token.empty()) {
            error = "cannot generate session token: no secure random source";
            return false;
        }
    }

    const fs::path helper_path = copy.updater_dir / path_from_utf8(helper_file_name());
    // A swap cut short between its renames parks the helper as ".old".
    restore_helper_left_as_old(helper_path, updater.log);
    if (file_kind(helper_path, ec) == FileKind::regular) {
        updater.log("[Updater] Using prebuilt static helper: " + path_text(helper_path));
    } else {
        updater.log("[Updater] No prebuilt helper found; using client-copy fallback at " +
                    path_text(helper_path));
        // Flushed like every file the next step relies on: a power cut could
        // otherwise leave an empty file under the helper's name, which every
        // later launch would take as the prebuilt helper.
        if (!copy_file_replace(copy.target_exe, helper_path, ec) || !flush_file_to_disk(helper_path, ec) ||
            !flush_directory(copy.updater_dir, ec)) {
            error = "cannot create update helper (fallback copy): " + ec.message();
            return false;
        }
    }

    if (!flush_planned_staging(copy, error)) return false;
    const fs::path plan_path = copy.updater_dir / "apply_plan.json";
    if (!write_apply_plan(plan_path, copy, error)) return false;

    const std::string pid_text = std::to_string(current_process_id());
    NativeString command_line = quote_program_path(helper_path.native());
    const std::string options = " --kovrel-apply-update --parent-pid " + pid_text + " --plan-file ";
    command_line += NativeString(options.begin(), options.end());
    command_line += quote_command_argument(plan_path.native());
    const std::string token_option = " --session-token ";
    command_line += NativeString(token_option.begin(), token_option.end());
    command_line += quote_command_argument(native_token(copy.session_token));
    hand_off.helper_exe = helper_path;
    hand_off.plan_file = plan_path;
    hand_off.working_dir = copy.install_dir;
    hand_off.command_line = std::move(command_line);
    return true;
}

bool Updater::launch_helper(const ApplyPlan& plan, std::string& error) {
    HelperHandOff hand_off;
    if (!prepare_helper_hand_off(*this, plan, hand_off, error)) return false;
    log("[Updater] launching_helper: " + path_text(hand_off.helper_exe));
    std::uint32_t pid = 0;
    std::uint32_t code = 0;
    std::string system_text;
    if (!start_process_with_command_line(hand_off.helper_exe, hand_off.command_line, hand_off.working_dir,
                                         pid, system_text, code)) {
        error = "cannot launch update helper: " + system_text;
        log("[Updater] CreateProcessW failed for helper; GetLastError=" + std::to_string(code) + " (" +
            error + ")");
        // No helper will read the plan: left behind, it would name a staging
        // directory that its caller may now clear.
        std::error_code ec;
        remove_path(hand_off.plan_file, ec);
        return false;
    }
    log("[Updater] launching_helper PID: " + std::to_string(pid));
    // The helper restarts the game only when the plan asks: a line saying
    // so otherwise sent readers of the log looking for a restart that
    // never came.
    if (plan.restart)
        log("[Updater] Restarting with updated executable...");
    else
        log("[Updater] Helper started; the plan asks for no restart after the apply");
    return true;
}

}  // namespace updater
