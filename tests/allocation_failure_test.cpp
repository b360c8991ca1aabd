// Allocations that fail for real (tests/support/allocation_failure.h) at
// every step in turn of the operations whose boundaries catch them: the
// helper's session applying a plan, and the module's readers and writers of
// the tables a build's size. Each operation runs with its Nth allocation
// failing, for N = 1, 2, ... until a run no longer reaches the Nth: none
// may end the process or let the exception out, a failure says so in its
// error text, and the run without a failure succeeds.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "helper/helper_session.h"
#include "tests/support/allocation_failure.h"
#include "tests/support/test_support.h"
#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/documents/update_manifest.h"
#include "updater/documents/update_manifest_writer.h"
#include "updater/index/install_record.h"
#include "updater/json/text_file.h"

namespace updater_test {
namespace {

using updater::ApplyPlan;
using updater::PlanBundle;

constexpr int kFiles = 40;          // in each document
constexpr int kInstalledFiles = 3;  // in the update the session applies: each run stages it anew

// In byte-wise order of the numbers, as the records keep their paths.
std::string file_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/file%03d.txt", i);
    return name;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class AllocationFailureTest : public TempDirTest {
protected:
    fs::path install() const { return dir / "game"; }
    fs::path plan_file() const { return install() / "mydata" / "apply_plan.json"; }

    // An installation of old files, the new ones staged, and the plan.
    ApplyPlan stage_update(int files) {
        std::error_code ignored;
        fs::remove_all(install(), ignored);
        ApplyPlan plan;
        plan.install_dir = install();
        plan.updater_dir = install() / "mydata";
        plan.staging_dir = plan.updater_dir / "staging";
        plan.build_number = 8;
        PlanBundle bundle;
        bundle.file = "b.zip";
        bundle.checksum = "0";
        for (int i = 0; i < files; ++i) {
            const std::string content = "new " + std::to_string(i);
            write_file(install() / file_name(i), "old " + std::to_string(i));
            write_file(plan.staging_dir / file_name(i), content);
            bundle.files.assign(file_name(i), crc_of(content));
        }
        plan.bundles.push_back(bundle);
        std::string error;
        EXPECT_TRUE(updater::write_apply_plan(plan_file(), plan, error)) << error;
        return plan;
    }
};

TEST_F(AllocationFailureTest, EveryAllocationOfEveryOperationFailsInTurn) {
    const ApplyPlan plan = stage_update(kFiles);
    const fs::path plan_path = dir / "read.json";
    const fs::path written_path = dir / "written.json";
    const fs::path record_path = dir / "record.gz";
    updater::UpdateManifest manifest;
    manifest.build_number = 8;
    manifest.base_url = "https://cdn.example/8/";
    for (int i = 0; i < kFiles; ++i) manifest.files.assign(file_name(i), "0000000" + std::to_string(i % 10));
    manifest.full_archive_update = plan.bundles[0];
    manifest.full_archive_update.mode = "full";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(plan_path, plan, error), error);
    ASSERT_OK(updater::write_update_manifest(dir / "manifest.json", manifest, error), error);
    std::string manifest_text;
    ASSERT_TRUE(updater::read_text_file(dir / "manifest.json", manifest_text));
    updater::InstallRecord record;
    record.build = 8;
    for (int i = 0; i < kFiles; ++i) {
        updater::RecordEntry entry;
        entry.path = file_name(i);
        entry.stamp.size = 5;
        record.files.push_back(entry);
    }
    ASSERT_OK(updater::write_install_record(record_path, record, error), error);
    const std::vector<std::string> args = {"helper", "--kovrel-apply-update", "--plan-file",
                                           updater::path_to_utf8(plan_file())};

    struct Case {
        const char* name;
        std::function<void()> arrange;  // before each run, unarmed
        std::function<bool(std::string& error)> operation;
    };
    const Case cases[] = {
        {"the helper session applying a plan", [this] { stage_update(kInstalledFiles); },
         [&args](std::string& error) {
             std::vector<std::string> lines;
             return updater::run_guarded("helper session", error, [&](std::string& session_error) {
                 return updater::run_helper_session(
                     args, [&lines](const std::string& line) { lines.push_back(line); }, session_error);
             });
         }},
        {"reading an apply plan", nullptr,
         [&plan_path](std::string& error) {
             ApplyPlan read;
             return updater::read_apply_plan(plan_path, read, error);
         }},
        {"writing an apply plan", nullptr,
         [&written_path, &plan](std::string& error) {
             return updater::write_apply_plan(written_path, plan, error);
         }},
        {"reading a manifest", nullptr,
         [&manifest_text](std::string& error) {
             updater::UpdateManifest read;
             return updater::parse_update_manifest(read, manifest_text, error);
         }},
        {"reading an install record", nullptr,
         [&record_path](std::string& error) {
             updater::InstallRecord read;
             return updater::read_install_record(record_path, read, error);
         }},
    };
    // A bound on the allocations of one run, so that a run that never
    // completes fails the test instead of looping.
    constexpr std::uint64_t kMaxAllocations = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t out_of_memory = 0;
        for (std::uint64_t nth = 1;; ++nth) {
            ASSERT_LT(nth, kMaxAllocations) << "a run that never completes";
            if (c.arrange) c.arrange();
            std::string run_error;
            fail_allocation(nth);
            bool ok = false;
            bool escaped = false;
            try {
                ok = c.operation(run_error);
            } catch (...) {
                escaped = true;
            }
            const bool failed_allocation = stop_failing_allocations();
            ASSERT_FALSE(escaped) << "an exception got out at allocation " << nth;
            if (!failed_allocation) {
                ASSERT_OK(ok, run_error) << "the run without a failed allocation, after " << nth - 1;
                std::printf("%s: %llu allocations, each failed in turn\n", c.name,
                            static_cast<unsigned long long>(nth - 1));
                break;
            }
            if (ok) continue;  // the failure was absorbed below (a fallback)
            ASSERT_FALSE(run_error.empty()) << "allocation " << nth;
            if (ends_with(run_error, "aborted: out of memory")) ++out_of_memory;
        }
        EXPECT_GT(out_of_memory, 0u) << "no failure reached the boundary";
    }
}

}  // namespace
}  // namespace updater_test
