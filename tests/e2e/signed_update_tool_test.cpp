// Signed updates through kovrel-update-tool as a studio and a player run it:
// keygen, pack --sign with the helper shipped, update --trusted-key with the
// real helper applying; the minisign command as the peer in both directions;
// then every bad input, each refused with its own message before anything
// of the installation changes.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/build_trees.h"
#include "tests/support/signing_keys.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/signing/minisign.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_file;
using updater_test::read_tree;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

const Tree kOld = {{"init.lua", "-- 7"}, {"data/a.txt", "a 7"}, {"data/gone.txt", "gone"}};
const Tree kNew = {{"init.lua", "-- 8"}, {"data/a.txt", "a 8"}, {"data/b.txt", "b 8"}};

class SignedUpdateToolTest : public TempDirTest {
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
    std::string tool_errors() { return read_file(dir / "stderr.txt"); }
    static std::string arg(const fs::path& path) { return path_to_utf8(path); }
    static fs::path helper_exe() { return updater_test::built_program(KOVREL_HELPER_EXE); }

    // The minisign command on this machine (under Wine: on its Unix side);
    // false when there is none.
    bool minisign(const std::string& script, const std::vector<fs::path>& paths) {
        std::string why;
        if (!updater_test::run_host_shell("command -v minisign >/dev/null", {}, dir, why)) return false;
        const bool ok = updater_test::run_host_shell(script, paths, dir, why);
        EXPECT_TRUE(ok) << why;
        return true;
    }

    // An installation of build `build` (0: none recorded); with `helper`, the
    // helper is already in its updater directory.
    void make_installation(const fs::path& install, std::int32_t build, bool helper) {
        write_tree(install, kOld);
        if (helper) {
            std::error_code ec;
            fs::create_directories(install / "mydata", ec);
            fs::copy_file(helper_exe(), install / "mydata" / "KOVRELUpdateApply.exe",
                          fs::copy_options::overwrite_existing, ec);
            ASSERT_FALSE(ec) << ec.message();
        }
        if (build > 0) {
            UpdaterState state;
            state.installed_build = state.verified_build = build;
            state.platform = "win32";
            std::string error;
            ASSERT_OK(write_updater_state(state, install / "mydata" / "state.json", error), error);
        }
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

    // Builds 7 and 8 and a key pair; packs build 8 into `out` with `extra`
    // options.
    void pack(const fs::path& out, const std::vector<std::string>& extra) {
        if (!file_exists(dir / "build7")) {
            write_tree(dir / "build7", kOld);
            write_tree(dir / "build8", kNew);
        }
        std::vector<std::string> args = {"pack",       arg(dir / "build8"), arg(out),       "--build", "8",
                                         "--previous", arg(dir / "build7"), "--from-build", "7"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(run_tool(args), 0) << tool_errors();
    }
    void keygen() {
        ASSERT_EQ(run_tool({"keygen", arg(dir / "studio.key"), arg(dir / "studio.pub")}), 0) << tool_errors();
    }

    int update(const fs::path& manifest, const fs::path& downloads, const fs::path& install,
               const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"update", arg(manifest), arg(downloads), arg(install)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args);
    }
};

TEST_F(SignedUpdateToolTest, SignedUpdateWithItsHelperAppliesAndMinisignAgrees) {
    keygen();
    pack(dir / "out",
         {"--sign", arg(dir / "studio.key"), "--helper", arg(helper_exe()), "--expires-in", "7"});
    EXPECT_TRUE(file_exists(dir / "out" / "manifest.json.minisig"));
    EXPECT_TRUE(read_file(dir / "out" / "KOVRELUpdateApply.exe") == read_file(helper_exe()));
    const std::string manifest = read_file(dir / "out" / "manifest.json");
    EXPECT_NE(manifest.find("\"hash_algorithm\":\"sha256\""), std::string::npos);
    EXPECT_EQ(manifest.find("crc32"), std::string::npos) << "bundles and helper carry SHA-256";
    EXPECT_NE(manifest.find("\"expires\":\""), std::string::npos);
    minisign("minisign -Vm \"$1\" -p \"$2\"", {dir / "out" / "manifest.json", dir / "studio.pub"});

    // No helper in the installation: the one that travels with the update is
    // checked and installed, then launched.
    const fs::path install = dir / "install";
    make_installation(install, 7, false);
    ASSERT_EQ(update(dir / "out" / "manifest.json", dir / "out", install,
                     {"--trusted-key", arg(dir / "studio.pub")}),
              0)
        << tool_errors();
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == kNew);
    EXPECT_TRUE(read_file(install / "mydata" / "KOVRELUpdateApply.exe") == read_file(helper_exe()));
    EXPECT_EQ(read_updater_state(install / "mydata" / "state.json").installed_build, 8);
}

