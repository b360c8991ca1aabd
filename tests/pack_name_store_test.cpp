// The blocks that hold a build's names: every view keeps its bytes and its
// NUL, across blocks, for names longer than a block, and after a move.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "updater/pack/name_store.h"

namespace updater {
namespace {

TEST(PackNameStore, ViewsKeepTheirBytes) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"short", "a.txt"},
        {"non-ascii", "data/m\xC3\xBCll.txt"},
        {"longer than a block", std::string(300 * 1024, 'x') + "/end.bin"},
        {"after the long one", "maps/zone.bin"},
    };
    NameStore store;
    std::vector<std::pair<std::string_view, std::string>> kept;
    // Enough names to fill several blocks around the cases.
    for (int round = 0; round < 20000; ++round) {
        const std::string filler =
            "data/d" + std::to_string(round) + "/f" + std::to_string(round * 7) + ".dat";
        kept.emplace_back(store_name(store, filler), filler);
        if (round % 4000 == 0)
            for (const Case& c : cases) kept.emplace_back(store_name(store, c.text), c.text);
    }
    const NameStore moved = std::move(store);
    for (const auto& entry : kept) {
        ASSERT_EQ(entry.first, entry.second);
        EXPECT_EQ(entry.first.data()[entry.first.size()], '\0') << entry.second.substr(0, 40);
        EXPECT_EQ(std::strlen(entry.first.data()), entry.second.size());
    }
}

}  // namespace
}  // namespace updater
