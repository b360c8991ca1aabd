// From a studio's two builds to a player's updated installation, through
// kovrel-update-tool as studios and the demo run it: pack, update, and the
// real helper applying; then the command lines the tool refuses.
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/build_trees.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/json/text_file.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::random_bytes;
using updater_test::read_file;
using updater_test::read_tree;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

Tree old_build() {
    Tree tree = {{"init.lua", "-- init, build 7\n"},
                 {"scripts/init.lua", "-- not the root script\n"},
                 {"data/items/sword.dat", "sword 7"},
                 {"data/items/shield.dat", "shield, unchanged"},
                 {"data/obsolete/old_items.bin", "gone in build 8"},
                 {"maps/Nord/h\xC3\xB6hle/tiles.bin", random_bytes(7000, 3)},
                 {"maps/retired.map", "retired"}};
    for (int i = 0; i < 30; ++i)
        tree["data/bulk/file" + std::to_string(i) + ".txt"] = std::string(500, 'a' + i % 26);
    return tree;
}

Tree new_build() {
    Tree tree = old_build();
    tree.erase("data/obsolete/old_items.bin");
    tree.erase("maps/retired.map");
    tree["init.lua"] = "-- init, build 8\n";
    tree["data/items/sword.dat"] = "sword 8, sharper";
    tree["maps/Nord/h\xC3\xB6hle/tiles.bin"] = random_bytes(9000, 4);
    tree["maps/\xE5\x9C\xB0\xE5\x9B\xB3/new.bin"] = "a new map with a non-ASCII name";
    tree["data/bulk/file3.txt"] = "changed";
    tree["sounds/intro.ogg"] = random_bytes(20000, 5);
    return tree;
}

// The player's own files, which no update may touch.
const Tree kPlayerFiles = {{"mydata/settings.ini", "volume=7\n"}, {"mydata/screenshots/shot1.png", "PNG..."}};

bool is_bundle_name(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
}

// The zip files below `root`, links to folders not followed.
std::vector<std::string> bundles_below(const fs::path& root) {
    std::vector<std::string> bundles;
    for (const std::string& name : updater_test::list_files(root))
        if (is_bundle_name(name)) bundles.push_back(name);
    return bundles;
}

// Whether an entry of any zip file below `root` holds `bytes`.
bool a_bundle_below_holds(const fs::path& root, const std::string& bytes) {
    for (const std::string& name : bundles_below(root)) {
        int error = 0;
        zip_t* archive = zip_open(path_to_utf8(root / path_from_utf8(name)).c_str(), ZIP_RDONLY, &error);
        if (archive == nullptr) continue;
        bool found = false;
        for (zip_int64_t i = 0; !found && i < zip_get_num_entries(archive, 0); ++i) {
            zip_stat_t st;
            if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
            std::string data(st.size, '\0');
            if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
                if (!data.empty()) zip_fread(file, &data[0], st.size);
                zip_fclose(file);
            }
            found = data.find(bytes) != std::string::npos;
        }
        zip_discard(archive);
        if (found) return true;
    }
    return false;
}

class PackUpdateToolTest : public TempDirTest {
protected:
    int run_tool(const std::vector<std::string>& args) {
        updater_test::ChildProcess child;
        if (!updater_test::start_child(updater_test::built_program(KOVREL_UPDATE_TOOL_EXE), args, dir, child,
                                       dir / "stderr.txt"))
            return -2;
        int exit_code = -1;
        if (!updater_test::wait_child(child, 120000, exit_code)) updater_test::kill_child(child);
        return exit_code;
    }
    static std::string arg(const fs::path& path) { return path_to_utf8(path); }

    // An installation of `build` (0: no state file) with the player's files
    // and the prebuilt helper in its updater directory.
    void make_installation(const fs::path& install, const Tree& files, std::int32_t build) {
        write_tree(install, files);
        write_tree(install, kPlayerFiles);
        std::error_code ec;
        fs::copy_file(updater_test::built_program(KOVREL_HELPER_EXE),
                      install / "mydata" / "KOVRELUpdateApply.exe", fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (build > 0) {
            UpdaterState state;
            state.installed_build = state.verified_build = build;
            state.platform = "win32";
            std::string error;
            ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);
        }
    }