TEST_F(SignedUpdateToolTest, ManifestSignedByMinisignVerifiesWithARotatedKeyList) {
    keygen();
    pack(dir / "out", {});
    if (!minisign(
            "minisign -G -W -p \"$1\" -s \"$2\" >/dev/null && minisign -S -s \"$2\" -m \"$3\" >/dev/null",
            {dir / "mini.pub", dir / "mini.key", dir / "out" / "manifest.json"}))
        GTEST_SKIP() << "no minisign command on this machine";
    const fs::path install = dir / "install";
    make_installation(install, 7, true);
    // Two trusted keys, as while a studio rotates: either may sign.
    ASSERT_EQ(update(dir / "out" / "manifest.json", dir / "out", install,
                     {"--trusted-key", arg(dir / "studio.pub"), "--trusted-key", arg(dir / "mini.pub")}),
              0)
        << tool_errors();
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == kNew);
}

TEST_F(SignedUpdateToolTest, PasswordProtectedMinisignKeySignsThroughTheTool) {
    // minisign's own protection (scrypt at its default limits) read by the
    // tool, and the signature checked by minisign again.
    write_file(dir / "notes.txt", "patch notes for build 8\n");
    if (!minisign("printf 'pw-8\\npw-8\\n' | minisign -G -p \"$1\" -s \"$2\" >/dev/null",
                  {dir / "mini.pub", dir / "mini.key"}))
        GTEST_SKIP() << "no minisign command on this machine";
    static char password[] = "KOVREL_SIGNING_PASSWORD=pw-8";
    putenv(password);
    const int signed_ok = run_tool({"sign", arg(dir / "notes.txt"), "--key", arg(dir / "mini.key")});
    static char cleared[] = "KOVREL_SIGNING_PASSWORD=";
    putenv(cleared);
    ASSERT_EQ(signed_ok, 0) << tool_errors();
    EXPECT_EQ(tool_errors().find("pw-8"), std::string::npos);
    minisign("minisign -Vm \"$1\" -p \"$2\" >/dev/null", {dir / "notes.txt", dir / "mini.pub"});
}

// The same limits without the minisign command: the key's derivation wants
// 1 GiB, which a 32-bit tool has only when it is large-address-aware. The
// key is made here, so the test runs wherever the tool runs (under 32-bit
// Wine too); the signature is checked against the key's public half.
TEST_F(SignedUpdateToolTest, KeyAtMinisignLimitsOpensInTheTool) {
    SecretKey key;
    PublicKey public_key;
    std::string error;
    ASSERT_OK(generate_key_pair(key, public_key, error), error);
    write_file(dir / "full.key",
               updater_test::protected_secret_key_text(key, "pw-1g", updater_test::kMinisignOpsLimit,
                                                       updater_test::kMinisignMemLimit));
    const std::string notes = "patch notes for build 8\n";
    write_file(dir / "notes.txt", notes);
    static char password[] = "KOVREL_SIGNING_PASSWORD=pw-1g";
    putenv(password);
    const int signed_ok = run_tool({"sign", arg(dir / "notes.txt"), "--key", arg(dir / "full.key")});
    static char cleared[] = "KOVREL_SIGNING_PASSWORD=";
    putenv(cleared);
    ASSERT_EQ(signed_ok, 0) << tool_errors();
    KeyId signer;
    std::string comment;
    EXPECT_TRUE(
        verify_signature(notes, read_file(dir / "notes.txt.minisig"), {public_key}, signer, comment, error))
        << error;
    EXPECT_EQ(signer, public_key.key_id);
}

TEST_F(SignedUpdateToolTest, UnsignedUpdatesOnlyWhenExplicitlyAllowed) {
    // A signature from an earlier signed pack into the same directory goes.
    write_file(dir / "out" / "manifest.json.minisig", "untrusted comment: of another manifest\n");
    pack(dir / "out", {});
    EXPECT_FALSE(file_exists(dir / "out" / "manifest.json.minisig"));
    const fs::path install = dir / "install";
    make_installation(install, 7, true);
    const Tree before = read_tree(install);
    EXPECT_EQ(update(dir / "out" / "manifest.json", dir / "out", install, {}), 1);
    EXPECT_NE(tool_errors().find("no trusted key given"), std::string::npos) << tool_errors();
    // The tool's own log holds the refusal; nothing else is written.
    EXPECT_TRUE(read_tree(install, {"mydata/logs/update-tool.log"}) == before);
    EXPECT_NE(read_file(install / "mydata" / "logs" / "update-tool.log").find("no trusted key given"),
              std::string::npos);
    ASSERT_EQ(update(dir / "out" / "manifest.json", dir / "out", install, {"--allow-unsigned"}), 0)
        << tool_errors();
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == kNew);
}

