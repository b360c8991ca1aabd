// The compression stage of pack: every file deflated once, on any number of
// jobs, with the same bundles whatever the number and whichever build packs
// them, and nothing left behind when a file cannot be read.
#include <zip.h>

#include <new>
#include <stdexcept>

#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/pack/file_compression.h"
#include "updater/pack/pack.h"
#include "updater/common/parallel_files.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::random_bytes;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

// Text-like bytes from a fixed seed: deflate shrinks them to about a third.
std::string text_bytes(std::size_t size, unsigned seed) {
    static const char* const words[] = {"stone ", "river ", "north ", "gate ",  "ember ", "quest ",
                                        "level ", "shard ", "night ", "guild ", "tower ", "map "};
    std::string text;
    text.reserve(size + 8);
    std::uint32_t state = seed * 2654435761u + 1;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % 12];
        if ((state >> 8) % 17 == 0) text += "\n";
    }
    text.resize(size);
    return text;
}

// Both sides of the whole-buffer limit, compressible and not, and the edge
// sizes of a deflate stream.
Tree mixed_build() {
    const std::size_t limit = static_cast<std::size_t>(kWholeDeflateLimit);
    Tree tree = {{"empty.dat", ""},
                 {"one.txt", "x"},
                 {"small/noise.bin", random_bytes(5000, 3)},
                 {"large/levels.txt", text_bytes(limit + 300000, 4)},
                 {"large/video.bin", random_bytes(limit + 1, 5)},
                 {"exact/limit.txt", text_bytes(limit, 6)},
                 // Text, then data that does not shrink: deflated pieces
                 // and stored ones in one stream.
                 {"large/mixed.pak", text_bytes(limit / 2 + 3000000, 7) + random_bytes(limit / 2, 8)}};
    for (unsigned i = 0; i < 40; ++i)
        tree["small/script" + std::to_string(i) + ".lua"] = text_bytes(100 + i * 997, 10 + i);
    return tree;
}

struct ZipEntry {
    std::uint16_t method;
    std::string data;
};

std::map<std::string, ZipEntry> read_zip(const fs::path& path) {
    std::map<std::string, ZipEntry> entries;
    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        ZipEntry entry{st.comp_method, std::string(st.size, '\0')};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (file) {
            // A short or failed read leaves the rest zero, which the
            // comparison with the build finds.
            zip_fread(file, &entry.data[0], st.size);
            zip_fclose(file);
        }
        entries[st.name] = entry;
    }
    zip_discard(archive);
    return entries;
}

class PackCompressionTest : public TempDirTest {
protected:
    bool pack(const fs::path& out, unsigned jobs, std::string& error) {
        PackRequest request;
        request.new_build_dir = dir / "new";
        request.previous_build_dir = dir / "old";
        request.from_build = 7;
        request.build_number = 8;
        request.out_dir = out;
        request.jobs = jobs;
        Updater updater;
        updater.log = [](const std::string&) {};
        updater.progress = [this](const ProgressRecord& record) {
            if (on_progress) on_progress(record);
        };
        PackSummary summary;
        return pack_update(updater, request, summary, error);
    }
    std::function<void(const ProgressRecord&)> on_progress;
};

const char* const kOutputs[] = {"build-8-from-7.zip", "build-8-full.zip", "build-8-index.gz", "manifest.json"};

