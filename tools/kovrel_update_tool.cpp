// kovrel-update-tool: packs builds into bundles and a manifest, updates an
// installation from them, extracts bundles into staging, verifies them
// against a plan, launches and replaces the helper, reports and recovers the
// apply lock, and prepares the updater directory, each through the module's
// own operations so that a studio sees exactly what the client would do.
// What goes where (results, errors, log lines, --json) is tools/tool_output.h's.
#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/tool_output.h"
#include "updater/apply/apply_lock.h"
#include "updater/apply/updater.h"
#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/platform/console.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

constexpr int kExitOk = 0;

const char kUsageHead[] =
    "usage: kovrel-update-tool <command> [arguments]\n"
    "\n"
    "commands:\n";

const char kUsage[] =
    "  extract <bundle.zip> <staging_dir>   extract one bundle into a staging directory\n"
    "  verify <plan.json> [<staging_dir>]   check every staged file of the plan's bundles\n"
    "                                       (staging_dir defaults to the plan's)\n"
    "  launch <plan.json> [--stay-until-closed]\n"
    "                                       write the plan to its updater directory, start\n"
    "                                       the helper and exit so that it can apply; with\n"
    "                                       --stay-until-closed, keep running as the game\n"
    "                                       client until the helper asks it to close\n"
    "  lock-status <updater_dir>            show the apply lock files and their state\n"
    "  recover-lock <updater_dir>           move a stale apply lock aside\n"
    "  prepare-dir <install_dir> [--create] locate (and create) the updater directory,\n"
    "                                       carrying state over from the legacy one\n"
    "  help                                 show this text\n"
    "\n"
    "options of every command:\n"
    "  --verbose                            show the log lines (\"[Updater] ...\") on standard error\n"
    "                                       too; they go to <install_dir>/mydata/logs/update-tool.log\n"
    "                                       for the commands that work on an installation\n"
    "  --json                               write one JSON object per line on standard output, and\n"
    "                                       nothing else there (see docs/json-lines.md)\n";

void print_usage(std::ostream& out) {
    out << kUsageHead << kPackUsage << kUpdateUsage << kRepairUsage << kSigningUsage << kReplaceHelperUsage
        << kUsage;
}

int usage_error(ToolOutput& out, const std::string& message) {
    tool_error(out, JobCode::bad_argument, message);
    if (!out.json) {
        *out.err << "\n";
        print_usage(*out.err);
    }
    return kToolExitUsage;
}

int run_extract(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error(out, "extract takes <bundle.zip> <staging_dir>");
    Updater updater = tool_updater(out);
    std::string error;
    if (!updater.extract_bundle_to_staging(path_from_utf8(args[0]), path_from_utf8(args[1]), error))
        return tool_failed(out, error);
    tool_say(out, "extracted " + args[0] + " into " + args[1]);
    return kExitOk;
}

int run_verify(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage_error(out, "verify takes <plan.json> [<staging_dir>]");
    ApplyPlan plan;
    std::string error;
    if (!read_apply_plan(path_from_utf8(args[0]), plan, error)) return tool_failed(out, error);
    const fs::path staging_dir = args.size() == 2 ? path_from_utf8(args[1]) : plan.staging_dir;
    Updater updater = tool_updater(out);
    std::uint64_t files = 0;
    for (std::size_t i = 0; i < plan.bundles.size(); ++i) {
        const PlanBundle& bundle = plan.bundles[i];
        const std::string label = bundle.file.empty() ? "bundle " + std::to_string(i + 1) : bundle.file;
        updater.progress = progress_sink(out, "verify " + label, false);
        const bool ok = updater.verify_staged_bundle(staging_dir, bundle, error);
        end_progress(out);
        if (!ok) return tool_failed(out, error);
        files += bundle.files.size();
    }
    tool_say(out, "verified " + std::to_string(plan.bundles.size()) + " bundle(s), " + std::to_string(files) +
                      " file(s) in " + path_to_utf8(staging_dir));
    return kExitOk;
}

int run_launch(ToolOutput& out, const std::vector<std::string>& args) {
    const bool stay = args.size() == 2 && args[1] == "--stay-until-closed";
    if (args.size() != 1 && !stay) return usage_error(out, "launch takes <plan.json> [--stay-until-closed]");
    ApplyPlan plan;
    std::string error;
    if (!read_apply_plan(path_from_utf8(args[0]), plan, error)) return tool_failed(out, error);
    open_tool_log(out, plan.install_dir);
    Updater updater = tool_updater(out);
    if (!updater.launch_helper(plan, error)) return tool_failed(out, error);
    // Exiting at once is the hand-off: the helper waits for this process.
    // Staying shows the other path: a client still running, which the
    // helper asks to close.
    if (stay) wait_until_close_requested("Kovrel Saga (client)");
    return kExitOk;
}

const char* lock_state(const fs::path& path, bool judge_age) {
    std::error_code ec;
    switch (file_kind(path, ec)) {
        case FileKind::missing:
            return "absent";
        case FileKind::regular:
            if (!judge_age) return "present";
            return is_lock_fresh(path) ? "fresh" : "stale";
        case FileKind::directory:
            return "a directory (ignored)";
        default:
            return ec ? "unreadable" : "not a regular file (ignored)";
    }
}

