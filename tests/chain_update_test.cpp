// Chains of deltas end to end in process: pack with a history of earlier
// builds' output folders, and installations several builds behind brought
// to the latest through the chain, byte-exact, or through the file's entry
// when the chain cannot be used.
#include <cstdio>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/client_update.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/index/delta_history.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

// Packs builds 1 to 5 in turn, then prepares updates from an earlier installed build to build 5
// and compares the staged files with that build's own. SetUp leaves the output folders side by
// side, so a later pack finds the earlier ones as its history and names their bundles by relative
// path. The update tests change an output folder or the installation, call prepare and read the
// outcome from the update and the log. The output folder of build 5 serves as the download source.
constexpr int kLatest = 5;
const char kPackFile[] = "data/pack.bin";

std::string pack_file(int build) { return updater_test::edited_pack_file(build); }

// The files differ in how they change: init.lua is new in each build but has no delta in the
// history, same.txt stays as it is, and the pack file is the one that can come through a chain.
Tree build(int number) {
    const std::string n = std::to_string(number);
    return {
        {"init.lua", "-- " + n}, {"data/same.txt", std::string(5000, 's')}, {kPackFile, pack_file(number)}};
}

class ChainUpdateTest : public TempDirTest {
protected:
    // Builds are packed in rising order because a pack can list only the output folders that
    // already exist under outs. Build 1 has no previous build, so the first patch bundle is that
    // of build 2.
    void SetUp() override {
        TempDirTest::SetUp();
        for (int number = 1; number <= kLatest; ++number) {
            write_tree(builds(number), build(number));
            PackSummary summary;
            std::string error;
            ASSERT_OK(pack(number, out(number), summary, error), error);
            manifests[number] = summary.manifest;
            summaries[number] = summary;
        }
    }
    fs::path builds(int number) const { return dir / "builds" / std::to_string(number); }
    fs::path out(int number) const { return dir / "outs" / ("out" + std::to_string(number)); }
    // The output folder is given apart from the build number, so a test can pack build 5 again
    // beside the first result. The default of 8 is above the four patches there are and cuts
    // nothing off.
    bool pack(int number, const fs::path& out_dir, PackSummary& summary, std::string& error,
              unsigned history_builds = 8) {
        PackRequest request;
        request.new_build_dir = builds(number);
        request.build_number = number;
        request.out_dir = out_dir;
        request.jobs = 2;
        if (number > 1) {
            request.previous_build_dir = builds(number - 1);
            request.from_build = number - 1;
        }
        request.history_dir = dir / "outs";
        request.history_builds = history_builds;
        Updater updater;
        updater.log = [](const std::string&) {};
        return pack_update(updater, request, summary, error);
    }
    // Replaces any earlier installation, so one test can install several builds in turn. The state
    // file names the build even when the pack file is modded.
    void install(int number, bool modded = false) {
        std::error_code ec;
        fs::remove_all(dir / "install", ec);
        Tree tree = build(number);
        // XOR with a nonzero value changes the byte and keeps the file's size, so the size cannot
        // give the change away.
        if (modded) tree[kPackFile][1000] ^= 0x5a;
        write_tree(dir / "install", tree);
        UpdaterState state;
        state.installed_build = state.verified_build = number;
        state.platform = "win32";
        std::string error;
        ASSERT_OK(write_updater_state(state, dir / "install" / "mydata" / "state.json", error), error);
    }
    bool prepare(ClientUpdate& update, std::string& error) {
        ClientUpdateRequest request;
        request.install_dir = dir / "install";
        // Locations such as ../out4/build-4-from-3.zip start from this folder and so lead to the
        // neighbouring output folders.
        request.downloads_dir = out(kLatest);
        Updater updater;
        updater.log = log.sink();
        return prepare_client_update(updater, manifests[kLatest], request, update, error);
    }
    DeltaHistory history() {
        DeltaHistory read;
        std::string error;
        EXPECT_TRUE(
            read_delta_history_file(out(kLatest) / manifests[kLatest].delta_history.file, read, error))
            << error;
        return read;
    }
    bool logged(const std::string& text) const {
        for (const std::string& line : log.lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // An ASSERT in here ends this helper, not the test that called it. The plan holds one bundle
    // whether the pack file came through a chain or as an entry, so both outcomes share these
    // checks.
    void expect_staged_latest(const ClientUpdate& update) {
        ASSERT_EQ(update.plan.bundles.size(), 1u);
        EXPECT_EQ(read_file(update.plan.staging_dir / kPackFile), build(kLatest).at(kPackFile))
            << "byte-exact";
        EXPECT_EQ(read_file(update.plan.staging_dir / "init.lua"), build(kLatest).at("init.lua"));
        EXPECT_FALSE(file_exists(dir / "install" / "mydata" / "downloads" /
                                 (manifests[kLatest].delta_history.file + ".chain")))
            << "the chain's work folder goes";
    }
    std::map<int, UpdateManifest> manifests;
    std::map<int, PackSummary> summaries;
    updater_test::LogRecorder log;
};

TEST_F(ChainUpdateTest, PackListsTheLastBuildsDeltasAndNamesTheirBundles) {
    const PackSummary& summary = summaries[kLatest];
    ASSERT_FALSE(manifests[kLatest].delta_history.file.empty());
    EXPECT_EQ(manifests[kLatest].delta_history.file, "build-5-deltas.gz");
    EXPECT_EQ(summary.history_bundles,
              (std::vector<std::string>{"../out2/build-2-from-1.zip", "../out3/build-3-from-2.zip",
                                        "../out4/build-4-from-3.zip", "build-5-from-4.zip"}));
    const DeltaHistory read = history();
    EXPECT_EQ(read.build, kLatest);
    ASSERT_EQ(read.bundles.size(), 4u);
    ASSERT_EQ(read.deltas.size(), 4u) << "the pack file's delta in each build";
    for (std::size_t i = 0; i < read.deltas.size(); ++i) {
        EXPECT_EQ(read.deltas[i].bundle, i);
        // Bundle i leads from build i + 1 to build i + 2, so delta 0 yields the pack file of build
        // 2 and delta 3 that of build 5.
        EXPECT_EQ(read.deltas[i].size, pack_file(static_cast<int>(i) + 2).size());
    }
    // W = 2: the new build's own patch and the one before it.
    PackSummary narrow;
    std::string error;
    ASSERT_OK(pack(kLatest, dir / "outs" / "out5-narrow", narrow, error, 2), error);
    EXPECT_EQ(narrow.history_bundles,
              (std::vector<std::string>{"../out4/build-4-from-3.zip", "build-5-from-4.zip"}));
    // The same builds and history give the same document, byte for byte (the
    // other output folder of build 5 in the history is not history).
    PackSummary again;
    ASSERT_OK(pack(kLatest, dir / "outs" / "out5-again", again, error), error);
    EXPECT_EQ(read_file(dir / "outs" / "out5-again" / "build-5-deltas.gz"),
              read_file(out(kLatest) / "build-5-deltas.gz"));
}

TEST_F(ChainUpdateTest, PackRefusesAHistoryWhoseBundleChanged) {
    const fs::path bundle = out(3) / "build-3-from-2.zip";
    std::string bytes = read_file(bundle);
    // One flipped bit leaves the size as it was, so the change shows only in the content.
    bytes[bytes.size() / 2] ^= 1;
    write_file(bundle, bytes);
    PackSummary summary;
    std::string error;
    EXPECT_FALSE(pack(kLatest, dir / "outs" / "out5-again", summary, error));
    EXPECT_EQ(error, "history: patch bundle is not the one its manifest names: " + path_text(bundle));
    // Two folders of one build are a history that cannot be told apart.
    fs::copy(out(2), dir / "outs" / "copy-of-2", fs::copy_options::recursive);
    write_file(bundle, read_file(bundle));
    EXPECT_FALSE(pack(kLatest, dir / "outs" / "out5-again", summary, error));
    EXPECT_EQ(error, "history: build 2 is in two folders: copy-of-2 and out2");
}

// Table: installations behind the latest, and how their pack file comes.
struct BehindCase {
    int installed;
    std::size_t steps;
};

TEST_F(ChainUpdateTest, InstallationsBehindUpdateThroughTheChainByteExact) {
    // Each step leads one build on, so the count is 5 minus the installed build: one step from 4,
    // two from 3 and four from 1.
    for (const BehindCase& test : {BehindCase{4, 1}, BehindCase{3, 2}, BehindCase{1, 4}}) {
        install(test.installed);
        log.lines.clear();
        ClientUpdate update;
        std::string error;
        ASSERT_OK(prepare(update, error), error);
        EXPECT_EQ(update.route.kind, UpdateRouteKind::entries) << update.route.why;
        EXPECT_EQ(update.chains.rebuilt, 1u) << test.installed;
        EXPECT_EQ(update.chains.steps, test.steps) << test.installed;
        EXPECT_TRUE(update.chains.fallbacks.empty());
        EXPECT_NE(update.route.why.find("1 file through chains of deltas"), std::string::npos)
            << update.route.why;
        EXPECT_LT(update.route.bytes, manifests[kLatest].full_archive_update.size_bytes / 4)
            << update.route.why;
        expect_staged_latest(update);
    }
}

TEST_F(ChainUpdateTest, AModdedBaseTakesTheFilesEntry) {
    install(3, true);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    // The changed byte gives a digest that the history does not know as a base, so no chain starts
    // from this file and the route does not mention one. A chain that was chosen and then failed
    // is recorded in fallbacks instead.
    EXPECT_EQ(update.chains.rebuilt, 0u);
    EXPECT_EQ(update.route.why.find("chains"), std::string::npos) << update.route.why;
    expect_staged_latest(update);
}

TEST_F(ChainUpdateTest, ADamagedDeltaFallsBackToTheFilesEntry) {
    // The bytes of build 4's delta, changed in place in its bundle on the
    // "server": the history's SHA-256 of them no longer holds.
    const DeltaHistory read = history();
    const fs::path bundle = out(4) / "build-4-from-3.zip";
    std::string bytes = read_file(bundle);
    // Delta 2 is the patch from build 3 to 4, the first step for an installation of build 3. Its
    // offset counts from the start of the bundle file, so adding half the stored size hits the
    // middle of the delta's own bytes and leaves the ZIP headers intact.
    bytes[static_cast<std::size_t>(read.deltas[2].offset + read.deltas[2].stored_size / 2)] ^= 0x40;
    write_file(bundle, bytes);
    install(3);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    // A failed chain does not fail the update. The file comes as an entry, and the reason goes
    // both into fallbacks and into the log.
    EXPECT_EQ(update.chains.rebuilt, 0u);
    ASSERT_EQ(update.chains.fallbacks.size(), 1u);
    EXPECT_EQ(update.chains.fallbacks[0].why,
              "a delta in ../out4/build-4-from-3.zip does not match its sha256");
    EXPECT_TRUE(
        logged("[Updater] Chain of deltas not used for data/pack.bin (a delta in "
               "../out4/build-4-from-3.zip does not match its sha256); fetching its entry from the "
               "full bundle"));
    expect_staged_latest(update);
}

TEST_F(ChainUpdateTest, ABundleThatIsGoneLeavesTheFileToItsEntry) {
    std::error_code ec;
    fs::remove(out(3) / "build-3-from-2.zip", ec);
    // The first step from build 2 is the delta in the removed bundle, and no other delta starts
    // from that pack file.
    install(2);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    EXPECT_EQ(update.chains.rebuilt, 0u) << "no chain around the missing step";
    expect_staged_latest(update);
    // One build later the chain needs no missing bundle.
    install(3);
    // The same update object is filled again. The single bundle that expect_staged_latest asks for
    // holds only if the earlier plan was replaced and not added to.
    ASSERT_OK(prepare(update, error), error);
    EXPECT_EQ(update.chains.rebuilt, 1u);
    expect_staged_latest(update);
}

TEST_F(ChainUpdateTest, AHistoryThatDoesNotMatchItsManifestIsNotUsed) {
    // The manifest still describes the history as it was packed, so this file no longer matches
    // it. Chains are an extra: without a usable history the update goes on with entries.
    write_file(out(kLatest) / manifests[kLatest].delta_history.file, "not the history");
    install(3);
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    EXPECT_EQ(update.chains.rebuilt, 0u);
    EXPECT_TRUE(logged("[Updater] No chains of deltas: "));
    expect_staged_latest(update);
}

}  // namespace
}  // namespace updater
