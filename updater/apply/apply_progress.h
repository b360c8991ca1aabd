// The apply run's progress as a whole: the records that its stages report per
// entry and per block, turned into counts over the whole plan.
#pragma once

#include "updater/common/sinks.h"
#include "updater/documents/apply_plan.h"

namespace updater {

// A sink that passes on to `sink` what the stages of `plan`'s run report,
// counted over the whole plan:
//   "install", bytes false: done = the Nth entry taken up, total = every
//     entry of every bundle (root init scripts included);
//   "install", bytes true: done = bytes copied by the run so far, total = the
//     staged files' sizes, read once here (a file that cannot be queried
//     counts 0);
//   "delete": done = the Nth removed path taken up, total = all of them;
//   anything else ("restore", "cleanup") as it came.
// `sink` must not be empty.
ProgressSink whole_run_progress(const ApplyPlan& plan, ProgressSink sink);

}  // namespace updater