    // The helper's last log line, once it has written one (at most a minute).
    std::string wait_for_helper(const fs::path& install) {
        const fs::path log = install / "mydata" / "logs" / "helper.log";
        for (int i = 0; i < 600; ++i) {
            const std::string text = read_file(log);
            if (text.find("Helper finished successfully") != std::string::npos) return "finished";
            if (text.find("Helper failed") != std::string::npos) return "failed:\n" + text;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "no end line:\n" + read_file(log);
    }

    void pack_both() {
        write_tree(dir / "build7", old_build());
        write_tree(dir / "build8", new_build());
        // A studio file under the player's directory is left out of the bundles.
        write_file(dir / "build8" / "mydata" / "settings.ini", "volume=11\n");
        // With the tables in the manifest, as pack wrote every manifest
        // before they were left to the index: a player handed the bundles
        // alone, without the index, updates from such a folder.
        ASSERT_EQ(run_tool({"pack", arg(dir / "build8"), arg(dir / "out"), "--build", "8", "--previous",
                            arg(dir / "build7"), "--from-build", "7", "--url", "https://cdn.example/8/",
                            "--manifest-tables"}),
                  0)
            << read_file(dir / "stderr.txt");
    }

    void download(const fs::path& downloads) {
        for (const std::string name : {"build-8-from-7.zip", "build-8-full.zip"}) {
            std::error_code ec;
            fs::create_directories(downloads, ec);
            fs::copy_file(dir / "out" / name, downloads / name, fs::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
    }

    void expect_updated(const fs::path& install) {
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == new_build()) << "the installation is the new build";
        for (const auto& file : kPlayerFiles)
            EXPECT_EQ(read_file(install / path_from_utf8(file.first)), file.second) << file.first;
        const UpdaterState state = read_updater_state(install / "mydata" / "state.json");
        EXPECT_EQ(state.installed_build, 8);
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
    }
};

TEST_F(PackUpdateToolTest, PreviousBuildThroughThePatchBundle) {
    pack_both();
    const fs::path install = dir / "install";
    make_installation(install, old_build(), 7);
    download(dir / "downloads");
    ASSERT_EQ(run_tool({"update", arg(dir / "out" / "manifest.json"), arg(dir / "downloads"), arg(install),
                        "--allow-unsigned"}),
              0)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
    expect_updated(install);
    EXPECT_TRUE(file_exists(dir / "downloads" / "build-8-from-7.zip")) << "the user's own bundle stays";
    EXPECT_TRUE(file_exists(dir / "downloads" / "build-8-full.zip"));
}

// A pack file that changed a little goes as a delta; the player with the
// previous build gets it rebuilt, the player with a modded copy gets the
// whole file from the full bundle.
TEST_F(PackUpdateToolTest, LargePackFileThroughADeltaOrTheFullBundle) {
    Tree old_files = old_build();
    Tree new_files = new_build();
    old_files["data/assets.pak"] = random_bytes(2 << 20, 6);
    std::string pak = old_files["data/assets.pak"];
    pak.replace(1500000, 30000, random_bytes(30000, 7));
    pak.insert(600000, random_bytes(10000, 8));
    new_files["data/assets.pak"] = pak;
    write_tree(dir / "build7", old_files);
    write_tree(dir / "build8", new_files);
    ASSERT_EQ(run_tool({"pack", arg(dir / "build8"), arg(dir / "out"), "--build", "8", "--previous",
                        arg(dir / "build7"), "--from-build", "7", "--manifest-tables"}),
              0)
        << read_file(dir / "stderr.txt");
    std::string deltas_text;
    ASSERT_TRUE(read_text_file(dir / "out" / "manifest.json", deltas_text));
    EXPECT_NE(deltas_text.find("\"deltas\":[{\"path\":\"data/assets.pak\""), std::string::npos);

    struct Case {
        const char* name;
        bool modded;
    };
    for (const Case c : {Case{"previous build", false}, Case{"modded pack file", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path install = dir / (std::string("install-") + (c.modded ? "modded" : "plain"));
        Tree installed = old_files;
        if (c.modded) installed["data/assets.pak"] = "a mod's own pack";
        make_installation(install, installed, 7);
        // A download directory each: the first apply consumes its bundles.
        const fs::path downloads = install.string() + "-downloads";
        download(downloads);
        ASSERT_EQ(run_tool({"update", arg(dir / "out" / "manifest.json"), arg(downloads), arg(install),
                            "--allow-unsigned"}),
                  0)
            << read_file(dir / "stderr.txt");
        ASSERT_EQ(wait_for_helper(install), "finished");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == new_files) << "the installation is the new build";
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        const std::string messages = read_file(install / "mydata" / "logs" / "update-tool.log");
        EXPECT_EQ(messages.find("[Updater] Using the full bundle: data/assets.pak") != std::string::npos,
                  c.modded)
            << messages;
    }
}

TEST_F(PackUpdateToolTest, UnknownBuildThroughTheFullBundle) {
    pack_both();
    const fs::path install = dir / "install";
    Tree older = old_build();
    older["data/items/sword.dat"] = "sword 3";
    older.erase("data/items/shield.dat");
    make_installation(install, older, 0);
    download(dir / "downloads");
    ASSERT_EQ(run_tool({"update", arg(dir / "out" / "manifest.json"), arg(dir / "downloads"), arg(install),
                        "--allow-unsigned"}),
              0)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
    expect_updated(install);
    EXPECT_TRUE(file_exists(dir / "downloads" / "build-8-full.zip")) << "the user's own bundle stays";
}

TEST_F(PackUpdateToolTest, PackTwiceGivesTheSameBytes) {
    pack_both();
    ASSERT_EQ(run_tool({"pack", arg(dir / "build8"), arg(dir / "again"), "--build", "8", "--previous",
                        arg(dir / "build7"), "--from-build", "7", "--url", "https://cdn.example/8/",
                        "--manifest-tables"}),
              0);
    for (const std::string name :
         {"build-8-from-7.zip", "build-8-full.zip", "build-8-index.gz", "manifest.json"})
        EXPECT_TRUE(read_file(dir / "out" / name) == read_file(dir / "again" / name)) << name;
}

// A file large enough to be deflated in pieces on several cores still makes
// one ordinary deflate stream: Info-ZIP's unzip tests every entry's CRC-32
// and gives back the file's bytes.
TEST_F(PackUpdateToolTest, BundlesOpenInUnzip) {
    std::string why;
    if (!updater_test::run_host_shell("command -v unzip >/dev/null", {}, dir, why))
        GTEST_SKIP() << "no unzip on this machine";
    Tree files = new_build();
    std::string levels;
    for (std::uint64_t line = 0; levels.size() < (18u << 20); ++line)
        levels +=
            "level " + std::to_string(line % 977) + " tile " + std::to_string(line * 7919 % 65521) + "\n";
    files["data/levels.txt"] = levels;
    files["data/noise.bin"] = random_bytes(17 << 20, 9);
    // Deflated pieces, then stored ones, in one stream.
    files["data/mixed.pak"] = levels.substr(0, 10 << 20) + random_bytes(8 << 20, 10);
    write_tree(dir / "build7", old_build());
    write_tree(dir / "build8", files);
    ASSERT_EQ(run_tool({"pack", arg(dir / "build8"), arg(dir / "out"), "--build", "8", "--previous",
                        arg(dir / "build7"), "--from-build", "7", "--jobs", "3"}),
              0)
        << read_file(dir / "stderr.txt");
    for (const char* bundle : {"build-8-from-7.zip", "build-8-full.zip"}) {
        SCOPED_TRACE(bundle);
        EXPECT_TRUE(updater_test::run_host_shell("unzip -tq \"$1\"", {dir / "out" / bundle}, dir, why))
            << why;
        for (const char* name : {"data/levels.txt", "data/mixed.pak"}) {
            EXPECT_TRUE(updater_test::run_host_shell(
                "unzip -p \"$1\" " + std::string(name) + " | cmp -s - \"$2\"",
                {dir / "out" / bundle, dir / "build8" / path_from_utf8(name)}, dir, why))
                << name << ": " << why;
        }
    }
    // The index is plain gzip, and its digests are those sha256sum gives.
    EXPECT_TRUE(updater_test::run_host_shell("gzip -t \"$1\"", {dir / "out" / "build-8-index.gz"}, dir, why))
        << why;
    for (const char* name : {"data/levels.txt", "data/noise.bin"}) {
        EXPECT_TRUE(updater_test::run_host_shell(
            "gzip -dc \"$1\" | awk -F '\\t' -v h=\"$(sha256sum < \"$2\" | cut -c1-64)\" -v s=\"$(wc -c < "
            "\"$2\")\" "
            "-v n='" +
                std::string(name) + "' '$1 == h && $2 == s && $7 == n { found = 1 } END { exit !found }'",
            {dir / "out" / "build-8-index.gz", dir / "build8" / path_from_utf8(name)}, dir, why))
            << name << ": " << why;
    }
}

TEST_F(PackUpdateToolTest, RefusedUpdatesLaunchNothing) {
    pack_both();
    struct Case {
        const char* name;
        std::function<void(const fs::path& downloads, const fs::path& manifest)> spoil;
    };
    const std::vector<Case> cases = {
        {"server error",
         [](const fs::path&, const fs::path& m) { write_file(m, "{\"error\":\"down for maintenance\"}"); }},
        {"missing bundle", [](const fs::path& d, const fs::path&) { fs::remove(d / "build-8-from-7.zip"); }},
        {"size mismatch",
         [](const fs::path& d, const fs::path&) {
             write_file(d / "build-8-from-7.zip", read_file(d / "build-8-from-7.zip") + "tail");
         }},
        {"checksum mismatch",
         [](const fs::path& d, const fs::path&) {
             std::string bytes = read_file(d / "build-8-from-7.zip");
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(d / "build-8-from-7.zip", bytes);
         }},
        {"unreadable manifest",
         [](const fs::path&, const fs::path& m) { write_file(m, "{\"build_number\":"); }},
        // Prepared, staged, then no helper can start: the staging must go.
        {"installed helper is no program",
         [](const fs::path& d, const fs::path&) {
             write_file(d.parent_path() / "install" / "mydata" / "KOVRELUpdateApply.exe", "not a program");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        const fs::path install = root / "install";
        make_installation(install, old_build(), 7);
        download(root / "downloads");
        write_file(root / "manifest.json", read_file(dir / "out" / "manifest.json"));
        c.spoil(root / "downloads", root / "manifest.json");
        EXPECT_EQ(run_tool({"update", arg(root / "manifest.json"), arg(root / "downloads"), arg(install),
                            "--allow-unsigned"}),
                  1)
            << read_file(dir / "stderr.txt");
        EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install / "mydata" / "logs" / "helper.log")) << "no helper ran";
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == old_build());
    }
}

TEST_F(PackUpdateToolTest, CommandLines) {
    write_tree(dir / "build", {{"a.txt", "a"}});
    fs::create_directories(dir / "build" / "keys");
    ASSERT_EQ(run_tool({"keygen", arg(dir / "build" / "keys" / "studio.key"), arg(dir / "studio.pub")}), 0)
        << read_file(dir / "stderr.txt");
    write_file(dir / "helper.exe", "old helper");
    write_file(dir / "helper.exe.new", "new helper");
    // A key kept outside the builds, reached from inside them through a
    // link to its folder, a link to it, a hard link or a copy; an output
    // that is a link to a build; an output whose work directory is a build.
    const fs::path key = dir / "keys" / "studio.key";
    fs::create_directories(dir / "keys");
    ASSERT_EQ(run_tool({"keygen", arg(key), arg(dir / "outside.pub")}), 0) << read_file(dir / "stderr.txt");
    const std::string key_bytes = read_file(key);
    for (const char* name :
         {"kb-folder", "kb-file", "kb-hard", "kb-copy", "kb-inside", "lb", "host/pack.partial"})
        write_tree(dir / name, {{"a.txt", "a"}});
    write_file(dir / "kb-copy" / "notes.txt", key_bytes);
    fs::create_directories(dir / "kb-inside" / "keys");
    const fs::path inside_key = dir / "kb-inside" / "keys" / "studio.key";
    ASSERT_EQ(run_tool({"keygen", arg(inside_key), arg(dir / "inside.pub")}), 0)
        << read_file(dir / "stderr.txt");
    const std::string inside_key_bytes = read_file(inside_key);
    std::string why;
    const std::vector<fs::path> links = {dir / "kb-folder" / "keys",
                                         dir / "kb-file" / "studio.key",
                                         dir / "key-link",
                                         dir / "kb-root-link",
                                         dir / "o-lb",
                                         dir / "o-host"};
    const fs::path targets[] = {dir / "keys", key,        dir / "kb-inside" / "keys",
                                dir / "keys", dir / "lb", dir / "host"};
    bool have_links = true;
    for (std::size_t i = 0; i < links.size(); ++i)
        have_links = have_links && updater_test::make_symbolic_link(targets[i], links[i], i != 1, why);
    std::error_code ec;
    fs::create_directories(dir / "kb-hard" / "data");
    fs::create_hard_link(key, dir / "kb-hard" / "data" / "blob.bin", ec);
    const std::string hard_link_why = ec ? ec.message() : std::string();
    const std::string is_key = "build file is the signing key";
    enum class Needs { nothing, links, hard_link };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string message = {};  // in the error output; empty: not checked
        fs::path out = {};         // must hold no manifest and no bundle afterwards; empty: not checked
        Needs needs = Needs::nothing;
    };
    const std::string build = arg(dir / "build");
    const Case cases[] = {
        {"pack without --build", {"pack", build, arg(dir / "o1")}, 2},
        {"pack with a bad build number", {"pack", build, arg(dir / "o2"), "--build", "12x"}, 2},
        {"pack with --previous alone",
         {"pack", build, arg(dir / "o3"), "--build", "2", "--previous", build},
         2},
        {"pack with an unknown option", {"pack", build, arg(dir / "o4"), "--build", "2", "--zip64"}, 2},
        {"pack into the build", {"pack", build, arg(dir / "build" / "out"), "--build", "2"}, 1},
        {"pack signed by a key inside the build",
         {"pack", build, arg(dir / "o7"), "--build", "2", "--sign",
          arg(dir / "build" / "keys" / "studio.key")},
         1},
        // A link to a folder is never followed inside a build.
        {"pack signed by a key whose folder is linked into the build",
         {"pack", arg(dir / "kb-folder"), arg(dir / "o8"), "--build", "2", "--sign", arg(key)},
         1,
         "not a regular file: keys",
         dir / "o8",
         Needs::links},
        {"pack signed by a key named through a link to its folder in the build",
         {"pack", arg(dir / "kb-inside"), arg(dir / "o12"), "--build", "2", "--sign",
          arg(dir / "key-link" / "studio.key")},
         1,
         is_key + ": keys/studio.key",
         dir / "o12",
         Needs::links},
        {"pack signed by a key in a build named through a link",
         {"pack", arg(dir / "kb-root-link"), arg(dir / "o13"), "--build", "2", "--sign", arg(key)},
         1,
         is_key + ": studio.key",
         dir / "o13",
         Needs::links},
        {"pack signed by a key linked into the build",
         {"pack", arg(dir / "kb-file"), arg(dir / "o9"), "--build", "2", "--sign", arg(key)},
         1,
         is_key + ": studio.key",
         dir / "o9",
         Needs::links},
        {"pack signed by a key hard-linked into the build",
         {"pack", arg(dir / "kb-hard"), arg(dir / "o10"), "--build", "2", "--sign", arg(key)},
         1,
         is_key + ": data/blob.bin",
         dir / "o10",
         Needs::hard_link},
        {"pack signed by a key copied into the build",
         {"pack", arg(dir / "kb-copy"), arg(dir / "o11"), "--build", "2", "--sign", arg(key)},
         1,
         is_key + ": notes.txt",
         dir / "o11"},
        {"pack into a link to the build",
         {"pack", arg(dir / "lb"), arg(dir / "o-lb"), "--build", "2"},
         1,
         "output directory lies inside a build directory",
         dir / "lb",
         Needs::links},
        {"pack of a build in the work directory of a linked output",
         {"pack", arg(dir / "host" / "pack.partial"), arg(dir / "o-host"), "--build", "2"},
         1,
         "build directory lies inside pack's work directory",
         dir / "host",
         Needs::links},
        {"pack of a missing build", {"pack", arg(dir / "nothing"), arg(dir / "o5"), "--build", "2"}, 1},
        {"pack", {"pack", build, arg(dir / "o6"), "--build", "2"}, 0},
        // The message, then the command's own usage lines.
        {"update with two arguments",
         {"update", "m.json", "d"},
         2,
         "  update <manifest.json> <downloads_dir> <install_dir> [--restart <game_exe>]"},
        {"update with a missing manifest",
         {"update", arg(dir / "none.json"), arg(dir), arg(dir / "i"), "--allow-unsigned"},
         1},
        {"update of a missing installation",
         {"update", arg(dir / "o6" / "manifest.json"), arg(dir / "o6"), arg(dir / "i"), "--allow-unsigned"},
         1},
        {"replace-helper with one argument", {"replace-helper", arg(dir / "helper.exe")}, 2},
        {"replace-helper without the new copy",
         {"replace-helper", arg(dir / "helper.exe"), arg(dir / "none")},
         1},
        {"replace-helper", {"replace-helper", arg(dir / "helper.exe"), arg(dir / "helper.exe.new")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs == Needs::links && !have_links) {
            std::cout << "skipped (cannot make symbolic links here: " << why << "): " << c.name << "\n";
            continue;
        }
        if (c.needs == Needs::hard_link && !hard_link_why.empty()) {
            std::cout << "skipped (cannot make hard links here: " << hard_link_why << "): " << c.name << "\n";
            continue;
        }
        EXPECT_EQ(run_tool(c.args), c.exit_code) << read_file(dir / "stderr.txt");
        const std::string errors = read_file(dir / "stderr.txt");
        if (!c.message.empty()) {
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        }
        for (const std::string* bytes : {&key_bytes, &inside_key_bytes})
            EXPECT_EQ(errors.find(*bytes), std::string::npos) << "a key is never shown";
        if (c.out.empty()) continue;
        EXPECT_FALSE(file_exists(c.out / "manifest.json"));
        EXPECT_TRUE(bundles_below(c.out).empty());
        EXPECT_FALSE(a_bundle_below_holds(dir, key_bytes)) << "the key never goes into a bundle";
        EXPECT_FALSE(a_bundle_below_holds(c.out, inside_key_bytes)) << "the key never goes into a bundle";
    }
    for (const char* name :
         {"kb-folder", "kb-file", "kb-hard", "kb-copy", "kb-inside", "lb", "host/pack.partial"})
        EXPECT_EQ(read_file(dir / name / "a.txt"), "a") << "the build is untouched: " << name;
    EXPECT_TRUE(updater_test::remove_symbolic_links(links, why)) << why;
    EXPECT_FALSE(file_exists(dir / "o1"));
    EXPECT_FALSE(file_exists(dir / "o7")) << "a key inside the build is never packed";
    EXPECT_EQ(run_tool({"pack", build, arg(dir / "o7"), "--build", "2", "--sign",
                        arg(dir / "build" / "keys" / ".." / "keys" / "studio.key")}),
              1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("signing key lies inside the build to pack"),
              std::string::npos)
        << read_file(dir / "stderr.txt");
    EXPECT_FALSE(file_exists(dir / "build" / "out"));
    EXPECT_TRUE(file_exists(dir / "o6" / "manifest.json"));
    EXPECT_FALSE(file_exists(dir / "i")) << "no installation is made up";
    EXPECT_EQ(read_file(dir / "helper.exe"), "new helper");
    EXPECT_EQ(read_file(dir / "helper.exe.old"), "old helper");
}

}  // namespace
}  // namespace updater
