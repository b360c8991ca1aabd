// kovrel-update-tool update <manifest URL>: pack's output directory served
// as it is by nginx on 127.0.0.1 (https with the test CA), an installation
// taken from build 7 to 8 through the URL, and what the URL form refuses.
#include <chrono>
#include <map>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/build_trees.h"
#include "tests/support/download_servers.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/platform/file_lock.h"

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

const fs::path kServerDir = KOVREL_DOWNLOAD_SERVERS;

Tree build(int number) {
    Tree tree = {{"init.lua", "-- init, build " + std::to_string(number) + "\n"},
                 {"data/items/sword.dat", "sword " + std::to_string(number)},
                 {"data/items/shield.dat", "shield, unchanged"},
                 {"maps/big.bin", random_bytes(3 * 1024 * 1024, static_cast<unsigned>(number))}};
    if (number == 7) tree["data/obsolete.bin"] = "gone in build 8";
    return tree;
}

// A large file that changes in a few places, so that it goes as a delta.
Tree delta_build(int number) {
    Tree tree = build(number);
    std::string pack = random_bytes(1024 * 1024, 99);
    if (number == 8)
        for (std::size_t at = 1000; at < pack.size(); at += 300000)
            pack[at] = static_cast<char>(pack[at] ^ 0x5A);
    tree["packs/world.pak"] = pack;
    return tree;
}

class UpdateUrlToolTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ports = updater_test::download_server_settings(kServerDir);
        ASSERT_EQ(ports.count("https_port"), 1u) << "servers not started";
        served = "u" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        base = "https://127.0.0.1:" + ports["https_port"] + "/" + served + "/";
        ca = path_to_utf8(kServerDir / "ca.pem");
    }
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

    static fs::path helper_exe() { return updater_test::built_program(KOVREL_HELPER_EXE); }

    // pack's output directory, uploaded as it is to the server's root; with
    // `sign`, a signed manifest that also ships the helper; with `relative`,
    // pack's default base URL "./" instead of `base`.
    void publish(bool sign, bool relative = false) {
        write_tree(dir / "build7", builder(7));
        write_tree(dir / "build8", builder(8));
        std::vector<std::string> args = {"pack",
                                         arg(dir / "build8"),
                                         arg(kServerDir / "root" / served),
                                         "--build",
                                         "8",
                                         "--previous",
                                         arg(dir / "build7"),
                                         "--from-build",
                                         "7"};
        if (!relative) args.insert(args.end(), {"--url", base});
        if (sign) {
            if (!file_exists(dir / "studio.pub")) {
                ASSERT_EQ(run_tool({"keygen", arg(dir / "studio.key"), arg(dir / "studio.pub")}), 0)
                    << read_file(dir / "stderr.txt");
            }
            args.insert(args.end(), {"--sign", arg(dir / "studio.key"), "--helper", arg(helper_exe())});
        }
        ASSERT_EQ(run_tool(args), 0) << read_file(dir / "stderr.txt");
    }
    fs::path installation(std::int32_t build_number) {
        const fs::path install = dir / "install";
        write_tree(install, builder(7));
        std::error_code ec;
        fs::create_directories(install / "mydata", ec);
        fs::copy_file(updater_test::built_program(KOVREL_HELPER_EXE),
                      install / "mydata" / "KOVRELUpdateApply.exe", fs::copy_options::overwrite_existing, ec);
        EXPECT_FALSE(ec) << ec.message();
        UpdaterState state;
        state.installed_build = state.verified_build = build_number;
        state.platform = "win32";
        std::string error;
        EXPECT_TRUE(write_updater_state(state, install / "mydata" / "state.json", error)) << error;
        return install;
    }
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

    std::map<std::string, std::string> ports;
    std::string served, base, ca;
    Tree (*builder)(int) = build;
};

