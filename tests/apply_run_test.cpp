// End-to-end apply runs as data: an installation before, the staged files, a
// plan, and the tree and log expected after. One runner writes the plan to a
// real "apply_plan.json", reads it back, runs the apply and compares trees.

#include <functional>
#include <map>
#include <new>

#include "tests/support/test_support.h"
#include "updater/apply/plan_directories.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/platform/fault_injection.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

using updater_test::LogRecorder;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

using Tree = std::map<std::string, std::string>;  // "/"-separated relative path -> content; "*" = any

using updater_test::crc_of;

// Shorthand for one plan bundle: run() copies both members into a PlanBundle and fills in the
// archive name and checksum itself. The map sorts its keys byte by byte, and that order decides
// which entry a run reaches first.
struct BundleFixture {
    // With an empty checksum text the file is installed unverified. It also means that a staged
    // file which is gone cannot be excused by what the target already holds.
    std::map<std::string, std::string> files;  // key -> expected checksum text
    // Handed to the plan as spelled, so a test can use backslashes or another letter case and see
    // how the apply reads them.
    std::vector<std::string> removed;
};

// One run as a row of data. Rows are brace-initialised by position, so a field inserted in the
// middle shifts the values of the existing rows; at the end and with a default, as raise_at has
// it, the old rows keep their meaning.
struct Scenario {
    const char* name;
    Tree before;  // the installation, "mydata/..." being the updater directory
    // run() writes these below mydata/staging, which is inside the installation, so a failed run
    // that leaves them has to list them in `after` as well.
    Tree staged;  // the staging directory
    std::vector<BundleFixture> bundles;
    // Called after the plan was written and read back and before the updater is built, so failures
    // armed here are counted from the run's own file operations. The argument is the temporary
    // directory, one level above the installation.
    std::function<void(const fs::path& root)> arrange;  // extra set-up, may be empty
    // The prefix form serves messages that go on with a path or a system reason: "cannot " accepts
    // whatever follows it, while "apply aborted: out of memory" has to match in full.
    std::string error;  // "" for success; else the expected error text or its prefix ending in ' ' or '('
    // Compared as a complete list of files, so a side file left behind fails the run just as a
    // missing file does.
    Tree after;         // the whole installation afterwards
    std::vector<std::string> log;  // every line, in order; "<prefix>*" matches a line by prefix
    // The sink throws before it records the line, so the line has to be left out of `log` even
    // though the run got as far as reporting it.
    std::string raise_at = "";     // a line at which the log sink throws std::bad_alloc, once
};

// kLog_state spells this number out, so the two have to change together.
const int kBuild = 4321;
const char* kLog_lock = "[Updater] Created apply lock";
const char* kLog_applying = "[Updater] Applying staged files...";
const char* kLog_state = "[Updater] Updater state saved for build 4321";
const char* kLog_cleaning = "[Updater] Cleaning completed staging directory";
const char* kLog_cleaned = "[Updater] Completed staging directory removed";
const char* kLog_unlocked = "[Updater] Removed apply lock";
const char* kLog_nothing_left = "[Updater] No pending updater artifacts remain";
const char* kLog_success = "[Updater] Update applied successfully.";
const char* kLog_marked = "[Updater] Apply failed; keeping failed lock";

// Runs scenarios below the base class's temporary directory. Nothing here resets the tree between
// two runs of one test, so a test that wants a fresh start removes install() after each run, and
// one that builds on the earlier result leaves it.
class ApplyRunTest : public TempDirTest {
protected:
    // Injected failures are kept outside the fixture, so they are disarmed before the base class
    // tears down; a count that was not used up could otherwise hit a later file operation.
    void TearDown() override {
        clear_fs_failures();
        TempDirTest::TearDown();
    }

    fs::path install() const { return dir / "game"; }
    // Because this directory lies inside the installation, the plan, the lock, the state and the
    // downloads all show up in the trees that expect_tree compares.
    fs::path updater_dir() const { return install() / "mydata"; }
    fs::path staging() const { return updater_dir() / "staging"; }
    // The name has to agree with the archive name run() gives its bundles, "b1.zip", and with the
    // download entries in with_artifacts.
    fs::path download() const { return updater_dir() / "downloads" / "b1.zip"; }

