// The name tests of packing and the widths of progress lines, as tables.
#include <gtest/gtest.h>

#include "tools/progress_bar.h"
#include "updater/paths/name_rules.h"

namespace updater {
namespace {

// Table-driven checks of the text rules behind packing and its progress display. Names are tested
// as raw bytes: whether they are valid UTF-8, whether two of them fold to one key, and which
// refusal message a name gets. The display tests then cut text by terminal cells instead of bytes,
// compose whole progress lines from such text, and redraw them into a string stream. Each table
// row carries a label that is printed when its check fails.
TEST(PackNameRules, Utf8Validity) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The invalid rows sit on the edges of the encoding: C0 AF would decode to a plain slash, ED
    // A0 80 to the surrogate U+D800, and F4 90 80 80 to U+110000, one past the last code point.
    const Case cases[] = {
        {"ascii", "data/a.txt", true},
        {"two-byte", "m\xC3\xBCll.txt", true},
        {"three-byte", "\xE5\x9C\xB0\xE5\x9B\xB3", true},
        {"four-byte", "\xF0\x9F\x8E\xAE", true},
        {"stray continuation", "a\x80", false},
        {"truncated", "a\xC3", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"latin-1 byte", "caf\xE9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

TEST(PackNameRules, NamesWindowsTakesForOneFile) {
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    };
    // The distance between cases varies: 1 for U+0141, 0x20 for U+041A, 0x50 for U+0401. U+00D7
    // and U+00F7 are also 0x20 apart but are no letters, so a blanket offset would wrongly join
    // them. Some literals are split because a following d or e would be read as another hex digit
    // of the escape.
    const Case cases[] = {
        {"ascii", "Data/Init.LUA", "data/init.lua", true},
        {"latin-1", "M\xC3\x9CLL", "m\xC3\xBCll", true},
        {"latin extended-a",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x82\xC3\xB3"
         "d\xC5\xBA",
         true},
        {"greek", "\xCE\x91", "\xCE\xB1", true},
        {"cyrillic", "\xD0\x9A\xD0\x81", "\xD0\xBA\xD1\x91", true},
        {"different letters", "a.txt", "b.txt", false},
        {"multiplication sign is no letter", "\xC3\x97", "\xC3\xB7", false},
        {"sharp s stays",
         "stra\xC3\x9F"
         "e",
         "strasse", false},
    };
    for (const Case& c : cases) EXPECT_EQ(case_fold_key(c.a) == case_fold_key(c.b), c.same) << c.name;
}

TEST(PackNameRules, RefusedNames) {
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;  // empty: accepted
    };
    // Messages are compared whole, so the order of the tests counts: ../x must be reported as
    // traversal although its first part also ends in a dot. The control byte is shown as a
    // question mark, and the name that is not UTF-8 is left out of its message. Folders are judged
    // like the last part.
    const Case cases[] = {
        {"plain", "maps/zone01/tiles.bin", ""},
        {"non-ascii", "data/m\xC3\xBCll.txt", ""},
        {"root init script", "init.lua", ""},
        {"not utf-8", "caf\xE9.txt", "name is not valid UTF-8"},
        {"colon", "a:b.txt", "unsafe path: a:b.txt"},
        {"traversal", "../x", "path traversal rejected: ../x"},
        {"backslash", "a\\b.txt", "name holds a backslash, which the client reads as a separator: a\\b.txt"},
        {"control byte", "a\x01.txt", "name holds a control character: a?.txt"},
        {"trailing dot", "data/a.txt.", "name ends in a dot or a space, which Windows drops: data/a.txt."},
        {"trailing space in a folder", "data /a.txt",
         "name ends in a dot or a space, which Windows drops: data /a.txt"},
        {"question mark", "a?.txt", "name holds a character Windows refuses in file names (<>\"|?*): a?.txt"},
        {"pipe", "x/a|b", "name holds a character Windows refuses in file names (<>\"|?*): x/a|b"},
        {"device", "logs/NUL.txt", "name is a Windows device name: logs/NUL.txt"},
        {"device folder", "com1/a.txt", "name is a Windows device name: com1/a.txt"},
        {"device-like but longer", "console.txt", ""},
        {"backup suffix", "a.txt.Backup", "name ends in .backup, which the client keeps for its own files: a.txt.Backup"},
        {"updating suffix", "a.updating", "name ends in .updating, which the client keeps for its own files: a.updating"},
        {"dots inside", "a..b/c.d.e", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(name_refusal(c.text), c.refusal) << c.name;
}

TEST(PackNameRules, FittingOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t cells;
        bool tail;
        std::string expected;
    };
    // The character E5 9C B0 takes three bytes but two cells. With two cells, the head of the
    // mixed text is just a: adding the wide character would make three, and the cut stops there
    // without skipping on to b.
    const Case cases[] = {
        {"fits", "abc", 3, false, "abc"},
        {"head", "abcdef", 4, false, "abcd"},
        {"tail", "abcdef", 4, true, "cdef"},
        {"two-byte not split", "\xC3\xBC\xC3\xBC\xC3\xBC", 2, false, "\xC3\xBC\xC3\xBC"},
        {"wide character kept whole",
         "a\xE5\x9C\xB0"
         "b",
         2, false, "a"},
        {"wide character from the end",
         "a\xE5\x9C\xB0"
         "b",
         2, true, "b"},
        {"zero cells", "abc", 0, true, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fit_display_width(c.text, c.cells, c.tail), c.expected) << c.name;
        EXPECT_LE(display_width(fit_display_width(c.text, c.cells, c.tail)), c.cells) << c.name;
    }
}

TEST(ProgressLineTest, NeverWiderThanTheTerminal) {
    const std::string long_name = "maps/" + std::string(200, 'x') + "/\xC3\xBC\xE5\x9C\xB0\xE5\x9C\xB0.bin";
    struct Case {
        const char* name;
        std::string label;
        std::string item;
        std::size_t columns;
        std::string must_contain;
    };
    // An empty must_contain is found in any string, so the one-column row checks only the width,
    // which must be zero.
    const Case cases[] = {
        {"short at 80", "verify", "a.txt", 80, "a.txt"},
        {"long name at 80 keeps its end", "verify", long_name, 80, "\xE5\x9C\xB0.bin"},
        {"long name at 40", "verify", long_name, 40, "  50.0%"},
        {"narrow terminal", "verify build-2-full.zip", long_name, 20, "verify"},
        {"one column", "verify", long_name, 1, ""},
    };
    for (const Case& c : cases) {
        const std::string line = compose_progress_line(c.label, 50.0, "10/20", c.item, c.columns);
        // The last column stays free, since a full row can wrap and a carriage return would then
        // go back to the wrong row. The test for zero keeps the unsigned subtraction from wrapping
        // round.
        EXPECT_LE(display_width(line), c.columns > 0 ? c.columns - 1 : 0) << c.name << ": " << line;
        EXPECT_TRUE(is_valid_utf8(line)) << c.name << ": cut inside a character: " << line;
        EXPECT_NE(line.find(c.must_contain), std::string::npos) << c.name << ": " << line;
    }
}

TEST(ProgressLineTest, PlainRedrawOverwritesTheLongerPreviousLine) {
    std::ostringstream out;
    ProgressLine line;
    line.out = &out;
    line.sequences = false;
    line.draw("verify 1/2 long-name");
    line.draw("verify 2/2");
    line.finish();
    // The first text has 20 characters and the second 10, so ten spaces must follow to wipe the
    // rest of the longer one.
    EXPECT_EQ(out.str(), "\rverify 1/2 long-name\rverify 2/2          \n");

    std::ostringstream vt;
    line.out = &vt;
    line.sequences = true;
    line.draw("a");
    line.finish();
    EXPECT_EQ(vt.str(), "\ra\x1b[K\n");
}

}  // namespace
}  // namespace updater
