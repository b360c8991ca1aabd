// The apply plan on disk: reader defaults and messages, the keep rule, the
// writer's exact text, a write-then-read round trip of awkward texts, and
// the file read in chunks as its text reads whole (failed reads, the size
// limit, the document reader over parts of any size).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/documents/document_reader.h"
#include "updater/json/json_events.h"
#include "updater/json/json_parser.h"
#include "updater/json/json_value.h"
#include "updater/json/text_file.h"
#include "updater/platform/fault_injection.h"

using updater::ApplyPlan;
using updater::PlanBundle;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::TextInParts;
using updater_test::write_file;

namespace {

// Checks the plan's reader and writer against each other and against fixed texts. Small tests pin
// down which values are accepted, defaulted or dropped; the round trips write a plan and read it
// back; the later tests compare reading a file in chunks with parsing the same text whole. Those
// use plan_of_files() for a plan longer than three chunks, and inject failures into single reads,
// which stay set until cleared. The last test goes one layer down, to the document reader, and
// feeds it parts as small as one byte.
class ApplyPlanTest : public TempDirTest {
protected:
    // Injected failures are kept outside the fixture, so they are cleared before the base class
    // cleans up and before another test touches a file.
    void TearDown() override {
        updater::clear_fs_failures();
        TempDirTest::TearDown();
    }
};

// Plan documents that fail to read, with the message each must produce.
TEST_F(ApplyPlanTest, UnreadablePlansFailWithTheirMessage) {
    // The messages are compared in full, because they tell a file that could not be read from one
    // that was read but is no plan.
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file at all
        const char* message;
    };
    // An empty file is a fault of the text, not of the reading, so it gets the parser's message.
    // In the "malformed" row the text ends after a comma, where the parser wants the next member's
    // name. The last three rows are sound JSON and fail only because the root is no object.
    const Case cases[] = {
        {"missing file", nullptr, "cannot read apply plan"},
        {"empty file", "", "unexpected end of json"},
        {"malformed", "{\"build_number\": 5,", "expected json string"},
        {"trailing data", "{} x", "unexpected trailing json data"},
        {"array root", "[{\"build_number\":5}]", "apply plan root is not an object"},
        {"string root", "\"plan\"", "apply plan root is not an object"},
        {"null root", "null", "apply plan root is not an object"},
    };
    for (const Case& c : cases) {
        const auto path = dir / (std::string(c.name) + ".json");
        // The first row writes nothing, so its path does not exist; an empty text in the second
        // still creates a file.
        if (c.contents != nullptr) write_file(path, c.contents);
        ApplyPlan plan;
        std::string error;
        EXPECT_FALSE(updater::read_apply_plan(path, plan, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
}

// A directory gives the same message as a missing file, so a caller cannot tell the two apart by
// it.
TEST_F(ApplyPlanTest, DirectoryInsteadOfPlanCannotBeRead) {
    ApplyPlan plan;
    std::string error;
    EXPECT_FALSE(updater::read_apply_plan(dir, plan, error));
    EXPECT_EQ(error, "cannot read apply plan");
}

// Fails the test with the text and the message if parsing fails, but still returns the plan, so
// the caller's own checks run as well.
ApplyPlan parse_plan(const std::string& text) {
    ApplyPlan plan;
    std::string error;
    EXPECT_TRUE(updater::parse_apply_plan_text(text, plan, error)) << text << ": " << error;
    return plan;
}

// No member is required: a missing one is no error and leaves its field empty, zero or false. A
// caller has to check for itself what it cannot do without.
TEST_F(ApplyPlanTest, EmptyObjectGivesDefaults) {
    const ApplyPlan plan = parse_plan("{}");
    EXPECT_TRUE(plan.install_dir.empty());
    EXPECT_TRUE(plan.updater_dir.empty());
    EXPECT_TRUE(plan.staging_dir.empty());
    EXPECT_TRUE(plan.target_exe.empty());
    EXPECT_TRUE(plan.downloaded_bundles.empty());
    EXPECT_TRUE(plan.bundles.empty());
    EXPECT_EQ(plan.build_number, 0);
    EXPECT_TRUE(plan.platform.empty());
    EXPECT_TRUE(plan.mapcache_content_id.empty());
    EXPECT_FALSE(plan.restart);
    EXPECT_TRUE(plan.session_token.empty());
}

// A value of the wrong kind counts as missing, and nothing is converted: the string "123" gives
// build 0, and the number 1 does not switch `restart` on. The plan as a whole still reads.
TEST_F(ApplyPlanTest, MistypedMembersFallBackToDefaults) {
    const ApplyPlan plan = parse_plan(
        "{\"install_dir\":5,\"updater_dir\":null,\"build_number\":\"123\",\"restart\":1,"
        "\"platform\":true,\"session_token\":[],\"downloaded_bundles\":{\"a\":\"b\"},"
        "\"bundles\":{\"file\":\"x\"}}");
    EXPECT_TRUE(plan.install_dir.empty());
    EXPECT_TRUE(plan.updater_dir.empty());
    EXPECT_EQ(plan.build_number, 0);
    EXPECT_FALSE(plan.restart);
    EXPECT_TRUE(plan.platform.empty());
    EXPECT_TRUE(plan.session_token.empty());
    EXPECT_TRUE(plan.downloaded_bundles.empty());
    EXPECT_TRUE(plan.bundles.empty());
}

// Also fixes three lenient habits of the reader: a fraction is cut off (123.9 gives 123), list
// elements that are no strings are skipped, so four entries give two bundles, and an unknown
// member is ignored.
TEST_F(ApplyPlanTest, ScalarsAndDownloadedBundlesAreRead) {
    const ApplyPlan plan = parse_plan(
        "{\"install_dir\":\"/games/app\",\"updater_dir\":\"/games/app/mydata\","
        "\"staging_dir\":\"/games/app/mydata/staging\",\"target_exe\":\"/games/app/game.exe\","
        "\"build_number\":123.9,\"platform\":\"win32\",\"mapcache_content_id\":\"mc-1\","
        "\"restart\":true,\"session_token\":\"tok\","
        "\"downloaded_bundles\":[\"/d/one.zip\",7,\"/d/two.zip\",null],\"other\":1}");
    EXPECT_EQ(updater::path_to_utf8(plan.install_dir), "/games/app");
    EXPECT_EQ(updater::path_to_utf8(plan.updater_dir), "/games/app/mydata");
    EXPECT_EQ(updater::path_to_utf8(plan.staging_dir), "/games/app/mydata/staging");
    EXPECT_EQ(updater::path_to_utf8(plan.target_exe), "/games/app/game.exe");
    EXPECT_EQ(plan.build_number, 123);
    EXPECT_EQ(plan.platform, "win32");
    EXPECT_EQ(plan.mapcache_content_id, "mc-1");
    EXPECT_TRUE(plan.restart);
    EXPECT_EQ(plan.session_token, "tok");
    ASSERT_EQ(plan.downloaded_bundles.size(), 2u);
    EXPECT_EQ(updater::path_to_utf8(plan.downloaded_bundles[0]), "/d/one.zip");
    EXPECT_EQ(updater::path_to_utf8(plan.downloaded_bundles[1]), "/d/two.zip");
}

// The reader does not clear the lists it fills: one entry before and one read make two, the new
// one last. Reusing a plan object for a second read would therefore mix the two plans.
TEST_F(ApplyPlanTest, ReaderAppendsToTheSequencesItIsGiven) {
    ApplyPlan plan;
    plan.downloaded_bundles.push_back("first.zip");
    std::string error;
    ASSERT_OK(updater::parse_apply_plan_text("{\"downloaded_bundles\":[\"second.zip\"]}", plan, error),
              error);
    ASSERT_EQ(plan.downloaded_bundles.size(), 2u);
    EXPECT_EQ(updater::path_to_utf8(plan.downloaded_bundles[1]), "second.zip");
}

// The keep rule: one bundle object and whether the reader keeps it.
TEST_F(ApplyPlanTest, KeepRuleDropsBundlesThatCannotBeApplied) {
    struct Case {
        const char* name;
        const char* bundle;
        bool kept;
    };
    // A bundle stays if it has a file name and a checksum that is not empty, and also something to
    // do: a usable `files` entry, a usable `removed` entry, or the mode "full" in exactly that
    // spelling. Entries of the wrong kind are dropped first, so {"x":1} counts as no files at all.
    const Case cases[] = {
        {"files listed", R"({"file":"a.zip","checksum":"c","files":{"x":"1"}})", true},
        {"removed listed", R"({"file":"a.zip","checksum":"c","removed":["x"]})", true},
        {"full mode without entries", R"({"file":"a.zip","checksum":"c","mode":"full"})", true},
        {"no entries", R"({"file":"a.zip","checksum":"c"})", false},
        {"mode in other case", R"({"file":"a.zip","checksum":"c","mode":"Full"})", false},
        {"other mode", R"({"file":"a.zip","checksum":"c","mode":"patch"})", false},
        {"no checksum", R"({"file":"a.zip","files":{"x":"1"}})", false},
        {"empty checksum", R"({"file":"a.zip","checksum":"","files":{"x":"1"}})", false},
        {"no file", R"({"checksum":"c","files":{"x":"1"}})", false},
        {"files of other kinds only", R"({"file":"a.zip","checksum":"c","files":{"x":1}})", false},
        {"files as array", R"({"file":"a.zip","checksum":"c","files":["x"]})", false},
        {"removed of other kinds only", R"({"file":"a.zip","checksum":"c","removed":[1,null]})", false},
        {"not an object", R"(["a.zip"])", false},
    };
    for (const Case& c : cases) {
        // A dropped bundle is no error: parse_plan expects success in every row, and only the
        // count shows the loss.
        const ApplyPlan plan = parse_plan(std::string("{\"bundles\":[") + c.bundle + "]}");
        EXPECT_EQ(plan.bundles.size(), c.kept ? 1u : 0u) << c.name;
    }
}

// The order of bundles and of `removed` is kept from the text, while `files` comes out sorted by
// path, whatever order the text had.
TEST_F(ApplyPlanTest, BundlesKeepPlanOrderAndFilesKeyOrder) {
    const ApplyPlan plan = parse_plan(
        R"({"bundles":[)"
        R"({"file":"2.zip","checksum":"c2","files":{"z":"1","a/b":"2","a":"3","n":4},"removed":["r1",5,"r0"]},)"
        R"({"file":"dropped.zip"},)"
        R"({"file":"1.zip","checksum":"c1","hash_algorithm":"crc32","size_bytes":1234567890123,)"
        R"("mode":"full","from_build":-2,"to_build":3.7,"min_files_threshold":"9"}]})");
    ASSERT_EQ(plan.bundles.size(), 2u);
    const PlanBundle& first = plan.bundles[0];
    EXPECT_EQ(first.file, "2.zip");
    // Read as z, a/b, a and given back as a, a/b, z. The fourth entry, "n", is gone because its
    // value is a number.
    std::vector<std::string> keys;
    for (const auto& entry : first.files) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "a/b", "z"}));
    EXPECT_EQ(first.removed, (std::vector<std::string>{"r1", "r0"}));
    const PlanBundle& second = plan.bundles[1];
    EXPECT_EQ(second.file, "1.zip");
    EXPECT_EQ(second.hash_algorithm, "crc32");
    // Larger than 32 bits can hold, so a narrower field or conversion on the way would show.
    EXPECT_EQ(second.size_bytes, 1234567890123ull);
    EXPECT_EQ(second.mode, "full");
    EXPECT_EQ(second.from_build, -2);
    // 3.7 is cut to 3, and below the string "9" is not taken for a number, which leaves 0.
    EXPECT_EQ(second.to_build, 3);
    EXPECT_EQ(second.min_files_threshold, 0);
}

