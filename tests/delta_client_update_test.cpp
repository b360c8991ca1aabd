// The client's preparation of a patch bundle that ships deltas, in process:
// the rebuilt files staged byte-exact, the fall-back to the full bundle when
// an installed base is not the one the deltas were made from, and the bad
// deltas and manifests a server could send, each refused with its message,
// nothing staged and the installation untouched.
#include <zip.h>

#include <cstring>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/client/client_update.h"
#include "updater/delta/delta_make.h"
#include "updater/documents/updater_state.h"
#include "updater/hash/sha256.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

using updater_test::crc_of;
using updater_test::file_exists;
using updater_test::random_bytes;
using updater_test::read_file;
using updater_test::read_tree;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

// Packs builds 7 and 8 of a three-file tree for real, then runs the client's preparation against
// an installation of build 7 in the same temporary folder. SetUp leaves the manifest in a fixture
// member and prepare() hands that member to the client, so a test first spoils the manifest, a zip
// or an installed file and only then calls prepare(). A test that changes a zip must call
// refresh() too, or the bundle's own checksum fails before the check it is after. Only the 1 MiB
// pack file gets a delta; the two tiny files travel whole.
const std::string kPak = random_bytes(1 << 20, 11);

// Makes both kinds of edit a delta has to carry: 5000 bytes overwritten in place at 300000, and
// 3000 bytes inserted at 700000, so that the byte once at 700000 sits at 703000. The result is
// 1048576 + 3000 = 1051576 bytes long.
std::string edited_pak() {
    std::string pak = kPak;
    pak.replace(300000, 5000, random_bytes(5000, 12));
    pak.insert(700000, random_bytes(3000, 13));
    return pak;
}

// Replaces (or adds) entry `name` of the zip at `path`, stored.
void put_zip_entry(const fs::path& path, const std::string& name, const std::string& bytes) {
    // Flag 0 opens an archive that has to exist already. A failed ASSERT leaves only this helper,
    // so the calling test still runs on after it.
    int code = 0;
    zip_t* archive = zip_open(path.string().c_str(), 0, &code);
    ASSERT_NE(archive, nullptr);
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only when
    // zip_close writes the archive, so `bytes` must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    // Without ZIP_FL_OVERWRITE, adding a name the archive already holds would fail. libzip takes a
    // name such as "../evil.txt" as it is, which the rows about refused entries rely on.
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    // The zip on disk changes only here, so a checksum for the manifest has to be taken after this
    // helper returns.
    ASSERT_EQ(zip_close(archive), 0);
}