    // With `progress`, the run reports through a sink whose records, as
    // text, must be these.
    void run(const Scenario& s, const std::vector<std::string>* progress = nullptr) {
        // Several scenarios can share one test, so the name is attached to the failures reported
        // during this run.
        SCOPED_TRACE(s.name);
        for (const auto& file : s.before) write_file(install() / path_from_utf8(file.first), file.second);
        for (const auto& file : s.staged) write_file(staging() / path_from_utf8(file.first), file.second);
        // The archive, its partial download and the validator are written for each scenario, even
        // one without bundles, so a successful run has to remove all three and a run that fails
        // early has to leave them.
        write_file(download(), "zip");
        fs::path partial = download();
        // += extends the file name where / would add a component. The same variable is extended
        // twice: "b1.zip.part" first, then "b1.zip.part.validator".
        partial += ".part";
        write_file(partial, "partial");
        partial += ".validator";
        write_file(partial, "\"etag\"");

        ApplyPlan written;
        written.install_dir = install();
        written.updater_dir = updater_dir();
        written.staging_dir = staging();
        // The download list is separate from the bundles below, so the archive is still due for
        // removal when the plan has no bundle at all.
        written.downloaded_bundles = {download()};
        written.build_number = kBuild;
        written.platform = "win32";
        written.mapcache_content_id = "maps-7";
        for (const BundleFixture& fixture : s.bundles) {
            PlanBundle bundle;
            bundle.file = "b1.zip";  // the reader keeps only bundles that name their archive
            // Successful runs use this text too, although the archive's content is just "zip": an
            // apply run works from the staged files and does not compare the archive with it.
            bundle.checksum = "0";
            bundle.files = fixture.files;
            bundle.removed = fixture.removed;
            written.bundles.push_back(bundle);
        }
        // The run gets the plan as the document gives it back, not the one built above, so a field
        // lost or respelled on the way through the file shows in the result. A failed ASSERT
        // leaves run() here, before anything is applied.
        std::string error;
        ASSERT_OK(write_apply_plan(updater_dir() / "apply_plan.json", written, error), error);
        ApplyPlan plan;
        ASSERT_OK(read_apply_plan(updater_dir() / "apply_plan.json", plan, error), error);
        // This has to come after the plan file is written and read: a failure armed for the first
        // rename would otherwise be able to hit the plan write instead of the lock write.
        if (s.arrange) s.arrange(dir);

        LogRecorder log;
        bool raised = false;
        // The sink doubles as the place where an exception enters the run. `raised` limits it to
        // one throw, so the lines logged while the failure is handled get through and can be
        // compared.
        Updater updater{[&](const std::string& line) {
                            if (!raised && !s.raise_at.empty() && line == s.raise_at) {
                                raised = true;
                                throw std::bad_alloc();
                            }
                            log.lines.push_back(line);
                        },
                        nullptr};
        // Without expected records the updater's progress sink stays unset, so most scenarios
        // cover a run that reports no progress.
        std::vector<std::string> records;
        if (progress != nullptr)
            updater.progress = [&records](const ProgressRecord& r) {
                // Two text forms: a byte record becomes "bytes 3/2621448", a stage record "install
                // 1/4 a.txt". The blank before the name is written even when the name is empty,
                // which gives "cleanup 0/0 " its final blank.
                records.push_back((r.bytes ? std::string("bytes") : r.stage) + " " + std::to_string(r.done) +
                                  "/" + std::to_string(r.total) + (r.bytes ? "" : " " + r.name));
            };
        // A marker value: a successful run must leave the caller's error text alone, not clear it.
        error = "unchanged";
        const bool ok = updater.run_apply(plan, error);
        // Some scenarios arm more failures than the run may use up. They are disarmed before the
        // comparisons so that the rest cannot reach the checks or the next scenario's set-up.
        clear_fs_failures();
        if (progress != nullptr) {
            EXPECT_EQ(records, *progress);
        }

        // An empty expected text stands for success, so a run that failed with an empty message
        // would still be caught here by its return value.
        if (s.error.empty()) {
            EXPECT_OK(ok, error);
            EXPECT_EQ(error, "unchanged");
        } else {
            EXPECT_FALSE(ok);
            // The branch above has dealt with the empty text, so back() is valid here. rfind with
            // position 0 can match at the very start and nowhere else, which makes it a prefix
            // test.
            if (s.error.back() == ' ' || s.error.back() == '(')
                EXPECT_EQ(error.rfind(s.error, 0), 0u) << error;
            else
                EXPECT_EQ(error, s.error);
        }
        // Tree and log are checked after failures too: what a stopped run leaves behind is as much
        // a part of the scenario as its message.
        expect_tree(s.after);
        expect_log(log.lines, s.log);
        // Keyed on the expected tree and not on success, because some runs fail after the state
        // was saved. When state.json is a directory the key is "mydata/state.json/inner", so this
        // block is skipped and nothing tries to read it.
        if (s.after.count("mydata/state.json")) {
            const UpdaterState state = read_updater_state(updater_dir() / "state.json");
            EXPECT_EQ(state.installed_build, kBuild);
            EXPECT_EQ(state.verified_build, kBuild);
            EXPECT_EQ(state.platform, "win32");
            EXPECT_EQ(state.mapcache_content_id, "maps-7");
        }
    }

    // Names are compared first, as whole lists, then contents. `expected` is a map and yields its
    // names in byte order, so list_files has to return them in that order and with "/" as
    // separator.
    void expect_tree(const Tree& expected) {
        const std::vector<std::string> files = updater_test::list_files(install());
        std::vector<std::string> expected_files;
        for (const auto& file : expected) expected_files.push_back(file.first);
        EXPECT_EQ(files, expected_files);
        for (const auto& file : expected) {
            // For files such as the plan, the lock and the state, whose text the scenarios do not
            // spell out. Their presence was already checked by the comparison of names.
            if (file.second == "*") continue;
            EXPECT_EQ(read_file(install() / path_from_utf8(file.first)), file.second) << file.first;
        }
    }

    // Compares the counts first and then as many lines as both lists have, so a run that stopped
    // early still shows which line went wrong without reading past either end.
    static void expect_log(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
        EXPECT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
            // The last character decides the kind of match: "[Updater] Apply failed: *" loses its
            // star and is compared as a prefix, while a line without a star has to be equal.
            const std::string& want = expected[i];
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
            else
                EXPECT_EQ(lines[i], want);
        }
    }
};

