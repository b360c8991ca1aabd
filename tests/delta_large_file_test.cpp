// A pack file of several GiB (sparse, so that the builds cost no disk) from
// one build to the next through a delta: pack, the client's preparation and
// the apply in process, with changes below 2 GiB, an insertion that shifts
// everything after it, and edits past 4 GiB, so that no 32-bit offset,
// length or count can wrap unnoticed anywhere on the way.
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/client_update.h"
#include "updater/documents/updater_state.h"
#include "updater/hash/sha256.h"
#include "updater/pack/pack.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

using updater_test::random_bytes;
using updater_test::TempDirTest;
using updater_test::write_file;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

struct Piece {
    std::uint64_t offset;
    std::string bytes;
};

// A file of `size` bytes holding `pieces`, zeros (holes) elsewhere.
void write_sparse(const fs::path& path, std::uint64_t size, const std::vector<Piece>& pieces) {
    fs::create_directories(path.parent_path());
    std::FILE* out = open_file(path, "wb");
    ASSERT_NE(out, nullptr);
    for (const Piece& p : pieces) {
        ASSERT_TRUE(seek_file(out, p.offset));
        ASSERT_EQ(std::fwrite(p.bytes.data(), 1, p.bytes.size(), out), p.bytes.size());
    }
    ASSERT_EQ(std::fclose(out), 0);
    fs::resize_file(path, size);
}

class DeltaLargeFileTest : public TempDirTest {};

TEST_F(DeltaLargeFileTest, MultiGiBPackFileThroughADelta) {
    const std::string head = random_bytes(1 << 20, 21);
    const std::string middle = random_bytes(1 << 20, 22);
    const std::string far = random_bytes(1 << 20, 23);
    const std::uint64_t old_size = 4 * kGiB + kGiB / 2;
    write_sparse(dir / "old" / "data" / "world.pak", old_size,
                 {{0, head}, {2 * kGiB + 7, middle}, {4 * kGiB + 100000, far}, {old_size - 3, "end"}});

    // New: the middle piece partly overwritten, 64 KiB inserted at 3 GiB
    // (shifting what follows), and the far piece, now past 4 GiB + 64 KiB,
    // edited too.
    const std::uint64_t inserted = 65536;
    std::string middle_new = middle;
    middle_new.replace(300000, 65536, random_bytes(65536, 24));
    std::string far_new = far;
    far_new.replace(500000, 4096, random_bytes(4096, 25));
    const std::uint64_t new_size = old_size + inserted;
    write_sparse(dir / "new" / "data" / "world.pak", new_size,
                 {{0, head},
                  {2 * kGiB + 7, middle_new},
                  {3 * kGiB, random_bytes(inserted, 26)},
                  {4 * kGiB + 100000 + inserted, far_new},
                  {new_size - 3, "end"}});
    write_file(dir / "old" / "init.lua", "-- 7");
    write_file(dir / "new" / "init.lua", "-- 8");

    Updater updater;
    updater_test::LogRecorder log;
    updater.log = log.sink();
    PackRequest request;
    request.new_build_dir = dir / "new";
    request.previous_build_dir = dir / "old";
    request.from_build = 7;
    request.build_number = 8;
    request.out_dir = dir / "downloads";
    PackSummary summary;
    std::string error;
    ASSERT_OK(pack_update(updater, request, summary, error), error);
    ASSERT_EQ(summary.manifest.archive_update_deltas.size(), 1u);
    const FileDelta& delta = summary.manifest.archive_update_deltas.front();
    EXPECT_EQ(delta.size, new_size);
    EXPECT_EQ(delta.base_size, old_size);
    // What changed is about 140 KiB; blocks around each change add a little.
    EXPECT_LT(delta.delta_size, 1u << 20);
    EXPECT_LT(summary.patch_zip_bytes, 2u << 20);

    // The installation holds the old build: the same sparse file.
    const fs::path install = dir / "install";
    write_sparse(install / "data" / "world.pak", old_size,
                 {{0, head}, {2 * kGiB + 7, middle}, {4 * kGiB + 100000, far}, {old_size - 3, "end"}});
    write_file(install / "init.lua", "-- 7");
    UpdaterState state;
    state.installed_build = state.verified_build = 7;
    state.platform = "win32";
    ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);

    ClientUpdateRequest client;
    client.install_dir = install;
    client.downloads_dir = dir / "downloads";
    ClientUpdate update;
    ASSERT_OK(prepare_client_update(updater, summary.manifest, client, update, error), error);
    EXPECT_FALSE(update.full);
    ASSERT_OK(updater.run_apply(update.plan, error), error);

    std::uint64_t size = 0;
    std::error_code ec;
    ASSERT_TRUE(file_size(install / "data" / "world.pak", size, ec));
    EXPECT_EQ(size, new_size);
    std::string installed;
    ASSERT_OK(file_sha256_hex(install / "data" / "world.pak", installed, error), error);
    // Pack took the SHA-256 from the new build's file as it read it.
    EXPECT_EQ(installed, delta.sha256) << "byte-exact";
}