TEST_F(SignedUpdateToolTest, HelperFallbacksAndTheMissingHelperMessage) {
    pack(dir / "out", {});
    const fs::path install = dir / "install";
    make_installation(install, 7, false);
    // No helper anywhere and no game to copy: a message that says so, not a
    // failed copy of an empty path.
    EXPECT_EQ(update(dir / "out" / "manifest.json", dir / "out", install, {"--allow-unsigned"}), 1);
    EXPECT_NE(tool_errors().find("no update helper: "), std::string::npos) << tool_errors();
    EXPECT_EQ(tool_errors().find("fallback copy"), std::string::npos) << tool_errors();
    EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == kOld);
    EXPECT_FALSE(file_exists(install / "mydata" / "logs" / "helper.log")) << "no helper ran";
    ASSERT_EQ(update(dir / "out" / "manifest.json", dir / "out", install,
                     {"--allow-unsigned", "--helper", arg(helper_exe())}),
              0)
        << tool_errors();
    ASSERT_EQ(wait_for_helper(install), "finished");
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == kNew);
}

TEST_F(SignedUpdateToolTest, BadInputIsRefusedAndChangesNothing) {
    keygen();
    ASSERT_EQ(run_tool({"keygen", arg(dir / "other.key"), arg(dir / "other.pub")}), 0);
    pack(dir / "out", {"--sign", arg(dir / "studio.key"), "--helper", arg(helper_exe())});
    const std::string manifest = read_file(dir / "out" / "manifest.json");
    const std::string signature = read_file(dir / "out" / "manifest.json.minisig");
    const std::vector<std::string> lines = updater_test::split_lines(signature, "\n");
    ASSERT_EQ(lines.size(), 4u);
    const auto join = [](const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts) text += part + "\n";
        return text;
    };
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    // A manifest changed by hand and signed again by the studio's key.
    const auto resign = [this](const fs::path& file) {
        ASSERT_EQ(run_tool({"sign", arg(file), "--key", arg(dir / "studio.key")}), 0) << tool_errors();
    };
    std::string flipped = manifest;
    flipped[flipped.size() / 2] ^= 0x01;

    struct Case {
        const char* name;
        // Spoils the copy of the update in `root` (manifest, its signature,
        // the downloads beside them).
        std::function<void(const fs::path& root)> spoil;
        const char* message;
        std::int32_t installed = 7;
        std::vector<std::string> keys = {"studio.pub"};
    };
    const std::vector<Case> cases = {
        {"tampered manifest", [&](const fs::path& r) { write_file(r / "manifest.json", flipped); },
         "manifest signature: signature does not match the signed file"},
        {"signature of another file",
         [&](const fs::path& r) {
             write_file(r / "other.txt", "another file");
             resign(r / "other.txt");
             write_file(r / "manifest.json.minisig", read_file(r / "other.txt.minisig"));
         },
         "manifest signature: signature does not match the signed file"},
        {"signature by another key",
         [&](const fs::path& r) {
             ASSERT_EQ(run_tool({"sign", arg(r / "manifest.json"), "--key", arg(dir / "other.key")}), 0);
         },
         "manifest signature: signature made by key "},
        {"signature missing", [](const fs::path& r) { fs::remove(r / "manifest.json.minisig"); },
         "manifest signature missing"},
        {"untrusted comment line altered",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({"x", lines[1], lines[2], lines[3]}));
         },
         "manifest signature: signature file is malformed: no untrusted comment line"},
        {"signature line missing",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({lines[0], lines[2], lines[3]}));
         },
         "manifest signature: signature file is malformed: 3 lines, not 4"},
        {"signature line altered",
         [&](const fs::path& r) {
             std::string line = lines[1];
             line[20] = line[20] == 'A' ? 'B' : 'A';
             write_file(r / "manifest.json.minisig", join({lines[0], line, lines[2], lines[3]}));
         },
         "manifest signature: signature does not match the signed file"},
        {"trusted comment altered",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({lines[0], lines[1], lines[2] + "x", lines[3]}));
         },
         "manifest signature: trusted comment does not match its signature (altered)"},
        {"trusted comment missing",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({lines[0], lines[1], lines[3]}));
         },
         "manifest signature: signature file is malformed: 3 lines, not 4"},
        {"global signature missing",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({lines[0], lines[1], lines[2]}));
         },
         "manifest signature: signature file is malformed: 3 lines, not 4"},
        {"wrong algorithm tag",
         [&](const fs::path& r) {
             // "RUQ" is the base64 of "ED"; "WFg" of "XX".
             write_file(r / "manifest.json.minisig",
                        join({lines[0], "WFg" + lines[1].substr(3), lines[2], lines[3]}));
         },
         "manifest signature: unsupported signature algorithm: "},
        {"base64 that does not decode",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", join({lines[0], "RUQ!!!!", lines[2], lines[3]}));
         },
         "manifest signature: signature line is not base64 of a signature"},
        {"signature file of 1 MiB",
         [&](const fs::path& r) {
             write_file(r / "manifest.json.minisig", signature + std::string(1 << 20, 'A'));
         },
         "manifest signature: signature file too large (104"},
        {"empty signature file", [](const fs::path& r) { write_file(r / "manifest.json.minisig", ""); },
         "manifest signature: signature file is empty"},
        {"older than the installed build", [](const fs::path&) {},
         "manifest offers build 8, older than the installed build 9", 9},
        {"expired manifest",
         [&](const fs::path& r) {
             write_file(r / "manifest.json",
                        replace(manifest, "\"build_number\":8,",
                                "\"build_number\":8,\"expires\":\"2020-01-01T00:00:00Z\","));
             resign(r / "manifest.json");
         },
         "manifest expired at 2020-01-01T00:00:00Z"},
        {"bundle bytes differ from the signed SHA-256",
         [&](const fs::path& r) {
             std::string bytes = read_file(r / "build-8-from-7.zip");
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(r / "build-8-from-7.zip", bytes);
         },
         "checksum mismatch for "},
        {"helper bytes differ from the signed SHA-256",
         [&](const fs::path& r) {
             std::string bytes = read_file(r / "KOVRELUpdateApply.exe");
             bytes[bytes.size() / 2] ^= 0x20;
             write_file(r / "KOVRELUpdateApply.exe", bytes);
         },
         "checksum mismatch for "},
        {"crc32 bundle entry under a trusted key",
         [&](const fs::path& r) {
             write_file(r / "manifest.json",
                        replace(manifest, "\"hash_algorithm\":\"sha256\"", "\"hash_algorithm\":\"crc32\""));
             resign(r / "manifest.json");
         },
         "checksum algorithm crc32 refused for a signed update: sha256 needed"},
        {"public key file in another format",
         [](const fs::path& r) {
             write_file(r / "studio.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO1 studio@ci\n");
         },
         "not a minisign public key",
         7,
         {"@root/studio.pub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir / c.name;
        std::error_code ec;
        fs::create_directories(root, ec);
        for (const char* name : {"manifest.json", "manifest.json.minisig", "build-8-from-7.zip",
                                 "build-8-full.zip", "KOVRELUpdateApply.exe"})
            fs::copy_file(dir / "out" / name, root / name, fs::copy_options::overwrite_existing, ec);
        c.spoil(root);
        const fs::path install = root / "install";
        make_installation(install, c.installed, true);
        const Tree before = read_tree(install);
        std::vector<std::string> extra;
        for (const std::string& key : c.keys)
            extra.insert(
                extra.end(),
                {"--trusted-key", key.rfind("@root/", 0) == 0 ? arg(root / key.substr(6)) : arg(dir / key)});
        EXPECT_EQ(update(root / "manifest.json", root, install, extra), 1) << tool_errors();
        EXPECT_NE(tool_errors().find(c.message), std::string::npos) << tool_errors();
        // A refusal from the preparation comes after the installation's
        // update lock was taken; its (empty) file stays, as lock files do.
        EXPECT_TRUE(read_tree(install, {"mydata/update.lock", "mydata/logs/update-tool.log"}) == before)
            << "the installation, plan, staging and helper are untouched";
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install / "mydata" / "logs" / "helper.log")) << "no helper ran";
    }
}

