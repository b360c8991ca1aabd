// Names an update never touches ("mydata", "_updater"), the root init script
// installed last, and the search for executables among the files of bundles.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updater/documents/apply_plan.h"

namespace updater {

bool is_protected_path(const std::string& text);
bool is_root_init_lua(const std::string& text);
std::string find_executable_target(const fs::path& base_dir, const fs::path& executable,
                                   const std::vector<PlanBundle>& bundles);
bool has_executable_target(const fs::path& base_dir, const fs::path& executable,
                           const std::vector<PlanBundle>& bundles);

}  // namespace updater