class DeltaClientUpdateTest : public TempDirTest {
protected:
    // The base class comes first because everything below is built under `dir`. The packing must
    // come before the zip paths are used, since their names are taken from the manifest.
    void SetUp() override {
        TempDirTest::SetUp();
        // The small files keep their length from build to build ("a 7" and "a 8" are both 3
        // bytes), so for them only a checksum can tell old from new.
        old_build = {{"init.lua", "-- 7"}, {"data/big.pak", kPak}, {"data/a.txt", "a 7"}};
        new_build = {{"init.lua", "-- 8"}, {"data/big.pak", edited_pak()}, {"data/a.txt", "a 8"}};
        write_tree(dir / "old", old_build);
        write_tree(dir / "new", new_build);
        PackRequest request;
        request.new_build_dir = dir / "new";
        request.previous_build_dir = dir / "old";
        request.from_build = 7;
        request.build_number = 8;
        request.out_dir = dir / "downloads";
        // The manifest's own tables, for a folder without its index.
        request.manifest_tables = true;
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary summary;
        std::string error;
        ASSERT_OK(pack_update(updater, request, summary, error), error);
        // The tests change this copy freely; it is the one prepare() passes on.
        manifest = summary.manifest;
        // As a client that downloads only the bundle an installation of
        // its build needs has them: without the file index, the bundle is
        // chosen by the installed build (the index's routes are tested
        // with it).
        fs::remove(request.out_dir / manifest.file_index.file);
        // The tests below take front() of this list, and the staging checks count on the other two
        // files coming without a delta.
        ASSERT_EQ(manifest.archive_update_deltas.size(), 1u);
        // The installation is a tree of its own, apart from the "old" folder the pack read, so a
        // test can damage it without changing what the deltas were made from.
        write_tree(install(), old_build);
        set_installed_build(7);
    }
    fs::path install() const { return dir / "install"; }
    // Staging lies inside the installation, under "mydata". Checks that the installation is
    // untouched therefore leave that folder out of the tree they read.
    fs::path staging() const { return install() / "mydata" / "staging"; }
    fs::path patch_zip() const { return dir / "downloads" / manifest.archive_update.file; }
    fs::path full_zip() const { return dir / "downloads" / manifest.full_archive_update.file; }
    // Overwrites the state file, and with it the choice of bundle: 7 matches the patch's
    // from_build, while 5 has no patch and leads to the full bundle.
    void set_installed_build(std::int32_t build) {
        UpdaterState state;
        state.installed_build = state.verified_build = build;
        state.platform = "win32";
        std::string error;
        ASSERT_OK(write_updater_state(state, install() / "mydata" / "state.json", error), error);
    }
    // The manifest's record of `bundle` after its zip was changed.
    static void refresh(PlanBundle& bundle, const fs::path& zip) {
        // Recomputes checksum and size from the bytes now on disk, in the algorithm the record
        // already names. With both matching, the bundle passes as a whole and the refusal has to
        // come from what is inside it.
        const std::string bytes = read_file(zip);
        bundle.checksum =
            bundle.hash_algorithm == "sha256" ? sha256_hex(bytes.data(), bytes.size()) : crc_of(bytes);
        bundle.size_bytes = bytes.size();
    }
    // Gives the client the fixture's manifest as it stands at the call. Log lines and progress
    // records pile up in the members across calls, so a test that calls this in a loop clears what
    // it wants to inspect.
    bool prepare(ClientUpdate& update, std::string& error) {
        ClientUpdateRequest request;
        request.install_dir = install();
        request.downloads_dir = dir / "downloads";
        Updater updater;
        updater.log = log.sink();
        updater.progress = [this](const ProgressRecord& record) { progress.push_back(record); };
        return prepare_client_update(updater, manifest, request, update, error);
    }
    Tree old_build;
    Tree new_build;
    UpdateManifest manifest;
    updater_test::LogRecorder log;
    std::vector<ProgressRecord> progress;
};

// The good case: the base matches, so the patch bundle is used and the delta rebuilt.
TEST_F(DeltaClientUpdateTest, RebuildsTheDeltaIntoStaging) {
    ClientUpdate update;
    std::string error;
    ASSERT_OK(prepare(update, error), error);
    EXPECT_FALSE(update.full);
    // Compared with == inside EXPECT_TRUE, so a mismatch here does not print a megabyte of random
    // bytes.
    EXPECT_TRUE(read_file(staging() / "data" / "big.pak") == new_build.at("data/big.pak"));
    // The whole tree is compared, not just the expected files, so a leftover delta or a temporary
    // file would fail the check.
    EXPECT_EQ(
        read_tree(staging()),
        (Tree{{"data/a.txt", "a 8"}, {"data/big.pak", new_build.at("data/big.pak")}, {"init.lua", "-- 8"}}))
        << "no delta left in staging";
    EXPECT_EQ(read_tree(install(), {"mydata"}), old_build) << "the installation is untouched until the apply";
    // One record that reaches its total, with the total equal to the rebuilt file's 1051576 bytes,
    // is enough; records of other steps may come before or after it.
    bool rebuilt_reported = false;
    for (const ProgressRecord& record : progress)
        if (record.total == new_build.at("data/big.pak").size() && record.done == record.total)
            rebuilt_reported = true;
    EXPECT_TRUE(rebuilt_reported) << "progress over the bytes rebuilt";
}

