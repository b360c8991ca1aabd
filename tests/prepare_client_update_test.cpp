// The client's preparation of an update in process: which bundle an
// installation gets, and the downloads and manifests it refuses before
// anything is staged or launched.
#include <chrono>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/client_update.h"
#include "updater/client/verify_install.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"
#include "updater/index/install_record.h"
#include "updater/json/text_file.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

const Tree kOld = {{"init.lua", "-- 7"}, {"data/a.txt", "a 7"}, {"data/gone.txt", "gone"}};
const Tree kNew = {{"init.lua", "-- 8"}, {"data/a.txt", "a 8"}, {"data/b.txt", "b 8"}};

// Before each test, build 8 is packed with build 7 as its predecessor and an installation holding
// build 7's files is laid out. Tests then set the installed build, bend the manifest or the
// downloads as they need, and call prepare, which reads them as they stand at that moment.
class ClientUpdateTest : public TempDirTest {
protected:
    // The base class's SetUp comes first because everything below is written under dir. Packing
    // needs both trees on disk, and the index can be removed only once the manifest has told its
    // name.
    void SetUp() override {
        TempDirTest::SetUp();
        write_tree(dir / "old", kOld);
        write_tree(dir / "new", kNew);
        PackRequest request;
        request.new_build_dir = dir / "new";
        request.previous_build_dir = dir / "old";
        request.from_build = 7;
        request.build_number = 8;
        request.out_dir = dir / "downloads";
        // The manifest as pack wrote it before manifests left their tables
        // to the index: such folders are still served.
        request.manifest_tables = true;
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary summary;
        std::string error;
        ASSERT_OK(pack_update(updater, request, summary, error), error);
        manifest = summary.manifest;
        // As a client that downloads only the bundle an installation of
        // its build needs has them: without the file index, the bundle is
        // chosen by the installed build (the index's routes are tested
        // with it).
        fs::remove(request.out_dir / manifest.file_index.file);
        // The files are in place but no state file is, so the installed build counts as unknown
        // until a test calls set_installed_build.
        write_tree(install(), kOld);
    }
    fs::path install() const { return dir / "install"; }
    // Writes the same number as installed and verified build. The directory is a parameter so that
    // a test can put the state either in mydata or in the legacy _updater directory.
    void set_installed_build(const fs::path& updater_dir, std::int32_t build) {
        UpdaterState state;
        state.installed_build = state.verified_build = build;
        state.platform = "win32";
        std::string error;
        ASSERT_OK(write_updater_state(state, updater_dir / "state.json", error), error);
    }
    // Runs the preparation with the fixture's own manifest member, so a test that wants a
    // different manifest changes that member first. Log lines go to log and progress calls are
    // counted in reports. On failure it returns false with the reason in error.
    bool prepare(ClientUpdate& update, std::string& error) {
        ClientUpdateRequest request;
        request.install_dir = install();
        request.downloads_dir = dir / "downloads";
        Updater updater;
        updater.log = log.sink();
        updater.progress = [this](const ProgressRecord&) { ++reports; };
        return prepare_client_update(updater, manifest, request, update, error);
    }
    UpdateManifest manifest;
    updater_test::LogRecorder log;
    // A running total: prepare adds to it and nothing sets it back, so in a test that calls
    // prepare several times it covers all calls so far.
    int reports = 0;
};

