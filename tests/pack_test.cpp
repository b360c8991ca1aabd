// Packing builds into bundles and a manifest, in process: what the manifest
// and the zip files hold, that the same builds give the same bytes, and the
// names a build may not have.
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <utility>

#include "tests/e2e/child_process.h"
#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/documents/update_manifest_writer.h"
#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"
#include "updater/json/text_file.h"
#include "updater/pack/pack.h"

namespace updater {
namespace {

// The bytes of one gzip member; empty when they are not one.
std::string gunzip(const std::string& gz) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "";
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    int code = Z_OK;
    while (code == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        code = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return code == Z_STREAM_END ? out : "";
}

using updater_test::file_exists;
using updater_test::random_bytes;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

struct ZipEntry {
    std::string name;
    std::uint16_t method;
    std::string data;
};

std::vector<ZipEntry> read_zip(const fs::path& path) {
    std::vector<ZipEntry> entries;
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        ZipEntry entry{st.name, st.comp_method, std::string(st.size, '\0')};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file) {
            zip_fread(file, &entry.data[0], st.size);
            zip_fclose(file);
        }
        entries.push_back(entry);
    }
    zip_discard(archive);
    return entries;
}

class PackTest : public TempDirTest {
protected:
    bool pack(const fs::path& out, std::string& error, bool with_previous = true) {
        PackRequest request;
        request.new_build_dir = dir / "new";
        request.out_dir = out;
        request.build_number = 8;
        if (with_previous) {
            request.previous_build_dir = dir / "old";
            request.from_build = 7;
        }
        request.base_url = "https://cdn.example/kovrel/8/";
        request.manifest_tables = manifest_tables;
        request.history_dir = history_dir;
        Updater updater;
        updater.log = log.sink();
        updater.progress = [this](const ProgressRecord& record) {
            progress.push_back(record);
            if (on_progress) on_progress(record);
        };
        summary = PackSummary();
        return pack_update(updater, request, summary, error);
    }
    // The manifest as written: its files are listed once, in the index.
    UpdateManifest read_raw_manifest(const fs::path& out) {
        std::string text;
        std::string error;
        UpdateManifest manifest;
        EXPECT_TRUE(read_text_file(out / "manifest.json", text));
        EXPECT_TRUE(parse_update_manifest(manifest, text, error)) << error;
        return manifest;
    }
    // The same with the full bundle's and the root's tables of files filled
    // from its index, as a client reads them.
    UpdateManifest read_manifest(const fs::path& out) {
        UpdateManifest manifest = read_raw_manifest(out);
        EXPECT_TRUE(manifest.files_in_index);
        EXPECT_TRUE(manifest.full_archive_update.files.empty());
        EXPECT_TRUE(manifest.files.empty());
        FileIndexHeader header;
        std::string error;
        EXPECT_TRUE(read_file_index_file(
            out / manifest.file_index.file, header,
            [&manifest](const FileIndexEntry& entry, std::string&) {
                char crc[9];
                std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(entry.crc));
                manifest.full_archive_update.files.assign(entry.path, crc);
                manifest.files.assign(entry.path, crc);
                return true;
            },
            error))
            << error;
        return manifest;
    }
    bool manifest_tables = false;
    fs::path history_dir;
    updater_test::LogRecorder log;
    std::vector<ProgressRecord> progress;
    std::function<void(const ProgressRecord&)> on_progress;  // called on pack's own thread
    PackSummary summary;
};

const std::string kText = std::string(4000, 'a') + "compressible\n";

Tree old_build() {
    return {{"init.lua", "-- build 7\n"},
            {"data/same.txt", kText},
            {"data/changed.txt", "old " + kText},
            {"data/gone.bin", "removed in build 8"},
            {"maps/north/deep/cave.bin", random_bytes(3000, 1)}};
}

Tree new_build() {
    return {{"init.lua", "-- build 8\n"},
            {"data/same.txt", kText},
            {"data/changed.txt", "new " + kText},
            {"data/m\xC3\xBCll/\xE5\x9C\xB0\xE5\x9B\xB3.txt", "non-ASCII names\n"},
            {"maps/north/deep/cave.bin", random_bytes(3000, 1)},
            {"maps/south/noise.bin", random_bytes(5000, 2)},
            {"mydata/settings.ini", "a studio's file under the player's directory"}};
}

