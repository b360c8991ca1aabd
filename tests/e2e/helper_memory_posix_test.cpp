// The real helper short of memory: its address space capped by prlimit, as
// a machine out of memory would leave it, and a plan whose one text needs
// more. The allocation fails for real in the shipped program, which ends
// through its failure path: the final line, exit code 1, nothing applied.
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"

namespace updater_test {
namespace {

class HelperOutOfMemory : public TempDirTest {};

TEST_F(HelperOutOfMemory, EndsWithItsFailureLine) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the cap";
#endif
    const fs::path prlimit = "/usr/bin/prlimit";
    if (!file_exists(prlimit)) GTEST_SKIP() << "no prlimit on this machine";
    const fs::path install = dir / "game";
    const fs::path plan_file = install / "mydata" / "apply_plan.json";
    write_file(install / "data" / "a.txt", "a v1");
    write_file(install / "mydata" / "staging" / "data" / "a.txt", "a v2");
    updater::ApplyPlan plan;
    plan.install_dir = install;
    plan.updater_dir = install / "mydata";
    plan.staging_dir = install / "mydata" / "staging";
    plan.build_number = 8;
    // The helper runs in 8 MiB of address space (seen here); the cap is
    // three times that, the text more than twice the cap.
    plan.platform.assign(std::size_t{64} << 20, 'x');
    updater::PlanBundle bundle;
    bundle.file = "b.zip";
    bundle.checksum = "0";
    bundle.files.assign("data/a.txt", crc_of("a v2"));
    plan.bundles.push_back(bundle);
    std::string error;
    ASSERT_OK(updater::write_apply_plan(plan_file, plan, error), error);
    plan = updater::ApplyPlan();

    ChildProcess helper;
    ASSERT_TRUE(start_child(prlimit,
                            {"--as=" + std::to_string(24 << 20), built_program(KOVREL_HELPER_EXE).string(),
                             "--kovrel-apply-update", "--plan-file", updater::path_to_utf8(plan_file)},
                            dir, helper));
    int exit_code = -1;
    if (!wait_child(helper, 60000, exit_code)) kill_child(helper);
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(
        split_lines(read_file(install / "mydata" / "logs" / "helper.log"), log_line_break()),
        (std::vector<std::string>{"[Updater] KOVRELUpdateApply helper started.",
                                  "[Updater] Helper failed: reading the apply plan aborted: out of memory"}));
    EXPECT_EQ(read_file(install / "data" / "a.txt"), "a v1");
    EXPECT_TRUE(file_exists(plan_file));
}

}  // namespace
}  // namespace updater_test