// The patch fits one build, the 7 it was packed from. Build 5 and an unknown build therefore get
// the full bundle, and build 8 gets an empty plan.
TEST_F(ClientUpdateTest, ChoosesTheBundleForTheInstalledBuild) {
    struct Case {
        const char* name;
        std::int32_t build;  // in mydata/state.json; 0: no state file
        bool legacy;         // the state file is in the legacy directory
        bool up_to_date;
        bool full;
    };
    // The columns after the name are build, legacy, up_to_date and full. For example {"older
    // build", 5, false, false, true} writes build 5 to mydata/state.json and expects the full
    // bundle.
    const Case cases[] = {
        {"previous build", 7, false, false, false}, {"older build", 5, false, false, true},
        {"unknown build", 0, false, false, true},   {"legacy state carried over", 7, true, false, false},
        {"already current", 8, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Both state directories go before each case. Otherwise the unknown build would find the 5
        // that the case before it wrote, and the staged files of one case could satisfy the checks
        // of the next.
        fs::remove_all(install() / "mydata", ec);
        fs::remove_all(install() / "_updater", ec);
        if (c.build > 0) set_installed_build(install() / (c.legacy ? "_updater" : "mydata"), c.build);
        ClientUpdate update;
        std::string error;
        ASSERT_OK(prepare(update, error), error);
        // Without a state file the installed build is reported as 0, the same value the table uses
        // for that case, so one comparison serves all rows.
        EXPECT_EQ(update.installed_build, c.build);
        EXPECT_EQ(update.up_to_date, c.up_to_date);
        // When the installation is current there is no bundle to compare and nothing staged, so
        // the remaining checks do not apply.
        if (c.up_to_date) {
            EXPECT_TRUE(update.plan.bundles.empty());
            continue;
        }
        EXPECT_EQ(update.full, c.full);
        const PlanBundle& expected = c.full ? manifest.full_archive_update : manifest.archive_update;
        ASSERT_EQ(update.plan.bundles.size(), 1u);
        EXPECT_EQ(update.plan.bundles[0].file, expected.file);
        EXPECT_EQ(update.plan.bundles[0].files, expected.files);
        // Both bundles list data/gone.txt as removed, since the full bundle, too, was packed with
        // build 7 as the previous build.
        EXPECT_EQ(update.plan.bundles[0].removed, std::vector<std::string>{"data/gone.txt"});
        EXPECT_EQ(update.plan.build_number, 8);
        EXPECT_EQ(update.plan.platform, "win32");
        EXPECT_TRUE(update.plan.downloaded_bundles.empty()) << "a bundle handed over from elsewhere is kept";
        // Staging is under mydata in the legacy case as well: a state file found in _updater does
        // not move the work there.
        EXPECT_EQ(update.plan.staging_dir, install() / "mydata" / "staging");
        for (const auto& file : expected.files)
            EXPECT_EQ(read_file(update.plan.staging_dir / file.first), kNew.at(file.first)) << file.first;
        EXPECT_GE(reports, 2) << "verification reports progress";
    }
}

// A manifest read without its full bundle's table (as the tool reads it, so
// as not to hold it through the scan and the downloads) gets it read again
// when the whole full bundle is installed; the second reading must be the
// same manifest.
TEST_F(ClientUpdateTest, TheFullBundlesTableIsReadAgainWhenNeeded) {
    struct Case {
        const char* name;
        std::int32_t build;  // installed
        // Called to read the manifest again. It fills the manifest it is given and returns true,
        // or returns false with a message, which the preparation is expected to hand on.
        std::function<bool(UpdateManifest&, std::string&)> reread;
        std::string error;  // empty: prepared like with the whole manifest
    };
    // Kept as the yardstick: the rereading functions copy from it, the expected bundles are taken
    // from it, and each case restores the fixture's manifest from it before stripping the tables.
    const UpdateManifest whole = manifest;
    int reads = 0;
    // Counts its calls, so that the test can tell a needed second reading from a needless one.
    const auto same = [&](UpdateManifest& m, std::string&) {
        ++reads;
        m = whole;
        return true;
    };
    const std::vector<Case> cases = {
        {"patch: its own table suffices", 7, same, ""},
        {"full bundle", 5, same, ""},
        {"reading fails", 5,
         [](UpdateManifest&, std::string& e) { return e = "cannot read manifest: m", false; },
         "cannot read manifest: m"},
        {"another full bundle", 5,
         [&](UpdateManifest& m, std::string&) {
             m = whole;
             // The name and the build number still agree and just the size is one byte off, which
             // must be enough to count as a different bundle.
             m.full_archive_update.size_bytes += 1;
             return true;
         },
         "manifest changed while in use: build 8, full bundle build-8-full.zip"},
        {"another build", 5,
         [&](UpdateManifest& m, std::string&) {
             m = whole;
             // With the build number changed the message stops at the build, whereas the case
             // above also names the full bundle.
             m.build_number = 9;
             return true;
         },
         "manifest changed while in use: build 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(install() / "mydata", ec);
        set_installed_build(install() / "mydata", c.build);
        manifest = whole;
        // Both the manifest's general file table and the full bundle's are emptied, but the patch
        // keeps its own. That is why build 7 can be prepared without another reading while build 5
        // cannot.
        manifest.files.clear();
        manifest.full_archive_update.files.clear();
        // Set to zero for each case, because the check below expects an exact number of readings
        // for this preparation alone.
        reads = 0;
        ClientUpdateRequest request;
        request.install_dir = install();
        request.downloads_dir = dir / "downloads";
        request.read_file_tables = c.reread;
        Updater updater;
        updater.log = log.sink();
        ClientUpdate update;
        std::string error;
        const bool ok = prepare_client_update(updater, manifest, request, update, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test. Whatever follows the expected text may vary, and the whole message is printed
            // on failure.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            // The case began by removing mydata, so a staging directory here could only come from
            // this refused attempt.
            EXPECT_FALSE(file_exists(install() / "mydata" / "staging"));
            EXPECT_TRUE(update.plan.bundles.empty());
            continue;
        }
        ASSERT_OK(ok, error);
        const bool full = c.build != 7;
        // One reading for the full bundle and none for the patch. A second reading in the full
        // case would fail here too.
        EXPECT_EQ(reads, full ? 1 : 0);
        const PlanBundle& expected = full ? whole.full_archive_update : whole.archive_update;
        ASSERT_EQ(update.plan.bundles.size(), 1u);
        EXPECT_EQ(update.plan.bundles[0].file, expected.file);
        EXPECT_EQ(update.plan.bundles[0].files, expected.files);
    }
}

// Only the updater directory's own downloads are consumed by the apply.
TEST_F(ClientUpdateTest, OnlyOwnDownloadsAreConsumed) {
    set_installed_build(install() / "mydata", 7);
    // This is the updater's own place for downloads inside the installation, unlike the shared
    // folder that prepare passes, where the other test expects downloaded_bundles to be empty.
    const fs::path own = install() / "mydata" / "downloads";
    std::error_code ec;
    fs::create_directories(own, ec);
    // The patch alone is copied, which is enough for build 7. The original remains in the shared
    // folder, so the check at the end has to show which of the two copies the plan names.
    fs::copy_file(dir / "downloads" / manifest.archive_update.file, own / manifest.archive_update.file, ec);
    ASSERT_FALSE(ec) << ec.message();
    ClientUpdateRequest request;
    request.install_dir = install();
    request.downloads_dir = own;
    Updater updater;
    updater.log = [](const std::string&) {};
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare_client_update(updater, manifest, request, update, error), error);
    ASSERT_EQ(update.plan.downloaded_bundles.size(), 1u);
    // Compares the files themselves rather than the text of the paths, so a different spelling of
    // the same path still passes while the copy in the shared folder does not.
    EXPECT_TRUE(fs::equivalent(update.plan.downloaded_bundles[0], own / manifest.archive_update.file));
}

// An attempt that died leaves staged files and a lock behind. The next preparation must clear the
// staging and put the old lock aside instead of refusing for ever.
TEST_F(ClientUpdateTest, LeftoversOfAnEarlierAttemptAreCleared) {
    set_installed_build(install() / "mydata", 7);
    write_file(install() / "mydata" / "staging" / "leftover.bin", "from an interrupted attempt");
    write_file(install() / "mydata" / "apply.lock", "a helper that died long ago");
    // The age decides. A lock written just now makes the preparation refuse with "an update is
    // being applied", as the refusals test shows, so this one is dated an hour back to count as
    // abandoned.
    fs::last_write_time(install() / "mydata" / "apply.lock",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    EXPECT_FALSE(file_exists(install() / "mydata" / "staging" / "leftover.bin"));
    EXPECT_FALSE(file_exists(install() / "mydata" / "apply.lock"));
    // The old lock is renamed and not deleted: its text is found again under the stale name.
    EXPECT_EQ(read_file(install() / "mydata" / "apply.stale.lock"), "a helper that died long ago");
}

// A helper launched by an earlier run applies the staging directory once
// its parent has exited; until its apply lock shows, its fresh plan says it
// is coming, and the staging it will read is left alone.
TEST_F(ClientUpdateTest, AHelperStillStartingKeepsItsStaging) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    struct Case {
        const char* name;
        fs::file_time_type::duration plan_age;  // negative: written in the future
        const char* lock;                       // written after the plan; nullptr: none
        bool refused;
    };
    // The rows close in on the waiting time from both sides: a plan one minute old still holds the
    // staging, one three minutes old no longer does. A lock newer than the plan shows that the
    // helper did get going, so there is nothing left to wait for even though the plan is fresh.
    const Case cases[] = {
        {"plan just written", seconds(0), nullptr, true},
        {"plan a minute old", minutes(1), nullptr, true},
        {"plan three minutes old", minutes(3), nullptr, false},
        {"helper failed after its lock", seconds(0), "apply.failed.lock", false},
        {"plan dated in the future", -minutes(30), nullptr, false},
    };
    const fs::path updater_dir = install() / "mydata";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each lock name and the staging are removed so that no case sees the outcome of the one
        // before. The plan needs no removal, since it is written anew and dated below.
        for (const char* name : {"staging", "apply.failed.lock", "apply.lock", "apply.stale.lock"})
            fs::remove_all(updater_dir / name, ec);
        set_installed_build(updater_dir, 7);
        // The path is one that build 8 also stages, so its content afterwards tells whether the
        // staging was left alone or replaced.
        write_file(updater_dir / "staging" / "data" / "a.txt", "the starting helper's");
        write_file(updater_dir / "apply_plan.json", "{}");
        // Subtracting a negative age moves the time forward: with -30 minutes the plan is dated
        // half an hour ahead. Such a plan must not pass for a fresh one, or a wrong clock could
        // block updates until that time comes.
        const auto plan_time = fs::file_time_type::clock::now() - c.plan_age;
        fs::last_write_time(updater_dir / "apply_plan.json", plan_time);
        if (c.lock) {
            write_file(updater_dir / c.lock, "{}");
            // Dated explicitly one second after the plan, because two files written in quick
            // succession may get equal times and the order is what this case is about.
            fs::last_write_time(updater_dir / c.lock, plan_time + seconds(1));
        }
        ClientUpdate update;
        std::string error;
        if (c.refused) {
            EXPECT_FALSE(prepare(update, error));
            // The number of seconds in the middle depends on how fast the test runs, so the text
            // before and after it is checked separately.
            EXPECT_EQ(error.rfind("an update helper was started ", 0), 0u) << error;
            EXPECT_NE(error.find(" s ago and has not begun applying yet: "), std::string::npos) << error;
            EXPECT_EQ(read_file(updater_dir / "staging" / "data" / "a.txt"), "the starting helper's");
        } else {
            EXPECT_OK(prepare(update, error), error);
            EXPECT_EQ(read_file(updater_dir / "staging" / "data" / "a.txt"), "a 8");
        }
    }
}

