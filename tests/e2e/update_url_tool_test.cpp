// kovrel-update-tool update <manifest URL>: pack's output directory served
// as it is by nginx on 127.0.0.1 (https with the test CA), an installation
// taken from build 7 to 8 through the URL, and what the URL form refuses.
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/build_trees.h"
#include "tests/support/download_servers.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download.h"
#include "updater/hash/sha256.h"
#include "updater/index/file_index.h"
#include "updater/json/json_escape.h"
#include "updater/json/json_parser.h"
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
    int run_tool(const std::vector<std::string>& args, const fs::path& stdout_path = fs::path()) {
        updater_test::ChildProcess child;
        if (!updater_test::start_child(updater_test::built_program(KOVREL_UPDATE_TOOL_EXE), args, dir, child,
                                       dir / "stderr.txt", stdout_path))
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
        mark_installed(install, build_number);
        return install;
    }
    // The installation's updater directory: the helper a client ships and
    // state.json naming `build_number`.
    static void mark_installed(const fs::path& install, std::int32_t build_number) {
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
    }
    static fs::path tool_log(const fs::path& install) {
        return install / "mydata" / "logs" / "update-tool.log";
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
    // The module's lines go to the tool's log file, not to the console.
    EXPECT_NE(read_file(tool_log(install)).find("Using the full bundle: packs/world.pak"), std::string::npos)
        << read_file(tool_log(install));
    EXPECT_EQ(read_file(dir / "stderr.txt").find("[Updater]"), std::string::npos)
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

// check prices the update from the server and leaves the installation,
// its build and its downloads' bundles as they were.
TEST_F(UpdateUrlToolTest, CheckChangesNothing) {
    publish(true);
    const fs::path install = installation(7);
    EXPECT_EQ(run_tool({"check", base + "manifest.json"}), 2) << "a usage error";
    ASSERT_EQ(run_tool({"check", base + "manifest.json", arg(install), "--ca-file", ca, "--trusted-key",
                        arg(dir / "studio.pub")}),
              0)
        << read_file(dir / "stderr.txt");
    EXPECT_NE(read_file(tool_log(install)).find("[Updater] Update through "), std::string::npos)
        << read_file(tool_log(install));
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7));
    EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 7);
    EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
    EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-from-7.zip"));
    EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-full.zip"));
}

// --json in both builds: every line of standard output one JSON object
// (CR LF on Windows), a hello first and the result last, for an update and
// for a manifest whose signature no longer matches.
TEST_F(UpdateUrlToolTest, JsonLinesForAnUpdateAndARefusal) {
    publish(true);
    struct Case {
        const char* name;
        bool spoil;
        int exit_code;
        const char* code_name;
    };
    const Case cases[] = {{"an update", false, 0, "ok"},
                          {"a manifest changed after signing", true, 1, "refused"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.spoil) {
            const fs::path served_manifest = kServerDir / "root" / served / "manifest.json";
            std::string text = read_file(served_manifest);
            const std::size_t at = text.find("\"build_number\":8");
            ASSERT_NE(at, std::string::npos);
            text.replace(at, 16, "\"build_number\":9");
            write_file(served_manifest, text);
        }
        std::error_code ec;
        fs::remove_all(dir / "install", ec);
        const fs::path install = installation(7);
        EXPECT_EQ(run_tool({"update", "--json", base + "manifest.json", arg(install), "--ca-file", ca,
                            "--trusted-key", arg(dir / "studio.pub")},
                           dir / "stdout.txt"),
                  c.exit_code)
            << read_file(dir / "stdout.txt");
        EXPECT_EQ(read_file(dir / "stderr.txt"), "") << "nothing but the JSON lines";
        std::vector<JsonValue> events;
        std::istringstream lines(read_file(dir / "stdout.txt"));
        for (std::string line; std::getline(lines, line);) {
            JsonValue event;
            std::string error;
            EXPECT_TRUE(parse_json(line, event, error)) << error << ": " << line;
            EXPECT_EQ(event.kind, JsonKind::Object) << line;
            events.push_back(event);
        }
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().member("event").as_string(""), "hello");
        EXPECT_EQ(events.front().member("version").as_uint64(0), 1u);
        const JsonValue& result = events.back();
        EXPECT_EQ(result.member("event").as_string(""), "result");
        EXPECT_EQ(result.member("code_name").as_string(""), c.code_name)
            << result.member("message").as_string("");
        if (c.exit_code == 0) {
            EXPECT_EQ(result.member("offered_build").as_uint64(0), 8u);
            EXPECT_GT(result.member("bytes_fetched").as_uint64(0), 0u);
            ASSERT_EQ(wait_for_helper(install), "finished");
            EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(8));
        } else {
            EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7)) << "nothing changed";
        }
    }
}