// What every run that got through its cleanup leaves in the updater directory.
Tree with_state(Tree tree) {
    // The content is left open because run() reads this file back itself and checks its build
    // numbers, platform and map cache id.
    tree["mydata/state.json"] = "*";
    return tree;
}

// What a run that failed before its cleanup leaves in the updater directory.
Tree with_artifacts(Tree tree, Tree staged) {
    // The lock appears under its failed name and there is no entry for "apply.lock", so a failed
    // run that leaves both fails the comparison of trees.
    tree["mydata/apply.failed.lock"] = "*";
    tree["mydata/apply_plan.json"] = "*";
    tree["mydata/downloads/b1.zip"] = "zip";
    tree["mydata/downloads/b1.zip.part"] = "partial";
    tree["mydata/downloads/b1.zip.part.validator"] = "\"etag\"";
    // Staged files are expected in full even when some were already installed: installing copies
    // them, so a rerun can start over from the same staging directory.
    for (const auto& file : staged) tree["mydata/staging/" + file.first] = file.second;
    return tree;
}

// A plan that has nothing to install or delete still goes through the whole sequence: it saves the
// new build, logs the staging cleanup although no file was staged, and removes the downloads and
// the lock.
TEST_F(ApplyRunTest, PlanWithoutBundles) {
    run({"no bundles",
         {{"keep.txt", "K"}},
         {},
         {},
         nullptr,
         "",
         with_state({{"keep.txt", "K"}}),
         {kLog_lock, kLog_applying, kLog_state, kLog_cleaning, kLog_cleaned, kLog_unlocked, kLog_nothing_left,
          kLog_success}});
}

// Covers how bundles affect each other and which paths are off limits. Installs of both bundles
// come before the deletes, so shared.txt, installed by the first and removed by the second, is
// gone at the end. INIT.LUA is on the second delete list too but survives, because the root init
// script is installed after the deletes; scripts/init.lua is an ordinary file.
TEST_F(ApplyRunTest, SeveralBundles) {
    // "mydata/evil.txt" really is staged with the right content, so its absence from the
    // installation shows the path check at work and not a missing file.
    const Tree staged = {
        {"a.txt", "new a"},        {"B.txt", "new B"},       {"dir/x", "x"},
        {"dir2/x", "x2"},          {"shared.txt", "shared"}, {"scripts/init.lua", "sub init"},
        {"INIT.LUA", "root init"}, {"second.txt", "second"}, {"mydata/evil.txt", "evil"},
    };
    // Protection has to hold for another letter case and a backslash, as in "MyData\\evil.txt".
    // "_updater/x" is not staged at all and yet does not stop the run, so a protected entry is
    // skipped before its staged file is looked for. In the delete list, "old\\nested.bin" has to
    // reach old/nested.bin.
    const BundleFixture first = {
        {{"a.txt", crc_of("new a")},
         {"B.txt", crc_of("new B")},
         {"dir/x", ""},
         {"dir2/x", crc_of("x2")},
         {"shared.txt", crc_of("shared")},
         {"scripts/init.lua", crc_of("sub init")},
         {"INIT.LUA", crc_of("root init")},
         {"MyData\\evil.txt", crc_of("evil")},
         {"_updater/x", ""}},
        {"gone.txt", "mydata/keep.cfg", "never-there.txt", "dir", "old\\nested.bin"}};
    // a.txt is in both bundles and is installed twice from the same staged copy, which works
    // because the first install leaves that copy in place.
    const BundleFixture second = {{{"second.txt", crc_of("second")}, {"a.txt", crc_of("new a")}},
                                  {"shared.txt", "INIT.LUA", "_UPDATER/legacy.txt"}};
    // Skips are logged as the run meets them: the protected entries of the first bundle in key
    // order ('M' before '_'), then the protected deletes of both bundles. The absent
    // never-there.txt and the directory "dir" are passed over without a line, and "dir" keeps its
    // file.
    run({"several bundles",
         {{"a.txt", "old a"},
          {"gone.txt", "old"},
          {"old/nested.bin", "old"},
          {"keep.txt", "K"},
          {"mydata/keep.cfg", "cfg"},
          {"_updater/legacy.txt", "legacy"},
          {"_updater/x", "legacy x"}},
         staged,
         {first, second},
         nullptr,
         "",
         with_state({{"a.txt", "new a"},
                     {"B.txt", "new B"},
                     {"dir/x", "x"},
                     {"dir2/x", "x2"},
                     {"scripts/init.lua", "sub init"},
                     {"INIT.LUA", "root init"},
                     {"second.txt", "second"},
                     {"keep.txt", "K"},
                     {"mydata/keep.cfg", "cfg"},
                     {"_updater/legacy.txt", "legacy"},
                     {"_updater/x", "legacy x"}}),
         {kLog_lock, kLog_applying, "[Updater] Skipping protected path: MyData\\evil.txt",
          "[Updater] Skipping protected path: _updater/x",
          "[Updater] Skipping protected delete path: mydata/keep.cfg",
          "[Updater] Skipping protected delete path: _UPDATER/legacy.txt", kLog_state, kLog_cleaning,
          kLog_cleaned, kLog_unlocked, kLog_nothing_left, kLog_success}});
}

