// The tool's rendering of a job's progress, notes and result.
#include "tools/job_console.h"

#include "tools/commands.h"
#include "updater/client/update_route.h"

namespace updater {
namespace {

// The console's name for a phase: what a reader sees moving. JSON lines
// carry the module's own phase names instead, which are stable.
std::string console_phase(JobPhase phase, const std::string& label) {
    switch (phase) {
        case JobPhase::fetching_manifest:
            return "manifest";
        case JobPhase::downloading:
            return "download";
        case JobPhase::scanning:
            return label + " check";
        case JobPhase::staging:
            return label + " verify";
        default:
            return label;
    }
}

// Notes and results may carry a server's text: nothing in them is for the
// terminal to interpret.
std::string printable(std::string text) {
    for (char& c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) c = '?';
    return text;
}

}  // namespace

JobSinks tool_job_sinks(ToolOutput& out, const std::string& label) {
    JobSinks sinks;
    sinks.log = [&out](const std::string& line) { tool_log(out, line); };
    sinks.progress = [&out, label](const JobProgress& progress) {
        const bool counted = progress.bytes_total != 0 || progress.bytes_done != 0 ||
                             progress.files_total != 0 || progress.files_done != 0 || !progress.name.empty();
        ToolProgress shown;
        shown.phase = out.json ? job_phase_name(progress.phase) : console_phase(progress.phase, label);
        // A phase entered, with nothing counted yet, draws no bar, but ends
        // the last phase's: a bar left open would be drawn again under the
        // lines of a phase that has none. A launcher hears of it all the same.
        if (!counted && !out.json) {
            if (shown.phase != out.phase) end_progress(out);
            return;
        }
        shown.bytes_done = progress.bytes_done;
        shown.bytes_total = progress.bytes_total;
        shown.files_done = progress.files_done;
        shown.files_total = progress.files_total;
        shown.bytes_per_second = progress.bytes_per_second;
        shown.name = progress.name;
        tool_progress(out, shown);
        if (progress.phase == JobPhase::done) end_progress(out);
    };
    sinks.note = [&out](const JobNote& note) {
        // The job records its route in the result before it notes it.
        if (note.kind == JobNote::Kind::route) out.route = out.result.route;
        tool_note(out, note);
    };
    return sinks;
}

int show_job_result(ToolOutput& out, const JobRequest& request) {
    end_progress(out);
    const JobResult& result = out.result;
    if (result.code == JobCode::damaged) return kToolExitFailed;
    if (result.code != JobCode::ok) {
        const std::string message = result.message;
        tool_error(out, result.code, message);
        return kToolExitFailed;
    }
    if (request.kind == JobKind::check) {
        const std::string installed =
            result.installed_build > 0 ? std::to_string(result.installed_build) : std::string("unknown");
        if (result.update_available) {
            tool_say(out, "update available: build " + std::to_string(result.offered_build) +
                              " (installed build " + installed + ")");
            tool_say(out, "would fetch " + std::to_string(result.bytes_to_fetch) + " bytes (" +
                              byte_count_text(result.bytes_to_fetch) + ") through the " + result.route +
                              " route");
        } else if (result.up_to_date) {
            tool_say(out, "no update: installation already at build " + std::to_string(result.offered_build));
        } else {
            tool_say(out, "no update: the manifest offers build " + std::to_string(result.offered_build) +
                              ", installed build " + installed);
        }
        if (!result.patch_notes.empty()) tool_say(out, "patch notes: " + printable(result.patch_notes));
    } else if ((request.kind == JobKind::update || request.kind == JobKind::repair) && !result.up_to_date) {
        // The last thing the tool does is the hand-off; the player should
        // not wait for more from it.
        tool_say(out, std::string(request.launch_helper ? "the helper now installs build "
                                                        : "ready for the helper to install build ") +
                          std::to_string(result.offered_build) + " (" +
                          byte_count_text(result.bytes_fetched) + " fetched)");
    }
    return kToolExitOk;
}

}  // namespace updater
