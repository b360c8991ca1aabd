// POSIX-only text file and document behaviour: a write that the system cuts
// short (file-size limit) and backslashes that are name bytes, not
// separators.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/json/text_file.h"

using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

namespace {

class TextFilePosixTest : public TempDirTest {};

// Lowers the file-size limit for the scope, with SIGXFSZ ignored so that a
// write beyond it fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST_F(TextFilePosixTest, WriteCutShortKeepsPreviousFileAndRemovesTemporary) {
    const auto path = dir / "state.json";
    write_file(path, "previous");
    std::string error;
    bool ok = true;
    {
        FileSizeLimit limit(1024);
        ok = updater::write_text_file(path, std::string(64 * 1024, 'x'), error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cannot write file: " + updater::path_text(path));
    EXPECT_EQ(read_file(path), "previous");
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"});
}

TEST_F(TextFilePosixTest, BackslashInPlanPathIsAPartOfTheName) {
    updater::ApplyPlan plan;
    plan.install_dir = "/games/odd\\name";
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    EXPECT_EQ(read_file(path).rfind("{\"install_dir\":\"/games/odd\\\\name\",", 0), 0u);
    updater::ApplyPlan back;
    ASSERT_OK(updater::read_apply_plan(path, back, error), error);
    EXPECT_EQ(back.install_dir.native(), "/games/odd\\name");
}

}  // namespace
