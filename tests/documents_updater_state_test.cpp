// The updater state file: the writer's exact text and the reader's fallback
// to the default state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/platform/fault_injection.h"

using updater::UpdaterState;
using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

namespace {

class UpdaterStateTest : public TempDirTest {
protected:
    // Failures are cleared before the base class tears down, so one that is still armed cannot
    // strike file operations there or leak into the next test.
    void TearDown() override {
        updater::clear_fs_failures();
        TempDirTest::TearDown();
    }
};

// Compares the whole text, which pins the member order, the tabs, the missing comma after the last
// member and the final newline. The valid flag is set but has no line of its own, and an empty
// mapcache_content_id is written instead of being left out.
TEST_F(UpdaterStateTest, WriterComposesSevenLines) {
    UpdaterState state;
    state.valid = true;
    state.installed_build = 1234;
    state.verified_build = 1234;
    state.last_full_check = "2024-05-01T13:45:09Z";
    state.platform = "win\"32";
    // "mydata" does not exist yet, so the writer has to create the parent directory itself.
    const auto path = dir / "mydata" / "state.json";
    std::string error;
    ASSERT_OK(updater::write_updater_state(state, path, error), error);
    EXPECT_EQ(read_file(path),
              "{\n"
              "\t\"installed_build\": 1234,\n"
              "\t\"verified_build\": 1234,\n"
              "\t\"last_full_check\": \"2024-05-01T13:45:09Z\",\n"
              "\t\"platform\": \"win\\\"32\",\n"
              "\t\"mapcache_content_id\": \"\"\n"
              "}\n");
}

TEST_F(UpdaterStateTest, NegativeBuildsAreWrittenInPlainDecimal) {
    UpdaterState state;
    state.installed_build = -7;
    // The smallest 32-bit int, written as a subtraction because 2147483648 does not fit an int and
    // a minus sign in front of it would apply to a wider type.
    state.verified_build = -2147483647 - 1;
    const auto path = dir / "state.json";
    std::string error;
    ASSERT_OK(updater::write_updater_state(state, path, error), error);
    const std::string text = read_file(path);
    // The search text runs to the comma and line break, so a number with further digits would not
    // match.
    EXPECT_NE(text.find("\"installed_build\": -7,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"verified_build\": -2147483648,\n"), std::string::npos) << text;
}

// The builds differ, 5 and 4, so that swapped members would show.
TEST_F(UpdaterStateTest, WrittenStateReadsBack) {
    UpdaterState state;
    state.installed_build = 5;
    state.verified_build = 4;
    state.last_full_check = "2024-05-01T13:45:09Z";
    // The two bytes are the UTF-8 form of one accented letter and must pass through unchanged; the
    // tab and the backslash need JSON escapes on the way out and decoding on the way back.
    state.platform = "win32 \xC3\xA9\t\\";
    state.mapcache_content_id = "mc";
    const auto path = dir / "state.json";
    std::string error;
    ASSERT_OK(updater::write_updater_state(state, path, error), error);
    const UpdaterState back = updater::read_updater_state(path);
    // The flag was never set on the state that was written: the reader works it out from the
    // members it finds.
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.installed_build, 5);
    EXPECT_EQ(back.verified_build, 4);
    EXPECT_EQ(back.last_full_check, state.last_full_check);
    EXPECT_EQ(back.platform, state.platform);
    EXPECT_EQ(back.mapcache_content_id, "mc");
}

// The reader returns no error, so valid == false is how a caller learns that nothing usable was
// read. The other fields are checked as well, to show that no part of a bad file gets through.
void expect_default(const UpdaterState& state, const char* name) {
    EXPECT_FALSE(state.valid) << name;
    EXPECT_EQ(state.installed_build, 0) << name;
    EXPECT_EQ(state.verified_build, 0) << name;
    EXPECT_TRUE(state.last_full_check.empty()) << name;
    EXPECT_TRUE(state.platform.empty()) << name;
    EXPECT_TRUE(state.mapcache_content_id.empty()) << name;
}