// One file named twice, however spelt, is refused before anything is
// written: the public key would go over the secret key just made.
TEST_F(SignedUpdateToolTest, KeygenRefusesOneFileForBothKeys) {
    fs::create_directories(dir / "sub");
    std::error_code ec;
    fs::create_directory_symlink(dir, dir / "link", ec);
    const bool have_link = !ec;
    struct Case {
        const char* name;
        std::string secret;
        std::string public_key;
    };
    const Case cases[] = {
        {"same name", "k", "k"},
        {"dot directory", "k", "./k"},
        {"through a directory and back", "k", "sub/../k"},
        {"absolute and relative", arg(dir / "k"), "k"},
        // One file on Windows, so refused everywhere.
        {"other letters", "k", "K"},
        {"through a linked directory", "k", "link/k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.public_key.rfind("link/", 0) == 0 && !have_link) {
            std::cout << "skipped (no directory links here): " << c.name << "\n";
            continue;
        }
        for (const char* left : {"k", "K"}) fs::remove(dir / left, ec);  // by an earlier row that failed
        EXPECT_EQ(run_tool({"keygen", c.secret, c.public_key}), 1);
        EXPECT_NE(tool_errors().find("secret and public key paths name the same file: "), std::string::npos)
            << tool_errors();
        EXPECT_EQ(updater_test::list_files(dir), std::vector<std::string>{"stderr.txt"});
    }
}

