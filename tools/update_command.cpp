// kovrel-update-tool update, repair, verify-install and check: the command
// line read into a job of the module, which does all of the work, and its
// notes and result shown on the console.
#include "tools/commands.h"
#include "tools/job_console.h"
#include "updater/client/client_job.h"
#include "updater/client/url_manifest.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"
#include "updater/prepare/helper_launch.h"

namespace updater {

// Turns the arguments of update, repair, verify-install and check into one JobRequest and runs it
// as a client job. The four entry points differ only in the JobKind they pass to run_job_command.
// That kind picks a CommandForm with the options and usage text, read_job_request checks the
// arguments against it and fills the request, and run_client_job does the work. The outcome lands
// in out.result, from which show_job_result makes the exit code.
const char kUpdateUsage[] =
    "  update <manifest.json> <downloads_dir> <install_dir> [--restart <game_exe>]\n"
    "         [--stay-until-closed] [--platform <name>] [--trusted-key <public_key_file>]...\n"
    "         [--allow-unsigned] [--allow-downgrade] [--helper <KOVRELUpdateApply.exe>]\n"
    "                                       check <manifest>.minisig against the trusted keys\n"
    "                                       (any one may sign), then check, extract and verify\n"
    "                                       the bundle the installation needs and launch the\n"
    "                                       helper (the update's own, else the installed one,\n"
    "                                       else one beside this tool, else --helper)\n"
    "  update <manifest URL> <install_dir> [--ca-file <pem>] [--max-rate <bytes/s>] [options above]\n"
    "                                       fetch the manifest and its .minisig, check them, download\n"
    "                                       the bundle into <install_dir>/mydata/downloads, then as\n"
    "                                       above; plain http only for a signed manifest or with\n"
    "                                       --allow-unsigned\n"
    "  check <manifest URL or manifest.json> <install_dir> [--trusted-key <key>]...\n"
    "         [--allow-unsigned] [--allow-downgrade] [--ca-file <pem>] [--max-rate <bytes/s>]\n"
    "                                       say whether the manifest offers a newer build, its\n"
    "                                       patch notes, and how many bytes the update would fetch\n"
    "                                       by which route; changes nothing in the installation\n";

// Shared by verify-install and repair, so a usage error in either comes with the help for both.
const char kRepairUsage[] =
    "  verify-install <manifest URL or manifest.json> <install_dir> [--full] [--trusted-key <key>]...\n"
    "         [--allow-unsigned] [--ca-file <pem>] [--max-rate <bytes/s>]\n"
    "                                       check the installation against the build's signed file\n"
    "                                       index (the files whose size and time the record holds are\n"
    "                                       not read again, unless --full); print each missing or\n"
    "                                       damaged file; exit 0 when all is intact, 1 otherwise\n"
    "  repair <manifest URL or manifest.json> <install_dir> [--restart <game_exe>] [update's options]\n"
    "                                       hash every file, fetch only the missing and damaged ones\n"
    "                                       from the full bundle and launch the helper to put them\n"
    "                                       back (an apply of the same build)\n";

namespace {

// What one command accepts on its line. Options in valued are followed by a value and those in
// flags stand alone; split_tool_arguments gets both lists. An option belongs to a command by being
// listed here, which is why --allow-downgrade appears for check and update but not for repair. A
// new option needs an entry here as well as code in read_job_request.
struct CommandForm {
    JobKind kind;
    const char* name;
    const char* usage;
    std::vector<std::string> valued;
    std::vector<std::string> flags;
};

const CommandForm& command_form(JobKind kind) {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const CommandForm kForms[] = {
        {JobKind::check,
         "check",
         kUpdateUsage,
         {"--trusted-key", "--ca-file", "--max-rate"},
         {"--allow-unsigned", "--allow-downgrade"}},
        {JobKind::update,
         "update",
         kUpdateUsage,
         {"--restart", "--platform", "--trusted-key", "--helper", "--ca-file", "--max-rate"},
         {"--stay-until-closed", "--allow-unsigned", "--allow-downgrade"}},
        {JobKind::verify,
         "verify-install",
         kRepairUsage,
         {"--trusted-key", "--ca-file", "--max-rate"},
         {"--allow-unsigned", "--full"}},
        {JobKind::repair,
         "repair",
         kRepairUsage,
         {"--restart", "--platform", "--trusted-key", "--helper", "--ca-file", "--max-rate"},
         {"--stay-until-closed", "--allow-unsigned"}},
    };
    for (const CommandForm& form : kForms)
        if (form.kind == kind) return form;
    // Index 1 is the update form, used for a kind without an entry of its own. Reordering the
    // table would change this fallback.
    return kForms[1];
}

bool parse_positive(const std::string& text, std::uint64_t& value) {
    // Eighteen digits always fit in 64 bits, so stoull cannot throw for overflow. The digits test
    // also turns away "-5" and " 5", which stoull would accept. "0" passes here and is refused by
    // the return value.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoull(text);
    return value > 0;
}

// The command line as a job; false with a usage message.
bool read_job_request(const ToolArguments& parsed, const CommandForm& form, JobRequest& request,
                      std::string& message) {
    request.kind = form.kind;
    // Two positional arguments with a URL first make the URL form. Otherwise update needs three,
    // and the other commands need two whichever form they use. Past the two count checks there are
    // at least two positional arguments, which the indexing below relies on.
    const bool from_url = parsed.positional.size() == 2 && is_update_url(parsed.positional[0]);
    if (form.kind == JobKind::update && !from_url && parsed.positional.size() != 3) {
        message =
            "update takes <manifest.json> <downloads_dir> <install_dir> or <manifest URL> <install_dir>";
        return false;
    }
    if (form.kind != JobKind::update && parsed.positional.size() != 2) {
        message = std::string(form.name) + " takes <manifest URL or manifest.json> <install_dir>";
        return false;
    }
    // Both options concern fetching, so with a local manifest they are refused rather than
    // silently ignored.
    if (!from_url && (parsed.find("--ca-file") || parsed.find("--max-rate"))) {
        message = "--ca-file and --max-rate belong to the URL form";
        return false;
    }
    if (const std::string* rate = parsed.find("--max-rate")) {
        // On failure request.max_rate may already hold 0, but the request is then dropped with the
        // usage error.
        if (!parse_positive(*rate, request.max_rate)) {
            message = "--max-rate takes a whole number of bytes per second above 0";
            return false;
        }
    }
    if (const std::string* ca = parsed.find("--ca-file")) {
        std::error_code ec;
        // Checked while reading the command line, so a mistyped path is reported as a usage error
        // before the job starts.
        if (ca->empty() || file_kind(path_from_utf8(*ca), ec) != FileKind::regular) {
            message = "--ca-file names no file: " + *ca;
            return false;
        }
        request.ca_file = *ca;
    }
    request.manifest = parsed.positional[0];
    // The local update names the bundles' folder; the other commands read
    // the index and the full bundle beside the manifest.
    if (form.kind == JobKind::update && !from_url)
        request.downloads_dir = path_from_utf8(parsed.positional[1]);
    // The installation is the last argument in each form: the second for a URL or a two-argument
    // command, the third for a local update.
    request.install_dir = path_from_utf8(parsed.positional.back());
    if (const std::string* game = parsed.find("--restart")) request.restart_exe = path_from_utf8(*game);
    if (const std::string* platform = parsed.find("--platform")) {
        if (platform->empty()) {
            message = "--platform takes a non-empty name";
            return false;
        }
        request.platform = *platform;
    }
    // Flags carry no value, so being found at all is what sets them. One that the command does not
    // list stays false.
    request.allow_downgrade = parsed.find("--allow-downgrade") != nullptr;
    request.allow_unsigned = parsed.find("--allow-unsigned") != nullptr;
    request.full = parsed.find("--full") != nullptr;
    // Walks the whole option list instead of calling find, because --trusted-key may be given
    // several times and each file must be kept, in the order given.
    for (const auto& option : parsed.options)
        if (option.first == "--trusted-key")
            request.trusted_key_files.push_back(path_from_utf8(option.second));
    // Needs both the key list and the flag, so it comes after they are read. Naming keys while
    // waiving the signature would leave unclear which of the two should hold.
    if (!request.trusted_key_files.empty() && request.allow_unsigned) {
        message = "--allow-unsigned and --trusted-key exclude each other";
        return false;
    }
    if (const std::string* helper = parsed.find("--helper")) request.helper = path_from_utf8(*helper);
    const fs::path tool = current_executable_path();
    // Recorded alongside --helper rather than instead of it, leaving the choice between them to
    // the job. When the tool's own path is not known, the field keeps its default.
    if (!tool.empty()) request.helper_beside = tool.parent_path() / path_from_utf8(helper_file_name());
    return true;
}

// Runs the steps in a fixed order: split the arguments, read the request, open the log, run the
// job, show the result. Both usage errors return before the job starts, so a bad command line
// changes nothing in the installation.
int run_job_command(ToolOutput& out, const std::vector<std::string>& args, JobKind kind) {
    const CommandForm& form = command_form(kind);
    ToolArguments parsed;
    std::string message;
    if (!split_tool_arguments(args, form.valued, form.flags, parsed, message))
        return tool_usage_error(out, message, form.usage);
    JobRequest request;
    if (!read_job_request(parsed, form, request, message)) return tool_usage_error(out, message, form.usage);
    // Comes after the request is read, as the log's place depends on install_dir, and before the
    // job, so that the job's log lines can reach the file.
    open_tool_log(out, request.install_dir);
    // Names the output after the kind of job; repair falls into the last case and shows as
    // "update".
    const JobSinks sinks = tool_job_sinks(out, kind == JobKind::verify  ? "verify"
                                               : kind == JobKind::check ? "check"
                                                                        : "update");
    // out.cancel is passed as a pointer, so an interrupt or a JSON reader that went away can stop
    // the job while it runs. The result is written straight into out.result, where
    // finish_tool_output later finds it.
    run_client_job(request, sinks, out.cancel, out.result);
    const int code = show_job_result(out, request);
    // Exiting at once is the hand-off: the helper waits for this process.
    // Staying plays a client that is still running, which the helper asks to
    // close.
    if (code == kToolExitOk && !out.result.up_to_date && parsed.find("--stay-until-closed"))
        wait_until_close_requested("Kovrel Saga (client)");
    return code;
}

}  // namespace

int run_update(ToolOutput& out, const std::vector<std::string>& args) {
    return run_job_command(out, args, JobKind::update);
}
// Takes the same path as update; the JobKind in the request is what tells the job to repair.
int run_repair(ToolOutput& out, const std::vector<std::string>& args) {
    return run_job_command(out, args, JobKind::repair);
}
int run_verify_install(ToolOutput& out, const std::vector<std::string>& args) {
    return run_job_command(out, args, JobKind::verify);
}
int run_check(ToolOutput& out, const std::vector<std::string>& args) {
    return run_job_command(out, args, JobKind::check);
}

}  // namespace updater