TEST_F(PackTest, ManifestAndBundlesDescribeBothBuilds) {
    write_tree(dir / "old", old_build());
    write_tree(dir / "new", new_build());
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);

    const UpdateManifest manifest = read_manifest(dir / "out");
    EXPECT_EQ(manifest.build_number, 8);
    EXPECT_EQ(manifest.base_url, "https://cdn.example/kovrel/8/");
    const PlanBundle& patch = manifest.archive_update;
    const PlanBundle& full = manifest.full_archive_update;
    EXPECT_EQ(patch.file, "build-8-from-7.zip");
    EXPECT_EQ(patch.mode, "patch");
    EXPECT_EQ(patch.from_build, 7);
    EXPECT_EQ(patch.to_build, 8);
    EXPECT_EQ(full.file, "build-8-full.zip");
    EXPECT_EQ(full.mode, "full");
    EXPECT_EQ(full.to_build, 8);
    const Tree next = new_build();
    std::map<std::string, std::string> all;
    for (const auto& file : next)
        if (file.first.compare(0, 7, "mydata/") != 0) all[file.first] = updater_test::crc_of(file.second);
    EXPECT_EQ(full.files, all);
    EXPECT_EQ(manifest.files, all);
    const std::map<std::string, std::string> changed = {
        {"init.lua", all["init.lua"]},
        {"data/changed.txt", all["data/changed.txt"]},
        {"data/m\xC3\xBCll/\xE5\x9C\xB0\xE5\x9B\xB3.txt",
         all["data/m\xC3\xBCll/\xE5\x9C\xB0\xE5\x9B\xB3.txt"]},
        {"maps/south/noise.bin", all["maps/south/noise.bin"]}};
    EXPECT_EQ(patch.files, changed);
    EXPECT_EQ(patch.removed, std::vector<std::string>{"data/gone.bin"});
    EXPECT_EQ(full.removed, std::vector<std::string>{"data/gone.bin"});
    EXPECT_FALSE(manifest.has_mapcache_full);
    EXPECT_FALSE(manifest.has_mapcache_patch);
    EXPECT_EQ(summary.files_added, 2u);
    EXPECT_EQ(summary.files_changed, 2u);
    EXPECT_EQ(summary.files_removed, 1u);
    EXPECT_EQ(summary.files_unchanged, 2u);
    EXPECT_EQ(summary.protected_names, std::vector<std::string>{"mydata/settings.ini"});
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"[Updater] Leaving out protected path: mydata/settings.ini"});

    for (const PlanBundle* bundle : {&patch, &full}) {
        const fs::path zip_path = dir / "out" / bundle->file;
        const std::string zip_bytes = read_file(zip_path);
        EXPECT_EQ(bundle->checksum, sha256_hex(zip_bytes.data(), zip_bytes.size())) << bundle->file;
        EXPECT_EQ(bundle->hash_algorithm, "sha256");
        EXPECT_EQ(bundle->size_bytes, read_file(zip_path).size()) << bundle->file;
        std::vector<std::string> names;
        for (const ZipEntry& entry : read_zip(zip_path)) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.data, next.at(entry.name)) << entry.name;
            // Random bytes and a few bytes of text do not deflate smaller,
            // long runs of text do.
            const bool noise = entry.name.size() > 4 && entry.name.substr(entry.name.size() - 4) == ".bin";
            const bool shrinks = !noise && entry.data.size() > 1000;
            EXPECT_EQ(entry.method, shrinks ? ZIP_CM_DEFLATE : ZIP_CM_STORE) << entry.name;
        }
        std::vector<std::string> expected;
        for (const auto& file : bundle->files) expected.push_back(file.first);
        EXPECT_EQ(names, expected) << "entries in byte-wise order, one per file";
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().done, progress.back().total);
    EXPECT_EQ(progress.back().percent, 100.0);
}

// The index names every file of the build with the SHA-256 of its bytes and
// the place of its entry in the full bundle: a client that reads exactly
// those bytes of the bundle and inflates them gets the file.
TEST_F(PackTest, FileIndexLocatesEveryEntryInTheFullBundle) {
    Tree next = new_build();
    // Over the whole-buffer limit: deflated in pieces, hashed on its own.
    std::string large;
    while (large.size() < (17u << 20)) large += "line " + std::to_string(large.size() % 9973) + "\n";
    next["maps/large.pak"] = large;
    next["empty.txt"] = "";
    write_tree(dir / "old", old_build());
    write_tree(dir / "new", next);
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);
    const UpdateManifest manifest = read_manifest(dir / "out");
    const DownloadArtifact& index = manifest.file_index;
    ASSERT_EQ(index.file, "build-8-index.gz");
    const std::string index_bytes = read_file(dir / "out" / index.file);
    EXPECT_EQ(index.size_bytes, index_bytes.size());
    EXPECT_EQ(index.checksum, sha256_hex(index_bytes.data(), index_bytes.size()));
    EXPECT_EQ(index.hash_algorithm, "sha256");

    const std::string zip = read_file(dir / "out" / manifest.full_archive_update.file);
    FileIndexHeader header;
    std::vector<std::string> paths;
    ASSERT_OK(read_file_index_file(
                  dir / "out" / index.file, header,
                  [&](const FileIndexEntry& entry, std::string&) {
                      paths.push_back(entry.path);
                      const std::string& expected = next.at(entry.path);
                      EXPECT_EQ(entry.size, expected.size()) << entry.path;
                      EXPECT_EQ(entry.sha256, sha256_hex(expected.data(), expected.size())) << entry.path;
                      EXPECT_EQ(crc32_text(entry.crc), updater_test::crc_of(expected)) << entry.path;
                      EXPECT_LE(entry.offset + entry.stored_size, zip.size()) << entry.path;
                      const std::string stored = zip.substr(entry.offset, entry.stored_size);
                      std::string data;
                      if (entry.method == kIndexMethodStored) {
                          data = stored;
                      } else {
                          EXPECT_EQ(entry.method, kIndexMethodDeflate);
                          data.resize(entry.size);
                          z_stream stream{};
                          inflateInit2(&stream, -MAX_WBITS);
                          stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
                          stream.avail_in = static_cast<uInt>(stored.size());
                          stream.next_out = reinterpret_cast<Bytef*>(&data[0]);
                          stream.avail_out = static_cast<uInt>(data.size());
                          EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END) << entry.path;
                          EXPECT_EQ(stream.avail_in, 0u) << entry.path << ": the entry's data ends there";
                          inflateEnd(&stream);
                      }
                      EXPECT_TRUE(data == expected) << entry.path;
                      return true;
                  },
                  error),
              error);
    EXPECT_EQ(header.build, 8);
    EXPECT_EQ(header.bundle_file, "build-8-full.zip");
    EXPECT_EQ(header.bundle_size, zip.size());
    std::vector<std::string> expected;
    for (const auto& file : manifest.full_archive_update.files) expected.push_back(file.first);
    EXPECT_EQ(paths, expected);
    // Well under 100 bytes a file: the digests are most of it.
    EXPECT_LT(index_bytes.size(), 100 * paths.size() + 100);
}

