// The apply as a process of its own, for the crash test to kill: reads the
// plan named by its only argument and runs it. Exit code 0 on success, 1 on a
// failed apply, 2 when the plan cannot be read.
#include <cstdio>

#include "updater/apply/updater.h"
#include "updater/common/path_text.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    updater::ApplyPlan plan;
    std::string error;
    if (!updater::read_apply_plan(updater::path_from_utf8(argv[1]), plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    updater::Updater updater{[](const std::string&) {}, nullptr};
    if (!updater.run_apply(plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