// Signed, plain http is allowed (the signature vouches for the manifest,
// its SHA-256 sums for the bundles) and the helper comes with the update;
// unsigned, only https, and only with --allow-unsigned. With pack's default
// base URL "./", the files are wherever the manifest was found: the same
// folder from nginx, and, for a manifest reached through a redirect (a
// pointer to the current build), the folder the redirect led to.
TEST_F(UpdateUrlToolTest, BuildSevenToEightThroughNginx) {
    enum Server { http, https, moved };
    struct Case {
        const char* name;
        bool sign;
        Server server;
        bool relative;  // pack's default "./" base
    };
    const Case cases[] = {
        {"signed, over http", true, http, false},
        {"unsigned, over https", false, https, false},
        {"signed, the default ./ base, over https", true, https, true},
        {"signed, the default ./ base, manifest reached through a redirect", true, moved, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served += "x";
        const std::string folder = c.server == https  ? "https://127.0.0.1:" + ports["https_port"] + "/"
                                   : c.server == http ? "http://127.0.0.1:" + ports["http_port"] + "/"
                                                      : "http://127.0.0.1:" + ports["fault_port"] + "/moved/";
        base = folder + served + "/";
        std::error_code ec;
        fs::remove_all(dir / "install", ec);
        publish(c.sign, c.relative);
        if (c.relative) {
            EXPECT_NE(read_file(kServerDir / "root" / served / "manifest.json").find("\"url\":\"./\""),
                      std::string::npos);
        }
        const fs::path install = installation(7);
        // A query (a cache buster, a signed link's token) stays on the URL;
        // the signature is looked for beside the manifest's path.
        std::vector<std::string> args = {
            "update", base + "manifest.json?v=8", arg(install), "--max-rate", "100000000", "--ca-file", ca};
        if (c.sign)
            args.insert(args.end(), {"--trusted-key", arg(dir / "studio.pub")});
        else
            args.insert(args.end(), {"--allow-unsigned"});
        ASSERT_EQ(run_tool(args), 0) << read_file(dir / "stderr.txt");
        ASSERT_EQ(wait_for_helper(install), "finished");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(8)) << "the installation is build 8";
        EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 8);
        const fs::path downloads = install / "mydata" / "downloads";
        EXPECT_FALSE(file_exists(downloads / "build-8-from-7.zip")) << "consumed by the apply";
        EXPECT_FALSE(file_exists(downloads / "build-8-from-7.zip.part"));
        EXPECT_TRUE(file_exists(kServerDir / "root" / served / "build-8-from-7.zip"))
            << "the server's copy stays";
        if (c.sign) {
            EXPECT_TRUE(read_file(downloads / "KOVRELUpdateApply.exe") == read_file(helper_exe()))
                << "the helper came with the update";
        }

        // Up to date now: nothing is downloaded.
        args.push_back("--allow-downgrade");
        ASSERT_EQ(run_tool(args), 0) << read_file(dir / "stderr.txt");
        EXPECT_FALSE(file_exists(downloads / "build-8-full.zip"));
    }
}

// A patch whose delta does not fit the installed file (a mod) falls back to
// the full bundle, which the URL form then downloads as it did the patch.
TEST_F(UpdateUrlToolTest, DeltaThatDoesNotFitFetchesTheFullBundle) {
    builder = delta_build;
    publish(false);
    const std::string manifest = read_file(kServerDir / "root" / served / "manifest.json");
    ASSERT_NE(manifest.find("packs/world.pak"), std::string::npos);
    ASSERT_NE(manifest.find("\"deltas\""), std::string::npos) << "the large file went as a delta";
    const fs::path install = installation(7);
    write_file(install / "packs" / "world.pak", "a player's mod");
    ASSERT_EQ(run_tool({"update", base + "manifest.json", arg(install), "--allow-unsigned", "--ca-file", ca}),
              0)
        << read_file(dir / "stderr.txt");
    EXPECT_NE(read_file(dir / "stderr.txt").find("Using the full bundle: packs/world.pak"), std::string::npos)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == delta_build(8)) << "the installation is build 8";
    const fs::path downloads = install / "mydata" / "downloads";
    EXPECT_FALSE(file_exists(downloads / "build-8-full.zip")) << "consumed by the apply";
    EXPECT_FALSE(file_exists(downloads / "build-8-from-7.zip")) << "consumed by the apply";
}

// An unsigned manifest fetched over https may send the bundle over plain
// http only when it gives the bundle's SHA-256 (pack always does): a CRC-32
// is no check against whoever sits on the http path.
TEST_F(UpdateUrlToolTest, UnsignedOverTlsSendsOnlySha256FilesOverHttp) {
    base = "http://127.0.0.1:" + ports["http_port"] + "/" + served + "/";
    publish(false);
    const std::string tls_manifest =
        "https://127.0.0.1:" + ports["https_port"] + "/" + served + "/manifest.json";
    const fs::path manifest_file = kServerDir / "root" / served / "manifest.json";
    const std::string packed = read_file(manifest_file);
    std::string weakened = packed;
    const std::string strong = "\"hash_algorithm\":\"sha256\"";
    for (std::size_t at = 0; (at = weakened.find(strong, at)) != std::string::npos;)
        weakened.replace(at, strong.size(), "\"hash_algorithm\":\"crc32\"");
    ASSERT_NE(weakened, packed);

    write_file(manifest_file, weakened);
    fs::path install = installation(7);
    EXPECT_EQ(run_tool({"update", tls_manifest, arg(install), "--allow-unsigned", "--ca-file", ca}), 1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("plain http refused: "), std::string::npos)
        << read_file(dir / "stderr.txt");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7)) << "nothing changed";
    EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-from-7.zip.part"));

    write_file(manifest_file, packed);
    ASSERT_EQ(run_tool({"update", tls_manifest, arg(install), "--allow-unsigned", "--ca-file", ca}), 0)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(8)) << "the installation is build 8";
}