// Each file's checksums are listed once, in the index, unless the studio
// asks for the tables that clients before that need.
TEST_F(PackTest, ManifestTablesOnlyWhenAskedFor) {
    write_tree(dir / "old", old_build());
    write_tree(dir / "new", new_build());
    std::string error;
    ASSERT_OK(pack(dir / "slim", error), error);
    const std::string slim = read_file(dir / "slim" / "manifest.json");
    for (const char* key : {"\"full_bundle\"", "\"build_index\"", "\"changes\""})
        EXPECT_NE(slim.find(key), std::string::npos) << key;
    for (const char* key : {"\"full_archive_update\"", "\"file_index\"", "\n\"files\""})
        EXPECT_EQ(slim.find(key), std::string::npos) << key;
    const UpdateManifest full_form = read_manifest(dir / "slim");
    manifest_tables = true;
    ASSERT_OK(pack(dir / "tables", error), error);
    const UpdateManifest tables = read_raw_manifest(dir / "tables");
    EXPECT_FALSE(tables.files_in_index);
    EXPECT_EQ(tables.full_archive_update.files, full_form.full_archive_update.files);
    EXPECT_EQ(tables.files, full_form.files);
    EXPECT_EQ(tables.file_index.checksum, full_form.file_index.checksum) << "the same index either way";
    ASSERT_EQ(tables.changes.size(), 1u);
    EXPECT_LT(slim.size(), read_file(dir / "tables" / "manifest.json").size());
}

// The change lists name what differs since the previous build (what pack
// found by the bytes) and since each earlier build the history keeps (by
// the earlier index), with the new bundle's places, and the paths gone; a
// file whose name changed only in letter case is not gone.
TEST_F(PackTest, ChangeListsSinceThePreviousAndEarlierBuilds) {
    const Tree build6 = {{"a.txt", "a6"}, {"b.txt", "b6"}, {"Case.txt", "same"}, {"old6.txt", "gone in 7"}};
    const Tree build7 = {{"a.txt", "a7"}, {"b.txt", "b6"}, {"Case.txt", "same"}, {"c.txt", "c7"}};
    const Tree build8 = {{"a.txt", "a7"}, {"b.txt", "b8"}, {"CASE.txt", "same"}, {"d.txt", "d8"}};
    write_tree(dir / "b6", build6);
    write_tree(dir / "b7", build7);
    write_tree(dir / "new", build8);
    history_dir = dir / "history";
    for (int build : {6, 7}) {
        PackRequest request;
        request.new_build_dir = dir / ("b" + std::to_string(build));
        request.out_dir = history_dir / std::to_string(build);
        request.build_number = build;
        Updater updater;
        PackSummary ignored;
        std::string error;
        ASSERT_OK(pack_update(updater, request, ignored, error), error);
    }
    fs::copy(dir / "b7", dir / "old", fs::copy_options::recursive);
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);
    const UpdateManifest manifest = read_raw_manifest(dir / "out");
    ASSERT_EQ(manifest.changes.size(), 2u);
    struct Expected {
        std::int32_t since;
        std::vector<std::string> changed;
        std::vector<std::string> removed;
    };
    const Expected expected[] = {
        {7, {"CASE.txt", "b.txt", "d.txt"}, {"c.txt"}},
        {6, {"CASE.txt", "a.txt", "b.txt", "d.txt"}, {"old6.txt"}},
    };
    std::map<std::string, FileIndexEntry> whole;
    FileIndexHeader index_header;
    ASSERT_OK(read_file_index_file(
                  dir / "out" / manifest.file_index.file, index_header,
                  [&whole](const FileIndexEntry& entry, std::string&) {
                      whole[entry.path] = entry;
                      return true;
                  },
                  error),
              error);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].since);
        const ChangeListRef& change = manifest.changes[i];
        EXPECT_EQ(change.since, expected[i].since) << "newest first";
        EXPECT_EQ(change.artifact.file, "build-8-since-" + std::to_string(change.since) + ".gz");
        const std::string bytes = read_file(dir / "out" / change.artifact.file);
        EXPECT_EQ(change.artifact.size_bytes, bytes.size());
        EXPECT_EQ(change.artifact.checksum, sha256_hex(bytes.data(), bytes.size()));
        FileIndexHeader header;
        std::vector<std::string> changed;
        ASSERT_OK(read_file_index_file(
                      dir / "out" / change.artifact.file, header,
                      [&](const FileIndexEntry& entry, std::string&) {
                          changed.push_back(entry.path);
                          const FileIndexEntry& in_index = whole[entry.path];
                          EXPECT_EQ(entry.offset, in_index.offset) << entry.path;
                          EXPECT_EQ(entry.sha256, in_index.sha256) << entry.path;
                          EXPECT_EQ(entry.stored_size, in_index.stored_size) << entry.path;
                          return true;
                      },
                      error),
                  error);
        EXPECT_EQ(header.build, 8);
        EXPECT_EQ(header.since, expected[i].since);
        EXPECT_EQ(header.bundle_file, index_header.bundle_file);
        EXPECT_EQ(header.bundle_size, index_header.bundle_size);
        EXPECT_EQ(changed, expected[i].changed);
        EXPECT_EQ(header.removed, expected[i].removed);
    }
    // An earlier index that is not the one its manifest names is refused,
    // and the run leaves nothing that looks complete.
    std::string index = read_file(history_dir / "6" / "build-6-index.gz");
    index[index.size() / 2] ^= 1;
    write_file(history_dir / "6" / "build-6-index.gz", index);
    EXPECT_FALSE(pack(dir / "again", error));
    EXPECT_NE(error.find("changes: file index is not the one its manifest names"), std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(dir / "again" / "manifest.json"));
    EXPECT_FALSE(fs::exists(dir / "again" / "build-8-since-7.gz"));
}

