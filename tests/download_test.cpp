// The downloader against real servers on 127.0.0.1, started by the CTest
// fixture (tests/download/servers.py): the fault-injecting server for cuts,
// stalls, status codes and misbehaving answers, and nginx for ranges, ETag,
// If-Range and TLS with a test CA. Each row checks the result, the final
// file byte for byte (or its absence), the ".part" and the message.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/support/download_servers.h"
#include "tests/support/test_support.h"
#include "updater/client/update_download.h"
#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download.h"
#include "updater/download/proxy.h"
#include "updater/hash/sha256.h"
#include "updater/pack/document_gzip.h"

namespace updater {
namespace {

using updater_test::download_server_settings;
using updater_test::file_exists;
using updater_test::nginx_log_lines;
using updater_test::patterned_bytes;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

const fs::path kServerDir = KOVREL_DOWNLOAD_SERVERS;

class DownloadTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const auto settings = download_server_settings(kServerDir);
        ASSERT_EQ(settings.count("fault_port"), 1u) << "servers not started: " << path_text(kServerDir);
        fault = "http://127.0.0.1:" + settings.at("fault_port") + "/";
        http = "http://127.0.0.1:" + settings.at("http_port") + "/";
        https = "https://127.0.0.1:" + settings.at("https_port") + "/";
        // Every test serves its files under a name of its own, so that the
        // fault server's request counts start from one.
        const std::string unique = dir.filename().string();
        served = "t" + unique;
        for (char& c : served)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        options.allow_http = true;
        options.first_backoff_ms = 10;
        options.max_backoff_ms = 2000;
        options.max_attempts = 4;
        options.stall_seconds = 1;
        // libcurl judges the rate over its last few seconds: a floor well above
        // what a stalled half body averages to makes a one-second stall show.
        options.stall_floor = 1000000;
        options.ca_file = path_to_utf8(kServerDir / "ca.pem");
        downloads = dir / "downloads";
        updater.log = [this](const std::string& line) { log += line + "\n"; };
    }
    // Publishes `bytes` as <served>/<name> on both servers; returns the
    // artifact the manifest would give for it.
    DownloadArtifact publish(const std::string& name, const std::string& bytes, bool sha256 = false) {
        write_file(kServerDir / "root" / served / name, bytes);
        DownloadArtifact artifact;
        artifact.file = name;
        artifact.size_bytes = bytes.size();
        artifact.hash_algorithm = sha256 ? "SHA256" : "crc32";
        artifact.checksum = sha256 ? sha256_hex(bytes.data(), bytes.size())
                                   : crc32_text(crc32_update(0, bytes.data(), bytes.size()));
        return artifact;
    }
    std::string url(const std::string& base, const std::string& name) const {
        return base + served + "/" + name;
    }
    bool download(const std::string& from, const DownloadArtifact& artifact, std::string& error) {
        return download_artifact(updater, from, artifact, downloads, options, result, error);
    }
    fs::path part(const std::string& name) const { return downloads / (name + ".part"); }

    std::string fault, http, https, served;
    fs::path downloads;
    DownloadOptions options;
    DownloadResult result;
    Updater updater;
    std::string log;
};

// The fault table: what nginx will not do on request.
TEST_F(DownloadTest, FaultsAreRetriedOrRefused) {
    struct Case {
        const char* name;
        const char* fault;  // the fault server's first path element
        bool ok;
        const char* message;  // in the error on failure, in the log on success
        bool part_left;       // a ".part" stays for the next run
        int attempts;
        bool nothing_refetched;  // every body byte arrived once
    };
    const Case cases[] = {
        {"whole file", "plain", true, "Downloaded", false, 1, true},
        {"cut at a third and at two thirds, then resumed", "cut", true, "Resuming", false, 3, true},
        {"503, then the file", "503", true, "failed (HTTP status 503)", false, 2, true},
        {"429 with Retry-After: 1", "429", true, "retrying in 1000 ms", false, 2, true},
        {"stalled half way, then resumed", "stall", true, "stalled", false, 2, true},
        {"file changed between two attempts", "changed", true, "Server sent the whole file", false, 2, false},
        {"range answered with the whole file", "norange", true, "Server sent the whole file", false, 2,
         false},
        {"416 to the resume, then the whole file", "416", true, "range not satisfiable", false, 3, false},
        {"206 from another offset than asked", "badrange", true, "range answer does not fit", false, 3,
         false},
        {"redirect followed", "redirect", true, "Downloaded", false, 1, true},
        {"body longer than declared", "long", false, "body longer than the declared", true, 1, true},
        {"redirect loop", "loop", false, "more than 5 redirects", false, 1, true},
        {"404", "404", false, "HTTP status 404", false, 1, true},
        {"403", "403", false, "HTTP status 403", false, 1, true},
        {"503 every time", "always503", false, "gave up after 4 attempts", false, 4, true},
    };
    const std::string bytes = patterned_bytes(600 * 1024 + 17, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.fault) + ".bin";
        const DownloadArtifact artifact = publish(name, bytes);
        write_file(kServerDir / "root" / served / (name + ".old"), patterned_bytes(bytes.size(), 2));
        log.clear();
        std::string error;
        const bool ok = download(url(fault + c.fault + "/", name), artifact, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(read_file(downloads / name), bytes);
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        } else {
            EXPECT_FALSE(file_exists(downloads / name));
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_NE(error.find(url(fault + c.fault + "/", name)), std::string::npos) << error;
        }
        EXPECT_EQ(file_exists(part(name)), c.part_left);
        EXPECT_EQ(result.attempts, c.attempts) << log;
        if (c.nothing_refetched && c.ok) {
            EXPECT_EQ(result.fetched, bytes.size()) << log;
        }
    }
}