TEST_F(SignedUpdateToolTest, KeysAndPasswords) {
    keygen();
    // Never over an existing key, and a refused keygen writes nothing.
    const std::string secret = read_file(dir / "studio.key");
    EXPECT_EQ(run_tool({"keygen", arg(dir / "studio.key"), arg(dir / "new.pub")}), 1);
    EXPECT_EQ(read_file(dir / "studio.key"), secret);
    EXPECT_FALSE(file_exists(dir / "new.pub"));
    EXPECT_EQ(run_tool({"keygen", arg(dir / "new.key"), arg(dir / "studio.pub")}), 1);
    EXPECT_FALSE(file_exists(dir / "new.key"));
    EXPECT_EQ(tool_errors().find(secret.substr(secret.find('\n') + 1, 20)), std::string::npos);

    // A protected key: the password from the environment; a wrong one makes
    // pack fail before anything is written, and appears nowhere.
    SecretKey key;
    std::string error;
    ASSERT_OK(read_secret_key_file(dir / "studio.key", nullptr, key, error), error);
    write_file(dir / "protected.key", updater_test::protected_secret_key_text(key, "s3cret-pass"));
    write_tree(dir / "build", kNew);
    // Standard input is not a terminal here: without the variable there is
    // no password, and the message says how to give one.
    EXPECT_EQ(run_tool({"pack", arg(dir / "build"), arg(dir / "o1"), "--build", "8", "--sign",
                        arg(dir / "protected.key")}),
              1);
    EXPECT_NE(tool_errors().find("KOVREL_SIGNING_PASSWORD"), std::string::npos) << tool_errors();
    EXPECT_FALSE(file_exists(dir / "o1"));

    static char wrong[] = "KOVREL_SIGNING_PASSWORD=not-the-pass";
    static char right[] = "KOVREL_SIGNING_PASSWORD=s3cret-pass";
    putenv(wrong);
    EXPECT_EQ(run_tool({"pack", arg(dir / "build"), arg(dir / "o2"), "--build", "8", "--sign",
                        arg(dir / "protected.key")}),
              1);
    EXPECT_NE(tool_errors().find("wrong password for secret key"), std::string::npos) << tool_errors();
    EXPECT_EQ(tool_errors().find("not-the-pass"), std::string::npos);
    EXPECT_FALSE(file_exists(dir / "o2"));
    putenv(right);
    EXPECT_EQ(run_tool({"pack", arg(dir / "build"), arg(dir / "o3"), "--build", "8", "--sign",
                        arg(dir / "protected.key")}),
              0)
        << tool_errors();
    EXPECT_TRUE(file_exists(dir / "o3" / "manifest.json.minisig"));
    static char cleared[] = "KOVREL_SIGNING_PASSWORD=";
    putenv(cleared);

    // What sign cannot read says why (a sparse file past the bound).
    write_file(dir / "big.bin", "");
    fs::resize_file(dir / "big.bin", (std::uint64_t{256} << 20) + 1);
    struct Unsignable {
        fs::path file;
        const char* message;
        const char* detail;
    };
    const Unsignable unsignable[] = {
        {dir / "big.bin", "file to sign is too large: ", " (268435457 bytes, at most 268435456)"},
        {dir / "absent.txt", "cannot read file to sign: ", ""},
        {dir / "o3", "cannot read file to sign: ", ""},
    };
    for (const Unsignable& c : unsignable) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run_tool({"sign", arg(c.file), "--key", arg(dir / "studio.key")}), 1);
        EXPECT_NE(tool_errors().find(c.message + arg(c.file) + c.detail), std::string::npos) << tool_errors();
        fs::path signature = c.file;
        signature += ".minisig";
        EXPECT_FALSE(file_exists(signature));
    }
}

}  // namespace
}  // namespace updater