TEST_F(UpdaterStateTest, UnreadableFilesGiveTheDefaultState) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
    };
    // The third row breaks off at "tru" after three good members. It must still give the default
    // state: the 5s already read are thrown away with the rest.
    const Case cases[] = {
        {"missing", nullptr},
        {"empty", ""},
        {"malformed after good members",
         "{\"installed_build\": 5, \"verified_build\": 5, \"platform\": \"w\", \"x\": tru}"},
        {"array root", "[{\"installed_build\": 5}]"},
        {"number root", "5"},
    };
    for (const Case& c : cases) {
        const auto path = dir / (std::string(c.name) + ".json");
        if (c.contents != nullptr) write_file(path, c.contents);
        expect_default(updater::read_updater_state(path), c.name);
    }
    // A path that exists but is not a regular file is treated like a missing one.
    expect_default(updater::read_updater_state(dir), "directory");
}

// Documents that parse, and whether the state they give is valid.
TEST_F(UpdaterStateTest, ValidNeedsBothBuildsAndAPlatform) {
    struct Case {
        const char* name;
        const char* contents;
        bool valid;
        int installed;
    };
    // An invalid state is not an emptied one. Once the document parses, the members keep what was
    // read: an empty platform gives valid == false with installed_build still 5, and a negative
    // build comes back as -5. A member of the wrong kind reads as its default, so the string "5"
    // gives 0. Callers must check valid before they trust a build number.
    const Case cases[] = {
        {"complete", R"({"installed_build":5,"verified_build":5,"platform":"w"})", true, 5},
        {"member order and extras", R"({"x":[1],"platform":"w","verified_build":5,"installed_build":6})",
         true, 6},
        {"empty platform", R"({"installed_build":5,"verified_build":5,"platform":""})", false, 5},
        {"verified zero", R"({"installed_build":5,"verified_build":0,"platform":"w"})", false, 5},
        {"installed negative", R"({"installed_build":-5,"verified_build":5,"platform":"w"})", false, -5},
        {"build as string", R"({"installed_build":"5","verified_build":5,"platform":"w"})", false, 0},
        {"platform as number", R"({"installed_build":5,"verified_build":5,"platform":1})", false, 5},
    };
    for (const Case& c : cases) {
        const auto path = dir / "state.json";
        write_file(path, c.contents);
        const UpdaterState state = updater::read_updater_state(path);
        EXPECT_EQ(state.valid, c.valid) << c.name;
        EXPECT_EQ(state.installed_build, c.installed) << c.name;
    }
}

TEST_F(UpdaterStateTest, FailedWriteKeepsThePreviousState) {
    const auto path = dir / "state.json";
    const std::string previous = "{\"installed_build\": 3, \"verified_build\": 3, \"platform\": \"w\"}";
    write_file(path, previous);
    UpdaterState state;
    state.installed_build = 9;
    // Makes the rename fail, the step that puts the finished text in place of the old file. The
    // old file must survive because nothing has been written into it before that step.
    updater::inject_fs_failure(updater::FsOp::rename, 1, updater_test::kUnretriedErrorCode);
    std::string error;
    EXPECT_FALSE(updater::write_updater_state(state, path, error));
    // A failed replacement is reported with the open message, and it names the target, not the
    // temporary file.
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
    EXPECT_EQ(read_file(path), previous);
    // The directory holds just the old file, so the temporary was removed after the failure.
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"});
    EXPECT_EQ(updater::read_updater_state(path).installed_build, 3);
}

TEST_F(UpdaterStateTest, WriteBelowRegularFileFails) {
    // A regular file stands where the parent directory should be, so the write fails before any
    // state file is opened.
    write_file(dir / "mydata", "file");
    std::string error;
    EXPECT_FALSE(updater::write_updater_state(UpdaterState{}, dir / "mydata" / "state.json", error));
    // rfind with position 0 is a "starts with" test; the rest of the message is left open.
    EXPECT_EQ(error.rfind("cannot create directory: ", 0), 0u) << error;
}

}  // namespace
