// How the tool shows a job on its console: progress on standard output
// (a line redrawn on a terminal, plain lines otherwise), the job's notes on
// standard output, log lines and failures on standard error. The one place
// that renders a job, so that another rendering can take its place.
#pragma once

#include <string>

#include "tools/progress_bar.h"
#include "updater/client/client_job.h"

namespace updater {

struct JobConsole {
    std::string label;  // the steps' progress label: "update", "verify", "check"
    ProgressLine line;
    bool terminal = false;
    ProgressSink downloads;
    ProgressSink steps;
    bool last_download = false;  // the line last drawn was a download's
};

// Sinks that draw on `console` (which must outlive them).
JobSinks console_job_sinks(JobConsole& console, const std::string& label);

// Prints the end of a job and returns the tool's exit code: 0 for ok, 1 for
// any failure ("kovrel-update-tool: <message>" on standard error; a verify
// that found damage has said so in its notes already).
int print_job_result(JobConsole& console, const JobRequest& request, const JobResult& result);

}  // namespace updater
