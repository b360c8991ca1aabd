// Relative path validation, containment in a base directory and the
// comparison keys behind it, on paths that mean the same on every system.
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"

namespace updater {
namespace {

using updater_test::TempDirTest;

// The text a clean path holds, with "/" between segments on every system.
std::string clean_text(const fs::path& path) { return path_to_utf8(path); }

TEST(RelativePathTest, AcceptsAndCleans) {
    struct Case {
        std::string text;
        std::string clean;
    };
    // Backslashes become separators, and empty or "." segments are dropped: "./a//b/./c/" leaves
    // a, b and c. Letter case is kept. Only a segment that is exactly ".." counts as traversal, so
    // "..." and "a..b" are ordinary names. The byte 0x7f passes, although control characters below
    // 0x20 are refused.
    const Case cases[] = {
        {"data/maps/a.bin", "data/maps/a.bin"},
        {"Data\\Maps\\A.bin", "Data/Maps/A.bin"},
        {"./a//b/./c/", "a/b/c"},
        {"a/.../b", "a/.../b"},
        {"a..b", "a..b"},
        {"name. /CON", "name. /CON"},
        {"caf\xc3\xa9/\xe6\x97\xa5.txt", "caf\xc3\xa9/\xe6\x97\xa5.txt"},
        {"del\x7f and space", "del\x7f and space"},
    };
    for (const Case& c : cases) {
        // Both outputs start with marker values: the path must be replaced on success, while the
        // error must keep its text.
        fs::path clean = "untouched";
        std::string error = "unchanged";
        ASSERT_OK(to_safe_relative_path(c.text, clean, error), error) << c.text;
        EXPECT_EQ(clean_text(clean), c.clean) << c.text;
        EXPECT_EQ(error, "unchanged") << c.text;
    }
}

TEST(RelativePathTest, Refuses) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A colon is refused anywhere, which covers drive letters as well as stream names. The
    // character check comes before the traversal check, so "../\x01" is reported as unsafe and not
    // as traversal. Any ".." segment is refused even where the path would stay inside, as in
    // "a/..". The texts with a NUL are built with an explicit length, since a plain literal would
    // end at the NUL.
    const Case cases[] = {
        {"", "unsafe path: "},
        {"/", "unsafe path: /"},
        {"/etc/x", "unsafe path: /etc/x"},
        {"\\a\\b", "unsafe path: \\a\\b"},
        {"\\\\server\\share\\x", "unsafe path: \\\\server\\share\\x"},
        {"\\\\?\\C:\\x", "unsafe path: \\\\?\\C:\\x"},
        {"C:\\x", "unsafe path: C:\\x"},
        {"C:x", "unsafe path: C:x"},
        {"a:b", "unsafe path: a:b"},
        {"dir/file.txt:stream", "unsafe path: dir/file.txt:stream"},
        {"a/../b", "path traversal rejected: a/../b"},
        {"..\\x", "path traversal rejected: ..\\x"},
        {"a/..", "path traversal rejected: a/.."},
        {"a\\b\\..\\..\\..\\c", "path traversal rejected: a\\b\\..\\..\\..\\c"},
        {".", "empty relative path"},
        {"./", "empty relative path"},
        {".//.", "empty relative path"},
        // The system ends a path at NUL: "x<NUL>y" would be "x".
        {std::string("x\0y", 3), "unsafe path: " + std::string("x\0y", 3)},
        {std::string("dir/\0", 5), "unsafe path: " + std::string("dir/\0", 5)},
        {"a\x01"
         "b",
         "unsafe path: a\x01"
         "b"},
        {"tab\there", "unsafe path: tab\there"},
        {"line\nbreak/x", "unsafe path: line\nbreak/x"},
        {"unit\x1fsep", "unsafe path: unit\x1fsep"},
        {"../\x01", "unsafe path: ../\x01"},
    };
    for (const Case& c : cases) {
        fs::path clean = "untouched";
        // The old message must be replaced, not added to, and the output path must keep its value,
        // so a caller never finds a half-cleaned path after a refusal.
        std::string error = "previous";
        EXPECT_FALSE(to_safe_relative_path(c.text, clean, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(clean, fs::path("untouched")) << c.text;
    }
}

TEST(RelativePathTest, AsciiLowerFoldsOnlyAsciiLetters) {
    // "@" and "[" are the characters just before "A" and just after "Z", so they catch a range
    // that is one too wide.
    EXPECT_EQ(ascii_lower("ABC xyz 09 [@]"), "abc xyz 09 [@]");
    // The T between the two letters is still folded. Names that differ only in the case of a
    // non-ASCII letter therefore stay different in comparisons.
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");  // É and é keep their bytes
}

TEST(RelativePathTest, CompareKeyIsLowerGenericAndNormal) {
    const fs::path path = fs::path("Data") / "." / "Maps" / ".." / "X.BIN";
    // "Data/./Maps/../X.BIN" first normalises to "Data/X.BIN" and is then lowered. The second key
    // keeps its trailing slash, so "a/b/" and "a/b" are different keys, which the containment
    // check has to take into account.
    EXPECT_EQ(path_compare_key(path), "data/x.bin");
    EXPECT_EQ(path_compare_key(fs::path("A") / "B" / ""), "a/b/");
}

class PathWithinTest : public TempDirTest {};

TEST_F(PathWithinTest, Containment) {
    const fs::path game = dir / "Game";
    const fs::path game_slash = dir / "Game" / "";
    struct Case {
        const char* name;
        fs::path base;
        fs::path candidate;
        bool within;
    };
    // Containment goes by whole segments after normalising: "GameX" begins with "Game" but is a
    // sibling, and "Game/../GameX/y" ends up there too. A trailing separator on the base matters:
    // "Game/" holds "Game/x" and "Game/", but not "Game" itself. An empty base holds any
    // candidate, so a caller must not pass one by accident and expect a limit.
    const Case cases[] = {
        {"below", game, game / "Data" / "x.bin", true},
        {"itself", game, game, true},
        {"itself with separator", game, game / "", true},
        {"sibling sharing a prefix", game, dir / "GameX" / "y", false},
        {"parent", game, dir, false},
        {"dot-dot out of it", game, game / ".." / "GameX" / "y", false},
        {"dot-dot staying in", game, game / "a" / ".." / "b", true},
        {"other letter case", game, dir / "GAME" / "data" / "x", true},
        {"base with separator, below", game_slash, game / "x", true},
        {"base with separator, itself without", game_slash, game, false},
        {"base with separator, itself with", game_slash, game / "", true},
        {"empty base", fs::path(), dir / "anything", true},
        {"root base", dir.root_path(), dir / "x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_path_within(c.base, c.candidate), c.within) << c.name;
}

TEST_F(PathWithinTest, RelativePathsResolveAgainstTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it is put back at the end. The checks
    // in between are EXPECT and not ASSERT, which would return early and leave later tests running
    // inside this test's directory.
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    // Neither "sub" nor "x" is created, so the answer must come without the paths existing. The
    // relative side is tried once as the candidate and once as the base.
    EXPECT_TRUE(is_path_within(dir, fs::path("sub") / "x"));
    EXPECT_TRUE(is_path_within(fs::path("sub"), dir / "sub" / "x"));
    EXPECT_FALSE(is_path_within(dir / "sub", fs::path("x")));
    fs::current_path(previous);
}

TEST_F(PathWithinTest, CheckedFormGivesTheAnswer) {
    // The flag starts false, must become true, and must then go back to false, so each of the two
    // calls has to write its answer. A false answer is still a success and leaves the error
    // untouched.
    bool within = false;
    std::string error = "unchanged";
    ASSERT_OK(check_path_within(dir, dir / "a", within, error), error);
    EXPECT_TRUE(within);
    ASSERT_OK(check_path_within(dir / "a", dir / "b", within, error), error);
    EXPECT_FALSE(within);
    EXPECT_EQ(error, "unchanged");
}

}  // namespace
}  // namespace updater
