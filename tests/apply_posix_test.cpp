// Failures that only a POSIX system produces for real: names too long for the
// system, loops of symbolic links, a current directory that was removed and
// paths below a regular file.
// Each ends the run with a message naming its reason instead of ending the
// process, and leaves the failed marker.
#include <unistd.h>

#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

class ApplyPosixTest : public TempDirTest {
protected:
    ApplyPlan plan_for(const std::string& key, const std::vector<std::string>& removed = {}) {
        ApplyPlan plan;
        plan.install_dir = dir / "game";
        plan.updater_dir = dir / "game" / "mydata";
        plan.staging_dir = dir / "game" / "mydata" / "staging";
        PlanBundle bundle;
        if (!key.empty()) bundle.files[key] = "";
        bundle.removed = removed;
        plan.bundles.push_back(bundle);
        fs::create_directories(plan.staging_dir);
        fs::create_directories(plan.install_dir);
        return plan;
    }

    // Runs the plan, expects failure with `prefix`, and the failed marker.
    std::string run_failing(const ApplyPlan& plan, const std::string& prefix) {
        LogRecorder log;
        Updater updater{log.sink(), nullptr};
        std::string error;
        EXPECT_FALSE(updater.run_apply(plan, error));
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
        EXPECT_TRUE(file_exists(plan.updater_dir / "apply.failed.lock"));
        EXPECT_FALSE(file_exists(plan.updater_dir / "apply.lock"));
        EXPECT_FALSE(log.lines.empty());
        if (!log.lines.empty()) {
            EXPECT_EQ(log.lines.back(), "[Updater] Apply failed; keeping failed lock");
        }
        return error;
    }
};

TEST_F(ApplyPosixTest, StagedFileQueriesThatFail) {
    struct Case {
        const char* name;
        std::string key;
        std::function<void(const ApplyPlan&)> arrange;
        std::string error;
    };
    const std::string long_name(300, 'n');
    const Case cases[] = {
        {"name too long for the system", "dir/" + long_name,
         [](const ApplyPlan& p) { fs::create_directories(p.staging_dir / "dir"); },
         "cannot inspect staged file: dir/" + long_name + " (File name too long)"},
        {"loop of symbolic links", "loop",
         [](const ApplyPlan& p) { fs::create_symlink(p.staging_dir / "loop", p.staging_dir / "loop"); },
         "cannot inspect staged file: loop (Too many levels of symbolic links)"},
        // ENOTDIR counts as absence for the type query, as ENOENT does.
        {"a file where a directory of the path must be", "file/x",
         [](const ApplyPlan& p) { write_file(p.staging_dir / "file", "x"); },
         "staged file missing during apply: file/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ApplyPlan plan = plan_for(c.key);
        c.arrange(plan);
        EXPECT_EQ(run_failing(plan, c.error), c.error);
        fs::remove_all(dir / "game");
    }
}

TEST_F(ApplyPosixTest, TargetQueryThatFails) {
    // The target is a loop of links: its existence cannot be asked, the
    // temporary copy is removed and nothing else changes.
    write_file(dir / "staged", "NEW");
    const fs::path target = dir / "install" / "t.txt";
    fs::create_directories(target.parent_path());
    fs::create_symlink(target, target);
    std::string error;
    EXPECT_FALSE(install_staged_file(dir / "staged", target, "", error));
    EXPECT_EQ(error, "cannot inspect target file: Too many levels of symbolic links");
    EXPECT_FALSE(file_exists(dir / "install" / "t.txt.updating"));
    EXPECT_TRUE(fs::is_symlink(target));
}

TEST_F(ApplyPosixTest, ObsoletePathQueryThatFails) {
    const ApplyPlan plan = plan_for("", {"sub/loop"});
    fs::create_directories(plan.install_dir / "sub");
    fs::create_symlink(plan.install_dir / "sub" / "loop", plan.install_dir / "sub" / "loop");
    const std::string error = run_failing(plan, "cannot delete obsolete file: ");
    EXPECT_EQ(error, "cannot delete obsolete file: " + path_text(plan.install_dir / "sub" / "loop") +
                         " (Too many levels of symbolic links)");
}

TEST_F(ApplyPosixTest, FullPathResolutionThatFails) {
    // Relative paths resolve against the current directory; once that
    // directory is gone the resolution fails, and the checks say so instead
    // of answering. A plan with relative directories never gets that far: it
    // is refused before anything is written.
    const fs::path previous = fs::current_path();
    const fs::path gone = dir / "gone";
    fs::create_directories(gone);
    fs::current_path(gone);
    fs::remove(gone);

    bool within = true;
    std::string within_error;
    const bool decided = check_path_within("staging", "staging/a.txt", within, within_error);
    bool is_protected = true;
    std::string protected_error;
    const bool judged = check_protected_target("game", "game/a.txt", is_protected, protected_error);

    ApplyPlan plan;
    plan.install_dir = "game";
    plan.updater_dir = dir / "mydata";
    plan.staging_dir = "staging";
    PlanBundle bundle;
    bundle.files["a.txt"] = "";
    plan.bundles.push_back(bundle);
    LogRecorder log;
    Updater updater{log.sink(), nullptr};
    std::string apply_error;
    const bool applied = updater.run_apply(plan, apply_error);
    fs::current_path(previous);

    EXPECT_FALSE(decided);
    EXPECT_EQ(within_error, "cannot resolve full path: staging (No such file or directory)");
    EXPECT_FALSE(judged);
    EXPECT_EQ(protected_error, "cannot resolve full path: game/mydata (No such file or directory)");
    EXPECT_FALSE(applied);
    EXPECT_EQ(apply_error, "apply plan install_dir is not an absolute path: game");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(fs::exists(dir / "mydata"));
}

// A path below a regular file cannot exist: removing it is the success of
// removing something absent, as the type query already calls it absent.
TEST_F(ApplyPosixTest, RemovalBelowARegularFileIsAbsence) {
    write_file(dir / "file", "content");
    std::error_code ec;
    EXPECT_EQ(file_kind(dir / "file" / "x", ec), FileKind::missing);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(remove_path(dir / "file" / "x", ec)) << ec.message();
    EXPECT_TRUE(remove_tree(dir / "file" / "x" / "y", ec)) << ec.message();
    EXPECT_EQ(read_file(dir / "file"), "content");
}

TEST(FileSystemRootPosixTest, Table) {
    struct Case {
        const char* path;
        bool root;
    };
    const Case cases[] = {{"/", true},     {"//", true},     {"/.", true},
                          {"/tmp", false}, {"/tmp/", false}, {"/tmp/..", true}};
    for (const Case& c : cases) EXPECT_EQ(is_file_system_root(c.path), c.root) << c.path;
}

}  // namespace
}  // namespace updater