// A base that does not fit is no error: prepare() succeeds, sets `full` and logs the reason.
TEST_F(DeltaClientUpdateTest, ABaseThatDoesNotMatchFallsBackToTheFullBundle) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* why;
    };
    // Each row breaks the base in its own way. The mod's text is 15 bytes long, so the size gives
    // it away; the damaged pak keeps its size with one bit flipped, so only the hash can; the last
    // has no file at all.
    const Case cases[] = {
        {"modded", [&] { write_file(install() / "data" / "big.pak", "a mod's own pak"); },
         "size 15, expected "},
        {"damaged",
         [&] {
             std::string pak = kPak;
             pak[12345] ^= 1;
             write_file(install() / "data" / "big.pak", pak);
         },
         "sha256 differs"},
        {"missing", [&] { fs::remove(install() / "data" / "big.pak"); }, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the pack file that the row before replaced, damaged or removed. Staging is not
        // cleared, so from the second row on the preparation also has to cope with the previous
        // result.
        write_tree(install(), old_build);
        c.change();
        // Needed because the check below takes the last line as this row's.
        log.lines.clear();
        ClientUpdate update;
        std::string error;
        ASSERT_OK(prepare(update, error), error);
        EXPECT_TRUE(update.full);
        ASSERT_EQ(update.plan.bundles.size(), 1u);
        EXPECT_EQ(update.plan.bundles[0].file, manifest.full_archive_update.file);
        // Handed over from outside the updater directory: the caller's, never
        // consumed (the URL form's own downloads are, both of them:
        // UpdateUrlToolTest.DeltaThatDoesNotFitFetchesTheFullBundle).
        EXPECT_TRUE(update.plan.downloaded_bundles.empty());
        EXPECT_EQ(read_tree(staging()), new_build);
        ASSERT_FALSE(log.lines.empty());
        const std::string& line = log.lines.back();
        // rfind(text, 0) == 0 means "begins with": the sizes that may follow the reason are left
        // open.
        EXPECT_EQ(
            line.rfind("[Updater] Using the full bundle: data/big.pak is not the file the patch was made "
                       "from (" +
                           std::string(c.why),
                       0),
            0u)
            << line;
    }
}

// With the base unfit and the full zip gone there is nothing left to install from. The message
// must carry both reasons, first why the patch was dropped and then what is wrong with the full
// bundle.
TEST_F(DeltaClientUpdateTest, FallBackNeedsTheFullBundleDownloaded) {
    write_file(install() / "data" / "big.pak", "a mod's own pak");
    fs::remove(full_zip());
    ClientUpdate update;
    std::string error;
    EXPECT_FALSE(prepare(update, error));
    EXPECT_EQ(error.rfind("full bundle needed (data/big.pak: size 15, expected " +
                              std::to_string(kPak.size()) + ") but unusable: downloaded bundle missing: ",
                          0),
              0u)
        << error;
    EXPECT_FALSE(file_exists(staging()));
    // A failed preparation must not leave a plan that a caller could still apply.
    EXPECT_TRUE(update.plan.bundles.empty());
}

