// The file table, and the compact reading of the manifest's and the plan's
// "files" maps: every document reads into the same entries as the whole tree
// of the document read into a map would give (duplicate names, values of
// other kinds, repeated members, very long paths, many small entries).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "updater/documents/apply_plan.h"
#include "updater/documents/file_table.h"
#include "updater/documents/update_manifest.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"

using updater::FileTable;
using updater::JsonValue;

namespace {

using Map = std::map<std::string, std::string>;

JsonValue parse_tree(const std::string& text) {
    JsonValue value;
    std::string error;
    EXPECT_TRUE(updater::parse_json(text, value, error)) << error;
    return value;
}

Map as_map(const FileTable& table) {
    Map map;
    for (const auto& entry : table) map.emplace(entry.first, entry.second);
    return map;
}

TEST(FileTable, ReadsLikeTheMapItReplaces) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> assigned;  // in this order
        Map expected;
    };
    const std::string long_path(70000, 'p');
    const Case cases[] = {
        {"none", {}, {}},
        {"in order", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"out of order", {{"c", "3"}, {"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"replaced", {{"a", "1"}, {"b", "2"}, {"a", "9"}}, {{"a", "9"}, {"b", "2"}}},
        {"byte-wise order",
         {{"\xC3\xA9", "e"}, {"Z", "z"}, {"a", "a"}},
         {{"Z", "z"}, {"a", "a"}, {"\xC3\xA9", "e"}}},
        {"empty path and checksum", {{"", ""}, {"x", ""}}, {{"", ""}, {"x", ""}}},
        {"longer than a block", {{long_path, "c"}, {"a", long_path}}, {{"a", long_path}, {long_path, "c"}}},
    };
    for (const Case& c : cases) {
        FileTable table;
        for (const auto& entry : c.assigned) table.assign(entry.first, entry.second);
        EXPECT_EQ(as_map(table), c.expected) << c.name;
        EXPECT_TRUE(table == c.expected) << c.name;
        EXPECT_EQ(table.size(), c.expected.size()) << c.name;
        for (const auto& entry : c.expected) {
            const auto found = table.find(entry.first);
            ASSERT_NE(found, table.end()) << c.name;
            EXPECT_EQ(found.checksum(), entry.second) << c.name;
        }
        EXPECT_EQ(table.count("absent"), 0u) << c.name;
        const FileTable copy = table;  // the same storage, until one changes
        EXPECT_TRUE(copy == table) << c.name;
        FileTable moved = FileTable(table);
        EXPECT_TRUE(moved == c.expected) << c.name;
        // A change to one copy is its own: the shared storage is copied
        // first, whichever copy changes.
        FileTable changed = table;
        changed.assign("added", "new");
        changed.assign(c.expected.empty() ? "x" : c.expected.begin()->first, "changed");
        EXPECT_TRUE(table == c.expected) << c.name;
        EXPECT_TRUE(copy == c.expected) << c.name;
        EXPECT_EQ(changed.find("added").checksum(), "new") << c.name;
        FileTable cleared = copy;
        cleared.clear();
        EXPECT_TRUE(cleared.empty()) << c.name;
        EXPECT_TRUE(copy == c.expected) << c.name;
    }
}

// The manifest lists every file of the build twice (its own map and its full
// bundle's): one table, whose copies stay apart once changed.
TEST(FileTable, ManifestHoldsTheBuildsFilesOnce) {
    const std::string text =
        R"({"build_number": 7, "url": "./", "files": {"a": "1", "b": "2"},)"
        R"( "full_archive_update": {"file": "full.zip", "size_bytes": 9, "mode": "full",)"
        R"( "files": {"a": "1", "b": "2"}},)"
        R"( "archive_update": {"file": "patch.zip", "size_bytes": 3, "files": {"b": "2"}}})";
    updater::UpdateManifest manifest;
    std::string error;
    ASSERT_TRUE(updater::parse_update_manifest(manifest, text, error)) << error;
    EXPECT_TRUE(manifest.full_archive_update.files == manifest.files);
    EXPECT_TRUE(manifest.archive_update.files == (Map{{"b", "2"}}));
    updater::PlanBundle bundle = manifest.full_archive_update;
    bundle.files.assign("c", "3");
    EXPECT_TRUE(manifest.files == (Map{{"a", "1"}, {"b", "2"}}));
    EXPECT_TRUE(manifest.full_archive_update.files == (Map{{"a", "1"}, {"b", "2"}}));
}

// Manifests and plans whose "files" maps are awkward; each is read by the
// document reader and, for the expected entries, as a whole tree.
struct DocumentCase {
    const char* name;
    std::string files;  // the text of the "files" members (with names)
};

std::vector<DocumentCase> document_cases() {
    const std::string long_path(100000, 'a');
    return {
        {"plain", R"("files":{"b":"2","a":"1"})"},
        {"empty", R"("files":{})"},
        {"a name twice, the last wins", R"("files":{"a":"1","b":"2","a":"3"})"},
        {"a name's last value not text", R"("files":{"a":"1","a":2,"b":"2"})"},
        {"text after a value of another kind", R"("files":{"a":null,"a":"x","b":true,"b":"y"})"},
        {"containers inside", R"("files":{"a":{"b":"c","d":["e"]},"f":[["g"],{"h":"i"}],"j":"k"})"},
        {"files twice, object then text", R"("files":{"a":"1"},"files":"x")"},
        {"files twice, two objects", R"("files":{"a":"1"},"files":{"b":"2"})"},
        {"files twice, text then object", R"("files":"x","files":{"b":"2"})"},
        {"files as an array", R"("files":["a","b"])"},
        {"escapes and odd names", R"("files":{"":"e","\u0041":"q","a\"b":"1\\2","t\tab":"\/"})"},
        {"a very long path", "\"files\":{\"" + long_path + "\":\"1\",\"b\":\"" + long_path + "\"}"},
    };
}

TEST(FileTable, ManifestFilesReadAsTheTreeGives) {
    for (const DocumentCase& c : document_cases()) {
        // The same map at the root and in each bundle; one bundle repeated,
        // its first value (with files) replaced by one without.
        const std::string text = R"({"build_number":2,"url":"u",)" + c.files + R"(,"archive_update":{)" +
                                 c.files + R"(},"full_archive_update":{)" + c.files +
                                 R"(},"mapcache_full":{"files":{"z":"1"}},)"
                                 R"("mapcache_full":{"file":"m"},"mapcache_patch":{)" +
                                 c.files + "}}";
        updater::UpdateManifest manifest;
        std::string error;
        ASSERT_TRUE(updater::parse_update_manifest(manifest, text, error)) << c.name << ": " << error;
        const JsonValue tree = parse_tree(text);
        const Map root = as_map(updater::read_string_map(tree.member("files")));
        EXPECT_TRUE(manifest.files == root) << c.name;
        EXPECT_TRUE(manifest.archive_update.files == root) << c.name;
        EXPECT_TRUE(manifest.full_archive_update.files == root) << c.name;
        EXPECT_TRUE(manifest.mapcache_patch.files == root) << c.name;
        EXPECT_TRUE(manifest.mapcache_full.files.empty()) << c.name;
    }
}

// A table read after another is first matched against it, entry by entry:
// every way of parting from it gives the table the tree gives.
TEST(FileTable, ATableLikeTheOneBeforeReadsAsTheTreeGives) {
    const std::string first = R"({"a":"1","b":"2","c":"3"})";
    const std::vector<std::pair<const char*, std::string>> seconds = {
        {"the same", first},
        {"a prefix", R"({"a":"1","b":"2"})"},
        {"longer", R"({"a":"1","b":"2","c":"3","d":"4"})"},
        {"another checksum part-way", R"({"a":"1","b":"9","c":"3"})"},
        {"another path part-way", R"({"a":"1","bb":"2","c":"3"})"},
        {"a name again", R"({"a":"1","b":"2","a":"7"})"},
        {"a value of another kind", R"({"a":"1","b":2,"c":"3"})"},
        {"out of order", R"({"b":"2","a":"1","c":"3"})"},
        {"empty", "{}"},
    };
    for (const auto& second : seconds) {
        const std::string text = R"({"build_number":2,"url":"u","full_archive_update":{"files":)" + first +
                                 R"(},"files":)" + second.second + "}";
        updater::UpdateManifest manifest;
        std::string error;
        ASSERT_TRUE(updater::parse_update_manifest(manifest, text, error)) << second.first << ": " << error;
        const JsonValue tree = parse_tree(text);
        EXPECT_TRUE(manifest.files == as_map(updater::read_string_map(tree.member("files")))) << second.first;
        EXPECT_TRUE(manifest.full_archive_update.files == (Map{{"a", "1"}, {"b", "2"}, {"c", "3"}}))
            << second.first;
    }
}

TEST(FileTable, PlanFilesReadAsTheTreeGives) {
    for (const DocumentCase& c : document_cases()) {
        const std::string bundle = R"({"file":"b.zip","checksum":"c","mode":"full",)" + c.files + "}";
        const std::string text = R"({"bundles":[)" + bundle + "," + bundle + R"(]})";
        updater::ApplyPlan plan;
        std::string error;
        ASSERT_TRUE(updater::parse_apply_plan_text(text, plan, error)) << c.name << ": " << error;
        const JsonValue tree = parse_tree(text);
        ASSERT_EQ(plan.bundles.size(), 2u) << c.name;
        for (std::size_t i = 0; i < 2; ++i) {
            const Map expected =
                as_map(updater::read_string_map(tree.member("bundles").array[i].member("files")));
            EXPECT_TRUE(plan.bundles[i].files == expected) << c.name;
        }
    }
}

// The worst case for what each entry costs: many of the smallest entries,
// in reverse order, every tenth name twice.
TEST(FileTable, ManySmallEntriesInAnyOrder) {
    const int count = 200000;
    std::string text = R"({"bundles":[{"file":"b.zip","checksum":"c","files":{)";
    for (int i = count; i > 0; --i) {
        text += "\"" + std::to_string(i) + "\":\"\",";
        if (i % 10 == 0) text += "\"" + std::to_string(i) + "\":\"x\",";
    }
    text += R"("0":""}}]})";
    updater::ApplyPlan plan;
    std::string error;
    ASSERT_TRUE(updater::parse_apply_plan_text(text, plan, error)) << error;
    ASSERT_EQ(plan.bundles.size(), 1u);
    const FileTable& files = plan.bundles[0].files;
    ASSERT_EQ(files.size(), static_cast<std::size_t>(count) + 1);
    for (std::size_t i = 1; i < files.size(); ++i) ASSERT_LT(files.path(i - 1), files.path(i));
    EXPECT_EQ(files.find("10").checksum(), "x");
    EXPECT_EQ(files.find("11").checksum(), "");
}

}  // namespace
