// Hand-written plans that try to turn an apply against the installation, as
// rows for the helper's hostile-plan test: the tree before, the plan, and
// what the helper must end with. The rows that only one system's path rules
// produce come from hostile_plans_<system>.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

// Path below the test's root ("/"-separated) -> content; "*" in an expected
// tree matches any content.
using Tree = std::map<std::string, std::string>;

struct HostileBundle {
    std::map<std::string, std::string> files;  // raw key bytes -> checksum text
    std::vector<std::string> removed;
};

struct HostilePlan {
    const char* name;
    Tree before;                                     // beside the shared base tree (hostile_base_tree)
    fs::path install_dir, updater_dir, staging_dir;  // empty: left out of the plan
    std::vector<fs::path> downloads;
    std::vector<HostileBundle> bundles;
    int exit_code;
    std::string final_line;          // the log's last line; a final "*" matches by prefix
    std::vector<std::string> lines;  // lines the log holds before it, in this order
    Tree after;                      // every file below the root afterwards
};

// A row named `name` with the usual directories below `root`: installation
// "game", updater directory "game/mydata", staging "game/mydata/staging".
HostilePlan hostile_plan(const char* name, const fs::path& root);

// The tree every row starts from, below `root`: an installation "game" with
// the player's "mydata/settings.ini" and a legacy "_updater" file, and the
// helper's working directory "cwd" with one file.
Tree hostile_base_tree();

// The files a helper run adds below "game/mydata" to `tree`: the log, and
// either the saved state (success, plan and staging gone), or the plan and the
// failed marker (an apply that failed), or only the plan (refused before the
// apply wrote anything). `tree` holds everything else, the staging included.
Tree after_success(Tree tree);
Tree after_failed_apply(Tree tree);
Tree after_refusal(Tree tree);

// Rows that only this system's path rules produce, for a test root `root`.
std::vector<HostilePlan> platform_hostile_plans(const fs::path& root);

}  // namespace updater_test
