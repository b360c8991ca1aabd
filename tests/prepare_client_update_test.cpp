// The client's preparation of an update in process: which bundle an
// installation gets, and the downloads and manifests it refuses before
// anything is staged or launched.
#include <chrono>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/client_update.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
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

class ClientUpdateTest : public TempDirTest {
protected:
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
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary summary;
        std::string error;
        ASSERT_OK(pack_update(updater, request, summary, error), error);
        manifest = summary.manifest;
        write_tree(install(), kOld);
    }
    fs::path install() const { return dir / "install"; }
    void set_installed_build(const fs::path& updater_dir, std::int32_t build) {
        UpdaterState state;
        state.installed_build = state.verified_build = build;
        state.platform = "win32";
        std::string error;
        ASSERT_OK(write_updater_state(state, updater_dir / "state.json", error), error);
    }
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
    int reports = 0;
};

TEST_F(ClientUpdateTest, ChoosesTheBundleForTheInstalledBuild) {
    struct Case {
        const char* name;
        std::int32_t build;  // in mydata/state.json; 0: no state file
        bool legacy;         // the state file is in the legacy directory
        bool up_to_date;
        bool full;
    };
    const Case cases[] = {
        {"previous build", 7, false, false, false}, {"older build", 5, false, false, true},
        {"unknown build", 0, false, false, true},   {"legacy state carried over", 7, true, false, false},
        {"already current", 8, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(install() / "mydata", ec);
        fs::remove_all(install() / "_updater", ec);
        if (c.build > 0) set_installed_build(install() / (c.legacy ? "_updater" : "mydata"), c.build);
        ClientUpdate update;
        std::string error;
        ASSERT_OK(prepare(update, error), error);
        EXPECT_EQ(update.installed_build, c.build);
        EXPECT_EQ(update.up_to_date, c.up_to_date);
        if (c.up_to_date) {
            EXPECT_TRUE(update.plan.bundles.empty());
            continue;
        }
        EXPECT_EQ(update.full, c.full);
        const PlanBundle& expected = c.full ? manifest.full_archive_update : manifest.archive_update;
        ASSERT_EQ(update.plan.bundles.size(), 1u);
        EXPECT_EQ(update.plan.bundles[0].file, expected.file);
        EXPECT_EQ(update.plan.bundles[0].files, expected.files);
        EXPECT_EQ(update.plan.bundles[0].removed, std::vector<std::string>{"data/gone.txt"});
        EXPECT_EQ(update.plan.build_number, 8);
        EXPECT_EQ(update.plan.platform, "win32");
        EXPECT_TRUE(update.plan.downloaded_bundles.empty()) << "a bundle handed over from elsewhere is kept";
        EXPECT_EQ(update.plan.staging_dir, install() / "mydata" / "staging");
        for (const auto& file : expected.files)
            EXPECT_EQ(read_file(update.plan.staging_dir / file.first), kNew.at(file.first)) << file.first;
        EXPECT_GE(reports, 2) << "verification reports progress";
    }
}

// Only the updater directory's own downloads are consumed by the apply.
TEST_F(ClientUpdateTest, OnlyOwnDownloadsAreConsumed) {
    set_installed_build(install() / "mydata", 7);
    const fs::path own = install() / "mydata" / "downloads";
    std::error_code ec;
    fs::create_directories(own, ec);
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
    EXPECT_TRUE(fs::equivalent(update.plan.downloaded_bundles[0], own / manifest.archive_update.file));
}

TEST_F(ClientUpdateTest, LeftoversOfAnEarlierAttemptAreCleared) {
    set_installed_build(install() / "mydata", 7);
    write_file(install() / "mydata" / "staging" / "leftover.bin", "from an interrupted attempt");
    write_file(install() / "mydata" / "apply.lock", "a helper that died long ago");
    fs::last_write_time(install() / "mydata" / "apply.lock",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    EXPECT_FALSE(file_exists(install() / "mydata" / "staging" / "leftover.bin"));
    EXPECT_FALSE(file_exists(install() / "mydata" / "apply.lock"));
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
        for (const char* name : {"staging", "apply.failed.lock", "apply.lock", "apply.stale.lock"})
            fs::remove_all(updater_dir / name, ec);
        set_installed_build(updater_dir, 7);
        write_file(updater_dir / "staging" / "data" / "a.txt", "the starting helper's");
        write_file(updater_dir / "apply_plan.json", "{}");
        const auto plan_time = fs::file_time_type::clock::now() - c.plan_age;
        fs::last_write_time(updater_dir / "apply_plan.json", plan_time);
        if (c.lock) {
            write_file(updater_dir / c.lock, "{}");
            fs::last_write_time(updater_dir / c.lock, plan_time + seconds(1));
        }
        ClientUpdate update;
        std::string error;
        if (c.refused) {
            EXPECT_FALSE(prepare(update, error));
            EXPECT_EQ(error.rfind("an update helper was started ", 0), 0u) << error;
            EXPECT_NE(error.find(" s ago and has not begun applying yet: "), std::string::npos) << error;
            EXPECT_EQ(read_file(updater_dir / "staging" / "data" / "a.txt"), "the starting helper's");
        } else {
            EXPECT_OK(prepare(update, error), error);
            EXPECT_EQ(read_file(updater_dir / "staging" / "data" / "a.txt"), "a 8");
        }
    }
}

TEST_F(ClientUpdateTest, RefusalsStageAndLaunchNothing) {
    struct Case {
        const char* name;
        std::function<void(UpdateManifest&, const fs::path& bundle)> spoil;
        std::string error;  // the message begins with it
    };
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
             write_file(install() / "mydata" / "apply.lock", "applying");
         },
         "an update is being applied: "},
        {"no full bundle for an unknown build",
         [](UpdateManifest& m, const fs::path&) {
             m.archive_update.from_build = 3, m.full_archive_update = PlanBundle();
         },
         "manifest offers no bundle for build 7"},
    };
    const UpdateManifest good = manifest;
    const fs::path bundle = dir / "downloads" / good.archive_update.file;
    const std::string bundle_bytes = read_file(bundle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifest = good;
        write_file(bundle, bundle_bytes);
        set_installed_build(install() / "mydata", 7);
        std::error_code ec;
        fs::remove(install() / "mydata" / "apply.lock", ec);
        c.spoil(manifest, bundle);
        ClientUpdate update;
        std::string error;
        EXPECT_FALSE(prepare(update, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(file_exists(install() / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install() / "mydata" / "apply_plan.json"));
        EXPECT_TRUE(update.plan.bundles.empty());
    }
}

}  // namespace
}  // namespace updater