// The keep rule belongs to the reading of the plan's list. Read alone, a bundle comes back even
// without a checksum, so callers have to check it themselves.
TEST_F(ApplyPlanTest, ReadPlanBundleAppliesNoKeepRule) {
    updater::JsonValue value;
    std::string error;
    ASSERT_TRUE(updater::parse_json(R"({"file":"a.zip","size_bytes":-5})", value, error)) << error;
    const PlanBundle bundle = updater::read_plan_bundle(value);
    EXPECT_EQ(bundle.file, "a.zip");
    // A negative size cannot be held in an unsigned field; it becomes 0 rather than wrapping to a
    // huge number.
    EXPECT_EQ(bundle.size_bytes, 0u);
    EXPECT_TRUE(bundle.checksum.empty());
}

// A bundle with numbers at the ends of their ranges (2^64 - 1 and 2^31 - 1) and with `files` given
// out of order, so that the written text shows the sorting.
PlanBundle sample_bundle() {
    PlanBundle bundle;
    bundle.file = "bundle.zip";
    bundle.checksum = "ab12";
    bundle.hash_algorithm = "crc32";
    bundle.size_bytes = 18446744073709551615ull;
    bundle.mode = "patch";
    bundle.from_build = -1;
    bundle.to_build = 2147483647;
    bundle.min_files_threshold = 0;
    bundle.files = {{"b.txt", "2"}, {"a.txt", "1"}};
    bundle.removed = {"old.txt", "gone/x.txt"};
    return bundle;
}