// A check of an unchanged manifest is answered 304 for the manifest and its
// signature, and the kept copy is checked again; a kept copy that no longer
// passes, kept for another URL, or gone is fetched whole; a 304 to a
// request that named no copy, and a kept copy that has expired as the
// server's has, end the check with 1.
TEST_F(UpdateUrlToolTest, ChecksAskOnlyIfTheManifestChanged) {
    publish(true);
    const fs::path install = installation(8);
    const fs::path kept = install / "mydata" / "server_manifest.json";
    const fs::path served_dir = kServerDir / "root" / served;
    const auto check = [&](const std::string& url) {
        return run_tool(
            {"check", url, arg(install), "--ca-file", ca, "--trusted-key", arg(dir / "studio.pub")});
    };
    ASSERT_EQ(check(base + "manifest.json"), 0) << read_file(dir / "stderr.txt");
    ASSERT_EQ(read_file(kept), read_file(served_dir / "manifest.json")) << "kept for the next check";
    ASSERT_TRUE(file_exists(install / "mydata" / "server_manifest.json.validators"));
    const auto flip = [](const fs::path& file) {
        std::string text = read_file(file);
        text[text.size() / 2] ^= 0x01;
        write_file(file, text);
    };
    const auto expire = [&]() {
        // The server's manifest expired, and the copy kept is that one.
        std::string text = read_file(served_dir / "manifest.json");
        text.insert(1, "\"expires\":\"2020-01-01T00:00:00Z\",");
        write_file(served_dir / "manifest.json", text);
        ASSERT_EQ(run_tool({"sign", arg(served_dir / "manifest.json"), "--key", arg(dir / "studio.key")}), 0);
        fs::copy_file(served_dir / "manifest.json", kept, fs::copy_options::overwrite_existing);
        fs::copy_file(served_dir / "manifest.json.minisig",
                      install / "mydata" / "server_manifest.json.minisig",
                      fs::copy_options::overwrite_existing);
        Updater updater;
        DownloadOptions options;
        options.ca_file = ca;
        FetchedDocument manifest, signature;
        std::string error;
        ASSERT_TRUE(
            fetch_document(updater, base + "manifest.json", options, 1 << 20, false, manifest, error));
        ASSERT_TRUE(fetch_document(updater, base + "manifest.json.minisig", options, 1 << 16, false,
                                   signature, error));
        const std::string url = base + "manifest.json";
        const std::string key = sha256_hex(url.data(), url.size());
        const std::string validators =
            "{\"url_sha256\": \"" + key + "\", \"final_url_sha256\": \"" + key +
            "\", \"manifest\": {\"etag\": \"" + json_escape(manifest.validators.etag) +
            "\", \"last_modified\": \"\"}, \"signed\": true, \"signature\": {\"etag\": \"" +
            json_escape(signature.validators.etag) + "\", \"last_modified\": \"\"}}";
        write_file(install / "mydata" / "server_manifest.json.validators", validators);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string url;
        int exit_code;
        std::vector<const char*> said;  // in the tool's errors, in this order
        bool answered_304;              // nginx answered the manifest with 304
    };
    const std::vector<Case> cases = {
        {"unchanged",
         [] {},
         base + "manifest.json",
         0,
         {"Manifest not modified; checking the kept copy again"},
         true},
        {"the kept manifest damaged",
         [&] { flip(kept); },
         base + "manifest.json",
         0,
         {"The kept manifest no longer passes (manifest signature: ", "past any cache"},
         true},
        {"the kept signature damaged",
         [&] { flip(install / "mydata" / "server_manifest.json.minisig"); },
         base + "manifest.json",
         0,
         {"The kept manifest no longer passes (manifest signature: "},
         true},
        {"the kept copy signed by another key",
         [&] {
             ASSERT_EQ(run_tool({"keygen", arg(dir / "other.key"), arg(dir / "other.pub")}), 0);
             ASSERT_EQ(run_tool({"sign", arg(kept), "--key", arg(dir / "other.key")}), 0)
                 << read_file(dir / "stderr.txt");
         },
         base + "manifest.json",
         0,
         {"The kept manifest no longer passes (manifest signature: ", "past any cache"},
         true},
        {"validators kept for another URL",
         [&] {
             const fs::path validators = install / "mydata" / "server_manifest.json.validators";
             std::string text = read_file(validators);
             text[text.find("url_sha256") + 14] ^= 0x01;
             write_file(validators, text);
         },
         base + "manifest.json",
         0,
         {},
         false},
        {"a 304 from another file than the kept copy's (a link that now leads elsewhere)",
         [&] {
             const fs::path validators = install / "mydata" / "server_manifest.json.validators";
             std::string text = read_file(validators);
             text[text.find("final_url_sha256") + 20] ^= 0x01;
             write_file(validators, text);
         },
         base + "manifest.json",
         0,
         {"the server answered 304 (not modified) from ", "past any cache"},
         true},
        {"the kept copy gone", [&] { fs::remove(kept); }, base + "manifest.json", 0, {}, false},
        {"a server that gives no validators",
         [] {},
         "http://127.0.0.1:" + ports["fault_port"] + "/novalidators/" + served + "/manifest.json",
         0,
         {},
         false},
        {"a 304 to a request naming no copy",
         [] {},
         "http://127.0.0.1:" + ports["fault_port"] + "/304/" + served + "/manifest.json",
         1,
         {"the server answered 304 (not modified) to a request that named no copy"},
         false},
        {"the kept copy expired, as the server's",
         expire,
         base + "manifest.json",
         1,
         {"The kept manifest no longer passes (manifest expired at 2020-01-01T00:00:00Z)",
          "manifest expired at 2020-01-01T00:00:00Z"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::size_t before =
            updater_test::nginx_log_lines(kServerDir, served + "/manifest.json ", 0).size();
        std::error_code ignored;
        fs::remove(tool_log(install), ignored);  // this case's lines alone
        EXPECT_EQ(check(c.url), c.exit_code) << read_file(dir / "stderr.txt");
        // The module's lines are in the tool's log, the errors on stderr too.
        const std::string said = read_file(tool_log(install)) + read_file(dir / "stderr.txt");
        std::size_t at = 0;
        for (const char* text : c.said) {
            at = said.find(text, at);
            EXPECT_NE(at, std::string::npos) << text << " in\n" << said;
        }
        const auto lines =
            updater_test::nginx_log_lines(kServerDir, served + "/manifest.json ",
                                          c.url.compare(0, base.size(), base) == 0 ? before + 1 : 0);
        bool got_304 = false;
        for (std::size_t i = before; i < lines.size(); ++i)
            got_304 = got_304 || lines[i].find("\" 304 ") != std::string::npos;
        EXPECT_EQ(got_304, c.answered_304);
        if (c.exit_code == 0) {
            EXPECT_EQ(read_file(kept), read_file(served_dir / "manifest.json"));
            EXPECT_EQ(file_exists(install / "mydata" / "server_manifest.json.validators"),
                      c.url.find("novalidators") == std::string::npos)
                << "validators only where the server gave some";
        }
    }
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
    const std::string fault = "http://127.0.0.1:" + ports["fault_port"] + "/";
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
        {"a compressed manifest that does not decode",
         {fault + "badgzip/" + served + "/manifest.json", "<install>", "--trusted-key", key},
         1,
         "the body does not decode as its Content-Encoding says"},
        {"a compressed manifest that inflates past the bound",
         {fault + "gzipbomb/" + served + "/manifest.json", "<install>", "--trusted-key", key},
         1,
         "document longer than 67108864 bytes"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), more.begin(), more.end());
    const fs::path install = installation(7);
    // The fetched manifest waits in the temporary directory until it is
    // saved beside the installation; a refusal leaves none of it there.
    const fs::path temp = dir / "temp";
    fs::create_directories(temp);
    std::map<std::string, std::string> saved;
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const char* value = std::getenv(name);
        saved[name] = value ? value : "";
        updater_test::set_environment_variable(name, arg(temp));
    }
    struct Restore {
        std::map<std::string, std::string>& saved;
        ~Restore() {
            for (const auto& variable : saved)
                updater_test::set_environment_variable(variable.first, variable.second);
        }
    } restore{saved};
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
        EXPECT_TRUE(updater_test::list_files(temp).empty()) << "no fetched manifest left behind";
    }
}

