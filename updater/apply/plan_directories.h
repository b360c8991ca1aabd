// The directories of an apply plan, checked before the apply writes anything.
#pragma once

#include <string>

#include "updater/documents/apply_plan.h"

namespace updater {

// True when the plan's directories can be worked in: `install_dir` and
// `updater_dir` non-empty and absolute, and a non-empty `staging_dir`
// absolute, not a file-system root, and neither equal to nor containing the
// installation or the updater directory (the cleanup removes it whole). A
// NUL character, where the system would end the path early, fails too.
// Otherwise false with a message that names the field ("apply plan
// staging_dir ..."). Compared after full-path resolution, so "." and ".."
// segments or letter case do not hide an overlap.
bool check_plan_directories(const ApplyPlan& plan, std::string& error);

}  // namespace updater