int run_lock_status(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error(out, "lock-status takes <updater_dir>");
    const fs::path dir = path_from_utf8(args[0]);
    tool_say(out, std::string("apply.lock: ") + lock_state(apply_lock_path(dir), true));
    tool_say(out, std::string("apply.failed.lock: ") + lock_state(dir / "apply.failed.lock", false));
    tool_say(out, std::string("apply.stale.lock: ") + lock_state(dir / "apply.stale.lock", false));
    tool_say(out, std::string("apply in progress: ") + (is_apply_in_progress(dir) ? "yes" : "no"));
    return kExitOk;
}

int run_recover_lock(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error(out, "recover-lock takes <updater_dir>");
    const fs::path dir = path_from_utf8(args[0]);
    Updater updater = tool_updater(out);
    if (!recover_stale_apply_lock(dir, updater.log))
        return tool_failed(out, "cannot recover stale apply lock in " + path_to_utf8(dir));
    tool_say(out, std::string("apply.lock: ") + lock_state(apply_lock_path(dir), true));
    return kExitOk;
}

int run_prepare_dir(ToolOutput& out, const std::vector<std::string>& args) {
    bool create = false;
    std::vector<std::string> positional;
    for (const std::string& arg : args) {
        if (arg == "--create") {
            create = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage_error(out, "unknown option for prepare-dir: " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) return usage_error(out, "prepare-dir takes <install_dir> [--create]");
    Updater updater = tool_updater(out);
    open_tool_log(out, path_from_utf8(positional[0]));
    const UpdaterDirs dirs = prepare_updater_dir(path_from_utf8(positional[0]), updater.log, create);
    std::error_code ec;
    const bool now = file_kind(dirs.updater_dir, ec) == FileKind::directory;
    tool_say(out, "updater_dir: " + path_to_utf8(dirs.updater_dir) +
                      " (existed=" + (dirs.updater_dir_existed ? "true" : "false") +
                      ", exists=" + (now ? "true" : "false") + ")");
    tool_say(out, "legacy_dir: " + path_to_utf8(dirs.legacy_dir) +
                      " (existed=" + (dirs.legacy_dir_existed ? "true" : "false") + ")");
    // The tool's caller learns of a failed creation or migration from the
    // exit code, not only from the log.
    if (!dirs.failure.empty()) return tool_failed(out, dirs.failure);
    if (create && !now)
        return tool_failed(out, "updater directory not available: " + path_to_utf8(dirs.updater_dir));
    return kExitOk;
}

int run_command(ToolOutput& out, const std::string& command, const std::vector<std::string>& args) {
    if (command == "help" || command == "--help" || command == "-h") {
        if (out.json) return kExitOk;
        print_usage(*out.out);
        return kExitOk;
    }
    if (command == "extract") return run_extract(out, args);
    if (command == "verify") return run_verify(out, args);
    if (command == "launch") return run_launch(out, args);
    if (command == "lock-status") return run_lock_status(out, args);
    if (command == "recover-lock") return run_recover_lock(out, args);
    if (command == "prepare-dir") return run_prepare_dir(out, args);
    if (command == "pack") return run_pack(out, args);
    if (command == "update") return run_update(out, args);
    if (command == "repair") return run_repair(out, args);
    if (command == "verify-install") return run_verify_install(out, args);
    if (command == "check") return run_check(out, args);
    if (command == "replace-helper") return run_replace_helper(out, args);
    if (command == "keygen") return run_keygen(out, args);
    if (command == "sign") return run_sign(out, args);
    return usage_error(out, "unknown command: " + command);
}

int run(std::vector<std::string> argv) {
    ToolOutput out;
    // Before the command, so that "--json" and "--verbose" may stand on
    // either side of it.
    if (!argv.empty()) argv.erase(argv.begin());
    take_output_options(argv, out);
    const std::string command = argv.empty() ? std::string() : argv.front();
    start_tool_output(out, command);
    // Ctrl+C, SIGTERM or a closed console cancel a job, which then ends with
    // its result like any other run; before a job has begun, too.
    static std::atomic<bool> cancel{false};
    watch_interrupts(&cancel);
    out.cancel = &cancel;
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    // Every command behind one boundary, so that the commands themselves
    // (some moving into the module) need none: whatever one raises (a failed
    // allocation in the 32-bit tool, mostly) fails it with a message and
    // exit code 1 instead of ending the process without a word.
    int code = kToolExitFailed;
    std::string error;
    if (command.empty())
        code = usage_error(out, "no command given");
    else if (!run_guarded(command.c_str(), error, [&](std::string&) {
                 code = run_command(out, command, args);
                 return true;
             }))
        code = tool_failed(out, error);
    const int exit_code = finish_tool_output(out, code);
    interrupts_done();
    return exit_code;
}

}  // namespace
}  // namespace updater

int main() {
    // The platform's own reading of the command line: UTF-8 arguments from
    // the wide command line on Windows, where main's argv would be in the
    // active code page.
    return updater::run(updater::command_line_arguments());
}