// A series of builds for installations several builds behind: each build
// changes a few files, adds one and removes the one the build before added;
// the large file changes only in build 8.
Tree series(int number) {
    const std::string n = std::to_string(number);
    Tree tree = {{"init.lua", "-- init, build " + n + "\n"},
                 {"data/common.dat", std::string(20000, 'c')},
                 {"data/items/sword.dat", "sword of build " + n + std::string(3000, 's')},
                 {"data/only-in-" + n + ".dat", "added in build " + n},
                 {"maps/big.bin", random_bytes(2 * 1024 * 1024, number == 8 ? 8u : 5u)}};
    for (int i = 0; i < 30; ++i)
        tree["data/many/" + std::to_string(i) + ".txt"] = "unchanged text " + std::to_string(i);
    return tree;
}

class CatchUpTest : public UpdateUrlToolTest {
protected:
    // Builds `first` to 8 of `make` packed and uploaded, each from the
    // build before it, with pack's default "./" base, signed, each in its
    // own folder.
    void publish_series(int first = 5, Tree (*make)(int) = series) {
        builder = make;
        ASSERT_EQ(run_tool({"keygen", arg(dir / "studio.key"), arg(dir / "studio.pub")}), 0);
        for (int number = first; number <= 8; ++number)
            write_tree(dir / ("build" + std::to_string(number)), make(number));
        for (int number = first; number <= 8; ++number) {
            const std::string n = std::to_string(number);
            std::vector<std::string> args = {"pack",
                                             arg(dir / ("build" + n)),
                                             arg(kServerDir / "root" / served / n),
                                             "--build",
                                             n,
                                             "--sign",
                                             arg(dir / "studio.key"),
                                             "--helper",
                                             arg(helper_exe())};
            if (number > first)
                args.insert(args.end(),
                            {"--previous", arg(dir / ("build" + std::to_string(number - 1))), "--from-build",
                             std::to_string(number - 1), "--history", arg(kServerDir / "root" / served)});
            ASSERT_EQ(run_tool(args), 0) << read_file(dir / "stderr.txt");
        }
    }
    // An installation of `number` that the updater brought there from the
    // build before, so that it holds a record of what it installed.
    fs::path updated_to(int number) {
        const fs::path install = fresh(number - 1);
        EXPECT_EQ(update(https(number), install), 0) << read_file(dir / "stderr.txt");
        EXPECT_EQ(wait_for_helper(install), "finished");
        fs::remove(install / "mydata" / "logs" / "helper.log");
        fs::remove(tool_log(install));
        return install;
    }
    std::size_t served_count(const std::string& file) {
        return updater_test::nginx_log_lines(kServerDir, served + "/8/" + file + " ", 0).size();
    }
    // A fresh installation of `number` (no record of what the updater
    // installed) with the player's own files.
    fs::path fresh(int number) {
        const fs::path install = dir / "install";
        std::error_code ec;
        fs::remove_all(install, ec);
        write_tree(install, with_players_files(builder(number)));
        write_file(install / "mydata" / "settings.ini", "volume=3");
        mark_installed(install, number);
        return install;
    }
    static Tree with_players_files(Tree tree) {
        tree["screenshots/shot1.png"] = "the player's";
        return tree;
    }
    int update(const std::string& url, const fs::path& install) {
        return run_tool(
            {"update", url, arg(install), "--ca-file", ca, "--trusted-key", arg(dir / "studio.pub")});
    }
    std::string https(int number) {
        return "https://127.0.0.1:" + ports["https_port"] + "/" + served + "/" + std::to_string(number) +
               "/manifest.json";
    }
};

