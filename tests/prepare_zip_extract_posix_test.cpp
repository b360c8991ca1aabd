// Extraction onto a small file system of its own (a tmpfs of 4 MiB), where a
// bundle that declares more than the free space fails before writing.
#include "tests/e2e/child_process.h"
#include "tests/support/small_volume_posix.h"
#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

using updater_test::list_files;

// Mounts a 4 MiB tmpfs inside the test's temporary directory and extracts two bundles into it: one
// that declares too much, which must be refused with nothing written, then one that fits. Where
// the mount is not possible the test is skipped, and the mounted flag tells the teardown whether
// there is anything to unmount.
fs::path fixture(const std::string& name) { return updater_test::built_program(KOVREL_ZIP_FIXTURES) / name; }

using updater_test::SmallVolumeTest;

TEST_F(SmallVolumeTest, BundleLargerThanTheFreeSpaceFailsBeforeTheFirstEntry) {
    Updater updater;
    std::string error;
    const fs::path staging = volume / "staging";
    EXPECT_FALSE(updater.extract_bundle_to_staging(fixture("large.zip"), staging, error));
    // 6291456 bytes is 6 MiB, more than the whole volume could hold.
    const std::string head = "not enough free space for zip bundle: 6291456 bytes declared, ";
    const std::string tail = " bytes free in the staging directory's volume";
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    // At least one character must lie between head and tail; otherwise the unsigned subtractions
    // below could wrap.
    ASSERT_GT(error.size(), head.size() + tail.size()) << error;
    EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
    const std::string free_text = error.substr(head.size(), error.size() - head.size() - tail.size());
    // The free space varies, so it is only held to the volume's size of 4194304 bytes.
    EXPECT_LE(std::stoull(free_text), 4u * 1024 * 1024) << error;
    EXPECT_TRUE(list_files(staging).empty()) << "nothing is written";

    // A bundle that fits still extracts there.
    ASSERT_OK(updater.extract_bundle_to_staging(fixture("nested.zip"), staging, error), error);
    EXPECT_EQ(list_files(staging).size(), 3u);
}

}  // namespace
}  // namespace updater