// With a progress sink the run counts over the whole plan: every entry
// (skipped ones and the root init script, which comes last, included) as
// "N of M", the bytes of every staged file, block by block inside a large
// one, and every removed path. The log is the same as without a sink.
TEST_F(ApplyRunTest, ProgressOverTheWholePlan) {
    // 2097152 + 524288 = 2621440 bytes, which gives two full 1 MiB blocks and a short one, so the
    // last report does not fall on a block boundary.
    const std::string big((2u << 20) + (1u << 19), 'b');  // two and a half blocks
    const Tree staged = {{"a.txt", "new"}, {"big.bin", big}, {"init.lua", "root"}, {"c.txt", "c"}};
    // init.lua belongs to the first bundle, yet it is reported as 4/4, after the second bundle's
    // c.txt and after both deletes.
    const BundleFixture first = {
        {{"a.txt", crc_of("new")}, {"big.bin", crc_of(big)}, {"init.lua", crc_of("root")}}, {"gone.txt"}};
    // The protected "mydata/x" is logged as skipped but still counts as delete 2/2, so the count
    // reaches its total.
    const BundleFixture second = {{{"c.txt", crc_of("c")}}, {"mydata/x"}};
    // The sum over all staged files: 3 for "new", 2621440 for big.bin, 1 for "c" and 4 for "root".
    const std::string total = "/2621448";
    // Byte counts run on across files: big.bin starts from the 3 bytes of a.txt, so its first
    // block ends at 3 + 1048576 = 1048579 and its last at 2621443. c.txt adds 1, and init.lua adds
    // 4 to reach the total.
    const std::vector<std::string> progress = {
        "install 1/4 a.txt",     "bytes 3" + total,       "install 2/4 big.bin",  "bytes 1048579" + total,
        "bytes 2097155" + total, "bytes 2621443" + total, "install 3/4 c.txt",    "bytes 2621444" + total,
        "delete 1/2 gone.txt",   "delete 2/2 mydata/x",   "install 4/4 init.lua", "bytes 2621448" + total,
        "cleanup 0/0 "};
    run({"progress",
         {{"gone.txt", "old"}, {"a.txt", "old"}},
         staged,
         {first, second},
         nullptr,
         "",
         with_state({{"a.txt", "new"}, {"big.bin", big}, {"init.lua", "root"}, {"c.txt", "c"}}),
         {kLog_lock, kLog_applying, "[Updater] Skipping protected delete path: mydata/x", kLog_state,
          kLog_cleaning, kLog_cleaned, kLog_unlocked, kLog_nothing_left, kLog_success}},
        &progress);
}

TEST_F(ApplyRunTest, KeyOrderShownByWhereAFailureStops) {
    // Byte order: "B.txt" < "a.txt" < "dir/x" < "dir2/x" < "zz.txt"; the bad
    // checksum of "dir2/x" stops the first pass there.
    const Tree staged = {{"a.txt", "A"}, {"B.txt", "B"}, {"dir/x", "X"}, {"dir2/x", "X2"}, {"zz.txt", "Z"}};
    // 'B' sorts before 'a', and "dir/x" before "dir2/x" because '/' is less than '2'. So three
    // files are in place, zz.txt was not reached and gone.txt is still there. The tree lists no
    // "dir2/x.updating", so the rejected copy has to be cleaned up as well.
    run({"key order",
         {{"gone.txt", "old"}},
         staged,
         {{{{"a.txt", ""}, {"B.txt", ""}, {"dir/x", ""}, {"dir2/x", "00000000"}, {"zz.txt", ""}},
           {"gone.txt"}}},
         nullptr,
         "checksum mismatch for ",
         with_artifacts({{"gone.txt", "old"}, {"a.txt", "A"}, {"B.txt", "B"}, {"dir/x", "X"}}, staged),
         {kLog_lock, kLog_applying, "[Updater] Apply failed: checksum mismatch for *", kLog_marked}});
}

TEST_F(ApplyRunTest, TraversalKeyStopsTheRun) {
    const Tree staged = {{"a.txt", "A"}, {"c.txt", "C"}, {"z.txt", "Z"}};
    run({"traversal",
         {},
         staged,
         {{{{"a.txt", ""}, {"b/../c.txt", ""}, {"z.txt", ""}}, {}}},
         nullptr,
         "path traversal rejected: b/../c.txt",
         with_artifacts({{"a.txt", "A"}}, staged),
         {kLog_lock, kLog_applying, "[Updater] Apply failed: path traversal rejected: b/../c.txt",
          kLog_marked}});
}

// "d" exists in staging, but as a directory. That counts as missing, so the entry cannot create a
// directory in the installation.
TEST_F(ApplyRunTest, StagedEntryMissingOrADirectory) {
    const Tree staged = {{"d/inner", "x"}};
    run({"staged directory",
         {},
         staged,
         {{{{"d", ""}}, {}}},
         nullptr,
         "staged file missing during apply: d",
         with_artifacts({}, staged),
         {kLog_lock, kLog_applying, "[Updater] Apply failed: staged file missing during apply: d",
          kLog_marked}});
}