// Any earlier build, with or without a record of what the updater
// installed, reaches build 8 byte for byte fetching only what differs; the
// player's files stay, and a file an earlier build installed goes only when
// the record says the updater put it there.
TEST_F(CatchUpTest, AnyBuildToTheLatest) {
    publish_series();
    struct Case {
        const char* name;
        int installed;
        bool through_updater;  // the installed build came from an update by the tool
        const char* fault;     // the manifest and bundles from the fault server's <fault>/; null: nginx
        const char* route;
        bool obsolete_goes;  // "data/only-in-<installed>.dat", which build 8 lacks
    };
    const std::vector<Case> cases = {
        // The build before lists what it removed, with or without a record.
        {"one build behind", 7, false, nullptr, "[Updater] Update through the ", true},
        {"two builds behind, no record", 6, false, nullptr,
         "[Updater] Update through the 4 files that differ, by range", false},
        {"two builds behind, installed by the updater", 6, true, nullptr,
         "[Updater] Update through the 4 files that differ, by range", true},
        {"a server without ranges", 6, false, "norangesupport",
         "[Updater] Using the whole full bundle: range requests not served", false},
        // A cache whose range fetches fail answers each range with 503.
        {"ranges that keep failing", 6, false, "range503",
         "[Updater] Using the whole full bundle: range requests keep failing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path install = fresh(c.through_updater ? c.installed - 1 : c.installed);
        if (c.through_updater) {
            ASSERT_EQ(update(https(c.installed), install), 0) << read_file(dir / "stderr.txt");
            ASSERT_EQ(wait_for_helper(install), "finished");
            fs::remove(install / "mydata" / "logs" / "helper.log");
            fs::remove(tool_log(install));
        }
        const std::string url = c.fault ? "http://127.0.0.1:" + ports["fault_port"] + "/" + c.fault + "/" +
                                              served + "/8/manifest.json"
                                        : https(8);
        ASSERT_EQ(update(url, install), 0) << read_file(dir / "stderr.txt");
        const std::string said = read_file(tool_log(install));
        EXPECT_NE(said.find(c.route), std::string::npos) << said;
        ASSERT_EQ(wait_for_helper(install), "finished");
        Tree expected = with_players_files(series(8));
        const std::string obsolete = "data/only-in-" + std::to_string(c.installed) + ".dat";
        if (!c.obsolete_goes) expected[obsolete] = "added in build " + std::to_string(c.installed);
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == expected)
            << "build 8, the player's files, and " << obsolete << (c.obsolete_goes ? " gone" : " kept");
        EXPECT_EQ(read_file(install / "mydata" / "settings.ini"), "volume=3");
        EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 8);
        EXPECT_FALSE(file_exists(install / "mydata" / "staging")) << "consumed by the apply";
    }
}