TEST_F(DownloadTest, NothingListensThere) {
    options.max_attempts = 2;
    const DownloadArtifact artifact = publish("a.bin", "abc");
    std::string error;
    // Port 9 (discard) on 127.0.0.1: nothing listens there on a test machine.
    EXPECT_FALSE(download("http://127.0.0.1:9/a.bin", artifact, error));
    EXPECT_NE(error.find("gave up after 2 attempts"), std::string::npos) << error;
    EXPECT_FALSE(file_exists(downloads / "a.bin"));
    EXPECT_FALSE(file_exists(part("a.bin")));
}

// Refusals that come before anything is fetched (the server, port 9, where
// nothing listens, is never asked): a bundle larger than any disk, by the
// update and by a single download (the full bundle a patch falls back to),
// and a manifest older than the installed build, which would otherwise cost
// a whole bundle before the preparation refused it.
TEST_F(DownloadTest, RefusalsComeBeforeFetching) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::int32_t installed;  // 0: no state
        bool allow_downgrade;
        bool single_download;  // download_artifact alone
        const char* message;   // start of the error; nullptr: a download is attempted
    };
    const Case cases[] = {
        {"no room for the update", std::uint64_t{1} << 60, 0, false, false,
         "not enough free space for the download: need 1152921504606846976 bytes, "},
        {"no room for one download", std::uint64_t{1} << 60, 0, false, true,
         "not enough free space for the download: need 1152921504606846976 bytes, "},
        {"bundle and helper whose sizes wrap around", std::uint64_t{1} << 63, 0, false, false,
         "not enough free space for the download: need 18446744073709551615 bytes, "},
        {"older than the installed build", 1000, 9, false, false,
         "manifest offers build 8, older than the installed build 9"},
        {"older, downgrade allowed", 1000, 9, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = dir / c.name;
        fs::create_directories(install / "mydata");
        if (c.installed > 0) {
            UpdaterState state;
            state.installed_build = state.verified_build = c.installed;
            state.platform = "win32";
            std::string error;
            ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);
        }
        UpdateManifest manifest;
        manifest.build_number = 8;
        manifest.base_url = "http://127.0.0.1:9/";
        manifest.full_archive_update.file = "build-8-full.zip";
        manifest.full_archive_update.mode = "full";
        manifest.full_archive_update.to_build = 8;
        manifest.full_archive_update.hash_algorithm = "crc32";
        manifest.full_archive_update.checksum = "00000000";
        manifest.full_archive_update.size_bytes = c.size;
        if (c.size == std::uint64_t{1} << 63) {
            manifest.helper = manifest.full_archive_update;
            manifest.helper.file = "KOVRELUpdateApply.exe";
        }
        options.max_attempts = 1;
        log.clear();
        std::string error;
        bool ok = false;
        if (c.single_download) {
            ok = download(artifact_url(manifest.base_url, "build-8-full.zip"), manifest.full_archive_update,
                          error);
        } else {
            UpdateDownload download;
            ok = download_update(updater, manifest, "", install, options, c.allow_downgrade, download, error);
        }
        EXPECT_FALSE(ok);
        if (c.message) {
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
            EXPECT_EQ(log.find("attempt"), std::string::npos) << log;
        } else {
            EXPECT_NE(error.find("download failed: http://127.0.0.1:9/build-8-full.zip"), std::string::npos)
                << error;
        }
        EXPECT_FALSE(file_exists(install / "mydata" / "downloads" / "build-8-full.zip.part"));
        EXPECT_FALSE(file_exists(downloads / "build-8-full.zip.part"));
    }
}

