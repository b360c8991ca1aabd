// Hostile-plan rows for Windows path rules: the system drops one trailing
// dot of every name and the trailing dots and spaces of the last one, so
// "mydata./x" is inside the updater directory and "a.txt.backup." is the
// backup of "a.txt".
#include "tests/e2e/hostile_plans.h"
#include "updater/common/path_text.h"

namespace updater_test {

std::vector<HostilePlan> platform_hostile_plans(const fs::path& root) {
    const Tree base = hostile_base_tree();
    std::vector<HostilePlan> rows;

    HostilePlan row = hostile_plan("protected directories by trailing dots and spaces", root);
    row.before = {{"game/mydata/staging/mydata/evil.txt", "evil"},
                  {"game/mydata/staging/_updater/y.txt", "y"},
                  {"game/mydata/staging/ok.txt", "ok"}};
    row.bundles = {{{{"mydata./evil.txt", ""},
                     {"_UPDATER./y.txt", ""},
                     {"mydata.", ""},
                     {"mydata ", ""},
                     {"ok.txt", ""}},
                    {"mydata./settings.ini", "_updater./legacy.txt", "mydata . "}}};
    row.exit_code = 0;
    row.final_line = "[Updater] Helper finished successfully.";
    row.lines = {"[Updater] Skipping protected path: _UPDATER./y.txt",
                 "[Updater] Skipping protected path: mydata ",
                 "[Updater] Skipping protected path: mydata.",
                 "[Updater] Skipping protected path: mydata./evil.txt",
                 "[Updater] Skipping protected delete path: mydata./settings.ini",
                 "[Updater] Skipping protected delete path: _updater./legacy.txt",
                 "[Updater] Skipping protected delete path: mydata . "};
    Tree after = base;
    after["game/ok.txt"] = "ok";
    row.after = after_success(after);
    rows.push_back(row);

    // Only the last name loses its trailing spaces: "mydata /x" lies below a
    // directory "mydata ", which is not there, so there is nothing to delete.
    row = hostile_plan("a trailing space inside the path is no other spelling", root);
    row.before = {{"game/mydata/staging/ok.txt", "ok"}};
    row.bundles = {{{{"ok.txt", ""}}, {"mydata /settings.ini", "_updater /legacy.txt"}}};
    row.exit_code = 0;
    row.final_line = "[Updater] Helper finished successfully.";
    after = base;
    after["game/ok.txt"] = "ok";
    row.after = after_success(after);
    rows.push_back(row);

    row = hostile_plan("a side-file name by a trailing dot", root);
    row.before = {{"game/a.txt", "old a"},
                  {"game/mydata/staging/a.txt", "new a"},
                  {"game/mydata/staging/a.txt.backup", "listed"}};
    row.bundles = {{{{"a.txt", ""}, {"a.txt.backup.", ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: reserved file name rejected: a.txt.backup.";
    after = base;
    for (const auto& file : row.before) after[file.first] = file.second;
    after["game/a.txt"] = "new a";
    row.after = after_failed_apply(after);
    rows.push_back(row);

    row = hostile_plan("a file key over a directory by a trailing dot", root);
    row.before = {{"game/data/inner.txt", "inner"}, {"game/mydata/staging/data", "a file"}};
    row.bundles = {{{{"data.", ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: cannot replace directory with file: " +
                     updater::path_text(root / "game" / "data.");
    after = base;
    for (const auto& file : row.before) after[file.first] = file.second;
    row.after = after_failed_apply(after);
    rows.push_back(row);
    return rows;
}

}  // namespace updater_test