// The first bundle is complete and asks for gone.txt to be deleted, but deletes wait until the
// files of all bundles are in place. A failure in the second bundle therefore leaves old files
// beside new ones and loses none.
TEST_F(ApplyRunTest, FailureInALaterBundleKeepsEarlierBundlesAndDeletesNothing) {
    const Tree staged = {{"one.txt", "1"}};
    run({"later bundle fails",
         {{"gone.txt", "old"}},
         staged,
         {{{{"one.txt", ""}}, {"gone.txt"}}, {{{"two.txt", ""}}, {}}},
         nullptr,
         "staged file missing during apply: two.txt",
         with_artifacts({{"gone.txt", "old"}, {"one.txt", "1"}}, staged),
         {kLog_lock, kLog_applying, "[Updater] Apply failed: staged file missing during apply: two.txt",
          kLog_marked}});
}

// The state already names the new build when the run fails, so state.json is expected beside the
// failed marker. Staging and plan are gone, while the partial download and its validator remain:
// they come after the archive in the cleanup and are not reached.
TEST_F(ApplyRunTest, CleanupFailureAfterTheStateWasSaved) {
    const Tree staged = {{"a.txt", "A"}};
    run({"cleanup fails",
         {},
         staged,
         {{{{"a.txt", ""}}, {}}},
         [this](const fs::path&) {
             // A non-empty directory under the bundle's name cannot be removed as a file.
             fs::remove(download());
             write_file(download() / "inner", "x");
         },
         "cannot remove downloaded bundle: ",
         {{"a.txt", "A"},
          {"mydata/state.json", "*"},
          {"mydata/apply.failed.lock", "*"},
          {"mydata/downloads/b1.zip/inner", "x"},
          {"mydata/downloads/b1.zip.part", "partial"},
          {"mydata/downloads/b1.zip.part.validator", "\"etag\""}},
         {kLog_lock, kLog_applying, kLog_state, kLog_cleaning, kLog_cleaned,
          "[Updater] Apply failed: cannot remove downloaded bundle: *", kLog_marked}});
}

// A non-empty directory sits where the lock file must go. Without a lock the run may not touch
// anything: no file is installed or deleted, no line is logged, and there is no failed marker
// because there is no lock to rename.
TEST_F(ApplyRunTest, LockThatCannotBeWritten) {
    const Tree staged = {{"a.txt", "A"}};
    // Written out by hand because with_artifacts would add the failed marker, which must not
    // appear here.
    Tree after = {{"old.txt", "O"},
                  {"mydata/apply.lock/inner", "x"},
                  {"mydata/apply_plan.json", "*"},
                  {"mydata/downloads/b1.zip", "zip"},
                  {"mydata/downloads/b1.zip.part", "partial"},
                  {"mydata/downloads/b1.zip.part.validator", "\"etag\""},
                  {"mydata/staging/a.txt", "A"}};
    run({"lock not written",
         {{"old.txt", "O"}, {"mydata/apply.lock/inner", "x"}},
         staged,
         {{{{"a.txt", ""}}, {"old.txt"}}},
         nullptr,
         "cannot ",
         after,
         {}});
}

// A marker from an earlier failure is neither overwritten nor removed by a later success, and it
// does not keep the run from logging that no artifacts remain.
TEST_F(ApplyRunTest, EarlierFailedMarkerSurvivesASuccess) {
    run({"earlier marker",
         {{"mydata/apply.failed.lock", "earlier"}},
         {{"a.txt", "A"}},
         {{{{"a.txt", ""}}, {}}},
         nullptr,
         "",
         with_state({{"a.txt", "A"}, {"mydata/apply.failed.lock", "earlier"}}),
         {kLog_lock, kLog_applying, kLog_state, kLog_cleaning, kLog_cleaned, kLog_unlocked, kLog_nothing_left,
          kLog_success}});
}

// A non-empty directory takes the place of state.json. The files are already installed by then,
// but cleanup has not begun, so staging, plan and downloads stay for another attempt.
TEST_F(ApplyRunTest, StateThatCannotBeWritten) {
    const Tree staged = {{"a.txt", "A"}};
    Tree after = with_artifacts({{"a.txt", "A"}, {"mydata/state.json/inner", "x"}}, staged);
    run({"state not written",
         {{"mydata/state.json/inner", "x"}},
         staged,
         {{{{"a.txt", ""}}, {}}},
         nullptr,
         "cannot ",
         after,
         {kLog_lock, kLog_applying, "[Updater] Apply failed: cannot *", kLog_marked}});
}

// The injected count depends on the exact number of removals before the lock: two side files for
// the one installed file, then five in the cleanup, which makes the lock the eighth. Another
// staged file or another cleanup step moves the failure to a different place.
TEST_F(ApplyRunTest, LockThatCannotBeRemoved) {
    // Everything is cleaned and the state names the new build, but the run
    // fails; the marker rename is still attempted (it succeeds here).
    run({"lock not removed",
         {},
         {{"a.txt", "A"}},
         {{{{"a.txt", ""}}, {}}},
         [](const fs::path&) {
             // Removals: the install's stale ".updating" and ".backup", the
             // staging tree, plan, bundle, partial, its validator, then the lock.
             inject_fs_failure(FsOp::remove, 8, 5);
         },
         "cannot remove apply lock: ",
         {{"a.txt", "A"}, {"mydata/state.json", "*"}, {"mydata/apply.failed.lock", "*"}},
         {kLog_lock, kLog_applying, kLog_state, kLog_cleaning, kLog_cleaned,
          "[Updater] Apply failed: cannot remove apply lock: *", kLog_marked}});
}

