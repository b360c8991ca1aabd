// Protected top-level names, the root init script, and the search for
// executables among the files of bundles.
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"

namespace updater {
namespace {

// The text is judged as written, without resolving it: only the first segment counts, compared
// without regard to ASCII case and ended by either separator or the end of the text. So
// "mydata/../x" stays protected although it resolves to "x", while "./mydata/x" is not, because
// its first segment is ".". Code that needs the second one caught has to clean the path first.
TEST(ProtectedPathTest, Names) {
    struct Case {
        std::string text;
        bool is_protected;
    };
    const Case cases[] = {
        {"mydata", true},
        {"MYDATA", true},
        {"mydata/", true},
        {"MyData\\Config.ini", true},
        {"mydata/../x", true},
        {"_updater", true},
        {"_Updater\\state.json", true},
        {"_updater/", true},
        {"mydata2/x", false},
        {"mydatax", false},
        {"sub/mydata/x", false},
        {"_updaters", false},
        {"data/_updater/x", false},
        {"./mydata/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_protected_path(c.text), c.is_protected) << c.text;
}

// Here the whole text must equal the name apart from letter case. Nothing is cleaned beforehand,
// so a leading "./", a leading backslash or a trailing slash is enough to make the answer false.
TEST(ProtectedPathTest, RootInitScript) {
    struct Case {
        std::string text;
        bool is_root;
    };
    const Case cases[] = {
        {"init.lua", true},    {"INIT.LUA", true},   {"Init.Lua", true},    {"scripts/init.lua", false},
        {"./init.lua", false}, {"init.lua/", false}, {"\\init.lua", false}, {"init.luac", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_root_init_lua(c.text), c.is_root) << c.text;
}

// The same protection judged on joined targets, as the system resolves them.
class ProtectedTargetTest : public updater_test::TempDirTest {};

TEST_F(ProtectedTargetTest, ResolvedTargets) {
    struct Case {
        fs::path relative;  // joined to the installation, not normalised
        bool is_protected;
    };
    // Dots are resolved before judging, unlike in the text form: "a/../_UPDATER/y" becomes
    // "_UPDATER/y" and is protected, while "mydata/.." becomes the installation itself and is not.
    const Case cases[] = {
        {"mydata", true},
        {fs::path("mydata") / "x.txt", true},
        {fs::path(".") / "mydata" / "x.txt", true},
        {fs::path("MyData") / "sub" / "x", true},
        {fs::path("_updater"), true},
        {fs::path("a") / ".." / "_UPDATER" / "y", true},
        {fs::path("mydata") / "", true},
        {fs::path("mydata2") / "x", false},
        {fs::path("mydatax"), false},
        {fs::path("sub") / "mydata" / "x", false},
        {fs::path("_updaters"), false},
        {fs::path("mydata") / "..", false},
        {fs::path("x"), false},
    };
    const fs::path install = dir / "game";
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a check that succeeds without writing
        // its result fails the test. The preset error shows in the same way that success leaves
        // the message alone.
        bool is_protected = !c.is_protected;
        std::string error = "unchanged";
        ASSERT_OK(check_protected_target(install, install / c.relative, is_protected, error), error)
            << c.relative;
        EXPECT_EQ(is_protected, c.is_protected) << c.relative;
        EXPECT_EQ(error, "unchanged") << c.relative;
    }
}

// The checksums are left empty because the search looks at keys only. The order in which keys are
// passed does not matter either, as the files are visited in key order.
PlanBundle bundle_with(std::initializer_list<const char*> keys) {
    PlanBundle bundle;
    for (const char* key : keys) bundle.files.assign(key, "");
    return bundle;
}

TEST(ExecutableTargetTest, FirstMatchInBundleAndKeyOrder) {
    const fs::path base = fs::path("game");
    const fs::path exe = fs::path("game") / "Game.exe";
    struct Case {
        const char* name;
        std::vector<PlanBundle> bundles;
        std::string found;  // relative to base, "/" separated; "" for none
    };
    // The refused keys "../x.dll" and "C:x.exe" both sort before "ok/y.dll", so either would be
    // the answer if it were not skipped. Among the look-alikes, "a.dll.bak" has the extension
    // ".bak", and "exe" and "dll" are bare names with no extension. With two bundles, "z.dll" wins
    // over "a.dll" because the first bundle is searched to its end before the second.
    const Case cases[] = {
        {"no bundles", {}, ""},
        {"no keys", {bundle_with({})}, ""},
        {"by name in a sub-directory", {bundle_with({"a.txt", "bin/GAME.EXE"})}, "bin/GAME.EXE"},
        {"by extension", {bundle_with({"lib/x.DLL", "readme.txt"})}, "lib/x.DLL"},
        {"other exe by extension", {bundle_with({"tools\\patch.exe"})}, "tools/patch.exe"},
        {"look-alikes", {bundle_with({"a.dll.bak", "readme.exe.txt", ".exe", "exe", "dll"})}, ""},
        {"refused keys skipped", {bundle_with({"../x.dll", "C:x.exe", "ok/y.dll"})}, "ok/y.dll"},
        {"key order within a bundle", {bundle_with({"b.dll", "a.exe"})}, "a.exe"},
        {"bundle order first", {bundle_with({"z.dll"}), bundle_with({"a.dll"})}, "z.dll"},
        {"normalised", {bundle_with({"./bin//tool.exe"})}, "bin/tool.exe"},
    };
    for (const Case& c : cases) {
        const std::string found = find_executable_target(base, exe, c.bundles);
        // The expected text is joined and normalised in the same way as the result, so the
        // comparison holds whichever separator the system prefers.
        const std::string expected =
            c.found.empty() ? "" : path_text((base / path_from_utf8(c.found)).lexically_normal());
        EXPECT_EQ(found, expected) << c.name;
        // The yes-or-no form must agree with the search on each case, or callers of the two would
        // judge one bundle differently.
        EXPECT_EQ(has_executable_target(base, exe, c.bundles), !c.found.empty()) << c.name;
    }
}

TEST(ExecutableTargetTest, ExecutableNamedDotExeMatchesOnlyByName) {
    // ".exe" has no extension of its own, so only a same-named executable finds it.
    const std::vector<PlanBundle> bundles = {bundle_with({"sub/.EXE"})};
    // The file name ".EXE" differs from "Game.exe" and has an empty extension, so neither rule
    // matches. With "g/.exe" as the executable below, the names match once case is ignored, even
    // in a sub-directory.
    EXPECT_EQ(find_executable_target("g", "g/Game.exe", bundles), "");
    EXPECT_EQ(find_executable_target("g", "g/.exe", bundles),
              path_text((fs::path("g") / "sub" / ".EXE").lexically_normal()));
}

}  // namespace
}  // namespace updater