// An installation whose record says it holds an earlier build is compared
// with the change list since that build, and the whole index is not
// fetched; one that is not what its record says is compared with the whole
// index, which finds what the list does not name.
TEST_F(CatchUpTest, ChangeListsStandForTheIndex) {
    publish_series();
    struct Case {
        const char* name;
        int installed;
        const char* damaged;  // a file no build since changed, spoiled after the record
        const char* said;
        const char* route;
        bool index_fetched;
        const char* fault = nullptr;  // through the fault server's <fault>/; null: nginx
    };
    const std::vector<Case> cases = {
        {"one build behind", 7, nullptr, "[Updater] Compared with the change list since build 7: 4 of its 4",
         "[Updater] Update through the patch bundle", false},
        {"two builds behind", 6, nullptr, "[Updater] Compared with the change list since build 6: 4 of its 4",
         "[Updater] Update through the 4 files that differ, by range", false},
        {"a file not as recorded", 7, "data/many/3.txt",
         "[Updater] Change list since build 7 not used (installed file not as its record says: ",
         "[Updater] Update through the 5 files that differ, by range", true},
        // The full bundle whole, with only the files the list names taken
        // from it (the others are as recorded).
        {"two builds behind, a server without ranges", 6, nullptr,
         "[Updater] Compared with the change list since build 6: 4 of its 4",
         "[Updater] Using the whole full bundle: range requests not served", false, "norangesupport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = c.fault ? "http://127.0.0.1:" + ports["fault_port"] + "/" + c.fault + "/" +
                                              served + "/8/manifest.json"
                                        : https(8);
        const fs::path install = updated_to(c.installed);
        if (c.damaged) write_file(install / c.damaged, "a player's edit");
        const std::size_t index_before = served_count("build-8-index.gz");
        const std::string list = "build-8-since-" + std::to_string(c.installed) + ".gz";
        const std::size_t list_before = served_count(list);
        // A check prices the update from the same documents, which the
        // update then finds downloaded.
        ASSERT_EQ(
            run_tool({"check", url, arg(install), "--ca-file", ca, "--trusted-key", arg(dir / "studio.pub")}),
            0)
            << read_file(dir / "stderr.txt");
        EXPECT_NE(read_file(tool_log(install)).find(c.said), std::string::npos)
            << read_file(tool_log(install));
        ASSERT_EQ(update(url, install), 0) << read_file(dir / "stderr.txt");
        const std::string said = read_file(tool_log(install));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find(c.route), std::string::npos) << said;
        if (!c.fault) {
            EXPECT_EQ(served_count(list), list_before + 1);
            EXPECT_EQ(served_count("build-8-index.gz"), index_before + (c.index_fetched ? 1 : 0));
        }
        ASSERT_EQ(wait_for_helper(install), "finished");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == with_players_files(series(8)));
        // The record the update left vouches for build 8: the next check
        // hashes nothing it installed as it recorded.
        ASSERT_EQ(run_tool({"verify-install", url, arg(install), "--ca-file", ca, "--trusted-key",
                            arg(dir / "studio.pub")}),
                  0)
            << read_file(dir / "stderr.txt");
    }
    // A change list that is not the one the manifest names ends the update
    // before anything is launched.
    const fs::path folder = kServerDir / "root" / served / "8";
    const std::string list = read_file(folder / "build-8-since-7.gz");
    std::string spoiled = list;
    spoiled[spoiled.size() / 2] ^= 1;
    write_file(folder / "build-8-since-7.gz", spoiled);
    const fs::path install = updated_to(7);
    EXPECT_EQ(update(https(8), install), 1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("checksum mismatch"), std::string::npos)
        << read_file(dir / "stderr.txt");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == with_players_files(series(7))) << "nothing changed";
    EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json")) << "nothing launched";
    write_file(folder / "build-8-since-7.gz", list);
}