// What earlier runs left for builds no longer offered goes before the
// download; what this manifest names stays, in any spelling, and a ".part"
// of it is resumed.
TEST_F(DownloadTest, DownloadsOfOtherBuildsAreRemoved) {
    const std::string bytes = patterned_bytes(200000, 11);
    const DownloadArtifact full = publish("build-9-full.zip", bytes, true);
    const fs::path install = dir / "install";
    const fs::path in = install / "mydata" / "downloads";
    write_file(in / "build-8-from-7.zip", "never applied");
    write_file(in / "build-8-full.zip.part", "cut short");
    write_file(in / "build-8-full.zip.part.validator", "\"v1\"");
    write_file(in / "KOVRELUpdateApply.exe", "helper of build 8");
    write_file(in / "Build-9-From-8.ZIP", "named by the manifest, in another case");
    write_file(in / "build-9-full.zip.part", bytes.substr(0, 50000));
    write_file(in / "build-9-full.zip.part.validator", "\"from an earlier run\"");
    write_file(in / "somewhere" / "inside.txt", "directories stay");

    UpdateManifest manifest;
    manifest.build_number = 9;
    manifest.base_url = http + served + "/";
    manifest.full_archive_update.file = full.file;
    manifest.full_archive_update.mode = "full";
    manifest.full_archive_update.to_build = 9;
    manifest.full_archive_update.hash_algorithm = full.hash_algorithm;
    manifest.full_archive_update.checksum = full.checksum;
    manifest.full_archive_update.size_bytes = full.size_bytes;
    manifest.archive_update.file = "build-9-from-8.zip";
    UpdateDownload download;
    std::string error;
    ASSERT_OK(download_update(updater, manifest, "", install, options, false, download, error), error);
    EXPECT_EQ(read_file(in / "build-9-full.zip"), bytes);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(in))
        left.push_back(path_to_utf8(entry.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Build-9-From-8.ZIP", "build-9-full.zip", "somewhere"}));
    EXPECT_TRUE(file_exists(in / "somewhere" / "inside.txt"));
    EXPECT_NE(log.find("Removed a download no longer needed: "), std::string::npos) << log;
    // Offered to the server, which sends the whole file for a validator it
    // did not give.
    EXPECT_NE(log.find("Resuming build-9-full.zip at 50000"), std::string::npos) << log;
}

// The artifact's name comes from the server: anything but one plain file
// name is refused before a directory is made or a byte fetched.
TEST_F(DownloadTest, NamesOutsideTheDownloadsDirectoryAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"../escape.zip", "path traversal rejected: "},
        {"sub/dir.zip", "download name is not a plain file name: "},
        {"/abs.zip", "unsafe path: "},
        {"C:evil.zip", "unsafe path: "},
        {"..\\escape.zip", "path traversal rejected: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        DownloadArtifact artifact = publish("n.bin", "abc");
        artifact.file = c.first;
        std::string error;
        EXPECT_FALSE(download(url(http, "n.bin"), artifact, error));
        EXPECT_EQ(error.rfind(c.second, 0), 0u) << error;
        EXPECT_EQ(result.attempts, 0);
        EXPECT_FALSE(fs::exists(downloads)) << "nothing made";
        EXPECT_FALSE(fs::exists(dir / "escape.zip"));
    }
}

// Messages and logs show where a download comes from, never a password or a
// signed link's token.
TEST(UrlForMessagesTest, LeavesOutCredentialsAndQueries) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://cdn.example/game/build-8.zip", "https://cdn.example/game/build-8.zip"},
        {"https://alice:s3cret@cdn.example:8443/m.json", "https://cdn.example:8443/m.json"},
        {"http://token@cdn.example", "http://cdn.example"},
        {"https://cdn.example/m.json?sig=abc&exp=1", "https://cdn.example/m.json?..."},
        {"https://a:b@cdn.example/m.json?x=1#frag", "https://cdn.example/m.json?..."},
        {"https://cdn.example/m.json#frag", "https://cdn.example/m.json"},
        {"https://cdn.example/a@b/m.json", "https://cdn.example/a@b/m.json"},
        {"https://cdn.example?x=@y", "https://cdn.example?..."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_messages(c.first), c.second) << c.first;
}