// The throw comes from the log sink at the line that reports the saved state. state.json is
// therefore on disk and readable, its log line is missing, and the cleanup has not started, so the
// staged file and the downloads are all still there.
TEST_F(ApplyRunTest, ExceptionInsideTheRunTakesTheFailurePath) {
    // Only a failed allocation can raise inside a run; the lock must still
    // become the failed marker, after the state was saved as much as before.
    run({"allocation fails after the state was saved",
         {},
         {{"a.txt", "A"}},
         {{{{"a.txt", ""}}, {}}},
         nullptr,
         "apply aborted: out of memory",
         with_artifacts({{"a.txt", "A"}, {"mydata/state.json", "*"}}, {{"a.txt", "A"}}),
         {kLog_lock, kLog_applying, "[Updater] Apply failed: apply aborted: out of memory", kLog_marked},
         kLog_state});
}

// Checks the plan's three directories by their text alone; none of these paths exist. An accepted
// plan leaves the error untouched, and a refused one names the field, in most rows with the path
// as the plan spells it.
TEST(PlanDirectoriesTest, Table) {
    struct Case {
        const char* name;
        fs::path install, updater, staging;
        std::string error;  // "" when accepted
    };
    // Built from the temporary directory so that the paths are absolute on each platform, whatever
    // form its roots have.
    const fs::path root = fs::temp_directory_path() / "kovrel-plan-dirs";  // never created
    const fs::path game = root / "game";
    const fs::path mydata = game / "mydata";
    // fs::path::value_type() is a zero character. The path is joined as a native string, which
    // keeps its length, so the NUL stays in the middle and does not end the text.
    const fs::path nul = fs::path(root.native() + fs::path::value_type() + fs::path("x").native());
    // The path that follows is the one from the plan, not a normalised one: for
    // mydata/staging/../.. the message shows the dots, although the comparison finds that it is
    // the installation.
    const std::string contains_install = "apply plan staging_dir equals or contains install_dir: ";
    const std::string contains_updater = "apply plan staging_dir equals or contains updater_dir: ";
    // The order of the checks shows in rows that break two rules. A staging directory equal to
    // game also contains mydata, and the message about install_dir wins; a file-system root
    // contains both and is reported as a root. "game2" is accepted because whole components are
    // compared, not characters. The row with the final separator puts the updater directory
    // elsewhere, so that the installation alone can cause the refusal.
    const Case cases[] = {
        {"usual", game, mydata, mydata / "staging", ""},
        {"no staging", game, mydata, "", ""},
        {"staging beside the installation", game, mydata, root / "staging", ""},
        {"staging sharing the installation's prefix", game, mydata, root / "game2", ""},
        {"staging inside the installation", game, mydata, game / "cache", ""},
        {"no installation", "", mydata, mydata / "staging", "apply plan install_dir is empty"},
        {"no updater directory", game, "", mydata / "staging", "apply plan updater_dir is empty"},
        {"relative installation", "game", mydata, mydata / "staging",
         "apply plan install_dir is not an absolute path: game"},
        {"relative updater directory", game, fs::path("game") / "mydata", mydata / "staging",
         "apply plan updater_dir is not an absolute path: " + path_text(fs::path("game") / "mydata")},
        {"relative staging", game, mydata, "staging",
         "apply plan staging_dir is not an absolute path: staging"},
        {"NUL in the installation", nul, mydata, mydata / "staging",
         "apply plan install_dir holds a NUL character"},
        {"NUL in the staging", game, mydata, nul, "apply plan staging_dir holds a NUL character"},
        {"staging at the root", game, mydata, root.root_path(),
         "apply plan staging_dir is a file-system root: " + path_text(root.root_path())},
        {"staging is the installation", game, mydata, game, contains_install + path_text(game)},
        {"staging above the installation", game, mydata, root, contains_install + path_text(root)},
        {"staging spelled as the installation", game, mydata, mydata / "staging" / ".." / "..",
         contains_install + path_text(mydata / "staging" / ".." / "..")},
        {"staging is the installation with a final separator", game, root / "updater", game / "",
         contains_install + path_text(game / "")},
        {"staging is the updater directory", game, mydata, mydata, contains_updater + path_text(mydata)},
        {"updater directory inside the staging", game, root / "stage" / "mydata", root / "stage",
         contains_updater + path_text(root / "stage")},
    };
    for (const Case& c : cases) {
        ApplyPlan plan;
        plan.install_dir = c.install;
        plan.updater_dir = c.updater;
        plan.staging_dir = c.staging;
        // Lets the check below tell an error text left alone from one that was cleared.
        std::string error = "unchanged";
        EXPECT_EQ(check_plan_directories(plan, error), c.error.empty()) << c.name;
        EXPECT_EQ(error, c.error.empty() ? "unchanged" : c.error) << c.name;
    }
}

