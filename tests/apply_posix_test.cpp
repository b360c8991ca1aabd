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
        if (!key.empty()) bundle.files.assign(key, "");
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

// A target or an obsolete file that is a link to a read-only file outside
// the installation: the link is replaced or deleted, and what it points at
// keeps its mode, since the apply makes only its own targets writable.
TEST_F(ApplyPosixTest, LinksToReadOnlyFilesOutside) {
    const ApplyPlan plan = plan_for("t.txt", {"old.txt"});
    write_file(plan.staging_dir / "t.txt", "NEW");
    const fs::path outside = dir / "outside.txt";
    write_file(outside, "OUT");
    fs::permissions(outside, fs::perms::owner_read);
    fs::create_symlink(outside, plan.install_dir / "t.txt");
    fs::create_symlink(outside, plan.install_dir / "old.txt");
    LogRecorder log;
    Updater updater{log.sink(), nullptr};
    std::string error;
    ASSERT_OK(updater.run_apply(plan, error), error);
    EXPECT_FALSE(fs::is_symlink(plan.install_dir / "t.txt"));
    EXPECT_EQ(read_file(plan.install_dir / "t.txt"), "NEW");
    EXPECT_FALSE(fs::exists(fs::symlink_status(plan.install_dir / "old.txt")));
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read);
    EXPECT_EQ(read_file(outside), "OUT");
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
    bundle.files.assign("a.txt", "");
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

// The copy takes a shorter way when its destination does not exist yet; its
// answers must stay those of the standard library's copy, which a twin of
// each arrangement gets.
TEST_F(ApplyPosixTest, CopyAnswersAsTheLibraryCopyDoes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& d)> arrange;  // copies d/src to d/<dst>
        const char* dst;
    };
    const std::string big(3 * 1024 * 1024 + 17, 'b');
    const Case cases[] = {
        {"new destination", [](const fs::path& d) { write_file(d / "src", "new"); }, "dst"},
        {"empty source", [](const fs::path& d) { write_file(d / "src", ""); }, "dst"},
        {"large source", [&](const fs::path& d) { write_file(d / "src", big); }, "dst"},
        {"existing destination is replaced",
         [](const fs::path& d) {
             write_file(d / "src", "new");
             write_file(d / "dst", "old and longer");
         },
         "dst"},
        {"mode that the creation mask would narrow",
         [](const fs::path& d) {
             write_file(d / "src", "x");
             fs::permissions(d / "src", fs::perms::all);
         },
         "dst"},
        {"narrow mode",
         [](const fs::path& d) {
             write_file(d / "src", "x");
             fs::permissions(d / "src", fs::perms::owner_read | fs::perms::owner_write);
         },
         "dst"},
        {"source missing", [](const fs::path& d) { fs::create_directories(d); }, "dst"},
        {"source is a directory", [](const fs::path& d) { fs::create_directories(d / "src"); }, "dst"},
        {"destination is a directory",
         [](const fs::path& d) {
             write_file(d / "src", "x");
             fs::create_directories(d / "dst");
         },
         "dst"},
        {"destination's directory missing", [](const fs::path& d) { write_file(d / "src", "x"); },
         "missing/dst"},
        {"destination below a regular file",
         [](const fs::path& d) {
             write_file(d / "src", "x");
             write_file(d / "file", "");
         },
         "file/dst"},
        {"dangling link at the destination",
         [](const fs::path& d) {
             write_file(d / "src", "x");
             fs::create_symlink(d / "gone", d / "dst");
         },
         "dst"},
        {"destination is the source through a link",
         [](const fs::path& d) {
             write_file(d / "src", "same");
             fs::create_symlink(d / "src", d / "dst");
         },
         "dst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ours = dir / "ours";
        const fs::path library = dir / "library";
        c.arrange(ours);
        c.arrange(library);
        std::error_code ours_ec;
        std::error_code library_ec;
        const bool ours_ok = copy_file_replace(ours / "src", ours / c.dst, ours_ec);
        fs::copy_file(library / "src", library / c.dst, fs::copy_options::overwrite_existing, library_ec);
        EXPECT_EQ(ours_ok, !library_ec);
        EXPECT_EQ(ours_ec.value(), library_ec.value());
        EXPECT_EQ(ours_ec.message(), library_ec.message());
        for (const char* name : {"src", c.dst, "gone"}) {
            std::error_code ignored;
            EXPECT_EQ(fs::symlink_status(ours / name, ignored).type(),
                      fs::symlink_status(library / name, ignored).type())
                << name;
            EXPECT_EQ(fs::status(ours / name, ignored).permissions(),
                      fs::status(library / name, ignored).permissions())
                << name;
            if (fs::is_regular_file(library / name)) {
                EXPECT_EQ(read_file(ours / name), read_file(library / name)) << name;
            }
        }
        fs::remove_all(ours);
        fs::remove_all(library);
    }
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
