// The tool's console rendering of a job's progress, notes and result.
#include "tools/job_console.h"

#include <iostream>

#include "tools/commands.h"
#include "updater/client/update_route.h"

namespace updater {
namespace {

ProgressRecord record_of(const JobProgress& progress) {
    ProgressRecord record;
    record.name = progress.name;
    record.bytes = progress.files_total == 0 && progress.files_done == 0;
    record.done = record.bytes ? progress.bytes_done : progress.files_done;
    record.total = record.bytes ? progress.bytes_total : progress.files_total;
    record.percent = record.total > 0
                         ? 100.0 * static_cast<double>(record.done) / static_cast<double>(record.total)
                         : 100.0;
    if (progress.phase == JobPhase::scanning) record.stage = "check";
    if (progress.phase == JobPhase::staging) record.stage = "verify";
    return record;
}

// Notes and results may carry a server's text: nothing in them is for the
// terminal to interpret.
std::string printable(std::string text) {
    for (char& c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f) c = '?';
    return text;
}

}  // namespace

JobSinks console_job_sinks(JobConsole& console, const std::string& label) {
    console.label = label;
    console.line.out = &std::cout;
    console.terminal = open_terminal_progress(console.line);
    ProgressLine* line = console.terminal ? &console.line : nullptr;
    console.downloads = download_progress_sink(line, "download");
    console.steps = progress_sink(line, label, false);
    JobSinks sinks;
    sinks.log = [](const std::string& text) { std::cerr << text << "\n" << std::flush; };
    sinks.progress = [&console](const JobProgress& progress) {
        // A phase entered, with nothing counted yet, draws nothing.
        if (progress.bytes_total == 0 && progress.bytes_done == 0 && progress.files_total == 0 &&
            progress.files_done == 0 && progress.name.empty())
            return;
        const bool download =
            progress.phase == JobPhase::downloading || progress.phase == JobPhase::fetching_manifest;
        // A line of the other kind is ended before this one starts.
        if (download != console.last_download) console.line.finish();
        console.last_download = download;
        (download ? console.downloads : console.steps)(record_of(progress));
    };
    sinks.note = [&console](const JobNote& note) {
        console.line.finish();
        std::cout << note.text << "\n";
    };
    return sinks;
}

int print_job_result(JobConsole& console, const JobRequest& request, const JobResult& result) {
    console.line.finish();
    if (result.code == JobCode::damaged) {
        std::cout << std::flush;
        return kToolExitFailed;
    }
    if (result.code != JobCode::ok) {
        std::cout << std::flush;
        return tool_failed(result.message);
    }
    if (request.kind == JobKind::check) {
        const std::string installed =
            result.installed_build > 0 ? std::to_string(result.installed_build) : std::string("unknown");
        if (result.update_available) {
            std::cout << "update available: build " << result.offered_build << " (installed build "
                      << installed << ")\n";
            std::cout << "would fetch " << result.bytes_to_fetch << " bytes ("
                      << byte_count_text(result.bytes_to_fetch) << ") through the " << result.route
                      << " route\n";
        } else if (result.up_to_date) {
            std::cout << "no update: installation already at build " << result.offered_build << "\n";
        } else {
            std::cout << "no update: the manifest offers build " << result.offered_build
                      << ", installed build " << installed << "\n";
        }
        if (!result.patch_notes.empty())
            std::cout << "patch notes: " << printable(result.patch_notes) << "\n";
    }
    std::cout << std::flush;
    return kToolExitOk;
}

}  // namespace updater
