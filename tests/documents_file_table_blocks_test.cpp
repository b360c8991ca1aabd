// File tables larger than one block of entries: every way of filling one
// (the builder in and out of order, with duplicates and hidden names, an
// expected table matched or left part-way, assign() into the middle) reads
// as the map of the same entries, lookups included, on each side of every
// block's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "updater/documents/file_table.h"

using updater::FileTable;
using updater::FileTableBuilder;

namespace {

using Map = std::map<std::string, std::string>;

// A table's blocks hold this many entries; the sizes below fall around it.
constexpr int kBlock = 4096;

// Names that sort as their numbers; even numbers only, so that the odd ones
// fall between two entries.
std::string name(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "f%07d", number);
    return text;
}

// `table` holds exactly the entries of `expected`, in order, and finds each
// of them and none of the names between, before and after them.
void expect_reads_as(const FileTable& table, const Map& expected, const std::string& what) {
    ASSERT_EQ(table.size(), expected.size()) << what;
    EXPECT_TRUE(table == expected) << what;
    std::size_t i = 0;
    for (const auto& entry : expected) {
        const auto found = table.find(entry.first);
        ASSERT_NE(found, table.end()) << what << ": " << entry.first;
        EXPECT_EQ(found.path(), entry.first) << what;
        EXPECT_EQ(found.checksum(), entry.second) << what;
        EXPECT_EQ(table.path(i++), entry.first) << what;
        const std::string between = entry.first + "x";
        if (expected.count(between) == 0) {
            EXPECT_EQ(table.count(between), 0u) << what << ": " << between;
        }
    }
    EXPECT_EQ(table.count(""), expected.count("")) << what;
    EXPECT_EQ(table.count("g"), 0u) << what;
}

// How the entries come to the builder.
enum class Order { increasing, decreasing, every_third_twice, hidden_every_fifth, shuffled };

struct BuilderCase {
    const char* name;
    int count;
    Order order;
};

TEST(FileTableBlocks, BuiltTablesReadAsTheMap) {
    const BuilderCase cases[] = {
        {"one entry", 1, Order::increasing},
        {"a block less one", kBlock - 1, Order::increasing},
        {"one block", kBlock, Order::increasing},
        {"one block and one", kBlock + 1, Order::increasing},
        {"two blocks", 2 * kBlock, Order::increasing},
        {"many blocks", 10 * kBlock + 7, Order::increasing},
        {"decreasing", 2 * kBlock + 1, Order::decreasing},
        {"every third twice", 2 * kBlock + 1, Order::every_third_twice},
        {"every fifth hidden", 2 * kBlock + 1, Order::hidden_every_fifth},
        {"shuffled", 3 * kBlock, Order::shuffled},
    };
    for (const BuilderCase& c : cases) {
        std::vector<int> numbers;
        for (int i = 0; i < c.count; ++i) numbers.push_back(2 * i);
        if (c.order == Order::decreasing) std::reverse(numbers.begin(), numbers.end());
        if (c.order == Order::shuffled) {
            // A fixed permutation: a step prime to the count.
            std::vector<int> shuffled;
            for (int i = 0; i < c.count; ++i) shuffled.push_back(numbers[(i * 7919) % c.count]);
            numbers = shuffled;
        }
        FileTableBuilder builder;
        Map expected;
        for (const int number : numbers) {
            const std::string path = name(number);
            builder.add(path, "c" + std::to_string(number));
            expected[path] = "c" + std::to_string(number);
            if (c.order == Order::every_third_twice && number % 3 == 0) {
                builder.add(path, "again");
                expected[path] = "again";
            }
            if (c.order == Order::hidden_every_fifth && number % 5 == 0) {
                builder.hide(path);
                expected.erase(path);
            }
        }
        const FileTable table = builder.finish();
        expect_reads_as(table, expected, c.name);
    }
}

// A table read after an equal one matches it entry by entry; parting from
// it anywhere, in the first block or a later one, still gives the entries
// read.
TEST(FileTableBlocks, AnExpectedTableMatchedOrLeftPartWay) {
    FileTableBuilder first;
    Map entries;
    for (int i = 0; i < 3 * kBlock; ++i) {
        first.add(name(2 * i), "1");
        entries[name(2 * i)] = "1";
    }
    const FileTable likely = first.finish();
    const int partings[] = {-1, 0, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock - 1, 3 * kBlock};
    for (const int parting : partings) {
        FileTableBuilder builder;
        builder.expect(likely);
        Map expected;
        for (int i = 0; i < 3 * kBlock; ++i) {
            const std::string checksum = i == parting ? "other" : "1";
            builder.add(name(2 * i), checksum);
            expected[name(2 * i)] = checksum;
        }
        if (parting == 3 * kBlock) {
            builder.add(name(6 * kBlock), "1");
            expected[name(6 * kBlock)] = "1";
        }
        const FileTable table = builder.finish();
        expect_reads_as(table, expected, "parting at " + std::to_string(parting));
        expect_reads_as(likely, entries, "the expected table, parting at " + std::to_string(parting));
    }
}

// assign() into the middle of a table of several blocks moves the entries
// after it across the blocks' edges; copies that shared the table keep
// theirs.
TEST(FileTableBlocks, AssignedIntoTheMiddle) {
    FileTable table;
    Map expected;
    for (int i = 0; i < 2 * kBlock + 1; ++i) {
        table.assign(name(2 * i), "1");
        expected[name(2 * i)] = "1";
    }
    const FileTable before = table;
    const Map expected_before = expected;
    const int added[] = {-1 + 2 * kBlock, 1 + 2 * kBlock, 2 * (kBlock - 1) + 1, 1, 4 * kBlock + 3};
    for (const int number : added) {
        table.assign(name(number), "new");
        expected[name(number)] = "new";
        expect_reads_as(table, expected, "after adding " + name(number));
    }
    table.assign(name(2 * kBlock), "replaced");
    expected[name(2 * kBlock)] = "replaced";
    expect_reads_as(table, expected, "after replacing");
    expect_reads_as(before, expected_before, "the copy from before");
}

}  // namespace
