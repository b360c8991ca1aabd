// The delta history and the search for chains through it: what the writer
// composes reads back whole, every malformed or hostile document is refused
// with its own message, and the search finds the cheapest chain within its
// bound and never one that loops.
#include "tests/support/test_support.h"
#include "updater/client/delta_chain.h"
#include "updater/index/delta_history.h"
#include "updater/index/gzip_lines.h"

namespace updater {
namespace {

// Builds delta histories as text or as structs and puts them through the reader, the writer and
// the chain search. The text tests join a head, two counts, bundle lines and delta lines, compress
// the result with gzip_text and compare the reader's message in full. The composing test goes from
// a DeltaHistory to bytes and back. The chain test skips the document and hands its DeltaHistory
// to build_chain_graph, whose graph then serves a table of searches.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');
const std::string kE(64, 'e');
const std::string kDeltaSha(64, 'f');

std::string gzip_text(const std::string& text) {
    GzipWriter writer;
    std::string error;
    EXPECT_TRUE(gzip_start(writer, error) && gzip_add(writer, text, error) && gzip_finish(writer, error))
        << error;
    return writer.out;
}

// The parameters do not follow the order of the line, which is bundle, base, base size, result,
// size, method, offset, stored size and digest, with tabs between. The bundle is counted from 1
// here, but from 0 in a DeltaHistory. Numbers are passed as text so that a case can misspell them.
std::string delta_line(const std::string& bundle, const std::string& base, const std::string& result,
                       const std::string& offset, const std::string& stored = "100",
                       const std::string& method = "0", const std::string& base_size = "5000",
                       const std::string& size = "5000") {
    return bundle + "\t" + base + "\t" + base_size + "\t" + result + "\t" + size + "\t" + method + "\t" +
           offset + "\t" + stored + "\t" + kDeltaSha + "\n";
}

const std::string kHead = "kovrel-delta-history 1\nbuild 9\n";
// Both bundles are 10000 bytes long, the bound against which the offsets and stored sizes of the
// deltas are measured.
const std::string kBundles =
    "bundle 7 8 10000 ../out8/build-8-from-7.zip\nbundle 8 9 10000 build-9-from-8.zip\n";
// Both deltas sit at offset 100 without overlapping, because an offset counts from the start of
// the delta's own bundle.
const std::string kValid = kHead + "bundles 2\ndeltas 2\n" + kBundles + delta_line("1", kA, kB, "100") +
                           delta_line("2", kB, kC, "100");

// Table: documents and what the reader says of them.
struct Case {
    const char* name;
    std::string text;
    // The text not-empty is a marker: the document must be refused, with any message.
    std::string error;  // empty: accepted
};

// Whole messages also pin the order of the checks. The stray line x after the last delta is
// reported as one delta too many, not as a malformed line, so the count is checked before the line
// is taken apart.
TEST(DeltaHistoryTest, MalformedAndHostileDocumentsAreRefused) {
    const std::string two = kHead + "bundles 2\ndeltas 2\n" + kBundles;
    // With one delta announced, a second line is refused as soon as it is met. A missing delta
    // shows only at the end of the document, when the totals are compared.
    const std::string one = kHead + "bundles 2\ndeltas 1\n" + kBundles;
    // A delta at 100 with 100 stored bytes ends at 200, so the next one in that bundle cannot
    // start at 150. At 9900 it would end at exactly 10000 and is refused even so. The stored size
    // 18446744073709551615 is the largest 64-bit value; added to 100 it wraps to 99, so a plain
    // sum would seem to fit. A location may climb one folder and must then name a folder before
    // the file.
    const std::vector<Case> cases = {
        {"valid", kValid, ""},
        {"empty history", kHead + "bundles 0\ndeltas 0\n", ""},
        {"other version", "kovrel-delta-history 2\nbuild 9\nbundles 0\ndeltas 0\n",
         "delta history header: not a delta history of this version: kovrel-delta-history 2"},
        {"build zero", "kovrel-delta-history 1\nbuild 0\nbundles 0\ndeltas 0\n",
         "delta history header: bad build line: build 0"},
        {"header cut", kHead, "delta history header: incomplete"},
        {"too many deltas announced", kHead + "bundles 0\ndeltas 1048577\n",
         "delta history header: bad deltas line: deltas 1048577"},
        {"fewer deltas than announced", two + delta_line("1", kA, kB, "100"),
         "delta history holds 2 bundles and 1 deltas, its header says 2 and 2"},
        {"more deltas than announced", one + delta_line("1", kA, kB, "100") + delta_line("2", kB, kC, "100"),
         "delta history delta 2: more deltas than the header's count"},
        {"bundle past the build", kHead + "bundles 1\ndeltas 0\nbundle 9 10 10 build-10-from-9.zip\n",
         "delta history bundle 1: bad builds: bundle 9 10 10 build-10-from-9.zip"},
        {"bundle backwards", kHead + "bundles 1\ndeltas 0\nbundle 8 8 10 a.zip\n",
         "delta history bundle 1: bad builds: bundle 8 8 10 a.zip"},
        {"bundles out of order", kHead + "bundles 2\ndeltas 0\nbundle 8 9 10 a.zip\nbundle 7 8 10 b.zip\n",
         "delta history bundle 2: build out of order or repeated: bundle 7 8 10 b.zip"},
        {"location climbing twice", kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 ../../etc/x.zip\n",
         "delta history bundle 1: path not in its plain form: .."},
        {"location absolute", kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 /srv/x.zip\n",
         "delta history bundle 1: not a plain name: /srv/x.zip"},
        {"location with a backslash", kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 ..\\x.zip\n",
         "delta history bundle 1: path with a backslash: ..\\x.zip"},
        {"location with no folder", kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 ../x.zip\n",
         "delta history bundle 1: location names no folder: ../x.zip"},
        {"location a URL", kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 ../https:/x.zip\n", "not-empty"},
        {"delta of no bundle", two + delta_line("3", kA, kB, "100") + delta_line("2", kB, kC, "100"),
         "delta history delta 1: bad bundle: 3"},
        {"delta of bundle zero", two + delta_line("0", kA, kB, "100") + delta_line("2", kB, kC, "100"),
         "delta history delta 1: bad bundle: 0"},
        {"base is the result", one + delta_line("1", kA, kA, "100"),
         "delta history delta 1: base and result are the same file"},
        {"upper-case digest", one + delta_line("1", std::string(64, 'A'), kB, "100"),
         "delta history delta 1: bad base sha256: " + std::string(64, 'A')},
        {"deflated delta", one + delta_line("1", kA, kB, "100", "100", "8"),
         "delta history delta 1: bad method: 8"},
        {"empty delta", one + delta_line("1", kA, kB, "100", "0"),
         "delta history delta 1: bad stored size: 0"},
        {"delta before the first header", one + delta_line("1", kA, kB, "29"),
         "delta history delta 1: delta overlaps the one before it or the bundle's start"},
        {"delta past the bundle's end", one + delta_line("1", kA, kB, "9900"),
         "delta history delta 1: delta lies past its bundle's end"},
        {"delta of a huge size", one + delta_line("1", kA, kB, "100", "18446744073709551615"),
         "delta history delta 1: delta lies past its bundle's end"},
        {"deltas overlapping", two + delta_line("1", kA, kB, "100") + delta_line("1", kB, kC, "150"),
         "delta history delta 2: delta overlaps the one before it or the bundle's start"},
        {"deltas out of bundle order", two + delta_line("2", kA, kB, "100") + delta_line("1", kB, kC, "100"),
         "delta history delta 2: bundle out of order"},
        {"leading zero", one + delta_line("1", kA, kB, "0100"), "delta history delta 1: bad offset: 0100"},
        {"missing field", one + "1\t" + kA + "\t5000\t" + kB + "\t5000\t0\t100\t100\n",
         "delta history delta 1: malformed line: 1?" + kA + "?5000?" + kB + "?5000?0?100?100"},
        {"data after the deltas", kValid + "x\n",
         "delta history delta 3: more deltas than the header's count"},
    };
    for (const Case& test : cases) {
        const std::string bytes = gzip_text(test.text);
        DeltaHistory history;
        std::string error;
        const bool ok = read_delta_history_bytes(bytes.data(), bytes.size(), history, error);
        if (test.error.empty()) {
            EXPECT_TRUE(ok) << test.name << ": " << error;
        } else if (test.error == "not-empty") {
            EXPECT_FALSE(ok) << test.name;
        } else {
            EXPECT_FALSE(ok) << test.name;
            EXPECT_EQ(error, test.error) << test.name;
        }
    }
}

TEST(DeltaHistoryTest, BrokenGzipIsRefused) {
    std::string bytes = gzip_text(kValid);
    DeltaHistory history;
    std::string error;
    // A gzip stream ends with eight bytes of CRC and length, so cutting six leaves all the
    // compressed text but an incomplete trailer. That alone is enough to refuse it.
    const std::string cut = bytes.substr(0, bytes.size() - 6);
    EXPECT_FALSE(read_delta_history_bytes(cut.data(), cut.size(), history, error));
    EXPECT_EQ(error, "delta history: gzip stream cut short");
    const std::string extra = bytes + "x";
    EXPECT_FALSE(read_delta_history_bytes(extra.data(), extra.size(), history, error));
    EXPECT_EQ(error, "delta history: data after the end of its gzip stream");
    // The bundle line has 14 characters before the 5000, which takes it past the limit of 4096.
    // The message names no bundle number, unlike those for a line that was read and found bad.
    const std::string long_line =
        gzip_text(kHead + "bundles 1\ndeltas 0\nbundle 7 8 10 " + std::string(5000, 'x') + "\n");
    EXPECT_FALSE(read_delta_history_bytes(long_line.data(), long_line.size(), history, error));
    EXPECT_EQ(error, "delta history: line longer than 4096 bytes");
}

TEST(DeltaHistoryTest, ComposedDocumentsReadBackAndAreDeterministic) {
    DeltaHistory history;
    history.build = 9;
    // The first folder name has a space although bundle lines use spaces between their fields. It
    // survives because the location is the last field of its line.
    history.bundles = {{7, 8, 10000, "../out 8/build-8-from-7.zip"}, {8, 9, 20000, "build-9-from-8.zip"}};
    // The values are bundle index, base digest and size, result digest and size, offset, stored
    // size and the delta's own digest. Within a bundle the offsets rise: the first delta ends at
    // 100 + 900 = 1000 and the second starts at 2000.
    history.deltas = {{0, kA, 5000, kB, 5100, 100, 900, kDeltaSha},
                      {0, kD, 7, kE, 9, 2000, 10, kDeltaSha},
                      {1, kB, 5100, kC, 5200, 300, 400, kDeltaSha}};
    std::string bytes;
    std::string again;
    std::string error;
    ASSERT_OK(compose_delta_history(history, bytes, error), error);
    ASSERT_OK(compose_delta_history(history, again, error), error);
    EXPECT_EQ(bytes, again);
    DeltaHistory read;
    ASSERT_OK(read_delta_history_bytes(bytes.data(), bytes.size(), read, error), error);
    EXPECT_EQ(read.build, 9);
    ASSERT_EQ(read.bundles.size(), 2u);
    EXPECT_EQ(read.bundles[0].location, "../out 8/build-8-from-7.zip");
    ASSERT_EQ(read.deltas.size(), 3u);
    EXPECT_EQ(read.deltas[2].bundle, 1u);
    EXPECT_EQ(read.deltas[1].offset, 2000u);
    EXPECT_EQ(read.deltas[1].stored_size, 10u);

    // The writer refuses what the reader would.
    history.deltas[1].offset = 500;
    EXPECT_FALSE(compose_delta_history(history, bytes, error));
    EXPECT_EQ(error,
              "cannot write delta history: delta history delta 2: delta overlaps the one before it or "
              "the bundle's start");
}

// Table: chain searches over one history.
struct ChainCase {
    const char* name;
    std::string from;
    std::string to;
    unsigned max_steps;
    // Indexes into the history's deltas, in the order in which they are applied.
    std::vector<std::size_t> steps;  // empty: no chain
};

TEST(DeltaChainTest, FindsTheCheapestChainWithinItsBound) {
    // A -> B -> C -> D the plain way, a dear A -> C shortcut, a cheap
    // B -> C' -> D detour of two steps, and a loop D -> A.
    DeltaHistory history;
    history.build = 9;
    history.bundles = {{5, 6, 1u << 30, "a.zip"}, {6, 7, 1u << 30, "b.zip"}, {7, 8, 1u << 30, "c.zip"}};
    const std::string kC2(64, '2');
    // The seventh value is the stored size, which is the cost the search adds up. All files are 10
    // bytes long, so they differ by digest alone.
    history.deltas = {
        {0, kA, 10, kB, 10, 100, 50, kDeltaSha},    // 0: A -> B, 50
        {0, kA, 10, kC, 10, 1000, 500, kDeltaSha},  // 1: A -> C, 500
        {1, kB, 10, kC, 10, 100, 50, kDeltaSha},    // 2: B -> C, 50
        {1, kB, 10, kC2, 10, 1000, 10, kDeltaSha},  // 3: B -> C', 10
        {2, kC, 10, kD, 10, 100, 50, kDeltaSha},    // 4: C -> D, 50
        {2, kC2, 10, kD, 10, 1000, 20, kDeltaSha},  // 5: C' -> D, 20
        {2, kD, 10, kA, 10, 2000, 1, kDeltaSha},    // 6: D -> A, 1 (a loop back)
    };
    ChainGraph graph;
    build_chain_graph(history, {}, graph);
    // From A to D the detour costs 50 + 10 + 20 = 80, the plain way 150. With two steps allowed
    // only deltas 1 and 4 fit, at 550. The cheapest way to C costs 100 but uses up both steps, so
    // a search that kept one best cost per file would lose the dearer one-step way to C and find
    // nothing. B to A takes 3, 5 and 6 for 10 + 20 + 1 = 31.
    const std::vector<ChainCase> cases = {
        {"one step", kA, kB, 8, {0}},
        {"the cheaper of two ways", kA, kC, 8, {0, 2}},
        {"the dearer way when the bound allows no other", kA, kC, 1, {1}},
        {"through the detour", kA, kD, 8, {0, 3, 5}},
        {"the bound cuts the detour", kA, kD, 2, {1, 4}},
        {"nothing within one step", kA, kD, 1, {}},
        {"through the loop's delta but not round it", kD, kB, 8, {6, 0}},
        {"no way back to the start", kB, kA, 8, {3, 5, 6}},
        {"the same file", kA, kA, 8, {}},
        {"an unknown file", kE, kD, 8, {}},
        {"no steps allowed", kA, kB, 0, {}},
    };
    for (const ChainCase& test : cases) {
        DeltaChain chain;
        const bool found = find_delta_chain(graph, test.from, 10, test.to, 10, test.max_steps, chain);
        // A failed search must leave no steps in the chain, and asking for the file one already
        // has counts as no chain.
        EXPECT_EQ(found, !test.steps.empty()) << test.name;
        EXPECT_EQ(chain.steps, test.steps) << test.name;
        if (found) {
            std::uint64_t bytes = 0;
            for (std::size_t step : chain.steps) bytes += history.deltas[step].stored_size;
            EXPECT_EQ(chain.bytes, bytes) << test.name;
        }
    }
    // A file of another size is another file.
    DeltaChain chain;
    EXPECT_FALSE(find_delta_chain(graph, kA, 11, kB, 10, 8, chain));
    EXPECT_FALSE(find_delta_chain(graph, kA, 10, kB, 11, 8, chain));
    // Deltas of a bundle that cannot be reached are left out.
    build_chain_graph(history, {true, true, false, true, true, true, true}, graph);
    ASSERT_TRUE(find_delta_chain(graph, kA, 10, kC, 10, 8, chain));
    EXPECT_EQ(chain.steps, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace updater