// A manifest older than the installed build is refused before its bundle is
// fetched: a replayed old manifest must not cost a download on every run.
TEST_F(UpdateUrlToolTest, OlderManifestIsRefusedBeforeDownloading) {
    publish(false);
    const fs::path install = installation(9);
    EXPECT_EQ(run_tool({"update", base + "manifest.json", arg(install), "--allow-unsigned", "--ca-file", ca}),
              1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("manifest offers build 8, older than the installed build 9"),
              std::string::npos)
        << read_file(dir / "stderr.txt");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(install / "mydata" / "downloads", ec) ||
                !fs::exists(install / "mydata" / "downloads"))
        << "nothing downloaded";
}

TEST_F(UpdateUrlToolTest, OneUpdateAtATime) {
    publish(false);
    const fs::path install = installation(7);
    // Another run holds the installation's lock (this test process plays it).
    FileLock lock;
    bool busy = false;
    std::string error;
    ASSERT_OK(try_lock_file(install / "mydata" / "update.lock", lock, busy, error), error);
    EXPECT_EQ(run_tool({"update", base + "manifest.json", arg(install), "--ca-file", ca, "--allow-unsigned"}),
              1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("another update of this installation is running"),
              std::string::npos)
        << read_file(dir / "stderr.txt");
    EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-from-7.zip"));
    // The holder ends (as a crash would end it): the lock goes with it.
    unlock_file(lock);
    ASSERT_EQ(run_tool({"update", base + "manifest.json", arg(install), "--ca-file", ca, "--allow-unsigned"}),
              0)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
}

TEST_F(UpdateUrlToolTest, Refusals) {
    publish(true);
    ASSERT_EQ(run_tool({"keygen", arg(dir / "other.key"), arg(dir / "other.pub")}), 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after "update"; "<install>" is replaced
        int exit_code;
        const char* message;
        const char* hidden = nullptr;  // never in the output
    };
    const std::string http = "http://127.0.0.1:" + ports["http_port"] + "/" + served + "/";
    const std::string with_secrets =
        "https://alice:s3cret@127.0.0.1:" + ports["https_port"] + "/" + served + "/missing.json?token=t0ken";
    const std::string key = arg(dir / "studio.pub");
    const Case cases[] = {
        {"no such manifest",
         {base + "missing.json", "<install>", "--ca-file", ca, "--trusted-key", key},
         1,
         "HTTP status 404"},
        {"unknown CA", {base + "manifest.json", "<install>", "--trusted-key", key}, 1, "download failed"},
        {"plain http, unsigned", {http + "manifest.json", "<install>"}, 1, "plain http refused"},
        {"no key and no --allow-unsigned",
         {base + "manifest.json", "<install>", "--ca-file", ca},
         1,
         "no trusted key given"},
        {"signed by another key",
         {http + "manifest.json", "<install>", "--trusted-key", arg(dir / "other.pub")},
         1,
         "manifest signature"},
        {"bad rate", {base + "manifest.json", "<install>", "--max-rate", "fast"}, 2, "--max-rate"},
        {"rate in the local form", {"m.json", "d", "<install>", "--max-rate", "5"}, 2, "URL form"},
        {"password and token in the URL",
         {with_secrets, "<install>", "--ca-file", ca, "--trusted-key", key},
         1,
         "HTTP status 404",
         "s3cret"},
        {"token in the URL",
         {with_secrets, "<install>", "--ca-file", ca, "--trusted-key", key},
         1,
         "?...",
         "t0ken"},
    };
    // The signed manifest under other names: one without a signature beside
    // it, one whose signature file is far too large to be one.
    const fs::path root = kServerDir / "root" / served;
    write_file(root / "unsigned.json", read_file(root / "manifest.json"));
    write_file(root / "huge.json", read_file(root / "manifest.json"));
    write_file(root / "huge.json.minisig", std::string(100 * 1024, 'x'));
    const std::vector<Case> more = {
        {"signature missing",
         {http + "unsigned.json", "<install>", "--trusted-key", key},
         1,
         "manifest signature missing"},
        {"signature file too large",
         {http + "huge.json", "<install>", "--trusted-key", key},
         1,
         "document longer than"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    const fs::path install = installation(7);
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        // Wine's TLS layer does not check certificates against the system's
        // store (Windows does); with a CA file, libcurl checks them itself.
        if (std::string(c.name) == "unknown CA" && updater_test::running_under_wine()) continue;
        std::vector<std::string> args = {"update"};
        for (const std::string& a : c.args) args.push_back(a == "<install>" ? arg(install) : a);
        EXPECT_EQ(run_tool(args), c.exit_code);
        EXPECT_NE(read_file(dir / "stderr.txt").find(c.message), std::string::npos)
            << read_file(dir / "stderr.txt");
        if (c.hidden) {
            EXPECT_EQ(read_file(dir / "stderr.txt").find(c.hidden), std::string::npos)
                << read_file(dir / "stderr.txt");
        }
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7)) << "nothing changed";
        EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-from-7.zip"))
            << "nothing downloaded";
    }
}

}  // namespace
}  // namespace updater