// With a manifest that came unsigned over TLS, plain http carries only a
// file whose SHA-256 that manifest gives.
TEST_F(DownloadTest, PlainHttpNeedsSha256WhenAsked) {
    options.http_needs_sha256 = true;
    const std::string bytes = patterned_bytes(20000, 7);
    struct Case {
        const char* name;
        bool sha256;
        bool over_https;
        bool ok;
    };
    const Case cases[] = {
        {"crc32 over http", false, false, false},
        {"sha256 over http", true, false, true},
        {"crc32 over https", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(downloads, ec);
        const DownloadArtifact artifact = publish("h.bin", bytes, c.sha256);
        std::string error;
        EXPECT_EQ(download(url(c.over_https ? https : http, "h.bin"), artifact, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error.rfind("plain http refused: ", 0), 0u) << error;
            EXPECT_NE(error.find("h.bin is checked by crc32 only"), std::string::npos) << error;
            EXPECT_EQ(result.attempts, 0);
        }
        EXPECT_EQ(file_exists(downloads / "h.bin"), c.ok);
    }
}

// A cancel is seen while waiting to retry, not only while bytes arrive.
TEST_F(DownloadTest, CancelEndsTheWaitForARetry) {
    std::atomic<bool> cancel{false};
    options.cancel = &cancel;
    options.first_backoff_ms = 60000;
    options.max_backoff_ms = 60000;
    const DownloadArtifact artifact = publish("w.bin", patterned_bytes(1000, 8));
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel = true;
    });
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(download(url(fault + "always503/", "w.bin"), artifact, error));
    canceller.join();
    EXPECT_NE(error.find(": cancelled"), std::string::npos) << error;
    EXPECT_EQ(result.attempts, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited out the pause";
    EXPECT_FALSE(file_exists(downloads / "w.bin"));
}

// Sets environment variables for one test and puts them back after it.
struct EnvironmentScope {
    std::vector<std::pair<std::string, std::string>> saved;  // name, old value ("" when unset)
    explicit EnvironmentScope(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& value : values) {
            const char* old = std::getenv(value.first.c_str());
            saved.emplace_back(value.first, old ? old : "");
            updater_test::set_environment_variable(value.first, value.second);
        }
    }
    ~EnvironmentScope() {
        for (const auto& value : saved) updater_test::set_environment_variable(value.first, value.second);
    }
};

// Proxies as the system configures them: the environment's, which libcurl
// reads itself on every system (Windows' Internet settings come first where
// they name one). Port 9, where nothing listens, stands for a server that is
// reachable only through the proxy, which here is the fault server.
TEST_F(DownloadTest, TheConfiguredProxyIsUsed) {
    const std::string bytes = patterned_bytes(70000, 8);
    const DownloadArtifact artifact = publish("p.bin", bytes);
    const std::string proxy = fault.substr(0, fault.size() - 1);
    std::string error;
    {
        const EnvironmentScope environment({{"http_proxy", proxy}, {"no_proxy", ""}, {"NO_PROXY", ""}});
        ASSERT_OK(download("http://127.0.0.1:9/viaproxy/" + served + "/p.bin", artifact, error), error);
        EXPECT_EQ(read_file(downloads / "p.bin"), bytes);
    }

    // Where the system keeps a proxy of its own (Windows' Internet
    // settings), that one, with its bypass list.
    const std::string address = proxy.substr(std::string("http://").size());
    if (!updater_test::set_system_proxy("http=" + address + ";https=127.0.0.1:1", "*.example.com")) {
        EXPECT_FALSE(updater_test::running_under_wine()) << "the Windows build's settings were not written";
        return;
    }
    struct Restore {
        ~Restore() { updater_test::set_system_proxy("", ""); }
    } restore;
    EXPECT_EQ(system_proxy_for("http://127.0.0.1:9/a"), address);
    EXPECT_EQ(system_proxy_for("https://127.0.0.1:9/a"), "127.0.0.1:1");
    EXPECT_EQ(system_proxy_for("https://cdn.example.com/a"), "");
    const EnvironmentScope no_environment({{"http_proxy", ""}, {"no_proxy", ""}, {"NO_PROXY", ""}});
    const DownloadArtifact second = publish("q.bin", bytes);
    ASSERT_OK(download("http://127.0.0.1:9/viaproxy/" + served + "/q.bin", second, error), error);
    EXPECT_EQ(read_file(downloads / "q.bin"), bytes);
}

