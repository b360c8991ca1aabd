// Blocked helper renames on POSIX. A file held open or running never blocks a
// rename here, so EBUSY is injected to drive the retry; the codes themselves
// are checked against the platform's table.
#include <cerrno>

#include "tests/support/test_support.h"
#include "updater/apply/updater.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/rename_blocked.h"
#include "updater/prepare/helper_replace.h"

namespace updater {
namespace {

using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

class HelperReplacePosixTest : public TempDirTest {
protected:
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }
};

TEST(RenameBlockedPosixTest, Codes) {
    for (int code : {EBUSY, ETXTBSY}) EXPECT_TRUE(is_rename_blocked_code(code)) << code;
    for (int code : {0, ENOENT, EACCES, EPERM, EXDEV, EISDIR, ENOTEMPTY})
        EXPECT_FALSE(is_rename_blocked_code(code)) << code;
}

TEST_F(HelperReplacePosixTest, BlockedRetries) {
    struct Case {
        const char* name;
        int blocked_attempts;  // the first N attempts fail with EBUSY
        bool with_log;
        bool ok;
        std::size_t lines;
    };
    const Case cases[] = {
        {"clears on the third attempt", 2, true, true, 1},
        {"stays blocked", 10, true, false, 1},
        {"stays blocked, empty log", 10, false, false, 0},
    };
    for (const Case& c : cases) {
        clear_fs_failures();
        write_file(dir / "from.exe", c.name);
        for (int i = 1; i <= c.blocked_attempts; ++i) inject_fs_failure(FsOp::rename, i, EBUSY);
        LogRecorder log;
        std::string error;
        const bool ok =
            rename_with_retry(dir / "from.exe", dir / "to.exe", c.with_log ? log.sink() : LogSink(), error);
        EXPECT_EQ(ok, c.ok) << c.name;
        ASSERT_EQ(log.lines.size(), c.lines) << c.name;
        if (c.lines) {
            EXPECT_EQ(log.lines[0],
                      "[Updater] Helper rename blocked by sharing violation; retrying briefly: from.exe");
        }
        if (c.ok) {
            EXPECT_EQ(read_file(dir / "to.exe"), c.name);
        } else {
            const std::string tail = ", code=" + std::to_string(EBUSY) + ")";
            EXPECT_EQ(error.rfind("rename failed: ", 0), 0u) << error;
            EXPECT_EQ(error.substr(error.size() - tail.size()), tail) << error;
            // The eleventh rename is not injected: had a retry been made, it
            // would have succeeded.
            EXPECT_EQ(read_file(dir / "from.exe"), c.name);
        }
    }
}

}  // namespace
}  // namespace updater