// What the signed index vouches for is checked before anything is launched:
// an entry whose bytes are not the file the index names, and an index that
// is not the one the manifest names, each fail with a clear message and
// leave the installation as it was.
TEST_F(CatchUpTest, BytesOtherThanTheIndexSaysAreRefused) {
    publish_series();
    const fs::path folder = kServerDir / "root" / served / "8";
    FileIndexHeader header;
    FileIndexEntry sword;
    std::string error;
    ASSERT_TRUE(read_file_index_file(
        folder / "build-8-index.gz", header,
        [&](const FileIndexEntry& entry, std::string&) {
            if (entry.path == "data/items/sword.dat") sword = entry;
            return true;
        },
        error))
        << error;
    ASSERT_FALSE(sword.path.empty());
    const std::string full = read_file(folder / "build-8-full.zip");
    const std::string index = read_file(folder / "build-8-index.gz");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"an entry's bytes changed on the server",
         [&]() {
             std::string spoiled = full;
             spoiled[sword.offset + sword.stored_size / 2] ^= 0x20;
             write_file(folder / "build-8-full.zip", spoiled);
         },
         "entry of data/items/sword.dat does not match the file index"},
        {"another index of the same size",
         [&]() {
             std::string spoiled = index;
             spoiled[spoiled.size() / 2] ^= 1;
             write_file(folder / "build-8-index.gz", spoiled);
         },
         "checksum mismatch"},
        {"an index cut short",
         [&]() { write_file(folder / "build-8-index.gz", index.substr(0, index.size() - 10)); },
         "download failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(folder / "build-8-full.zip", full);
        write_file(folder / "build-8-index.gz", index);
        c.spoil();
        const fs::path install = fresh(6);
        EXPECT_EQ(update(https(8), install), 1);
        EXPECT_NE(read_file(dir / "stderr.txt").find(c.message), std::string::npos)
            << read_file(dir / "stderr.txt");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == with_players_files(series(6))) << "nothing changed";
        EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json")) << "nothing launched";
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
    }
    write_file(folder / "build-8-full.zip", full);
    write_file(folder / "build-8-index.gz", index);
}

// verify-install finds a changed, a truncated and a deleted file; repair
// puts them back through the helper (an apply of the same build), after
// which verify-install --full passes. The player's files are not the
// build's and are left alone throughout.
TEST_F(CatchUpTest, VerifyFindsDamageAndRepairMendsIt) {
    publish_series();
    const fs::path install = fresh(8);
    const auto verify = [&](bool full) {
        std::vector<std::string> args = {
            "verify-install",       https(8), arg(install), "--ca-file", ca, "--trusted-key",
            arg(dir / "studio.pub")};
        if (full) args.push_back("--full");
        return run_tool(args);
    };
    ASSERT_EQ(verify(false), 0) << read_file(dir / "stderr.txt");
    EXPECT_TRUE(file_exists(install / "mydata" / "install_record.gz")) << "what was hashed is recorded";

    std::string sword = read_file(install / "data" / "items" / "sword.dat");
    sword[10] ^= 1;
    write_file(install / "data" / "items" / "sword.dat", sword);
    write_file(install / "maps" / "big.bin", read_file(install / "maps" / "big.bin").substr(0, 1000));
    fs::remove(install / "init.lua");
    EXPECT_EQ(verify(false), 1) << read_file(dir / "stderr.txt");
    EXPECT_EQ(verify(true), 1) << read_file(dir / "stderr.txt");

    ASSERT_EQ(run_tool({"repair", https(8), arg(install), "--ca-file", ca, "--trusted-key",
                        arg(dir / "studio.pub")}),
              0)
        << read_file(dir / "stderr.txt");
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == with_players_files(series(8)));
    EXPECT_EQ(verify(true), 0) << read_file(dir / "stderr.txt");
    EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 8);

    // Intact: nothing to fetch, nothing launched.
    fs::remove(install / "mydata" / "logs" / "helper.log");
    ASSERT_EQ(run_tool({"repair", https(8), arg(install), "--ca-file", ca, "--trusted-key",
                        arg(dir / "studio.pub")}),
              0)
        << read_file(dir / "stderr.txt");
    EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
    // An older build's manifest is refused before anything is fetched.
    EXPECT_EQ(run_tool({"repair", https(7), arg(install), "--ca-file", ca, "--trusted-key",
                        arg(dir / "studio.pub")}),
              1);
    EXPECT_NE(read_file(dir / "stderr.txt").find("manifest offers build 7, older than the installed build 8"),
              std::string::npos)
        << read_file(dir / "stderr.txt");
}

// Chains of deltas through nginx: builds 1 to 4 packed with --history of the
// folders already uploaded, each changing a large pack file a little. An
// installation three builds behind fetches the three deltas by range and
// rebuilds the file through them; with an older patch bundle gone from the
// server (404), the file comes from its entry in the full bundle instead,
// with one line saying why. Either way the result is build 4, byte-exact.
Tree chain_series(int number) {
    return {{"init.lua", "-- init, build " + std::to_string(number) + "\n"},
            {"data/pack.bin", updater_test::edited_pack_file(number)}};
}