// Compares the bytes exactly: the order of the members is fixed, there are no spaces and no
// newline at the end. Adding or moving a member in the writer means changing this text too.
TEST_F(ApplyPlanTest, WriterComposesOneCompactLine) {
    ApplyPlan plan;
    plan.install_dir = "/games/app";
    plan.updater_dir = "/games/app/mydata";
    plan.staging_dir = "/games/app/mydata/staging";
    plan.target_exe = "/games/app/game.exe";
    plan.downloaded_bundles = {"/d/one.zip", "/d/two.zip"};
    plan.bundles = {sample_bundle()};
    plan.build_number = -42;
    plan.platform = "win32";
    plan.mapcache_content_id = "mc";
    plan.restart = true;
    plan.session_token = "tok";
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    EXPECT_EQ(read_file(path),
              "{\"install_dir\":\"/games/app\",\"updater_dir\":\"/games/app/mydata\","
              "\"staging_dir\":\"/games/app/mydata/staging\",\"target_exe\":\"/games/app/game.exe\","
              "\"build_number\":-42,\"platform\":\"win32\",\"mapcache_content_id\":\"mc\","
              "\"restart\":true,\"session_token\":\"tok\","
              "\"downloaded_bundles\":[\"/d/one.zip\",\"/d/two.zip\"],\"bundles\":["
              "{\"file\":\"bundle.zip\",\"checksum\":\"ab12\",\"hash_algorithm\":\"crc32\","
              "\"size_bytes\":18446744073709551615,\"mode\":\"patch\",\"from_build\":-1,"
              "\"to_build\":2147483647,\"min_files_threshold\":0,"
              "\"files\":{\"a.txt\":\"1\",\"b.txt\":\"2\"},\"removed\":[\"old.txt\",\"gone/x.txt\"]}]}");
}