// The same size through a chain: three builds of a pack file past 4 GiB,
// each editing a piece past 4 GiB and inserting 64 KiB at 3 GiB, packed with
// a history; an installation of the first reaches the third through the two
// deltas, rebuilt one after the other, byte-exact.
TEST_F(DeltaLargeFileTest, MultiGiBPackFileTwoBuildsBehindThroughAChain) {
    const std::string head = random_bytes(1 << 20, 31);
    const std::string far = random_bytes(1 << 20, 32);
    const std::uint64_t inserted = 65536;
    const auto pieces = [&](int build) {
        // Each build after the first inserts 64 KiB at 3 GiB and rewrites
        // 4 KiB of the far piece, which moves along with the insertions.
        std::string far_now = far;
        std::vector<Piece> list = {{0, head}};
        for (int n = 2; n <= build; ++n) {
            far_now.replace(static_cast<std::size_t>(n) * 100000, 4096, random_bytes(4096, 40 + n));
            list.push_back({3 * kGiB + static_cast<std::uint64_t>(build - n) * inserted,
                            random_bytes(inserted, 50 + n)});
        }
        const std::uint64_t shift = static_cast<std::uint64_t>(build - 1) * inserted;
        list.push_back({4 * kGiB + 100000 + shift, far_now});
        return list;
    };
    const auto size_of = [&](int build) { return 4 * kGiB + kGiB / 4 + (build - 1) * inserted; };
    Updater updater;
    updater_test::LogRecorder log;
    updater.log = log.sink();
    std::map<int, PackSummary> summaries;
    for (int build = 1; build <= 3; ++build) {
        const fs::path tree = dir / "builds" / std::to_string(build);
        write_sparse(tree / "data" / "world.pak", size_of(build), pieces(build));
        write_file(tree / "init.lua", "-- " + std::to_string(build));
        PackRequest request;
        request.new_build_dir = tree;
        request.build_number = build;
        request.out_dir = dir / "outs" / std::to_string(build);
        request.history_dir = dir / "outs";
        if (build > 1) {
            request.previous_build_dir = dir / "builds" / std::to_string(build - 1);
            request.from_build = build - 1;
        }
        std::string error;
        ASSERT_OK(pack_update(updater, request, summaries[build], error), error);
        // The build before is not needed any more: its bytes are in its
        // bundles, and the disk is spared.
        if (build > 1) {
            std::error_code ec;
            fs::remove_all(dir / "builds" / std::to_string(build - 1), ec);
        }
    }
    ASSERT_EQ(summaries[3].history_bundles.size(), 2u);

    const fs::path install = dir / "install";
    write_sparse(install / "data" / "world.pak", size_of(1), pieces(1));
    write_file(install / "init.lua", "-- 1");
    UpdaterState state;
    state.installed_build = state.verified_build = 1;
    state.platform = "win32";
    std::string error;
    ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);
    ClientUpdateRequest client;
    client.install_dir = install;
    client.downloads_dir = dir / "outs" / "3";
    ClientUpdate update;
    ASSERT_OK(prepare_client_update(updater, summaries[3].manifest, client, update, error), error);
    EXPECT_EQ(update.route.kind, UpdateRouteKind::entries) << update.route.why;
    EXPECT_EQ(update.chains.rebuilt, 1u);
    EXPECT_EQ(update.chains.steps, 2u);
    ASSERT_OK(updater.run_apply(update.plan, error), error);
    std::uint64_t size = 0;
    std::error_code ec;
    ASSERT_TRUE(file_size(install / "data" / "world.pak", size, ec));
    EXPECT_EQ(size, size_of(3));
    std::string installed;
    ASSERT_OK(file_sha256_hex(install / "data" / "world.pak", installed, error), error);
    ASSERT_EQ(summaries[3].manifest.archive_update_deltas.size(), 1u);
    EXPECT_EQ(installed, summaries[3].manifest.archive_update_deltas[0].sha256) << "byte-exact";
}

}  // namespace
}  // namespace updater