// Each case spoils one thing in an otherwise good update from 7 to 8 and expects its own message,
// with nothing staged, no plan file written and an empty plan returned.
TEST_F(ClientUpdateTest, RefusalsStageAndLaunchNothing) {
    struct Case {
        const char* name;
        // Receives the fixture's manifest and the path of the patch in the downloads, the bundle
        // build 7 would use. Cases that change the installation capture the fixture instead.
        std::function<void(UpdateManifest&, const fs::path& bundle)> spoil;
        std::string error;  // the message begins with it
    };
    // The two algorithm cases differ in kind: md5 is refused by name before any comparison counts,
    // while crc32 is accepted as a name and then fails because the checksum given is not a CRC of
    // the bundle.
    const std::vector<Case> cases = {
        {"server error",
         [](UpdateManifest& m, const fs::path&) { m.has_error = true, m.error = "down for maintenance"; },
         "update server reports: down for maintenance"},
        {"missing bundle", [](UpdateManifest&, const fs::path& b) { fs::remove(b); },
         "downloaded bundle missing: "},
        {"size mismatch", [](UpdateManifest&, const fs::path& b) { write_file(b, read_file(b) + "x"); },
         "downloaded bundle size mismatch: "},
        {"checksum mismatch",
         [](UpdateManifest&, const fs::path& b) {
             std::string bytes = read_file(b);
             // Alters one byte and keeps the length. With a changed length the size check would
             // refuse first, and the checksum would not be tested.
             bytes[bytes.size() / 2] ^= 0x55;
             write_file(b, bytes);
         },
         "checksum mismatch for "},
        {"unknown algorithm",
         [](UpdateManifest& m, const fs::path&) { m.archive_update.hash_algorithm = "md5"; },
         "unsupported checksum algorithm: md5"},
        {"crc32 named, a sha256 given",
         [](UpdateManifest& m, const fs::path&) { m.archive_update.hash_algorithm = "crc32"; },
         "checksum mismatch for "},
        {"older than the installed build",
         [this](UpdateManifest&, const fs::path&) { set_installed_build(install() / "mydata", 9); },
         "manifest offers build 8, older than the installed build 9"},
        {"no checksum", [](UpdateManifest& m, const fs::path&) { m.archive_update.checksum.clear(); },
         "manifest gives no checksum for build-8-from-7.zip"},
        {"name with a directory",
         [](UpdateManifest& m, const fs::path&) { m.archive_update.file = "sub/x.zip"; },
         "bundle name is not a plain file name: sub/x.zip"},
        {"name leaving the downloads",
         [](UpdateManifest& m, const fs::path&) { m.archive_update.file = "../x.zip"; },
         "path traversal rejected: ../x.zip"},
        {"a helper is applying",
         [this](UpdateManifest&, const fs::path&) {
             // Written at this moment, so the lock counts as held by a running helper and not as a
             // leftover.
             write_file(install() / "mydata" / "apply.lock", "applying");
         },
         "an update is being applied: "},
        {"no full bundle for an unknown build",
         [](UpdateManifest& m, const fs::path&) {
             // The patch now claims to start from build 3 and the full bundle is blank, so neither
             // suits the installed build 7.
             m.archive_update.from_build = 3, m.full_archive_update = PlanBundle();
         },
         "manifest offers no bundle for build 7"},
    };
    const UpdateManifest good = manifest;
    const fs::path bundle = dir / "downloads" / good.archive_update.file;
    // The bytes are held in memory because cases delete, lengthen or alter the file on disk.
    const std::string bundle_bytes = read_file(bundle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifest = good;
        // Everything a case may have touched is put back before the next spoils its part: the
        // manifest, the bundle, the state file (one case sets build 9) and the lock. The spoiling
        // has to come after these steps, or they would undo it.
        write_file(bundle, bundle_bytes);
        set_installed_build(install() / "mydata", 7);
        std::error_code ec;
        fs::remove(install() / "mydata" / "apply.lock", ec);
        c.spoil(manifest, bundle);
        ClientUpdate update;
        std::string error;
        EXPECT_FALSE(prepare(update, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // No staging is removed between the cases, so a case that staged anything would make the
        // following ones fail here as well.
        EXPECT_FALSE(file_exists(install() / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install() / "mydata" / "apply_plan.json"));
        EXPECT_TRUE(update.plan.bundles.empty());
    }
}

// The same preparation with the build's file index beside the bundles (the
// local form: pack's output folder): builds 6, 7 and 8, each packed from the
// one before into its own folder.
class IndexedUpdateTest : public TempDirTest {
protected:
    // Each build has four files: one identical in all builds, two whose text carries the number,
    // and one that exists in that build alone. A step from one build to the next thus changes two
    // files, adds one and removes one.
    static Tree build(int number) {
        const std::string n = std::to_string(number);
        Tree tree = {{"init.lua", "-- " + n},
                     {"data/same.txt", std::string(5000, 's')},
                     {"data/changes.txt", "text of build " + n},
                     {"data/only-in-" + n + ".txt", "added in " + n}};
        return tree;
    }
    void SetUp() override {
        TempDirTest::SetUp();
        // Build 6 has no predecessor and is packed without one. Build 7 is packed from 6 and build
        // 8 from 7, so no patch leads from 6 straight to 8, which is what the tests of an older
        // installation rely on.
        for (int number = 6; number <= 8; ++number) {
            const std::string n = std::to_string(number);
            write_tree(dir / ("build" + n), build(number));
            PackRequest request;
            request.new_build_dir = dir / ("build" + n);
            request.build_number = number;
            request.out_dir = dir / ("out" + n);
            if (number > 6) {
                request.previous_build_dir = dir / ("build" + std::to_string(number - 1));
                request.from_build = number - 1;
            }
            Updater updater;
            updater.log = [](const std::string&) {};
            PackSummary summary;
            std::string error;
            ASSERT_OK(pack_update(updater, request, summary, error), error);
            manifests[number] = summary.manifest;
        }
    }
    // Starts from an empty directory, which also drops the state, records and staging of an
    // earlier call. The installation then holds exactly that build's files, the state and one file
    // that belongs to no build.
    void install(int number) {
        std::error_code ec;
        fs::remove_all(dir / "install", ec);
        write_tree(dir / "install", build(number));
        // Belongs to no build, so it must not turn up among the files to stage, to remove or to
        // report as damaged.
        write_file(dir / "install" / "screenshots" / "1.png", "the player's");
        UpdaterState state;
        state.installed_build = state.verified_build = number;
        state.platform = "win32";
        std::string error;
        ASSERT_OK(write_updater_state(state, dir / "install" / "mydata" / "state.json", error), error);
    }
    // One number picks both the manifest and the output folder it was packed into, so that they
    // belong together. It has to be 6, 7 or 8: indexing the map with another number would silently
    // add an empty manifest.
    bool prepare(int manifest, ClientUpdate& update, std::string& error, bool repair = false) {
        ClientUpdateRequest request;
        request.install_dir = dir / "install";
        request.downloads_dir = dir / ("out" + std::to_string(manifest));
        request.repair = repair;
        Updater updater;
        updater.log = log.sink();
        return prepare_client_update(updater, manifests[manifest], request, update, error);
    }
    std::map<int, UpdateManifest> manifests;
    updater_test::LogRecorder log;
};

// Two builds behind: only the files that differ are staged, read in place
// from the full bundle in the folder; the full bundle's removed files stay
// in the plan, and the record of build 8 waits for the apply.
TEST_F(IndexedUpdateTest, TwoBuildsBehindStagesOnlyWhatDiffers) {
    install(6);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(8, update, error), error);
    EXPECT_TRUE(update.indexed);
    EXPECT_EQ(update.route.kind, UpdateRouteKind::entries) << update.route.why;
    ASSERT_EQ(update.plan.bundles.size(), 1u);
    const PlanBundle& bundle = update.plan.bundles[0];
    std::vector<std::string> staged;
    for (const auto& file : bundle.files) staged.push_back(file.first);
    // Going from 6 to 8, init.lua and data/changes.txt have new text and data/only-in-8.txt is
    // new. data/same.txt is equal in both builds and must be absent. The comparison is also one of
    // order, which is by path.
    EXPECT_EQ(staged, (std::vector<std::string>{"data/changes.txt", "data/only-in-8.txt", "init.lua"}));
    EXPECT_EQ(bundle.files.find("init.lua").checksum(), updater_test::crc_of("-- 8"));
    EXPECT_EQ(bundle.removed, std::vector<std::string>{"data/only-in-7.txt"})
        << "the full bundle's own list; data/only-in-6.txt is the player's as far as anyone knows";
    EXPECT_EQ(update.plan.build_number, 8);
    // Compares the directory with the plan in both directions: a planned file that was not staged
    // fails, and so does a staged file the plan does not name.
    EXPECT_EQ(updater_test::list_files(update.plan.staging_dir), staged);
    for (const std::string& path : staged)
        EXPECT_EQ(read_file(update.plan.staging_dir / path), build(8).at(path)) << path;
    EXPECT_TRUE(update.plan.downloaded_bundles.empty()) << "the folder's bundles are not the updater's";
    EXPECT_FALSE(file_exists(dir / "install" / "mydata" / "downloads" / "build-8-index.gz.entries"))
        << "moved to the staging directory";
    InstallRecord pending;
    ASSERT_OK(read_install_record(dir / "install" / "mydata" / kPendingInstallRecordName, pending, error),
              error);
    EXPECT_EQ(pending.build, 8);
    ASSERT_EQ(pending.files.size(), 4u);
    // data/same.txt was found in place during the scan and can be stamped. The other three are
    // still to be put there by the apply, so the record knows what they should be but has not seen
    // them.
    for (const RecordEntry& entry : pending.files)
        EXPECT_EQ(entry.stamped, entry.path == "data/same.txt")
            << entry.path << ": only what was seen is stamped";
    bool said = false;
    for (const std::string& line : log.lines)
        said = said || line.rfind("[Updater] Update through the 3 files", 0) == 0;
    EXPECT_TRUE(said);
}

// Repair: an installation of build 8 whose files were damaged gets exactly
// those back, for an apply of the same build; refusals name their cause.
TEST_F(IndexedUpdateTest, RepairStagesTheDamagedFilesOnly) {
    // The first run finds nothing wrong and leaves a record behind. The damage is done after that,
    // so the second run must notice it in spite of the record.
    install(8);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(8, update, error, true), error);
    EXPECT_TRUE(update.up_to_date) << "nothing to repair";
    EXPECT_TRUE(update.plan.bundles.empty());
    EXPECT_TRUE(file_exists(dir / "install" / "mydata" / kInstallRecordName))
        << "what was hashed is recorded";

    // The length still agrees with the index, so a comparison of sizes would let this file
    // through.
    write_file(dir / "install" / "data" / "same.txt", std::string(5000, 'x'));  // same size, other bytes
    fs::remove(dir / "install" / "init.lua");
    ASSERT_OK(prepare(8, update, error, true), error);
    ASSERT_EQ(update.plan.bundles.size(), 1u);
    EXPECT_EQ(update.plan.build_number, 8);
    std::vector<std::string> staged;
    for (const auto& file : update.plan.bundles[0].files) staged.push_back(file.first);
    EXPECT_EQ(staged, (std::vector<std::string>{"data/same.txt", "init.lua"}));
    EXPECT_TRUE(update.plan.bundles[0].removed.empty()) << "files the build lacks are left alone";
    EXPECT_EQ(read_file(update.plan.staging_dir / "data" / "same.txt"), std::string(5000, 's'));

    // Repair restores the installed build and does not change to another, so the manifest of build
    // 7 is refused for an installation of 8.
    EXPECT_FALSE(prepare(7, update, error, true));
    EXPECT_EQ(error, "repair needs the manifest of the installed build 8; it offers 7");
}