TEST_F(CatchUpTest, ChainsOfDeltasThroughEarlierBuilds) {
    builder = chain_series;
    ASSERT_EQ(run_tool({"keygen", arg(dir / "studio.key"), arg(dir / "studio.pub")}), 0);
    const fs::path root = kServerDir / "root" / served;
    for (int number = 1; number <= 4; ++number) {
        const std::string n = std::to_string(number);
        write_tree(dir / ("build" + n), chain_series(number));
        std::vector<std::string> args = {"pack",   arg(dir / ("build" + n)), arg(root / n), "--build", n,
                                         "--sign", arg(dir / "studio.key"),  "--history",   arg(root)};
        if (number > 1)
            args.insert(args.end(), {"--previous", arg(dir / ("build" + std::to_string(number - 1))),
                                     "--from-build", std::to_string(number - 1)});
        ASSERT_EQ(run_tool(args), 0) << read_file(dir / "stderr.txt");
    }
    struct Case {
        const char* name;
        bool bundle_gone;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"three builds behind", false, "1 file through chains of deltas"},
        {"an older patch bundle gone", true,
         "[Updater] Chain of deltas not used for data/pack.bin (cannot fetch deltas from "
         "../2/build-2-from-1.zip: download failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bundle_gone) fs::remove(root / "2" / "build-2-from-1.zip");
        const fs::path install = dir / "install";
        std::error_code ec;
        fs::remove_all(install, ec);
        write_tree(install, with_players_files(chain_series(1)));
        mark_installed(install, 1);
        ASSERT_EQ(update(https(4), install), 0) << read_file(dir / "stderr.txt");
        const std::string said = read_file(tool_log(install));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.bundle_gone) {
            EXPECT_NE(said.find("404"), std::string::npos) << said;
        }
        ASSERT_EQ(wait_for_helper(install), "finished");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == with_players_files(chain_series(4)));
        EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 4);
    }
}

// The caches a CDN or a studio puts in front of its origin, each one that is
// installed started by the test servers on 127.0.0.1 in front of nginx's
// plain http with its packaged cache settings. The origin sends what a plain
// static server sends for the documents (validators, no lifetime) and a
// year's immutable lifetime for the bundles. Each row says what that cache
// was seen to do.
struct CacheCase {
    const char* name;
    bool serves_stale;        // hands out a manifest overwritten since, to a request with no-cache
    bool origin_ranges_cold;  // the entries' ranges reach nginx on a cache that holds nothing
    bool origin_ranges_warm;  // ... after a whole download of the full bundle went through it
};

const CacheCase kCaches[] = {
    // 120 s for an answer that gives no lifetime, the request's no-cache
    // ignored; a range it does not hold fetches the whole file, and every
    // range is served from that.
    {"varnish", true, false, false},
    // A lifetime guessed from Last-Modified, but the request's no-cache
    // honoured; ranges passed on, and a bundle past the 512 KiB its memory
    // cache takes is not kept.
    {"squid", false, true, true},
    // Keeps nothing that gives no lifetime (the documents); a bundle is
    // kept from a whole download, and a range on a miss is passed on.
    {"trafficserver", false, true, false},
};

class ThroughACacheTest : public CatchUpTest, public ::testing::WithParamInterface<CacheCase> {
protected:
    void SetUp() override {
        CatchUpTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string key = std::string(GetParam().name) + "_port";
        if (!ports.count(key))
            GTEST_SKIP() << GetParam().name << " is not installed (scripts/setup.sh installs it)";
        cache = "http://127.0.0.1:" + ports[key] + "/";
    }
    std::string cache;  // the cache's root URL
};

