// A job on an installation whose volume cannot hold the update: a tmpfs of
// its own, as small as the installation and a little more.
#include "tests/support/build_trees.h"
#include "tests/support/small_volume_posix.h"
#include "tests/support/test_support.h"
#include "updater/client/client_job.h"
#include "updater/documents/updater_state.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_tree;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

Tree small_build(int number) {
    return {{"init.lua", "-- build " + std::to_string(number) + "\n"},
            {"maps/big.bin", updater_test::random_bytes(1024 * 1024, static_cast<unsigned>(number))}};
}

class SmallVolumeJobTest : public updater_test::SmallVolumeTest {
protected:
    SmallVolumeJobTest() { size = "1600k"; }
};

// Whichever step meets the full volume first, the job says disk_full and
// the installation stays as it was.
TEST_F(SmallVolumeJobTest, AnUpdateThatDoesNotFitIsDiskFull) {
    write_tree(dir / "build7", small_build(7));
    write_tree(dir / "build8", small_build(8));
    PackRequest pack;
    pack.new_build_dir = dir / "build8";
    pack.previous_build_dir = dir / "build7";
    pack.from_build = 7;
    pack.build_number = 8;
    pack.out_dir = dir / "out";
    Updater updater;
    updater.log = [](const std::string&) {};
    PackSummary summary;
    std::string error;
    ASSERT_OK(pack_update(updater, pack, summary, error), error);

    const fs::path install = volume / "install";
    write_tree(install, small_build(7));
    write_file(install / "mydata" / "KOVRELUpdateApply.exe", "a helper, not started here");
    UpdaterState state;
    state.installed_build = state.verified_build = 7;
    state.platform = "win32";
    ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);

    JobRequest request;
    request.kind = JobKind::update;
    request.manifest = (dir / "out" / "manifest.json").u8string();
    request.install_dir = install;
    request.allow_unsigned = true;
    request.launch_helper = false;
    JobSinks sinks;
    sinks.log = [](const std::string&) {};
    JobResult result;
    EXPECT_FALSE(run_client_job(request, sinks, nullptr, result));
    EXPECT_EQ(result.code, JobCode::disk_full) << result.message;
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == small_build(7));
    EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
    EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
}

}  // namespace
}  // namespace updater