// A plan of many files is handed to the file in parts; it reads back whole.
TEST_F(ApplyPlanTest, WriterOfALargePlanWritesItInParts) {
    ApplyPlan plan;
    plan.install_dir = "/games/app";
    PlanBundle bundle = sample_bundle();
    // Counting from 100000 keeps all names the same length. An entry takes 29 bytes with its
    // quotes and comma, so the files alone come to about 580000 bytes.
    for (int i = 0; i < 20000; ++i) bundle.files.assign("data/file" + std::to_string(100000 + i), "0000abcd");
    for (int i = 0; i < 3000; ++i) bundle.removed.push_back("old/" + std::to_string(i));
    plan.bundles = {bundle};
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    std::string text;
    // Composes the bundle in one piece in memory. Finding it unbroken in the file shows that
    // nothing is lost or doubled where two parts meet.
    updater::write_plan_bundle(text, bundle);
    EXPECT_NE(read_file(path).find(text), std::string::npos);
    ApplyPlan read;
    ASSERT_OK(updater::read_apply_plan(path, read, error), error);
    ASSERT_EQ(read.bundles.size(), 1u);
    // Compares the contents as well, since a text that looks right must also get through the
    // reader.
    EXPECT_EQ(read.bundles[0].files, bundle.files);
    EXPECT_EQ(read.bundles[0].removed, bundle.removed);
}

// The folder "sub" does not exist beforehand, so the writer has to create it. Empty lists are
// written as [] and not left out.
TEST_F(ApplyPlanTest, WriterOfEmptyPlanClosesEmptyLists) {
    const auto path = dir / "sub" / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, ApplyPlan{}, error), error);
    EXPECT_EQ(read_file(path),
              "{\"install_dir\":\"\",\"updater_dir\":\"\",\"staging_dir\":\"\",\"target_exe\":\"\","
              "\"build_number\":0,\"platform\":\"\",\"mapcache_content_id\":\"\",\"restart\":false,"
              "\"session_token\":\"\",\"downloaded_bundles\":[],\"bundles\":[]}");
}

// The writer filters nothing. A bundle without a file name or checksum is written in full and
// disappears only when the plan is read back.
TEST_F(ApplyPlanTest, WriterWritesBundlesTheKeepRuleWouldDrop) {
    std::string text;
    PlanBundle empty;
    updater::write_plan_bundle(text, empty);
    EXPECT_EQ(text,
              "{\"file\":\"\",\"checksum\":\"\",\"hash_algorithm\":\"\",\"size_bytes\":0,\"mode\":\"\","
              "\"from_build\":0,\"to_build\":0,\"min_files_threshold\":0,\"files\":{},\"removed\":[]}");
}