TEST_F(PackCompressionTest, SameBytesWhateverTheNumberOfJobs) {
    Tree next = mixed_build();
    // Changed in a few places: goes as a delta, made on the same threads.
    std::string world = random_bytes(300000, 8);
    next["packs/world.pak"] = world;
    for (std::size_t at = 500; at < world.size(); at += 100000)
        world[at] = static_cast<char>(world[at] ^ 0x33);
    Tree previous = next;
    previous["packs/world.pak"] = world;
    previous["large/levels.txt"] = text_bytes(kWholeDeflateLimit + 300000, 40);
    previous["one.txt"] = "y";
    previous.erase("small/script3.lua");
    write_tree(dir / "new", next);
    write_tree(dir / "old", previous);
    std::string error;
    for (const unsigned jobs : {1u, 2u, 7u}) {
        SCOPED_TRACE(jobs);
        const fs::path out = dir / ("out" + std::to_string(jobs));
        ASSERT_OK(pack(out, jobs, error), error);
        EXPECT_FALSE(file_exists(out / "pack.partial")) << "the spool is removed";
        for (const char* name : kOutputs)
            EXPECT_TRUE(read_file(out / name) == read_file(dir / "out1" / name)) << name;
    }
    // Every entry holds the file's bytes; deflated where that paid, stored
    // where it did not, on both sides of the whole-buffer limit.
    const std::map<std::string, ZipEntry> full = read_zip(dir / "out1" / "build-8-full.zip");
    ASSERT_EQ(full.size(), next.size());
    for (const auto& file : next) {
        SCOPED_TRACE(file.first);
        const auto entry = full.find(file.first);
        ASSERT_NE(entry, full.end());
        EXPECT_TRUE(entry->second.data == file.second);
        const bool incompressible = file.first == "large/video.bin" || file.first == "small/noise.bin" ||
                                    file.first == "packs/world.pak" || file.second.size() < 2;
        EXPECT_EQ(entry->second.method, incompressible ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    }
    const std::map<std::string, ZipEntry> patch = read_zip(dir / "out1" / "build-8-from-7.zip");
    // levels.txt, one.txt, script3.lua, and world.pak's delta.
    EXPECT_EQ(patch.size(), 4u);
    EXPECT_EQ(patch.count("_updater/deltas/2.delta"), 1u);
    for (const auto& entry : patch) {
        if (entry.first.rfind("_updater/", 0) != 0) {
            EXPECT_TRUE(entry.second.data == next.at(entry.first)) << entry.first;
        }
    }
}

// The digests of the bundles that the packing of mixed_build() gives. Both
// the native and the Windows build check them, so a build whose bundles
// differ from the other's fails here (the manifest is composed from the
// bundles' checksums and the builds' names alone).
TEST_F(PackCompressionTest, BundlesAreTheSameInEveryBuild) {
    Tree previous = mixed_build();
    previous["one.txt"] = "y";
    write_tree(dir / "new", mixed_build());
    write_tree(dir / "old", previous);
    std::string error;
    ASSERT_OK(pack(dir / "out", 2, error), error);
    const std::map<std::string, std::string> expected = {
        {"build-8-from-7.zip", "29b4cacbc74caf693037cdcd31e41f40a15f4171573d49ac386120b23d1e894d"},
        {"build-8-full.zip", "9def020f0c98ab9d02e684349962122e9f3fc7cc563ec1f15b7ab4184eabcd0b"},
    };
    for (const auto& output : expected) {
        const std::string bytes = read_file(dir / "out" / output.first);
        EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()), output.second) << output.first;
    }
}

TEST_F(PackCompressionTest, FileGoneWhileReadingLeavesNothingBehind) {
    struct Case {
        const char* name;
        bool out_existed;
    };
    const Case cases[] = {{"output directory made by the run", false},
                          {"output directory there before", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree build;
        for (unsigned i = 0; i < 40; ++i)
            build["small/script" + std::to_string(i) + ".lua"] = text_bytes(100 + i * 997, 10 + i);
        write_tree(dir / "new", build);
        write_tree(dir / "old", build);
        const fs::path out = dir / c.name;
        if (c.out_existed) write_file(out / "notes.txt", "the studio's own");
        // The first report comes after every name passed, before any file is read.
        on_progress = [this](const ProgressRecord&) {
            std::error_code ec;
            fs::remove(dir / "new" / "small" / "script20.lua", ec);
        };
        std::string error;
        EXPECT_FALSE(pack(out, 2, error));
        on_progress = nullptr;
        EXPECT_EQ(error.rfind("cannot read build file: ", 0), 0u) << error;
        EXPECT_NE(error.find("script20.lua"), std::string::npos) << error;
        if (c.out_existed) {
            EXPECT_EQ(updater_test::list_files(out), std::vector<std::string>{"notes.txt"});
        } else {
            EXPECT_FALSE(file_exists(out));
        }
    }
}

// A task that throws fails its file like an error would, on one thread or
// several: the exception never ends a worker thread, and so the process.
TEST(ParallelFilesTest, ThrowingTasksFailTheirFile) {
    for (const unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        for (const bool out_of_memory : {true, false}) {
            std::string error;
            const bool ok = for_each_file_in_parallel(
                10, jobs,
                [out_of_memory](std::size_t index, unsigned, std::string&) -> bool {
                    if (index == 4) {
                        if (out_of_memory) throw std::bad_alloc();
                        throw std::runtime_error("broken");
                    }
                    return true;
                },
                nullptr, error);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, out_of_memory ? "out of memory while packing (fewer --jobs need less)"
                                           : "packing failed: broken");
        }
    }
}

}  // namespace
}  // namespace updater
