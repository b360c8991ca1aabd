// Migration of the updater state cut short for real: a file-size limit stops
// the copy half-way, as a full disk would.
#include <signal.h>
#include <sys/resource.h>

#include "tests/support/test_support.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

using updater_test::list_files;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

// Lowers this process's file-size limit for its lifetime; writes beyond it
// fail with EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous);
        previous_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous;
        lowered.rlim_cur = bytes;
        applied = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous);
        signal(SIGXFSZ, previous_handler);
    }
    rlimit previous;
    sighandler_t previous_handler;
    bool applied = false;
};

class UpdaterDirPosixTest : public TempDirTest {};

TEST_F(UpdaterDirPosixTest, CopyCutShortLeavesNothingAndTheNextCallMigrates) {
    const std::string legacy(64 * 1024, 's');
    write_file(dir / "_updater" / "state.json", legacy);
    LogRecorder log;
    UpdaterDirs dirs;
    {
        FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.applied);
        dirs = prepare_updater_dir(dir, log.sink(), true);
    }
    ASSERT_EQ(log.lines.size(), 5u);
    const std::string prefix = "[Updater] migrating_updater_dir: could not copy state.json: ";
    EXPECT_EQ(log.lines[3].rfind(prefix, 0), 0u) << log.lines[3];
    EXPECT_FALSE(dirs.failure.empty());
    EXPECT_TRUE(list_files(dir / "mydata").empty()) << "neither a cut state.json nor a temporary file";

    LogRecorder again;
    dirs = prepare_updater_dir(dir, again.sink(), true);
    EXPECT_EQ(dirs.failure, "");
    ASSERT_EQ(again.lines.size(), 4u);
    EXPECT_EQ(again.lines[2], "[Updater] migrating_updater_dir: copied state.json from legacy dir");
    EXPECT_EQ(read_file(dir / "mydata" / "state.json"), legacy);
}

}  // namespace
}  // namespace updater