TEST_F(ApplyPlanTest, WriterFailsOnDirectoryTarget) {
    const auto path = dir / "apply_plan.json";
    // Writing a file below the plan's own path turns that path into a directory, which cannot be
    // opened as a file.
    write_file(path / "occupied", "");
    std::string error;
    EXPECT_FALSE(updater::write_apply_plan(path, ApplyPlan{}, error));
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
}

// What survives a write and a read: texts and paths with non-ASCII letters,
// quotes, backslashes (in texts) and control bytes.
TEST_F(ApplyPlanTest, RoundTripGivesBackThePlan) {
    // The count 8 covers "soh", the byte 1 and " nul"; the zero byte is added on its own because a
    // plain literal would end at it.
    const std::string awkward = std::string("q\"uo\\te \xC3\xA9\xE6\x97\xA5 tab\t nl\n cr\r bs\b ff\f ") +
                                std::string("soh\x01 nul", 8) + std::string(1, '\0') + " us\x1f del\x7f";
    // What comes back: tab, newline, return, backspace and form feed survive, the control bytes
    // 0x01, 0x00 and 0x1F each turn into "?", and 0x7F stays. The loss is expected behaviour, so
    // such texts do not compare equal after a round trip.
    const std::string awkward_back =
        std::string("q\"uo\\te \xC3\xA9\xE6\x97\xA5 tab\t nl\n cr\r bs\b ff\f ") + "soh? nul? us? del\x7f";
    // The literal is split after \x9C because the "b" and "e" of "ber" are hex digits and would be
    // read as part of the escape.
    const std::string dir_utf8 =
        "/spiele/\xC3\x9C"
        "ber \"quoted\"/\xE6\x97\xA5\xE6\x9C\xAC";

    ApplyPlan plan;
    plan.install_dir = updater::path_from_utf8(dir_utf8);
    plan.updater_dir = updater::path_from_utf8(dir_utf8 + "/mydata");
    // A control byte in a path gets the same treatment as one in a text: it comes back as "?".
    plan.staging_dir = updater::path_from_utf8(dir_utf8 + "/mydata/staging \x01");
    plan.target_exe = updater::path_from_utf8(dir_utf8 + "/game \xC3\xA9.exe");
    // The second name holds a character outside the 16-bit range, which takes four bytes in UTF-8
    // and two units in a Windows path.
    plan.downloaded_bundles = {updater::path_from_utf8(dir_utf8 + "/a.zip"),
                               updater::path_from_utf8("/x/\xF0\x9F\x98\x80.zip")};
    PlanBundle kept = sample_bundle();
    kept.file = awkward;
    kept.files = {{awkward, awkward}, {"data\\sub\\file.txt", "c\"s"}};
    kept.removed = {awkward, "dir\\old.txt"};
    // Has no entries at all, so only its mode "full" keeps it through the reading.
    PlanBundle full_only = sample_bundle();
    full_only.mode = "full";
    full_only.files.clear();
    full_only.removed.clear();
    // Loses its checksum and stands in the middle of the list, so the bundle after it must move up
    // to index 1 in what is read.
    PlanBundle dropped = sample_bundle();
    dropped.checksum.clear();
    plan.bundles = {kept, dropped, full_only};
    plan.build_number = 2024;
    plan.platform = awkward;
    plan.mapcache_content_id = "\xE2\x82\xAC id";
    plan.restart = true;
    plan.session_token = awkward;

    // The folder name is not ASCII either, so creating the folder and opening the file go through
    // the same path conversion as the plan's contents.
    const auto path = dir / updater::path_from_utf8("\xC3\xA9t\xC3\xA9") / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    ApplyPlan back;
    ASSERT_OK(updater::read_apply_plan(path, back, error), error);

    EXPECT_EQ(updater::path_to_utf8(back.install_dir), dir_utf8);
    EXPECT_EQ(updater::path_to_utf8(back.updater_dir), dir_utf8 + "/mydata");
    EXPECT_EQ(updater::path_to_utf8(back.staging_dir), dir_utf8 + "/mydata/staging ?");
    EXPECT_EQ(updater::path_to_utf8(back.target_exe), dir_utf8 + "/game \xC3\xA9.exe");
    ASSERT_EQ(back.downloaded_bundles.size(), 2u);
    EXPECT_EQ(updater::path_to_utf8(back.downloaded_bundles[0]), dir_utf8 + "/a.zip");
    EXPECT_EQ(updater::path_to_utf8(back.downloaded_bundles[1]), "/x/\xF0\x9F\x98\x80.zip");
    EXPECT_EQ(back.build_number, 2024);
    EXPECT_EQ(back.platform, awkward_back);
    EXPECT_EQ(back.mapcache_content_id, "\xE2\x82\xAC id");
    EXPECT_TRUE(back.restart);
    EXPECT_EQ(back.session_token, awkward_back);

    // Three were written; the one without a checksum is gone.
    ASSERT_EQ(back.bundles.size(), 2u);
    const PlanBundle& first = back.bundles[0];
    EXPECT_EQ(first.file, awkward_back);
    EXPECT_EQ(first.checksum, kept.checksum);
    EXPECT_EQ(first.hash_algorithm, kept.hash_algorithm);
    // 2^64 - 1 has no exact double; the nearest one is 2^64, beyond the range.
    EXPECT_EQ(first.size_bytes, 0u);
    EXPECT_EQ(first.mode, kept.mode);
    EXPECT_EQ(first.from_build, kept.from_build);
    EXPECT_EQ(first.to_build, kept.to_build);
    EXPECT_EQ(first.min_files_threshold, kept.min_files_threshold);
    // Relative paths inside bundles are texts, not paths: backslashes stay.
    const std::map<std::string, std::string> files = {{awkward_back, awkward_back},
                                                      {"data\\sub\\file.txt", "c\"s"}};
    EXPECT_EQ(first.files, files);
    // The backslash stays a backslash here too, and the order is the written one.
    EXPECT_EQ(first.removed, (std::vector<std::string>{awkward_back, "dir\\old.txt"}));
    EXPECT_EQ(back.bundles[1].mode, "full");
    EXPECT_TRUE(back.bundles[1].files.empty());
}