// A ".part" from an earlier run, resumed from nginx under If-Range: with the
// validator nginx gave, only the rest is fetched; with a validator from
// anywhere else, nginx sends the whole file and it restarts from zero.
TEST_F(DownloadTest, NginxResumesOnlyWhatItsValidatorVouchesFor) {
    const std::string bytes = patterned_bytes(8 * 1024 * 1024 + 5, 3);
    const DownloadArtifact artifact = publish("big.bin", bytes, true);
    struct Case {
        const char* name;
        const char* validator;  // written over the kept one; nullptr: nginx's own
        bool resumed;
    };
    const Case cases[] = {{"nginx's own ETag", nullptr, true}, {"a stale ETag", "\"stale\"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(downloads, ec);
        // The player quits a third of the way through.
        std::atomic<bool> cancel{false};
        options.cancel = &cancel;
        updater.progress = [&](const ProgressRecord& record) {
            if (record.done >= bytes.size() / 3) cancel = true;
        };
        std::string error;
        ASSERT_FALSE(download(url(http, "big.bin"), artifact, error)) << result.fetched << " " << log;
        EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
        const std::string kept = read_file(part("big.bin"));
        ASSERT_GE(kept.size(), bytes.size() / 3);
        ASSERT_LT(kept.size(), bytes.size());
        ASSERT_EQ(kept, bytes.substr(0, kept.size()));
        ASSERT_FALSE(read_file(downloads / "big.bin.part.validator").empty());
        if (c.validator) write_file(downloads / "big.bin.part.validator", c.validator);

        options.cancel = nullptr;
        updater.progress = nullptr;
        log.clear();
        ASSERT_OK(download(url(http, "big.bin"), artifact, error), error);
        EXPECT_EQ(read_file(downloads / "big.bin"), bytes);
        EXPECT_EQ(result.resumed_from, kept.size());
        EXPECT_EQ(result.fetched, c.resumed ? bytes.size() - kept.size() : bytes.size()) << log;
        EXPECT_FALSE(file_exists(part("big.bin")));
        EXPECT_FALSE(file_exists(downloads / "big.bin.part.validator"));
    }
}

TEST_F(DownloadTest, CompleteFilesAreNotFetchedAgain) {
    const std::string bytes = patterned_bytes(100000, 5);
    const DownloadArtifact artifact = publish("c.bin", bytes, true);
    write_file(downloads / "c.bin", bytes);
    std::string error;
    ASSERT_OK(download(url(fault + "404/", "c.bin"), artifact, error), error);
    EXPECT_TRUE(result.already_present);
    EXPECT_EQ(result.fetched, 0u);

    // A file under the final name that fails its checks is replaced: one of
    // another size, and one of the right size whose blocks never reached the
    // disk (what a power loss after the rename can leave).
    for (const std::string& damaged : {std::string("not it"), std::string(bytes.size(), '\0')}) {
        write_file(downloads / "c.bin", damaged);
        ASSERT_OK(download(url(http, "c.bin"), artifact, error), error);
        EXPECT_FALSE(result.already_present);
        EXPECT_EQ(read_file(downloads / "c.bin"), bytes);
    }

    // A ".part" already whole (a run that died before its rename) is checked
    // and renamed without a transfer.
    fs::remove(downloads / "c.bin");
    write_file(part("c.bin"), bytes);
    write_file(downloads / "c.bin.part.validator", "\"v2\"");
    ASSERT_OK(download(url(fault + "404/", "c.bin"), artifact, error), error);
    EXPECT_EQ(result.fetched, 0u);
    EXPECT_EQ(read_file(downloads / "c.bin"), bytes);
    EXPECT_FALSE(file_exists(part("c.bin")));

    // One of the right size that fails its checksum is discarded and the
    // file fetched whole.
    fs::remove(downloads / "c.bin");
    write_file(part("c.bin"), std::string(bytes.size(), 'x'));
    log.clear();
    ASSERT_OK(download(url(http, "c.bin"), artifact, error), error);
    EXPECT_EQ(result.fetched, bytes.size());
    EXPECT_EQ(read_file(downloads / "c.bin"), bytes);
    EXPECT_NE(log.find("Discarding partial download"), std::string::npos) << log;
}

TEST_F(DownloadTest, ChecksumMismatchKeepsNothing) {
    const std::string bytes = patterned_bytes(50000, 6);
    DownloadArtifact artifact = publish("m.bin", bytes);
    artifact.checksum = "00000000";
    std::string error;
    EXPECT_FALSE(download(url(http, "m.bin"), artifact, error));
    EXPECT_NE(error.find("checksum mismatch"), std::string::npos) << error;
    EXPECT_FALSE(file_exists(downloads / "m.bin"));
    EXPECT_FALSE(file_exists(part("m.bin")));

    artifact = publish("m.bin", bytes);
    artifact.size_bytes += 1;
    EXPECT_FALSE(download(url(http, "m.bin"), artifact, error));
    EXPECT_NE(error.find("manifest declares"), std::string::npos) << error;
    EXPECT_FALSE(file_exists(downloads / "m.bin"));
}

// TLS through nginx: the test CA by ca_file; any other CA, and a redirect
// from https to http, refused at the first attempt.
TEST_F(DownloadTest, TlsChecksAreNeverOff) {
    const std::string bytes = patterned_bytes(300000, 7);
    const DownloadArtifact artifact = publish("s.bin", bytes);
    struct Case {
        const char* name;
        std::string url;
        std::string ca_file;
        bool allow_http;
        bool ok;
        const char* message;
    };
    const Case cases[] = {
        {"test CA given", url(https, "s.bin"), path_to_utf8(kServerDir / "ca.pem"), false, true, ""},
        {"another CA", url(https, "s.bin"), path_to_utf8(kServerDir / "other-ca.pem"), false, false, "SSL"},
        {"the system's store", url(https, "s.bin"), "", false, false, "SSL"},
        {"redirect from https to http", https + "to-http/" + served + "/s.bin",
         path_to_utf8(kServerDir / "ca.pem"), true, false, "redirect refused"},
        {"plain http not allowed", url(http, "s.bin"), "", false, false, "plain http refused"},
        {"not http at all", "file:///etc/passwd", "", true, false, "unsupported URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Wine's TLS layer does not check a server's certificate against the
        // system's store (Windows does); a CA file is checked by libcurl itself.
        if (c.ca_file.empty() && c.url.compare(0, 8, "https://") == 0 && updater_test::running_under_wine())
            continue;
        std::error_code ec;
        fs::remove_all(downloads, ec);
        options.ca_file = c.ca_file;
        options.allow_http = c.allow_http;
        std::string error;
        const bool ok = download(c.url, artifact, error);
        EXPECT_EQ(ok, c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(read_file(downloads / "s.bin"), bytes);
            continue;
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_LE(result.attempts, 1) << "refusals are not retried";
        EXPECT_FALSE(file_exists(downloads / "s.bin"));
    }
}

// The limit is a floor on the time taken (a lower bound only: a busy
// machine may take longer, never shorter).
TEST_F(DownloadTest, BandwidthLimitIsKept) {
    const std::string bytes = patterned_bytes(1024 * 1024, 8);
    const DownloadArtifact artifact = publish("slow.bin", bytes);
    options.max_rate = 4 * 1024 * 1024;
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    ASSERT_OK(download(url(http, "slow.bin"), artifact, error), error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(read_file(downloads / "slow.bin"), bytes);
}

TEST_F(DownloadTest, DocumentsComeFreshAndBounded) {
    publish("manifest.json", "{\"build_number\":8}");
    FetchedDocument document;
    std::string error;
    ASSERT_OK(fetch_document(updater, url(http, "manifest.json"), options, 1024, false, document, error),
              error);
    EXPECT_TRUE(document.found);
    EXPECT_EQ(document.text, "{\"build_number\":8}");
    EXPECT_EQ(document.final_url, url(http, "manifest.json"));
    // Reached through a redirect, a document is relative to where it was
    // found, not to the URL asked for.
    ASSERT_OK(fetch_document(updater, url(fault + "redirect/", "manifest.json"), options, 1024, false,
                             document, error),
              error);
    EXPECT_EQ(document.text, "{\"build_number\":8}");
    EXPECT_EQ(document.final_url, url(fault + "plain/", "manifest.json"));
    ASSERT_OK(fetch_document(updater, url(http, "none.minisig"), options, 1024, true, document, error),
              error);
    EXPECT_FALSE(document.found);
    EXPECT_FALSE(fetch_document(updater, url(http, "none.minisig"), options, 1024, false, document, error));
    EXPECT_NE(error.find("HTTP status 404"), std::string::npos) << error;
    EXPECT_FALSE(fetch_document(updater, url(http, "manifest.json"), options, 8, false, document, error));
    EXPECT_NE(error.find("document longer than 8 bytes"), std::string::npos) << error;
}

// A document's fetch ends at its deadline, attempts and pauses included: a
// body that trickles forever (never slow enough to count as stalled), and a
// server that fails until the pause before the next attempt would outlast it.
TEST_F(DownloadTest, DocumentsHaveADeadline) {
    publish("manifest.json", "{\"build_number\":8}");
    struct Case {
        const char* name;
        std::string url;
        std::int64_t first_backoff_ms;
        int attempts_logged;  // retry lines before the deadline
    };
    const Case cases[] = {
        {"a body that never ends", url(fault + "trickle/", "manifest.json"), 10, 0},
        {"503 until the next pause would pass the deadline", url(fault + "always503/", "manifest.json"), 400,
         1},
    };
    options.stall_floor = 1;
    options.stall_seconds = 30;
    options.max_attempts = 100;
    options.document_deadline_ms = 1000;
    fs::create_directories(downloads);
    const fs::path file = downloads / "document.json";
    for (const Case& c : cases) {
        for (const bool to_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (to_file ? ", into a file" : ""));
            log.clear();
            options.first_backoff_ms = c.first_backoff_ms;
            FetchedDocument document;
            std::string error;
            const bool ok =
                to_file ? fetch_document_to_file(updater, c.url, options, 1 << 20, file, document, error)
                        : fetch_document(updater, c.url, options, 1 << 20, false, document, error);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error,
                      "download failed: " + c.url + ": not complete within the document deadline of 1000 ms");
            EXPECT_FALSE(fs::exists(file));
            std::size_t retries = 0;
            for (std::size_t at = log.find("retrying in"); at != std::string::npos;
                 at = log.find("retrying in", at + 1))
                ++retries;
            EXPECT_EQ(retries, static_cast<std::size_t>(c.attempts_logged)) << log;
        }
    }
}

// A document asked for with the validators of the copy kept is answered
// 304 and no body while it is unchanged, compressed or not; validators that
// name another copy, or a server that gives none, get the body; a 304 to a
// request that named no copy fails.
TEST_F(DownloadTest, DocumentsAskedOnlyIfChanged) {
    std::string text = "{\"build_number\":8,\"files\":{";
    for (int i = 0; i < 200; ++i) text += "\"data/file" + std::to_string(i) + ".dat\":\"0123456789abcdef\",";
    text += "\"end\":\"\"}}";
    publish("manifest.json", text);
    const std::string https_static = https + "gzip-static/";
    std::string error;
    FetchedDocument first;
    ASSERT_OK(fetch_document(updater, url(http, "manifest.json"), options, 1 << 20, false, first, error),
              error);
    ASSERT_FALSE(first.validators.etag.empty()) << "nginx gives an ETag";
    ASSERT_FALSE(first.validators.last_modified.empty());
    DocumentValidators etag_only, date_only, other;
    etag_only.etag = first.validators.etag;
    date_only.last_modified = first.validators.last_modified;
    other.etag = "\"another-copy\"";
    struct Case {
        const char* name;
        std::string url;
        const DocumentValidators* kept;
        bool ok;
        bool not_modified;
        const char* message;
    };
    const Case cases[] = {
        {"both validators, compressed by nginx", url(http, "manifest.json"), &first.validators, true, true,
         ""},
        {"the ETag alone", url(http, "manifest.json"), &etag_only, true, true, ""},
        {"the date alone", url(http, "manifest.json"), &date_only, true, true, ""},
        {"an ETag of another copy", url(http, "manifest.json"), &other, true, false, ""},
        {"a server without validators", url(fault + "novalidators/", "manifest.json"), &first.validators,
         true, false, ""},
        {"304 to a request naming no copy", url(fault + "304/", "manifest.json"), nullptr, false, false,
         "the server answered 304 (not modified) to a request that named no copy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchedDocument document;
        error.clear();
        EXPECT_EQ(fetch_document(updater, c.url, options, 1 << 20, false, document, error, c.kept), c.ok)
            << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(document.not_modified, c.not_modified);
        EXPECT_EQ(document.text, c.not_modified ? "" : text);
    }
    const auto lines = nginx_log_lines(kServerDir, served + "/manifest.json", 5);
    std::size_t answered_304 = 0;
    for (const std::string& line : lines) answered_304 += line.find("\" 304 0 ") != std::string::npos;
    EXPECT_EQ(answered_304, 3u) << "no body with a 304";

    // pack's compressed copy beside it, as nginx's gzip_static serves it:
    // the same text decoded, its own validators, a 304 again.
    ASSERT_OK(write_gzip_copy(kServerDir / "root" / served / "manifest.json", error), error);
    const std::string gz = read_file(kServerDir / "root" / served / "manifest.json.gz");
    const std::string from_gz = https_static + served + "/manifest.json";
    FetchedDocument compressed, again;
    ASSERT_OK(fetch_document(updater, from_gz, options, 1 << 20, false, compressed, error), error);
    EXPECT_EQ(compressed.text, text);
    ASSERT_OK(fetch_document(updater, from_gz, options, 1 << 20, false, again, error, &compressed.validators),
              error);
    EXPECT_TRUE(again.not_modified);
    const auto static_lines = nginx_log_lines(kServerDir, "/gzip-static/" + served + "/manifest.json", 2);
    ASSERT_EQ(static_lines.size(), 2u);
    EXPECT_NE(static_lines[0].find("\" 200 " + std::to_string(gz.size()) + " "), std::string::npos)
        << static_lines[0] << ": the .gz file's bytes, " << gz.size();
    EXPECT_NE(static_lines[1].find("\" 304 0 "), std::string::npos) << static_lines[1];
}

// Documents are asked for compressed and read decoded; a body that inflates
// past the bound or does not inflate fails like any other bad body.
TEST_F(DownloadTest, DocumentsComeCompressedWhereServersCompress) {
    std::string text = "{\"build_number\":8,\"files\":{";
    for (int i = 0; i < 500; ++i)
        text += "\"data/file" + std::to_string(i) + ".bin\":\"" + std::to_string(i) + "\",";
    text += "\"end\":\"0\"}}";
    publish("manifest.json", text);
    publish("data.bin", text);
    const std::size_t bound = 64 * 1024;
    struct Case {
        const char* name;
        std::string url;
        const char* error;  // nullptr: read, equal to the file
    };
    const Case cases[] = {
        {"nginx compresses JSON", url(http, "manifest.json"), nullptr},
        {"over https", url(https, "manifest.json"), nullptr},
        {"a server that answers only a client asking for gzip", url(fault + "gzip/", "manifest.json"),
         nullptr},
        {"other files come as they are", url(http, "data.bin"), nullptr},
        {"16 KiB that inflate past 64 MiB", url(fault + "gzipbomb/", "manifest.json"),
         "document longer than 65536 bytes"},
        {"a body that is not the coding it claims", url(fault + "badgzip/", "manifest.json"), "ontent"},
    };
    // Each read into memory and into a file as it arrives (a file that a
    // failed fetch leaves nothing of).
    fs::create_directories(downloads);
    const fs::path file = downloads / "document.json";
    for (const Case& c : cases) {
        for (const bool to_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (to_file ? ", into a file" : ""));
            std::error_code ec;
            fs::remove(file, ec);
            FetchedDocument document;
            std::string error;
            const bool ok =
                to_file ? fetch_document_to_file(updater, c.url, options, bound, file, document, error)
                        : fetch_document(updater, c.url, options, bound, false, document, error);
            if (c.error) {
                EXPECT_FALSE(ok);
                EXPECT_NE(error.find(c.error), std::string::npos) << error;
                EXPECT_FALSE(fs::exists(file));
                continue;
            }
            ASSERT_OK(ok, error);
            EXPECT_EQ(to_file ? read_file(file) : document.text, text);
            EXPECT_TRUE(!to_file || document.text.empty());
        }
    }
    // A file that cannot be written fails the fetch.
    FetchedDocument document;
    std::string error;
    EXPECT_FALSE(fetch_document_to_file(updater, url(http, "manifest.json"), options, bound,
                                        downloads / "no-such-dir" / "m.json", document, error));
    EXPECT_NE(error.find("cannot write "), std::string::npos) << error;
    // nginx sent the manifest compressed, and the other file as it is.
    const auto lines = nginx_log_lines(kServerDir, served + "/", 6);
    std::size_t compressed = 0, whole = 0;
    for (const std::string& line : lines) {
        const std::size_t status = line.find("\" 200 ");
        ASSERT_NE(status, std::string::npos) << line;
        const std::uint64_t sent = std::stoull(line.substr(status + 6));
        if (line.find("manifest.json") != std::string::npos)
            compressed += sent < text.size() / 2;
        else
            whole += sent == text.size();
    }
    EXPECT_EQ(compressed, 4u);
    EXPECT_EQ(whole, 2u);
}

}  // namespace
}  // namespace updater