// After a release was copied over the folder of the one before, a cache
// that kept the old manifest (not its signature) hands it out: the pair
// does not match, is fetched again past the cache, and the update reaches
// the new build. A cache that asks the origin again gives the new pair at
// once. The old manifest was made a day before, as a release's would be, so
// that a lifetime guessed from its age is not zero.
TEST_P(ThroughACacheTest, AStaleManifestIsFetchedAgainPastIt) {
    publish(true, true);
    const fs::path folder = kServerDir / "root" / served;
    std::error_code ec;
    const auto day_before = fs::last_write_time(folder / "manifest.json", ec) - std::chrono::hours(24);
    for (const char* name : {"manifest.json", "manifest.json.gz", "manifest.json.minisig"})
        fs::last_write_time(folder / name, day_before, ec);
    const std::string through_cache = cache + served + "/manifest.json";
    Updater updater;
    DownloadOptions options;
    options.allow_http = true;
    FetchedDocument cached;
    std::string error;
    ASSERT_TRUE(fetch_document(updater, through_cache, options, 1 << 20, false, cached, error)) << error;
    write_tree(dir / "build9", build(9));
    ASSERT_EQ(
        run_tool({"pack", arg(dir / "build9"), arg(folder), "--build", "9", "--previous", arg(dir / "build8"),
                  "--from-build", "8", "--sign", arg(dir / "studio.key"), "--helper", arg(helper_exe())}),
        0)
        << read_file(dir / "stderr.txt");
    FetchedDocument again;
    ASSERT_TRUE(fetch_document(updater, through_cache, options, 1 << 20, false, again, error)) << error;
    EXPECT_EQ(again.text == cached.text, GetParam().serves_stale)
        << (GetParam().serves_stale ? "the cache served the manifest stale" : "the cache asked the origin");
    const fs::path install = dir / "install";
    write_tree(install, build(8));
    mark_installed(install, 8);
    ASSERT_EQ(run_tool({"update", through_cache, arg(install), "--trusted-key", arg(dir / "studio.pub")}), 0)
        << read_file(dir / "stderr.txt");
    const std::string said = read_file(tool_log(install));
    EXPECT_EQ(said.find("[Updater] Manifest refused (manifest signature: ") != std::string::npos,
              GetParam().serves_stale)
        << said;
    EXPECT_EQ(said.find("fetching it and its signature again past any cache") != std::string::npos,
              GetParam().serves_stale)
        << said;
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 9);
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(9));
}

// Builds whose changed files lie far apart in the full bundle, between
// large files that never change, so that their entries take a range each.
Tree spread_series(int number) {
    const std::string n = std::to_string(number);
    Tree tree;
    for (const char* name : {"a/first.dat", "m/c-middle.dat", "z/last.dat"})
        tree[name] = std::string(name) + " of build " + n;
    for (int i = 0; i < 6; ++i)
        tree["m/" + std::string(1, static_cast<char>('a' + i)) + "-filler.bin"] =
            random_bytes(256 * 1024, static_cast<unsigned>(40 + i));
    return tree;
}

// An installation two builds behind without a record takes the entries that
// differ by range from the full bundle, through the cache, on a cache that
// holds nothing and on one that holds the whole bundle: the client checks
// that every 206 is the range it asked for, and the result is the new build
// byte for byte. nginx's log shows whether the ranges reached the origin.
TEST_P(ThroughACacheTest, EntriesByRangeFromTheFullBundle) {
    publish_series(7, spread_series);
    const std::string manifest = cache + served + "/8/manifest.json";
    const std::string origin_ranges = "/" + served + "/8/build-8-full.zip HTTP/1.1\" 206";
    struct Case {
        const char* name;
        bool warm;  // a whole download of the full bundle went through the cache first
        bool origin_ranges;
    };
    const Case cases[] = {{"a cache that holds nothing", false, GetParam().origin_ranges_cold},
                          {"a cache that holds the full bundle", true, GetParam().origin_ranges_warm}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.warm) {
            Updater updater;
            DownloadOptions options;
            options.allow_http = true;
            FetchedDocument whole;
            std::string error;
            ASSERT_TRUE(fetch_document(updater, cache + served + "/8/build-8-full.zip", options, 64 << 20,
                                       false, whole, error))
                << error;
            ASSERT_TRUE(whole.text == read_file(kServerDir / "root" / served / "8" / "build-8-full.zip"));
        }
        const std::size_t before = updater_test::nginx_log_lines(kServerDir, origin_ranges, 0).size();
        const fs::path install = fresh(6);
        ASSERT_EQ(run_tool({"update", manifest, arg(install), "--trusted-key", arg(dir / "studio.pub")},
                           dir / "stdout.txt"),
                  0)
            << read_file(dir / "stderr.txt");
        const std::string said = read_file(tool_log(install));
        EXPECT_NE(said.find("[Updater] Update through the 3 files that differ, by range"), std::string::npos)
            << said;
        EXPECT_NE(read_file(dir / "stdout.txt").find(" bytes in 3 requests ("), std::string::npos)
            << "a range for each entry:\n"
            << read_file(dir / "stdout.txt");
        ASSERT_EQ(wait_for_helper(install), "finished");
        const Tree expected = with_players_files(spread_series(8));
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == expected) << "build 8, byte for byte";
        EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 8);
        const std::size_t after =
            updater_test::nginx_log_lines(kServerDir, origin_ranges, c.origin_ranges ? before + 3 : 0).size();
        EXPECT_EQ(after - before, c.origin_ranges ? 3u : 0u)
            << (c.origin_ranges ? "the ranges reached nginx" : "the cache served the ranges itself");
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, ThroughACacheTest, ::testing::ValuesIn(kCaches),
                         [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });

}  // namespace
}  // namespace updater
