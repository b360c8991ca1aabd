// How the tool shows a job of the module: its log lines, progress and notes
// handed to the tool's output (console or JSON lines), and its end. The one
// place that renders a job.
#pragma once

#include "tools/tool_output.h"
#include "updater/client/client_job.h"

namespace updater {

// Sinks that write to `out` (which must outlive them). The route event
// names the route the job has chosen, read from `out.result`, which must be
// the result the job fills.
JobSinks tool_job_sinks(ToolOutput& out, const std::string& label);

// Shows the end of a job, whose result is `out.result`, and returns the
// tool's exit code: 0 for ok, 1 for any failure (its message reported as
// tool_error reports; a verify that found damage has said so in its notes).
int show_job_result(ToolOutput& out, const JobRequest& request);

}  // namespace updater