// The reader takes numbers as doubles, which hold every whole number up to 2^53 = 9007199254740992
// exactly. 2^53 + 1 is the first that cannot be held, so larger sizes may come back changed.
TEST_F(ApplyPlanTest, SizesUpToTwoToThe53SurviveTheRoundTrip) {
    ApplyPlan plan;
    PlanBundle bundle = sample_bundle();
    bundle.size_bytes = 9007199254740992ull;
    plan.bundles = {bundle};
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    ApplyPlan back;
    ASSERT_OK(updater::read_apply_plan(path, back, error), error);
    ASSERT_EQ(back.bundles.size(), 1u);
    EXPECT_EQ(back.bundles[0].size_bytes, 9007199254740992ull);
}

// A plan of `files` entries in one full bundle, as the client writes it.
std::string plan_of_files(int files) {
    std::string text =
        R"({"install_dir":"/games/app","updater_dir":"/games/app/mydata","session_token":"tok",)"
        R"("bundles":[{"file":"full.zip","checksum":"c","mode":"full","files":{)";
    // A new folder starts every 1000 files. Below 10000 files each entry takes 33 bytes with its
    // comma, so 6000 of them make about 198000 bytes. The tests that expect more than three reads
    // depend on that length.
    for (int i = 0; i < files; ++i) {
        if (i > 0) text += ",";
        text +=
            "\"data/d" + std::to_string(i / 1000) + "/f" + std::to_string(100000 + i) + ".dat\":\"b8320b52\"";
    }
    return text + R"(},"removed":["old.dat"]}]})";
}

// What a plan holds, as the writer puts it.
std::string written(const std::filesystem::path& path, const ApplyPlan& plan) {
    std::string error;
    EXPECT_OK(updater::write_apply_plan(path, plan, error), error);
    return read_file(path);
}

// The file read in chunks gives what its text gives whole: the same plan or
// the same message, wherever a fault lies.
TEST_F(ApplyPlanTest, PlanFileReadsAsItsText) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string many = plan_of_files(6000);  // about three chunks
    // Three times the chunk size, so the name begins in one chunk, fills at least one more and
    // ends in a later one.
    const std::string long_path = std::string(3 * updater::kJsonChunkSize, 'p');
    // The faults lie at both ends on purpose: in the first chunk, with much text still unread, and
    // in the last, where everything before it was already taken in.
    const Case cases[] = {
        {"a few files", plan_of_files(3)},
        {"files over several chunks", many},
        {"a path longer than a chunk",
         R"({"bundles":[{"file":"f.zip","checksum":"c","files":{")" + long_path + R"(":"1","q":"2"}}]})"},
        {"a fault in the first chunk", "{\"bundles\":[{\"file\":trux" + many},
        {"a fault in the last chunk", many.substr(0, many.size() - 3)},
        {"trailing data after chunks", many + " {}"},
        {"not an object", "[" + many + "]"},
    };
    for (const Case& c : cases) {
        const auto path = dir / "apply_plan.json";
        write_file(path, c.text);
        ApplyPlan from_file;
        std::string file_error;
        const bool file_ok = updater::read_apply_plan(path, from_file, file_error);
        ApplyPlan from_text;
        std::string text_error;
        const bool text_ok = updater::parse_apply_plan_text(c.text, from_text, text_error);
        // The parser over the whole text is the yardstick; the file must agree with it on success
        // and on the exact message.
        EXPECT_EQ(file_ok, text_ok) << c.name;
        EXPECT_EQ(file_error, text_error) << c.name;
        if (file_ok && text_ok) {
            EXPECT_TRUE(written(dir / "a.json", from_file) == written(dir / "b.json", from_text)) << c.name;
        }
    }
}