TEST_F(PackTest, WithoutPreviousBuildOnlyTheFullBundle) {
    write_tree(dir / "new", new_build());
    std::string error;
    ASSERT_OK(pack(dir / "out", error, false), error);
    const UpdateManifest manifest = read_manifest(dir / "out");
    EXPECT_TRUE(manifest.archive_update.file.empty());
    EXPECT_EQ(manifest.full_archive_update.files.size(), 6u);
    EXPECT_TRUE(manifest.full_archive_update.removed.empty());
    EXPECT_EQ(updater_test::list_files(dir / "out"),
              (std::vector<std::string>{"build-8-full.zip", "build-8-index.gz", "manifest.json",
                                        "manifest.json.gz"}));
}

TEST_F(PackTest, SameBuildsGiveTheSameBytes) {
    write_tree(dir / "old", old_build());
    write_tree(dir / "new", new_build());
    std::string error;
    ASSERT_OK(pack(dir / "first", error), error);
    // Other file times and another output directory change nothing.
    for (const auto& file : new_build())
        fs::last_write_time(dir / "new" / path_from_utf8(file.first),
                            fs::file_time_type::clock::now() - std::chrono::hours(50));
    ASSERT_OK(pack(dir / "second" / "deeper", error), error);
    const std::vector<std::string> names = {"build-8-from-7.zip", "build-8-full.zip", "build-8-index.gz",
                                            "build-8-since-7.gz", "manifest.json",    "manifest.json.gz"};
    EXPECT_EQ(updater_test::list_files(dir / "first"), names);
    for (const std::string& name : names)
        EXPECT_TRUE(read_file(dir / "first" / name) == read_file(dir / "second" / "deeper" / name)) << name;
    // The compressed copy a static server hands out is the manifest itself.
    EXPECT_EQ(gunzip(read_file(dir / "first" / "manifest.json.gz")),
              read_file(dir / "first" / "manifest.json"));
}

// Appends four bytes to `data` so that its CRC-32 becomes `target`: the
// register is walked back from the target through the inverse of the table.
std::string with_crc(std::string data, std::uint32_t target) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    const std::uint32_t start = ~static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::uint32_t reg = ~target;
    for (int k = 0; k < 4; ++k) {
        std::uint32_t index = 0;
        while ((table[index] >> 24) != (reg >> 24)) ++index;
        reg = ((reg ^ table[index]) << 8) | index;
    }
    const std::uint32_t patch = reg ^ start;
    for (int k = 0; k < 4; ++k) data += static_cast<char>((patch >> (8 * k)) & 0xFF);
    return data;
}

TEST_F(PackTest, ChangedFileWithTheOldChecksumIsStillPacked) {
    const std::string before = "level data, first version.....";
    const std::string after =
        with_crc("level data, SECOND version",
                 static_cast<std::uint32_t>(std::stoul(updater_test::crc_of(before), nullptr, 16)));
    ASSERT_EQ(after.size(), before.size());
    ASSERT_EQ(updater_test::crc_of(after), updater_test::crc_of(before)) << "the test's forgery failed";
    write_tree(dir / "old", {{"level.dat", before}});
    write_tree(dir / "new", {{"level.dat", after}});
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);
    EXPECT_EQ(read_manifest(dir / "out").archive_update.files.size(), 1u);
    EXPECT_EQ(summary.files_changed, 1u);
}

TEST_F(PackTest, NameChangedOnlyInLetterCaseIsNotRemoved) {
    write_tree(dir / "old", {{"Data/Items.bin", "items 7"}, {"keep.txt", "k"}});
    write_tree(dir / "new", {{"data/items.bin", "items 8"}, {"keep.txt", "k"}});
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);
    const UpdateManifest manifest = read_manifest(dir / "out");
    EXPECT_EQ(manifest.archive_update.files.count("data/items.bin"), 1u);
    // Deleting the old name after installing the new one would delete the
    // new file on Windows, where the two names are one file.
    EXPECT_TRUE(manifest.archive_update.removed.empty());
}

