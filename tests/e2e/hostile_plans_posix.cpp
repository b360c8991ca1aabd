// Hostile-plan rows for POSIX path rules: a name with a trailing dot or space
// is a name of its own here, so such a key is an ordinary file, not another
// spelling of a protected directory.
#include "tests/e2e/hostile_plans.h"

namespace updater_test {

std::vector<HostilePlan> platform_hostile_plans(const fs::path& root) {
    HostilePlan row = hostile_plan("trailing dot and space make other names", root);
    row.before = {{"game/mydata/staging/mydata./a.txt", "a"}, {"game/mydata/staging/mydata /b.txt", "b"}};
    row.bundles = {{{{"mydata./a.txt", ""}, {"mydata /b.txt", ""}}, {}}};
    row.exit_code = 0;
    row.final_line = "[Updater] Helper finished successfully.";
    Tree after = hostile_base_tree();
    after["game/mydata./a.txt"] = "a";
    after["game/mydata /b.txt"] = "b";
    row.after = after_success(after);
    return {row};
}

}  // namespace updater_test
