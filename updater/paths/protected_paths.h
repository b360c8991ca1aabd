// Names an update never touches ("mydata", "_updater"), the root init script
// installed last, and the search for executables among the files of bundles.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updater/documents/apply_plan.h"
#include "updater/paths/relative_path.h"

namespace updater {

bool is_protected_path(const std::string& text);

// The same protection for a target already joined to `install_dir`, judged
// by what the system makes of it: both sides go through the full-path
// resolution, which drops "." segments and, on Windows, one trailing dot of
// each name and the trailing dots and spaces of the last, so "./mydata/x" or
// "mydata./x" is caught where the text test lets it pass. `is_protected` is
// true when the target is install_dir/mydata or install_dir/_updater or lies
// below one of them (letter case aside). False with an error text only when
// a path cannot be resolved or compared.
bool check_protected_target(const fs::path& install_dir, const fs::path& target, bool& is_protected,
                            std::string& error);

// The two protected directories of one installation, resolved once, and the
// same test for a target resolved by the caller.
struct ProtectedDirs {
    PathKeys mydata;
    PathKeys updater;
};
bool resolve_protected_dirs(const fs::path& install_dir, ProtectedDirs& dirs, std::string& error);
bool check_protected_keys(const ProtectedDirs& dirs, const PathKeys& target, bool& is_protected,
                          std::string& error);

bool is_root_init_lua(const std::string& text);
std::string find_executable_target(const fs::path& base_dir, const fs::path& executable,
                                   const std::vector<PlanBundle>& bundles);
bool has_executable_target(const fs::path& base_dir, const fs::path& executable,
                           const std::vector<PlanBundle>& bundles);

}  // namespace updater