// Every name of either build sorted into unchanged, changed, added or
// removed, with the names of the two builds interleaved in byte-wise order.
TEST_F(PackTest, NamesOfBothBuildsAreMatched) {
    struct Case {
        const char* name;
        Tree previous;
        Tree next;
        std::vector<std::string> patch_files;  // the patch bundle's "files"
        std::vector<std::string> removed;
    };
    const std::vector<Case> cases = {
        {"interleaved",
         {{"a.txt", "1"}, {"c.txt", "3"}, {"e.txt", "5"}},
         {{"b.txt", "2"}, {"c.txt", "3"}, {"d.txt", "4"}},
         {"b.txt", "d.txt"},
         {"a.txt", "e.txt"}},
        {"letter case beside a removal",
         {{"Items.bin", "items 7"}, {"gone.bin", "g"}, {"keep.txt", "k"}},
         {{"items.bin", "items 8"}, {"keep.txt", "k"}, {"new.txt", "n"}},
         {"items.bin", "new.txt"},
         {"gone.bin"}},
        {"changed and renamed in letter case",
         {{"A.txt", "a"}, {"b.txt", "b 7"}, {"z.txt", "z"}},
         {{"a.txt", "a"}, {"b.txt", "b 8"}, {"y.txt", "y"}},
         {"a.txt", "b.txt", "y.txt"},
         {"z.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "new");
        fs::remove_all(dir / "old");
        write_tree(dir / "old", c.previous);
        write_tree(dir / "new", c.next);
        const fs::path out = dir / "out" / c.name;
        std::string error;
        ASSERT_OK(pack(out, error), error);
        const UpdateManifest manifest = read_manifest(out);
        std::vector<std::string> patch_files;
        for (auto it = manifest.archive_update.files.begin(); it != manifest.archive_update.files.end(); ++it)
            patch_files.emplace_back(it.path());
        EXPECT_EQ(patch_files, c.patch_files);
        EXPECT_EQ(manifest.archive_update.removed, c.removed);
        EXPECT_EQ(manifest.full_archive_update.removed, c.removed);
        EXPECT_EQ(manifest.files.size(), c.next.size());
    }
}

// Names that differ only in letter case are each refused against the first
// of their kind in name order, in the order of the later name.
TEST_F(PackTest, EveryLetterCaseClashIsNamed) {
    const Tree next = {{"B.txt", "1"}, {"Q.TXT", "2"}, {"Q.txt", "3"}, {"b.txt", "4"}, {"q.txt", "5"}};
    if (!updater_test::try_write_tree(dir / "new", next)) {
        std::cout << "[ SKIPPED  ] this file system cannot hold names that differ only in letter case\n";
        return;
    }
    std::string error;
    EXPECT_FALSE(pack(dir / "out", error, false));
    const std::string kClash =
        "[Updater] Refusing to pack: names differ only in letter case (one file on Windows): ";
    EXPECT_EQ(log.lines, (std::vector<std::string>{kClash + "Q.TXT and Q.txt", kClash + "B.txt and b.txt",
                                                   kClash + "Q.TXT and q.txt"}));
    EXPECT_NE(
        error.find(": names differ only in letter case (one file on Windows): Q.TXT and Q.txt (and 2 more)"),
        std::string::npos)
        << error;
}

TEST_F(PackTest, RefusedBuildsWriteNothing) {
    struct Case {
        const char* name;
        Tree next;      // added to a small valid new build
        Tree previous;  // added to a small valid previous build
        std::string error;
    };
    const std::vector<Case> cases = {
        {"path policy", {{"a:b.txt", "x"}}, {}, "unsafe path: a:b.txt"},
        {"not utf-8", {{"caf\xE9.txt", "x"}}, {}, "name is not valid UTF-8: caf\\xE9.txt"},
        {"backslash", {{"a\\b.txt", "x"}}, {}, "name holds a backslash"},
        {"control character", {{"a\x01.txt", "x"}}, {}, "name holds a control character: a?.txt"},
        {"letter case",
         {{"Maps/Zone.bin", "x"}, {"maps/zone.bin", "y"}},
         {},
         "names differ only in letter case"},
        {"in the previous build", {}, {{"old:name.txt", "x"}}, "unsafe path: old:name.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        Tree next = {{"ok.txt", "fine"}};
        Tree previous = {{"ok.txt", "fine before"}};
        next.insert(c.next.begin(), c.next.end());
        previous.insert(c.previous.begin(), c.previous.end());
        // A file system that cannot hold the name (Windows: ":", control
        // characters, the letter-case pair) cannot show the refusal either.
        if (!updater_test::try_write_tree(root / "new", next) ||
            !updater_test::try_write_tree(root / "old", previous)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this file system cannot hold the name\n";
            continue;
        }
        PackRequest request;
        request.new_build_dir = root / "new";
        request.previous_build_dir = root / "old";
        request.from_build = 1;
        request.build_number = 2;
        request.out_dir = root / "out";
        Updater updater;
        updater_test::LogRecorder recorder;
        updater.log = recorder.sink();
        PackSummary ignored;
        std::string error;
        EXPECT_FALSE(pack_update(updater, request, ignored, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(file_exists(root / "out")) << "nothing is written before every name has passed";
        ASSERT_FALSE(recorder.lines.empty());
        EXPECT_EQ(recorder.lines.back().rfind("[Updater] Refusing to pack: ", 0), 0u)
            << recorder.lines.back();
    }
}

TEST_F(PackTest, RefusedRequests) {
    const fs::path in_work = dir / "out2" / "pack.partial";
    const fs::path in_deltas = dir / "out3" / "deltas.partial";
    const fs::path in_linked_work = dir / "host" / "pack.partial";
    for (const fs::path& build : {dir / "new", in_work, in_deltas, in_linked_work})
        write_tree(build, {{"a.txt", "a"}});
    // The same faults spelt through links: "new-link" is the build itself,
    // "host-link" an output whose work directory holds a build, "work-link"
    // a build that is pack's work directory.
    bool have_links = true;
    std::string why;
    const std::vector<fs::path> links = {dir / "new-link", dir / "host-link", dir / "work-link"};
    const fs::path targets[] = {dir / "new", dir / "host", in_work};
    for (std::size_t i = 0; i < links.size(); ++i)
        have_links = have_links && updater_test::make_symbolic_link(targets[i], links[i], true, why);
    struct Case {
        const char* name;
        std::int32_t build;
        fs::path new_dir;
        fs::path previous_dir;  // empty: none
        std::int32_t from_build;
        fs::path out;
        std::string error;
        bool linked = false;  // needs the links above
    };
    // One row a case, however long.
    // clang-format off
    const Case cases[] = {
        {"build zero", 0, dir / "new", {}, 0, dir / "out", "build number must be a positive whole number"},
        {"same build", 3, dir / "new", dir / "new", 3, dir / "out",
         "previous build number must be positive and differ"},
        {"output inside the build", 3, dir / "new", {}, 0, dir / "new" / "out",
         "output directory lies inside a build"},
        {"build inside pack's work directory", 3, in_work, {}, 0, dir / "out2",
         "build directory lies inside pack's work directory"},
        {"previous build inside the deltas' work directory", 3, dir / "new", in_deltas, 2, dir / "out3",
         "build directory lies inside pack's work directory"},
        {"output directory a link to the build", 3, dir / "new", {}, 0, dir / "new-link",
         "output directory lies inside a build", true},
        {"output directory below a link to the build", 3, dir / "new", {}, 0, dir / "new-link" / "out",
         "output directory lies inside a build", true},
        {"build inside the work directory of a linked output", 3, in_linked_work, {}, 0, dir / "host-link",
         "build directory lies inside pack's work directory", true},
        {"build a link to pack's work directory", 3, dir / "work-link", {}, 0, dir / "out2",
         "build directory lies inside pack's work directory", true},
        {"previous build a link to pack's work directory", 3, dir / "new", dir / "work-link", 2, dir / "out2",
         "build directory lies inside pack's work directory", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linked && !have_links) {
            std::cout << "skipped (cannot make symbolic links here: " << why << "): " << c.name << "\n";
            continue;
        }
        const bool out_existed = file_exists(c.out);
        PackRequest request;
        request.new_build_dir = c.new_dir;
        request.build_number = c.build;
        request.previous_build_dir = c.previous_dir;
        request.from_build = c.from_build;
        request.out_dir = c.out;
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary ignored;
        std::string error;
        EXPECT_FALSE(pack_update(updater, request, ignored, error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(file_exists(c.out), out_existed);
        EXPECT_EQ(read_file(c.new_dir / "a.txt"), "a") << "the build is untouched";
        if (!c.previous_dir.empty()) {
            EXPECT_EQ(read_file(c.previous_dir / "a.txt"), "a");
        }
        EXPECT_TRUE(updater_test::read_tree(c.new_dir) == (Tree{{"a.txt", "a"}})) << "no bundle in the build";
        EXPECT_FALSE(file_exists(c.out / "manifest.json"));
        EXPECT_FALSE(file_exists(c.out / "build-3-full.zip"));
    }
    EXPECT_TRUE(updater_test::remove_symbolic_links(links, why)) << why;
}

// A run that fails after it began replacing bundles leaves no manifest: the
// one of the earlier run would name bundles that are no longer there.
TEST_F(PackTest, AFailedRunLeavesNoManifest) {
    write_tree(dir / "new", {{"a.txt", "a"}});
    PackRequest request;
    request.new_build_dir = dir / "new";
    request.build_number = 5;
    request.out_dir = dir / "out";
    Updater updater;
    updater.log = [](const std::string&) {};
    PackSummary summary;
    std::string error;
    ASSERT_OK(pack_update(updater, request, summary, error), error);
    ASSERT_TRUE(file_exists(dir / "out" / "manifest.json"));

    // Build 6's full bundle cannot be written: a directory holds its name.
    fs::create_directories(dir / "out" / "build-6-full.zip" / "in-the-way");
    request.build_number = 6;
    EXPECT_FALSE(pack_update(updater, request, summary, error));
    EXPECT_FALSE(file_exists(dir / "out" / "manifest.json")) << error;
    EXPECT_TRUE(file_exists(dir / "out" / "build-5-full.zip")) << "other builds' bundles stay";
}

TEST_F(PackTest, OutputsThatCannotBeFlushedWriteNoManifest) {
    // The manifest would vouch for outputs that a power cut could still
    // empty. Each flush of each kind fails in turn until the run gets
    // through: the documents written on the way report "cannot write file",
    // the outputs' own flush its own text, and no failure before the
    // manifest's own write leaves a manifest.
    struct Case {
        const char* name;
        updater::FsOp op;
        const char* error_prefix;
    };
    const Case cases[] = {
        {"output files", updater::FsOp::flush, "cannot flush file to disk: "},
        {"the output directory", updater::FsOp::flush_directory, "cannot flush directory to disk: "},
    };
    write_tree(dir / "new", {{"a.txt", "a"}});
    for (const Case& c : cases) {
        bool own_text_seen = false;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 20) << c.name << ": the run never got through";
            PackRequest request;
            request.new_build_dir = dir / "new";
            request.build_number = 5;
            request.out_dir = dir / c.name / std::to_string(n);
            Updater updater;
            updater.log = [](const std::string&) {};
            PackSummary summary;
            std::string error;
            updater::inject_fs_failure(c.op, n, updater_test::kUnretriedErrorCode);
            const bool ok = pack_update(updater, request, summary, error);
            updater::clear_fs_failures();
            if (ok) break;
            const fs::path manifest = request.out_dir / "manifest.json";
            const bool own = error.rfind(c.error_prefix, 0) == 0;
            own_text_seen = own_text_seen || own;
            EXPECT_TRUE(own || error.rfind("cannot write file: ", 0) == 0)
                << c.name << " " << n << ": " << error;
            if (error != "cannot write file: " + updater::path_text(manifest)) {
                EXPECT_FALSE(file_exists(manifest)) << c.name << " " << n << ": " << error;
            }
        }
        EXPECT_TRUE(own_text_seen) << c.name;
    }
}

TEST_F(PackTest, LargeChangedFilesGoAsDeltasWherePaying) {
    const std::string pak = random_bytes(256 * 1024, 3);
    std::string edited = pak;
    edited.replace(100000, 2000, random_bytes(2000, 4));
    write_tree(
        dir / "old",
        {{"data/big.pak", pak}, {"data/rewritten.pak", random_bytes(64 * 1024, 5)}, {"small.txt", "old"}});
    write_tree(
        dir / "new",
        {{"data/big.pak", edited}, {"data/rewritten.pak", random_bytes(64 * 1024, 6)}, {"small.txt", "new"}});
    std::string error;
    ASSERT_OK(pack(dir / "out", error), error);

    const UpdateManifest manifest = read_manifest(dir / "out");
    EXPECT_EQ(manifest.archive_update.files.size(), 3u) << "the files map names every changed file";
    ASSERT_EQ(manifest.archive_update_deltas.size(), 1u);
    const FileDelta& delta = manifest.archive_update_deltas.front();
    EXPECT_EQ(delta.path, "data/big.pak");
    EXPECT_EQ(delta.base_size, pak.size());
    EXPECT_EQ(delta.base_sha256, sha256_hex(pak.data(), pak.size()));
    EXPECT_EQ(delta.size, edited.size());
    EXPECT_EQ(delta.sha256, sha256_hex(edited.data(), edited.size()));
    EXPECT_EQ(delta.delta, "_updater/deltas/1.delta");
    EXPECT_LT(delta.delta_size, 8000u);
    EXPECT_EQ(summary.delta_files, 1u);
    EXPECT_EQ(summary.delta_bytes, delta.delta_size);
    EXPECT_EQ(summary.delta_whole_bytes, pak.size());

    std::vector<std::string> names;
    for (const ZipEntry& entry : read_zip(dir / "out" / manifest.archive_update.file)) {
        names.push_back(entry.name);
        if (entry.name == delta.delta) {
            EXPECT_EQ(entry.data.size(), delta.delta_size);
            EXPECT_EQ(entry.method, ZIP_CM_STORE);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"_updater/deltas/1.delta", "data/rewritten.pak", "small.txt"}));
    for (const ZipEntry& entry : read_zip(dir / "out" / manifest.full_archive_update.file))
        EXPECT_NE(entry.name.rfind("_updater/", 0), 0u) << "the full bundle holds whole files only";
    EXPECT_EQ(updater_test::list_files(dir / "out"),
              (std::vector<std::string>{"build-8-from-7.zip", "build-8-full.zip", "build-8-index.gz",
                                        "build-8-since-7.gz", "manifest.json", "manifest.json.gz"}))
        << "no delta work files left";

    ASSERT_OK(pack(dir / "again", error), error);
    for (const char* name : {"build-8-from-7.zip", "manifest.json"})
        EXPECT_TRUE(read_file(dir / "out" / name) == read_file(dir / "again" / name)) << name;
}

// A run that fails after its bundles were written leaves none of them, nor
// anything else it wrote: a bundle without its manifest looks complete to a
// studio uploading the folder. Each failure is real and comes after the
// bundles: a directory where a file must go, or a file that vanishes.
TEST_F(PackTest, AFailedRunLeavesNoBundles) {
    struct Case {
        const char* name;
        const char* in_the_way;  // a directory (holding a file) made in the output directory under this name
        bool helper_vanishes;    // the helper to ship is removed once the bundles are written
        bool with_history;
        const char* error;  // the start of the message
    };
    const Case cases[] = {
        {"the file index's name is a directory", "build-8-index.gz", false, false, "cannot "},
        {"the delta history's name is a directory", "build-8-deltas.gz", false, true, "cannot "},
        {"the helper to ship vanishes", "", true, false, "cannot copy helper executable: "},
        {"the full bundle's name is a directory, after the patch bundle took its name", "build-8-full.zip",
         false, false, "cannot name bundle: "},
    };
    write_tree(dir / "old", old_build());
    write_tree(dir / "new", new_build());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "out" / c.name;
        fs::create_directories(out);
        if (c.in_the_way[0] != '\0') write_file(out / c.in_the_way / "in-the-way", "the studio's");
        write_file(dir / "helper.exe", "a helper");
        fs::create_directories(dir / "history");
        PackRequest request;
        request.new_build_dir = dir / "new";
        request.out_dir = out;
        request.build_number = 8;
        request.previous_build_dir = dir / "old";
        request.from_build = 7;
        request.helper_exe = dir / "helper.exe";
        if (c.with_history) request.history_dir = dir / "history";
        on_progress = [&](const ProgressRecord& record) {
            if (c.helper_vanishes && record.stage == "write" && record.name.empty() &&
                record.done == record.total)
                fs::remove(dir / "helper.exe");
        };
        Updater updater;
        updater.log = log.sink();
        updater.progress = [this](const ProgressRecord& record) { on_progress(record); };
        PackSummary ignored;
        std::string error;
        EXPECT_FALSE(pack_update(updater, request, ignored, error));
        on_progress = nullptr;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        std::vector<std::string> expected;
        if (c.in_the_way[0] != '\0') expected.push_back(std::string(c.in_the_way) + "/in-the-way");
        EXPECT_EQ(updater_test::list_files(out), expected) << "only what was there before";
    }
}

// A build file edited while pack runs (same size, a new time) may give its
// bundle entry, its delta and the manifest's checksums from different reads,
// and every client would refuse that update: the run fails before the
// manifest, whenever the edit came after pack first looked at the file.
TEST_F(PackTest, BuildFileEditedWhilePackingWritesNoManifest) {
    // Over the whole-buffer limit (16 MiB): deflated in pieces, each of which
    // reads its dictionary again from the piece before.
    const std::size_t kLargeSize = (16u << 20) + 1000;
    const std::string pak = random_bytes(64 * 1024, 3);
    std::string edited_pak = pak;
    edited_pak.replace(30000, 1000, random_bytes(1000, 4));
    struct Case {
        const char* name;
        const char* file;   // below dir; empty: nothing edited
        const char* stage;  // the progress stage at which it is edited
        bool stage_end;     // at the stage's last record (everything written), else its first
        bool removed;       // removed rather than rewritten
    };
    const Case cases[] = {
        {"nothing edited", "", "", false, false},
        {"small file edited before it is read", "new/init.lua", "read", false, false},
        {"small file edited after the bundles are written", "new/init.lua", "write", true, false},
        {"large file edited after the bundles are written", "new/data/large.bin", "write", true, false},
        {"previous build's file edited before its delta is made", "old/data/big.pak", "delta", false, false},
        {"file removed after the bundles are written", "new/data/big.pak", "write", true, true},
    };
    const Tree previous = {{"init.lua", "-- build 7\n"}, {"data/big.pak", pak}};
    const Tree next = {{"init.lua", "-- build 8\n"},
                       {"data/big.pak", edited_pak},
                       {"data/large.bin", random_bytes(kLargeSize, 5)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_tree(dir / "new", next);
        write_tree(dir / "old", previous);
        const fs::path out = dir / "out" / c.name;
        bool edited = false;
        on_progress = [&](const ProgressRecord& record) {
            if (edited || c.file[0] == '\0' || record.stage != c.stage) return;
            if (c.stage_end ? !record.name.empty() || record.done != record.total : record.done != 0) return;
            edited = true;
            const fs::path path = dir / c.file;
            if (c.removed) {
                fs::remove(path);
                return;
            }
            std::string bytes = read_file(path);
            for (std::size_t at = 0; at < bytes.size(); at += 4096) bytes[at] = static_cast<char>(~bytes[at]);
            // A new time however coarse the file system's clock: a rewrite
            // within one of its steps keeps the old time, which no stamp sees.
            const fs::file_time_type before = fs::last_write_time(path);
            write_file(path, bytes);
            fs::last_write_time(path, before + std::chrono::hours(1));
        };
        std::string error;
        const bool ok = pack(out, error);
        on_progress = nullptr;
        if (c.file[0] == '\0') {
            ASSERT_OK(ok, error);
            EXPECT_EQ(summary.delta_files, 1u) << "the previous build's file goes through a delta";
            continue;
        }
        EXPECT_TRUE(edited) << "the stage was never reported";
        EXPECT_FALSE(ok);
        const std::string name = std::string(c.file).substr(4);  // below the build
        EXPECT_EQ(error, "build file changed while packing: " + name);
        EXPECT_TRUE(updater_test::list_files(out).empty())
            << "no manifest, no bundle, no work directory, and not the directory this run made";
    }
}

TEST(UpdateManifestWriter, EveryFieldReadsBack) {
    UpdateManifest manifest;
    manifest.build_number = 42;
    manifest.patch_notes = "line one\nline \"two\"";
    manifest.base_url = "https://cdn.example/";
    manifest.mapcache_content_id = "mc-42";
    manifest.files = {{"a.txt", "0000000a"}, {"d/\xC3\xBC.txt", "0000000b"}};
    manifest.binary = {"game.exe", "12345678", "crc32", 1000};
    manifest.helper = {"KOVRELUpdateApply.exe", "9abcdef0", "crc32", 200};
    manifest.helper_version = "1.4";
    manifest.archive_update.file = "p.zip";
    manifest.archive_update.checksum = "11111111";
    manifest.archive_update.hash_algorithm = "crc32";
    manifest.archive_update.size_bytes = 5000000000ull;
    manifest.archive_update.mode = "patch";
    manifest.archive_update.from_build = 41;
    manifest.archive_update.to_build = 42;
    manifest.archive_update.min_files_threshold = 3;
    manifest.archive_update.files = {{"a.txt", "0000000a"}};
    manifest.archive_update.removed = {"old.txt", "older.txt"};
    manifest.full_archive_update = manifest.archive_update;
    manifest.full_archive_update.mode = "full";
    manifest.file_index = {"build-42-index.gz", std::string(64, 'c'), "sha256", 7000};
    manifest.has_mapcache_full = true;
    manifest.mapcache_full.file = "mc.zip";
    manifest.has_mapcache_patch = false;
    manifest.archive_update_deltas = {{"data/\xC3\xBC.pak", std::string(64, 'a'), 6000000000ull,
                                       std::string(64, 'b'), 6000001000ull, "_updater/deltas/1.delta",
                                       12345}};

    UpdateManifest read;
    std::string error;
    ASSERT_OK(parse_update_manifest(read, compose_update_manifest(manifest), error), error);
    EXPECT_EQ(read.build_number, 42);
    EXPECT_EQ(read.patch_notes, manifest.patch_notes);
    EXPECT_EQ(read.base_url, manifest.base_url);
    EXPECT_EQ(read.mapcache_content_id, "mc-42");
    EXPECT_EQ(read.files, manifest.files);
    EXPECT_EQ(read.binary.file, "game.exe");
    EXPECT_EQ(read.binary.size_bytes, 1000u);
    EXPECT_EQ(read.helper.checksum, "9abcdef0");
    EXPECT_EQ(read.helper_version, "1.4");
    for (const PlanBundle* bundle : {&read.archive_update, &read.full_archive_update}) {
        EXPECT_EQ(bundle->file, "p.zip");
        EXPECT_EQ(bundle->size_bytes, 5000000000ull);
        EXPECT_EQ(bundle->from_build, 41);
        EXPECT_EQ(bundle->min_files_threshold, 3);
        EXPECT_EQ(bundle->files, manifest.archive_update.files);
        EXPECT_EQ(bundle->removed, manifest.archive_update.removed);
    }
    EXPECT_EQ(read.full_archive_update.mode, "full");
    EXPECT_EQ(read.file_index.file, "build-42-index.gz");
    EXPECT_EQ(read.file_index.checksum, std::string(64, 'c'));
    EXPECT_EQ(read.file_index.hash_algorithm, "sha256");
    EXPECT_EQ(read.file_index.size_bytes, 7000u);
    ASSERT_EQ(read.archive_update_deltas.size(), 1u);
    const FileDelta& delta = read.archive_update_deltas.front();
    EXPECT_EQ(delta.path, "data/\xC3\xBC.pak");
    EXPECT_EQ(delta.base_sha256, std::string(64, 'a'));
    EXPECT_EQ(delta.base_size, 6000000000ull);
    EXPECT_EQ(delta.sha256, std::string(64, 'b'));
    EXPECT_EQ(delta.size, 6000001000ull);
    EXPECT_EQ(delta.delta, "_updater/deltas/1.delta");
    EXPECT_EQ(delta.delta_size, 12345u);
    // The seed's reader of a bundle sees the same bundle with or without them.
    EXPECT_EQ(read.archive_update.files, read.full_archive_update.files);
    EXPECT_TRUE(read.has_mapcache_full);
    EXPECT_EQ(read.mapcache_full.file, "mc.zip");
    EXPECT_FALSE(read.has_mapcache_patch);
    EXPECT_FALSE(read.has_error);

    manifest.has_error = true;
    manifest.error = "maintenance";
    ASSERT_OK(parse_update_manifest(read, compose_update_manifest(manifest), error), error);
    EXPECT_EQ(read.error, "maintenance");
}

}  // namespace
}  // namespace updater