// A full bundle in the folder whose entry is not what the index says: the
// file is refused by name and nothing is staged or recorded.
TEST_F(IndexedUpdateTest, AnEntryOtherThanTheIndexSaysIsRefused) {
    install(6);
    const fs::path full = dir / "out8" / manifests[8].full_archive_update.file;
    std::string bytes = read_file(full);
    // The text can be searched for in the archive's raw bytes because the entry is stored
    // uncompressed. If packing began to compress it, the assertion below would stop the test
    // before it spoiled the wrong place.
    const std::size_t at = bytes.find("text of build 8");
    ASSERT_NE(at, std::string::npos) << "stored as it is: short";
    // One letter changes and the length does not, so the archive still opens and its entries stay
    // where they were; only the content disagrees with the index.
    bytes[at] = 'T';
    write_file(full, bytes);
    ClientUpdate update;
    std::string error;
    EXPECT_FALSE(prepare(8, update, error));
    EXPECT_EQ(error.rfind("entry of data/changes.txt does not match the file index", 0), 0u) << error;
    EXPECT_FALSE(file_exists(dir / "install" / "mydata" / "staging"));
    EXPECT_FALSE(file_exists(dir / "install" / "mydata" / kPendingInstallRecordName));
}

// The check a player runs: each missing, changed or truncated file is
// found, quickly with the record (only what changed is read) or in full.
TEST_F(IndexedUpdateTest, VerifyFindsEachDamagedFile) {
    install(8);
    VerifyRequest request;
    request.install_dir = dir / "install";
    request.downloads_dir = dir / "out8";
    std::map<std::string, InstalledFileState> findings;
    // Keyed by path, so a test can compare the whole set of findings at once, whatever the order
    // in which they are reported.
    request.on_finding = [&](const FileIndexEntry& entry, InstalledFileState state) {
        findings[entry.path] = state;
    };
    Updater updater;
    updater.log = log.sink();
    InstallVerification result;
    std::string error;
    ASSERT_OK(verify_installation(updater, manifests[8], request, result, error), error);
    EXPECT_TRUE(findings.empty());
    EXPECT_FALSE(result.record_used) << "none yet";
    // These are the build's four files. The state file and the screenshot also lie in the
    // installation but are not counted.
    EXPECT_EQ(result.scan.intact_files, 4u);

    ASSERT_OK(verify_installation(updater, manifests[8], request, result, error), error);
    EXPECT_TRUE(result.record_used);
    // The first check left a record of what it hashed, so with no file touched since then this one
    // need not read any content.
    EXPECT_EQ(result.scan.hashed_bytes, 0u) << "nothing changed since the last check";

    write_file(dir / "install" / "data" / "changes.txt", "TEXT of build 8");  // same size
    write_file(dir / "install" / "data" / "same.txt", "short");
    fs::remove(dir / "install" / "init.lua");
    // The quick check goes first, while the record still describes the undamaged files. Verifying
    // repairs nothing, so the full check must report the same three files again.
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "quick");
        request.full = full;
        findings.clear();
        ASSERT_OK(verify_installation(updater, manifests[8], request, result, error), error);
        EXPECT_EQ(findings, (std::map<std::string, InstalledFileState>{
                                {"data/changes.txt", InstalledFileState::differs},
                                {"data/same.txt", InstalledFileState::differs},
                                {"init.lua", InstalledFileState::missing}}));
        // data/only-in-8.txt is the one file left undamaged.
        EXPECT_EQ(result.scan.intact_files, 1u);
    }

    // The index must be the manifest's.
    write_file(dir / "out8" / "build-8-index.gz", "not the index");
    EXPECT_FALSE(verify_installation(updater, manifests[8], request, result, error));
    EXPECT_EQ(error.rfind("downloaded bundle size mismatch", 0), 0u) << error;
}