// Each read of the file in turn fails, until the plan reads: wherever it
// comes, and even after a fault in the text, the message is the file's.
TEST_F(ApplyPlanTest, AFailedReadAnywhereInThePlanCannotBeRead) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // once no read fails
    };
    const std::string many = plan_of_files(6000);
    // The second row's text is bad from the start, yet a read that fails later must still win.
    // That holds only if the reader goes through the rest of the file before it reports the fault
    // in the text.
    const Case cases[] = {
        {"a plan", many, ""},
        {"a fault in the first chunk", "{\"bundles\":[{\"file\":trux" + many, "invalid true literal"},
    };
    for (const Case& c : cases) {
        const auto path = dir / "apply_plan.json";
        write_file(path, c.text);
        int failing = 1;
        // Has no upper bound: it ends when `failing` is past the last read, because then nothing
        // fails and the message is no longer the file's.
        for (;; ++failing) {
            // Removes the failure of the round before, which would otherwise still be set beside
            // the new one.
            updater::clear_fs_failures();
            updater::inject_fs_failure(updater::FsOp::read, failing, updater_test::kUnretriedErrorCode);
            ApplyPlan plan;
            std::string error;
            const bool ok = updater::read_apply_plan(path, plan, error);
            // The message decides and not `ok`, since the row with the bad text never succeeds.
            if (error != "cannot read apply plan") {
                // An empty message in the row stands for a plan that reads.
                EXPECT_EQ(ok, *c.message == '\0') << c.name;
                EXPECT_EQ(error, c.message) << c.name;
                break;
            }
            EXPECT_FALSE(ok) << c.name;
        }
        // The reads in the middle of the file were among those that failed.
        EXPECT_GT(failing, 3) << c.name;
    }
}

// A plan that another process cuts short while it is read, just before any
// of its reads, fails as a plan that cannot be read: the bytes that were
// there when it was opened are all read, or none of it counts.
TEST_F(ApplyPlanTest, APlanCutShortWhileReadCannotBeRead) {
    // Longer than three chunks, so there are reads in the middle to cut at.
    const std::string text = plan_of_files(6000);
    const auto path = dir / "apply_plan.json";
    int cut = 1;
    for (;; ++cut) {
        // Written again each time, as the round before cut the file short.
        write_file(path, text);
        updater::clear_fs_failures();
        // Runs just before read number `cut` and leaves only the chunks already read: nothing for
        // the first read, one chunk for the second. The reader then meets the end of the file
        // early and must not take it for the real end.
        updater::inject_fs_action(updater::FsOp::read, cut, [&] {
            std::filesystem::resize_file(path,
                                         static_cast<std::uintmax_t>(cut - 1) * updater::kJsonChunkSize);
        });
        ApplyPlan plan;
        std::string error;
        // Success means that the file is no longer cut before the reader has all of it, which ends
        // the loop.
        if (updater::read_apply_plan(path, plan, error)) break;
        EXPECT_EQ(error, "cannot read apply plan") << "cut at read " << cut;
    }
    // Makes sure the loop did not end at once: the cuts at reads 1, 2 and 3 were all refused.
    EXPECT_GT(cut, 3);
}

