// kovrel-update-tool: packs builds into bundles and a manifest, updates an
// installation from them, extracts bundles into staging, verifies them
// against a plan, launches and replaces the helper, reports and recovers the
// apply lock, and prepares the updater directory, each through the module's
// own operations so that a studio sees exactly what the client would do. Log lines go to
// standard error, results and progress to standard output.
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "updater/apply/apply_lock.h"
#include "updater/apply/updater.h"
#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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
    "  help                                 show this text\n";

void print_usage(std::ostream& out) {
    out << kUsageHead << kPackUsage << kUpdateUsage << kRepairUsage << kSigningUsage << kReplaceHelperUsage
        << kUsage;
}

int usage_error(const std::string& message) {
    std::cerr << "kovrel-update-tool: " << message << "\n\n";
    print_usage(std::cerr);
    return kExitUsage;
}

int failed(const std::string& error) {
    std::cerr << "kovrel-update-tool: " << error << "\n";
    return kExitFailed;
}

Updater make_updater() {
    Updater updater;
    updater.log = [](const std::string& line) { std::cerr << line << "\n" << std::flush; };
    return updater;
}

int run_extract(const std::vector<std::string>& args) {
    if (args.size() != 2) return usage_error("extract takes <bundle.zip> <staging_dir>");
    Updater updater = make_updater();
    std::string error;
    if (!updater.extract_bundle_to_staging(path_from_utf8(args[0]), path_from_utf8(args[1]), error))
        return failed(error);
    std::cout << "extracted " << args[0] << " into " << args[1] << "\n";
    return kExitOk;
}

int run_verify(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage_error("verify takes <plan.json> [<staging_dir>]");
    ApplyPlan plan;
    std::string error;
    if (!read_apply_plan(path_from_utf8(args[0]), plan, error)) return failed(error);
    const fs::path staging_dir = args.size() == 2 ? path_from_utf8(args[1]) : plan.staging_dir;
    ProgressLine line;
    line.out = &std::cout;
    const bool terminal = open_terminal_progress(line);
    Updater updater = make_updater();
    std::uint64_t files = 0;
    for (std::size_t i = 0; i < plan.bundles.size(); ++i) {
        const PlanBundle& bundle = plan.bundles[i];
        const std::string label = bundle.file.empty() ? "bundle " + std::to_string(i + 1) : bundle.file;
        updater.progress = progress_sink(terminal ? &line : nullptr, "verify " + label, false);
        const bool ok = updater.verify_staged_bundle(staging_dir, bundle, error);
        line.finish();
        if (!ok) return failed(error);
        files += bundle.files.size();
    }
    std::cout << "verified " << plan.bundles.size() << " bundle(s), " << files << " file(s) in "
              << path_to_utf8(staging_dir) << "\n";
    return kExitOk;
}

int run_launch(const std::vector<std::string>& args) {
    const bool stay = args.size() == 2 && args[1] == "--stay-until-closed";
    if (args.size() != 1 && !stay) return usage_error("launch takes <plan.json> [--stay-until-closed]");
    ApplyPlan plan;
    std::string error;
    if (!read_apply_plan(path_from_utf8(args[0]), plan, error)) return failed(error);
    Updater updater = make_updater();
    if (!updater.launch_helper(plan, error)) return failed(error);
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

int run_lock_status(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("lock-status takes <updater_dir>");
    const fs::path dir = path_from_utf8(args[0]);
    std::cout << "apply.lock: " << lock_state(apply_lock_path(dir), true) << "\n";
    std::cout << "apply.failed.lock: " << lock_state(dir / "apply.failed.lock", false) << "\n";
    std::cout << "apply.stale.lock: " << lock_state(dir / "apply.stale.lock", false) << "\n";
    std::cout << "apply in progress: " << (is_apply_in_progress(dir) ? "yes" : "no") << "\n";
    return kExitOk;
}

int run_recover_lock(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("recover-lock takes <updater_dir>");
    const fs::path dir = path_from_utf8(args[0]);
    Updater updater = make_updater();
    if (!recover_stale_apply_lock(dir, updater.log))
        return failed("cannot recover stale apply lock in " + path_to_utf8(dir));
    std::cout << "apply.lock: " << lock_state(apply_lock_path(dir), true) << "\n";
    return kExitOk;
}

int run_prepare_dir(const std::vector<std::string>& args) {
    bool create = false;
    std::vector<std::string> positional;
    for (const std::string& arg : args) {
        if (arg == "--create") {
            create = true;
        } else if (arg.rfind("--", 0) == 0) {
            return usage_error("unknown option for prepare-dir: " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) return usage_error("prepare-dir takes <install_dir> [--create]");
    Updater updater = make_updater();
    const UpdaterDirs dirs = prepare_updater_dir(path_from_utf8(positional[0]), updater.log, create);
    std::error_code ec;
    const bool now = file_kind(dirs.updater_dir, ec) == FileKind::directory;
    std::cout << "updater_dir: " << path_to_utf8(dirs.updater_dir)
              << " (existed=" << (dirs.updater_dir_existed ? "true" : "false")
              << ", exists=" << (now ? "true" : "false") << ")\n";
    std::cout << "legacy_dir: " << path_to_utf8(dirs.legacy_dir)
              << " (existed=" << (dirs.legacy_dir_existed ? "true" : "false") << ")\n";
    // The tool's caller learns of a failed creation or migration from the
    // exit code, not only from the log.
    if (!dirs.failure.empty()) return failed(dirs.failure);
    if (create && !now) return failed("updater directory not available: " + path_to_utf8(dirs.updater_dir));
    return kExitOk;
}

int dispatch(const std::string& command, const std::vector<std::string>& args) {
    if (command == "help" || command == "--help" || command == "-h") {
        print_usage(std::cout);
        return kExitOk;
    }
    if (command == "extract") return run_extract(args);
    if (command == "verify") return run_verify(args);
    if (command == "launch") return run_launch(args);
    if (command == "lock-status") return run_lock_status(args);
    if (command == "recover-lock") return run_recover_lock(args);
    if (command == "prepare-dir") return run_prepare_dir(args);
    if (command == "pack") return run_pack(args);
    if (command == "update") return run_update(args);
    if (command == "repair") return run_repair(args);
    if (command == "verify-install") return run_verify_install(args);
    if (command == "check") return run_check(args);
    if (command == "replace-helper") return run_replace_helper(args);
    if (command == "keygen") return run_keygen(args);
    if (command == "sign") return run_sign(args);
    return usage_error("unknown command: " + command);
}

int run(const std::vector<std::string>& argv) {
    if (argv.size() < 2) return usage_error("no command given");
    const std::string& command = argv[1];
    // Every command behind one boundary, so that the commands themselves
    // (some moving into the module) need none: whatever one raises (a failed
    // allocation in the 32-bit tool, mostly) fails it with a message and
    // exit code 1 instead of ending the process without a word.
    int code = kExitFailed;
    std::string error;
    if (!run_guarded(command.c_str(), error, [&](std::string&) {
            code = dispatch(command, std::vector<std::string>(argv.begin() + 2, argv.end()));
            return true;
        }))
        return failed(error);
    return code;
}

}  // namespace
}  // namespace updater

int main() {
    // The platform's own reading of the command line: UTF-8 arguments from
    // the wide command line on Windows, where main's argv would be in the
    // active code page.
    return updater::run(updater::command_line_arguments());
}