TEST_F(ApplyRunTest, StagedFileGoneAfterAnInterruptedCleanup) {
    // A run killed in its cleanup leaves staged files removed and their
    // targets new; a rerun takes a target with the planned checksum as
    // installed. Anything else is still a missing staged file.
    const Tree staged = {{"b.txt", "B"}};
    const std::vector<std::string> success = {kLog_lock,    kLog_applying, kLog_state,        kLog_cleaning,
                                              kLog_cleaned, kLog_unlocked, kLog_nothing_left, kLog_success};
    // Builds the log of a run that stops at this key. No line about the state is in it, since the
    // run ends during the installs.
    auto missing = [](const std::string& key) {
        return std::vector<std::string>{kLog_lock, kLog_applying,
                                        "[Updater] Apply failed: staged file missing during apply: " + key,
                                        kLog_marked};
    };
    // In these rows a.txt or init.lua is in the plan but not in staging; the target's content and
    // the planned checksum decide. The init script has its own row because it is installed
    // separately, after the deletes. In the failing rows a.txt sorts before b.txt, so b.txt must
    // not be installed either.
    const Scenario scenarios[] = {
        {"target already new",
         {{"a.txt", "A"}},
         staged,
         {{{{"a.txt", crc_of("A")}, {"b.txt", crc_of("B")}}, {}}},
         nullptr,
         "",
         with_state({{"a.txt", "A"}, {"b.txt", "B"}}),
         success},
        {"root init script already new",
         {{"init.lua", "I"}},
         staged,
         {{{{"init.lua", crc_of("I")}, {"b.txt", crc_of("B")}}, {}}},
         nullptr,
         "",
         with_state({{"init.lua", "I"}, {"b.txt", "B"}}),
         success},
        {"target differs",
         {{"a.txt", "old"}},
         staged,
         {{{{"a.txt", crc_of("A")}, {"b.txt", ""}}, {}}},
         nullptr,
         "staged file missing during apply: a.txt",
         with_artifacts({{"a.txt", "old"}}, staged),
         missing("a.txt")},
        {"no checksum to compare",
         {{"a.txt", "A"}},
         staged,
         {{{{"a.txt", ""}, {"b.txt", ""}}, {}}},
         nullptr,
         "staged file missing during apply: a.txt",
         with_artifacts({{"a.txt", "A"}}, staged),
         missing("a.txt")},
        {"target absent",
         {},
         staged,
         {{{{"a.txt", crc_of("A")}, {"b.txt", ""}}, {}}},
         nullptr,
         "staged file missing during apply: a.txt",
         with_artifacts({}, staged),
         missing("a.txt")},
    };
    for (const Scenario& s : scenarios) {
        run(s);
        // Staging, state and downloads are below install(), so this one removal gives the next
        // scenario an empty start.
        fs::remove_all(install());
    }
}

// Files installed from read-only media carry the read-only attribute (on
// POSIX: no owner write). Each round marks its target read-only first: a
// backup of the first round left read-only would block every later update of
// the file, and a read-only obsolete file would fail the deletes.
TEST_F(ApplyRunTest, ReadOnlyTargetsAreReplacedAndDeleted) {
    // The write bits of all three classes are cleared together; the check in read_only then looks
    // at the owner's bit.
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // Returns an `arrange` function for the named files. It captures by value because it is called
    // later, inside run(), when the argument list no longer exists.
    auto read_only = [writable](std::vector<std::string> names) {
        return [=](const fs::path& root) {
            for (const std::string& name : names) {
                const fs::path path = root / "game" / path_from_utf8(name);
                fs::permissions(path, writable, fs::perm_options::remove);
                // If the platform ignored the change, the round would pass without testing
                // anything, so the lost write bit is confirmed first.
                ASSERT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::none) << name;
            }
        };
    };
    const std::vector<std::string> success = {kLog_lock,    kLog_applying, kLog_state,        kLog_cleaning,
                                              kLog_cleaned, kLog_unlocked, kLog_nothing_left, kLog_success};
    // The second round lists nothing in `before`: its old t.txt is the "one" installed by the
    // first, and read_only marks that file again. Both expected trees have no "t.txt.backup", so a
    // read-only backup has to be removable too.
    const Scenario rounds[] = {
        {"first update",
         {{"t.txt", "OLD"}, {"old.txt", "OLD"}},
         {{"t.txt", "one"}},
         {{{{"t.txt", crc_of("one")}}, {"old.txt"}}},
         read_only({"t.txt", "old.txt"}),
         "",
         with_state({{"t.txt", "one"}}),
         success},
        {"second update of the same file",
         {},
         {{"t.txt", "two"}},
         {{{{"t.txt", crc_of("two")}}, {}}},
         read_only({"t.txt"}),
         "",
         with_state({{"t.txt", "two"}}),
         success},
    };
    for (const Scenario& s : rounds) run(s);  // the second round keeps what the first left
}