// The size limit of the whole-file reading holds for the plan read in
// chunks: one byte over it is refused before anything is read.
TEST_F(ApplyPlanTest, PlanOverTheSizeLimitCannotBeRead) {
    struct Case {
        const char* name;
        unsigned long size;
        const char* message;
    };
    // Both files fail, and the message tells why. At the limit the file is read, and the zero
    // bytes after the object count as trailing data; one byte more and it is refused for its size.
    const Case cases[] = {
        {"at the limit", updater::kMaxTextFileSize, "unexpected trailing json data"},
        {"one byte over", updater::kMaxTextFileSize + 1, "cannot read apply plan"},
    };
    for (const Case& c : cases) {
        const auto path = dir / "apply_plan.json";
        write_file(path, "{}");
        // Sparse: the bytes after the object are zeros that nothing writes.
        std::filesystem::resize_file(path, c.size);
        ApplyPlan plan;
        std::string error;
        EXPECT_FALSE(updater::read_apply_plan(path, plan, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
    }
}

// A value and its members in a text that tells every kind apart.
std::string describe(const updater::JsonValue& value) {
    switch (value.kind) {
        case updater::JsonKind::Null:
            return "null";
        case updater::JsonKind::Bool:
            return value.boolean ? "true" : "false";
        case updater::JsonKind::Number:
            return std::to_string(value.number);
        case updater::JsonKind::String:
            return "s" + std::to_string(value.string.size()) + ":" + value.string;
        case updater::JsonKind::Array: {
            std::string text = "[";
            for (const updater::JsonValue& element : value.array) text += describe(element) + ",";
            return text + "]";
        }
        case updater::JsonKind::Object: {
            std::string text = "{";
            // Members are put down in the order they are stored, so a difference in order shows up
            // as well.
            for (const auto& member : value.object)
                text += std::to_string(member.first.size()) + ":" + member.first + "=" +
                        describe(member.second) + ",";
            return text + "}";
        }
    }
    return "?";
}

// Puts the root first and then one line for each file table, with its paths and checksums in table
// order. Tables are held apart from the root, so comparing the root alone would miss their
// entries.
std::string describe(const updater::CompactDocument& document) {
    std::string text = describe(document.root);
    for (const auto& table : document.file_tables) {
        text += "\n" + table.first + ":";
        for (std::size_t i = 0; i < table.second.size(); ++i)
            text += " " + std::string(table.second.path(i)) + "=" + std::string(table.second.checksum(i));
    }
    return text;
}

// The document reader over parts of any size reads each plan as it reads
// the whole text: a part's end falls on each side of every token, inside
// the tables too.
TEST_F(ApplyPlanTest, PlanDocumentInPartsReadsAsTheWholeText) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string long_path(5000, 'a');
    // Besides sound plans there are tables with repeated names, values of the wrong kind, `files`
    // that is no object, and texts that break off or go wrong inside a table. For these the reader
    // has to stop with the same message whatever the size of the parts.
    const Case cases[] = {
        {"a few files", plan_of_files(3)},
        {"bundles and files",
         R"({"build_number":7,"bundles":[{"file":"a.zip","files":{"b":"2","a":"1","a":"3"}},)"
         R"({"file":"b.zip","files":{"x":1,"y":{"z":"w"},"v":["u"],"t":"s"},"removed":["r"]}],"restart":true})"},
        {"files twice and bundles twice",
         R"({"bundles":[{"files":{"a":"1"},"files":{"b":"2"}}],"bundles":[{"files":{"c":"A"\"}}]})"},
        {"files not an object", R"({"bundles":[{"files":["a"]},{"files":"x"},{"files":null}]})"},
        {"a long path", R"({"bundles":[{"files":{")" + long_path + R"(":"1"}}]})"},
        {"cut in a table", R"({"bundles":[{"files":{"a":"1","b":)"},
        {"a fault in a table", R"({"bundles":[{"files":{"a":"1","b":nul}}]})"},
        {"too deep in a table", R"({"bundles":[{"files":{"a":)" + std::string(600, '[')},
    };
    // Parts of 1 byte put a boundary between any two bytes; 4093 is shorter than the 5000-byte
    // path, so one part ends inside it.
    const std::size_t parts[] = {1, 2, 3, 7, 4093};
    // Where the plan reader keeps its tables.
    const std::vector<updater::DocumentPlace> places = {{{false, "bundles"}, {true, {}}, {false, "files"}}};
    for (const Case& c : cases) {
        updater::CompactDocument whole;
        std::string whole_error;
        // Read once per row, as the result every size of part is measured against.
        const bool whole_ok = updater::read_compact_document(c.text, places, whole, whole_error);
        for (const std::size_t part : parts) {
            TextInParts input(c.text, part);
            updater::CompactDocument document;
            std::string error;
            const bool ok = updater::read_compact_document(input, places, document, error);
            EXPECT_EQ(ok, whole_ok) << c.name << ", parts of " << part;
            EXPECT_EQ(error, whole_error) << c.name << ", parts of " << part;
            // After a failure only the messages are compared; what the document holds by then is
            // left open.
            if (ok && whole_ok) {
                EXPECT_EQ(describe(document), describe(whole)) << c.name << ", parts of " << part;
            }
        }
    }
}

}  // namespace