// No room for the files that differ: refused before the first byte is
// fetched, nothing staged, nothing recorded. The index (as the signed
// manifest names it) says one file is larger than any disk.
TEST_F(IndexedUpdateTest, NoRoomForTheFilesThatDifferStagesNothing) {
    // The index is read, altered, composed again and entered in the manifest, so it passes every
    // check of the index itself and the refusal can come from the lack of space.
    install(6);
    const fs::path index = dir / "out8" / manifests[8].file_index.file;
    FileIndexHeader header;
    std::vector<FileIndexEntry> entries;
    std::string error;
    ASSERT_OK(read_file_index_file(
                  index, header,
                  [&](const FileIndexEntry& entry, std::string&) {
                      entries.push_back(entry);
                      return true;
                  },
                  error),
              error);
    for (FileIndexEntry& entry : entries)
        if (entry.path == "data/same.txt") entry.size = 1ull << 60;  // deflated: any size may be claimed
    std::string bytes;
    ASSERT_OK(compose_file_index(header, entries, bytes, error), error);
    write_file(index, bytes);
    // Size and checksum have to follow the new bytes. With the old values the index would be
    // refused as a bad download before any space was reckoned.
    manifests[8].file_index.size_bytes = bytes.size();
    manifests[8].file_index.checksum = sha256_hex(bytes.data(), bytes.size());
    ClientUpdate update;
    EXPECT_FALSE(prepare(8, update, error));
    // 1ull << 60 is 1152921504606846976. The expected text stops before the last four digits,
    // which leaves room for the few bytes the other files add to the sum.
    EXPECT_EQ(error.rfind("not enough free space for the update: need 115292150460684", 0), 0u) << error;
    EXPECT_FALSE(file_exists(dir / "install" / "mydata" / "staging"));
    EXPECT_FALSE(file_exists(dir / "install" / "mydata" / kPendingInstallRecordName));
    EXPECT_TRUE(
        updater_test::list_files(dir / "install" / "mydata" / "downloads" / "build-8-index.gz.entries")
            .empty())
        << "nothing fetched";
}

}  // namespace
}  // namespace updater