// The bad-input table: every row fails with its message, stages nothing and
// leaves the installation as it was.
TEST_F(DeltaClientUpdateTest, BadDeltasAndManifestsAreRefused) {
    // A copy, not a reference: the rows change `manifest`, and the loop assigns it anew each time.
    const FileDelta good_delta = manifest.archive_update_deltas.front();
    std::string delta_bytes;
    {
        // Takes the real delta out of the patch zip so that rows can damage, shorten or move it.
        // zip_discard closes the archive without writing it.
        int code = 0;
        zip_t* archive = zip_open(patch_zip().string().c_str(), ZIP_RDONLY, &code);
        ASSERT_NE(archive, nullptr);
        zip_file_t* file = zip_fopen(archive, good_delta.delta.c_str(), 0);
        ASSERT_NE(file, nullptr);
        delta_bytes.resize(good_delta.delta_size);
        ASSERT_EQ(zip_fread(file, &delta_bytes[0], delta_bytes.size()),
                  static_cast<zip_int64_t>(delta_bytes.size()));
        zip_fclose(file);
        zip_discard(archive);
    }
    // A delta of the same new file made against another base, whose blocks
    // sit elsewhere.
    std::string foreign;
    {
        // The same bytes as the real base with the first 400000 moved to the end. The length is
        // unchanged and the delta is well formed, but its copies point to the wrong places in the
        // installed pack file, so only the hash of the rebuilt file can catch it.
        write_file(dir / "other.pak", kPak.substr(400000) + kPak.substr(0, 400000));
        MadeDelta made;
        std::string error;
        ASSERT_OK(make_file_delta(dir / "other.pak", dir / "new" / "data" / "big.pak", dir / "foreign.delta",
                                  made, nullptr, error),
                  error);
        foreign = read_file(dir / "foreign.delta");
    }
    // The rows rewrite both zips and the manifest in place; these copies are what each row starts
    // from.
    const std::string patch_bytes = read_file(patch_zip());
    const std::string full_bytes = read_file(full_zip());
    const UpdateManifest good = manifest;

    // Puts `bytes` as the delta entry and makes the manifest match the zip.
    auto with_delta = [&](const std::string& bytes) {
        // `bytes` is captured by value because the parameter is gone once with_delta returns,
        // while the function it gives back runs later, in the loop.
        return [&, bytes](UpdateManifest& m) {
            put_zip_entry(patch_zip(), good_delta.delta, bytes);
            refresh(m.archive_update, patch_zip());
            m.archive_update_deltas.front().delta_size = bytes.size();
        };
    };
    std::string damaged = delta_bytes;
    // Flips one bit in the middle and keeps the length, so the entry's size check passes and the
    // decoding has to notice.
    damaged[damaged.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::int32_t installed_build;
        std::function<void(UpdateManifest&)> spoil;
        std::string error;  // the message begins with it
    };
    // Rows with installed build 7 take the patch bundle, rows with 5 go straight to the full one.
    // Rows that touch only the manifest's delta record need no refresh(), as the zip is unchanged.
    const std::vector<Case> cases = {
        {"damaged delta", 7, with_delta(damaged), "delta for data/big.pak is damaged ("},
        {"truncated delta", 7, with_delta(delta_bytes.substr(0, delta_bytes.size() / 2)),
         "delta for data/big.pak is truncated"},
        {"delta against another base", 7, with_delta(foreign),
         "rebuilt data/big.pak does not match its sha256"},
        {"writes more than declared", 7, [](UpdateManifest& m) { m.archive_update_deltas.front().size -= 1; },
         "delta for data/big.pak writes more than its declared "},
        {"declares more than the disk holds", 7,
         [](UpdateManifest& m) { m.archive_update_deltas.front().size = std::uint64_t{1} << 62; },
         "not enough free space to rebuild deltas: need 4611686018427387904 bytes, "},
        {"declared sizes whose sum wraps around", 7,
         [](UpdateManifest& m) {
             // Two deltas of 2^63 bytes add up to 2^64, which is 0 in 64 bits and would look like
             // no space needed at all. The expected message shows the sum held at 2^64 - 1
             // instead.
             FileDelta second = m.archive_update_deltas.front();
             second.path = "data/a.txt";
             second.delta = "_updater/deltas/2.delta";
             second.base_size = 3;  // "a 7": the base's shape matches
             m.archive_update_deltas.push_back(second);
             for (FileDelta& delta : m.archive_update_deltas) delta.size = std::uint64_t{1} << 63;
         },
         "not enough free space to rebuild deltas: need 18446744073709551615 bytes, "},
        {"declared entry size differs", 7,
         [](UpdateManifest& m) { m.archive_update_deltas.front().delta_size += 1; },
         "delta entry size mismatch: _updater/deltas/1.delta"},
        {"path leaving the installation", 7,
         [](UpdateManifest& m) {
             // The path is also listed among the bundle's files, so the refusal has to come from
             // the path itself.
             m.archive_update_deltas.front().path = "../evil.pak";
             m.archive_update.files.assign("../evil.pak", "00000000");
         },
         "delta entry refused: path traversal rejected: ../evil.pak"},
        {"absolute path", 7, [](UpdateManifest& m) { m.archive_update_deltas.front().path = "/etc/passwd"; },
         "delta entry refused: unsafe path: /etc/passwd"},
        {"protected path", 7,
         [](UpdateManifest& m) {
             // Listing the updater's own state file in the manifest must not make it a file that a
             // delta may write.
             m.archive_update_deltas.front().path = "mydata/state.json";
             m.archive_update.files.assign("mydata/state.json", "00000000");
         },
         "delta entry refused: not a file of the bundle: mydata/state.json"},
        {"file the bundle does not list", 7,
         [](UpdateManifest& m) { m.archive_update_deltas.front().path = "game.exe"; },
         "delta entry refused: not a file of the bundle: game.exe"},
        {"entry outside the delta folder", 7,
         [](UpdateManifest& m) { m.archive_update_deltas.front().delta = "data/a.txt"; },
         "delta entry refused: not a name in the delta folder: data/a.txt"},
        {"no sha256", 7, [](UpdateManifest& m) { m.archive_update_deltas.front().sha256 = "00"; },
         "delta entry refused: no sha256 for data/big.pak"},
        {"delta folder entry in a full bundle", 5,
         [&](UpdateManifest& m) {
             put_zip_entry(full_zip(), "_updater/deltas/1.delta", delta_bytes);
             refresh(m.full_archive_update, full_zip());
         },
         "full bundle holds a delta entry: _updater/deltas/1.delta"},
        {"delta folder entry, other case and separator", 5,
         [&](UpdateManifest& m) {
             put_zip_entry(full_zip(), "_UPDATER\\Deltas\\x", "x");
             refresh(m.full_archive_update, full_zip());
         },
         "full bundle holds a delta entry: _UPDATER\\Deltas\\x"},
        // Failures after the deltas were rebuilt: their results must not
        // stay in staging either.
        {"another staged file fails its check", 7,
         [&](UpdateManifest& m) {
             // "a 9" is as long as "a 8" and the zip's checksum is refreshed, so only the file's
             // own checksum in the manifest differs.
             put_zip_entry(patch_zip(), "data/a.txt", "a 9");
             refresh(m.archive_update, patch_zip());
         },
         "checksum mismatch for "},
        {"patch entry refused by the extraction", 7,
         [&](UpdateManifest& m) {
             put_zip_entry(patch_zip(), "../evil.txt", "x");
             refresh(m.archive_update, patch_zip());
         },
         "path traversal rejected: ../evil.txt"},
        {"delta folder entry in the full bundle after a fall-back", 7,
         [&](UpdateManifest& m) {
             // A declared base size one too large makes the intact base look wrong, which forces
             // the fall-back from build 7.
             m.archive_update_deltas.front().base_size += 1;
             put_zip_entry(full_zip(), "_updater/deltas/1.delta", delta_bytes);
             refresh(m.full_archive_update, full_zip());
         },
         "full bundle holds a delta entry: _updater/deltas/1.delta"},
        {"full bundle entry refused after a fall-back", 7,
         [&](UpdateManifest& m) {
             m.archive_update_deltas.front().base_size += 1;
             put_zip_entry(full_zip(), "../evil.txt", "x");
             refresh(m.full_archive_update, full_zip());
         },
         "path traversal rejected: ../evil.txt"},
    };
    // Manifest, zips and state are put back before spoil() runs on them. The installation is not
    // rewritten, so a row that harmed it would make the following rows fail as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manifest = good;
        write_file(patch_zip(), patch_bytes);
        write_file(full_zip(), full_bytes);
        set_installed_build(c.installed_build);
        c.spoil(manifest);
        ClientUpdate update;
        std::string error;
        EXPECT_FALSE(prepare(update, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(file_exists(staging()));
        EXPECT_EQ(read_tree(install(), {"mydata"}), old_build);
        EXPECT_TRUE(update.plan.bundles.empty());
    }
}

}  // namespace
}  // namespace updater