TEST_F(ApplyRunTest, FilesHeldForAMomentOrForGood) {
    // Another process holds a file: the first `count` calls of an operation
    // fail with the held code. Each run's lock write is its first rename, the
    // state write its second; the obsolete delete is its first removal.
    const int held = updater_test::held_error_code();
    // The message is expected to end in this system text, so it is taken from the same function
    // and not written out, as it differs between platforms.
    const std::string held_reason = system_error_text(held);
    const fs::path gone = install() / "gone.txt";
    const char* rename_notice = "[Updater] File rename blocked by another process; retrying briefly: *";
    const char* delete_notice = "[Updater] File delete blocked by another process; retrying briefly: *";
    // `first` is the call at which the holding starts and `count` the number of calls that fail in
    // a row: hold(FsOp::rename, 2, 3) lets the lock write through and fails calls 2, 3 and 4.
    auto hold = [held](FsOp op, int first, int count) {
        return [=](const fs::path&) { updater_test::inject_fs_failures(op, first, count, held); };
    };
    // The state path as the plan read back gives it ("/" from the document).
    const fs::path plan_state = path_from_utf8(path_to_utf8(updater_dir())) / "state.json";
    const Tree before = {{"gone.txt", "old"}};
    // The bundle installs no file, so no rename of an install comes between the lock's and the
    // state's, and the call numbers stay at 1 and 2.
    const std::vector<BundleFixture> bundles = {{{}, {"gone.txt"}}};
    const Tree done = with_state({});
    // Three failures are waited out and ten are not. However many attempts are made, one notice is
    // logged, at the point where the wait began: before the lock line when the lock is held, after
    // "Applying" for the others. When the state is held for good, gone.txt has already been
    // deleted, hence the empty tree given to with_artifacts.
    const Scenario scenarios[] = {
        {"lock held for a moment",
         before,
         {},
         bundles,
         hold(FsOp::rename, 1, 3),
         "",
         done,
         {rename_notice, kLog_lock, kLog_applying, kLog_state, kLog_cleaning, kLog_cleaned, kLog_unlocked,
          kLog_nothing_left, kLog_success}},
        {"obsolete file held for a moment",
         before,
         {},
         bundles,
         hold(FsOp::remove, 1, 3),
         "",
         done,
         {kLog_lock, kLog_applying, delete_notice, kLog_state, kLog_cleaning, kLog_cleaned, kLog_unlocked,
          kLog_nothing_left, kLog_success}},
        {"obsolete file held for good",
         before,
         {},
         bundles,
         hold(FsOp::remove, 1, 10),
         "cannot delete obsolete file: " + path_text(gone) + " (" + held_reason + ")",
         with_artifacts(before, {}),
         {kLog_lock, kLog_applying, delete_notice, "[Updater] Apply failed: cannot delete obsolete file: *",
          kLog_marked}},
        {"state held for a moment",
         before,
         {},
         bundles,
         hold(FsOp::rename, 2, 3),
         "",
         done,
         {kLog_lock, kLog_applying, rename_notice, kLog_state, kLog_cleaning, kLog_cleaned, kLog_unlocked,
          kLog_nothing_left, kLog_success}},
        {"state held for good",
         before,
         {},
         bundles,
         hold(FsOp::rename, 2, 10),
         "cannot open file for writing: " + path_text(plan_state),
         with_artifacts({}, {}),
         {kLog_lock, kLog_applying, rename_notice, "[Updater] Apply failed: cannot open file for writing: *",
          kLog_marked}},
    };
    for (const Scenario& s : scenarios) {
        run(s);
        fs::remove_all(install());
    }
}

TEST_F(ApplyRunTest, FlushFailuresStopTheRunBeforeTheStateNamesTheBuild) {
    // The lock write flushes the first directory; the pass, the deletes and
    // the state flush theirs after it.
    const int hard = updater_test::kUnretriedErrorCode;
    // Makes a single call fail with a code that is not waited out, so no retry notice appears in
    // the expected logs.
    auto fail = [hard](FsOp op, int nth) {
        return [=](const fs::path&) { inject_fs_failure(op, nth, hard); };
    };
    const fs::path plan_state = path_from_utf8(path_to_utf8(updater_dir())) / "state.json";
    // Two files in the same directory, so the rows can show whether the directory is flushed per
    // file or once after both.
    const Tree staged = {{"a.txt", "new"}, {"b.txt", "bee"}};
    const std::vector<BundleFixture> installs = {{{{"a.txt", crc_of("new")}, {"b.txt", crc_of("bee")}}, {}}};
    // The message after "Apply failed: " is left open here because each row already checks the
    // error text itself.
    const std::vector<std::string> failed = {kLog_lock, kLog_applying, "[Updater] Apply failed: *",
                                             kLog_marked};
    // In the second row both files are new when the flush fails, so one directory flush follows
    // both renames; b.txt had no old version and so has no backup. In the last row state.json is
    // already in place, but its log line is missing and the run counts as failed.
    const Scenario scenarios[] = {
        {"the copies cannot be flushed",
         {{"a.txt", "old"}},
         staged,
         installs,
         fail(FsOp::flush, 1),
         "cannot flush file to disk: ",
         with_artifacts({{"a.txt", "old"}}, staged),
         failed},
        // In place, but the backup stays until the names are known durable.
        {"their directory cannot be flushed",
         {{"a.txt", "old"}},
         staged,
         installs,
         fail(FsOp::flush_directory, 2),
         "cannot flush directory to disk: ",
         with_artifacts({{"a.txt", "new"}, {"a.txt.backup", "old"}, {"b.txt", "bee"}}, staged),
         failed},
        {"a directory that lost a name cannot be flushed",
         {{"gone.txt", "old"}},
         {},
         {{{}, {"gone.txt"}}},
         fail(FsOp::flush_directory, 2),
         "cannot flush directory to disk: ",
         with_artifacts({}, {}),
         failed},
        {"the state's directory cannot be flushed",
         {},
         {},
         {},
         fail(FsOp::flush_directory, 2),
         "cannot write file: " + path_text(plan_state),
         with_state(with_artifacts({}, {})),
         failed},
    };
    for (const Scenario& s : scenarios) {
        run(s);
        fs::remove_all(install());
    }
}

}  // namespace
}  // namespace updater
