// Windows-only behaviour of the documents and text files: drive letters and
// backslash separators in plan paths, paths without a UTF-8 form, and a
// target that another handle holds open.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/documents/updater_state.h"
#include "updater/json/json_escape.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"

using updater::ApplyPlan;
using updater_test::list_files;
using updater_test::read_file;
using updater_test::TempDirTest;
using updater_test::write_file;

namespace {

// No failure is injected in these tests, so the plain temporary directory will do: the failing
// writes run into a real open handle or a real directory.
class DocumentsWin32Test : public TempDirTest {};

TEST_F(DocumentsWin32Test, BackslashPathsAreWrittenWithSlashes) {
    ApplyPlan plan;
    plan.install_dir = L"D:\\Games\\App\\bin";
    plan.updater_dir = L"D:\\Games\\App\\bin\\mydata";
    plan.staging_dir = L"\\\\server\\share\\staging";
    plan.target_exe = L"D:\\Games\\App\\bin\\game.exe";
    plan.downloaded_bundles = {L"C:\\Users\\p\\a.zip", L"relative\\b.zip"};
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    const std::string text = read_file(path);
    // Tests the start of the document, which fixes the order of the first four members as well as
    // the slashes. The network path keeps both of its leading separators.
    EXPECT_EQ(text.rfind("{\"install_dir\":\"D:/Games/App/bin\",\"updater_dir\":\"D:/Games/App/bin/mydata\","
                         "\"staging_dir\":\"//server/share/staging\","
                         "\"target_exe\":\"D:/Games/App/bin/game.exe\",",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"downloaded_bundles\":[\"C:/Users/p/a.zip\",\"relative/b.zip\"]"),
              std::string::npos)
        << text;

    ApplyPlan back;
    ASSERT_OK(updater::read_apply_plan(path, back, error), error);
    // native() gives the stored text without converting separators, so it shows that reading
    // leaves the slashes as written. A plan that has been written and read back is therefore not
    // the same text as the original, and comparing paths as strings would fail.
    EXPECT_EQ(back.install_dir.native(), L"D:/Games/App/bin");
    EXPECT_EQ(back.target_exe.native(), L"D:/Games/App/bin/game.exe");
    ASSERT_EQ(back.downloaded_bundles.size(), 2u);
    EXPECT_EQ(back.downloaded_bundles[1].native(), L"relative/b.zip");
    // Still the same places to the file system.
    EXPECT_EQ(back.install_dir.lexically_normal(), plan.install_dir.lexically_normal());
}

TEST_F(DocumentsWin32Test, PlanReadsBackslashesInDocumentPaths) {
    const auto path = dir / "apply_plan.json";
    // Four backslashes in this literal are two in the file, the JSON escape for one. The reader
    // keeps that separator as it stands: the slashes come from the writer alone.
    write_file(path, "{\"install_dir\":\"D:\\\\Games\\\\App\",\"target_exe\":\"D:/Games/App/g\\u00e9.exe\"}");
    ApplyPlan plan;
    std::string error;
    ASSERT_OK(updater::read_apply_plan(path, plan, error), error);
    EXPECT_EQ(plan.install_dir.native(), L"D:\\Games\\App");
    // A \u escape reads as "?": the name is not decoded.
    EXPECT_EQ(plan.target_exe.native(), L"D:/Games/App/g?.exe");
}

TEST_F(DocumentsWin32Test, PathWithoutUtf8FormIsWrittenInFallbackForm) {
    ApplyPlan plan;
    // 0xD800 is the first half of a surrogate pair, and the "b" after it is no second half. A wide
    // path can hold that, but it has no valid UTF-8 form.
    const std::wstring lone_surrogate = std::wstring(L"C:\\x\\a") + wchar_t(0xD800) + L"b";
    plan.install_dir = lone_surrogate;
    plan.target_exe = L"C:\\ok\\game.exe";
    const std::string fallback = updater::path_to_utf8(plan.install_dir);
    // The generic form in the code page, the surrogate as its default character.
    EXPECT_EQ(fallback, "C:/x/a?b");
    const auto path = dir / "apply_plan.json";
    std::string error;
    ASSERT_OK(updater::write_apply_plan(path, plan, error), error);
    const std::string text = read_file(path);
    // The fallback loses information: "C:/x/a?b" no longer names the original directory. The write
    // still succeeds, so the caller is not told of the loss.
    EXPECT_NE(text.find("\"install_dir\":\"" + updater::json_escape(fallback) + "\","), std::string::npos)
        << text;
    // The fallback is chosen path by path; a good path in the same plan is written as usual.
    EXPECT_NE(text.find("\"target_exe\":\"C:/ok/game.exe\","), std::string::npos) << text;
}

TEST_F(DocumentsWin32Test, TargetHeldOpenIsLeftIntactWithNoTemporary) {
    const auto path = dir / "state.json";
    write_file(path, "previous");
    // The C runtime opens without FILE_SHARE_DELETE, so replacing the file
    // by a rename fails while this handle is open.
    std::FILE* held = updater::open_file(path, "rb");
    ASSERT_NE(held, nullptr);
    std::string error;
    updater::UpdaterState state;
    state.installed_build = 2;
    const bool ok = updater::write_updater_state(state, path, error);
    // Closed straight after the write and before the expectations: the handle has to be open
    // during the attempt, and must be gone before the file is read again and the temporary
    // directory is removed.
    std::fclose(held);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
    EXPECT_EQ(read_file(path), "previous");
    // As with an injected failure, the temporary file is gone.
    EXPECT_EQ(list_files(dir), std::vector<std::string>{"state.json"});
}

TEST_F(DocumentsWin32Test, MessagesNameTheTargetWithBackslashes) {
    const auto path = dir / "sub" / "state.json";
    // Puts a file below "state.json", which makes the target itself a directory with something in
    // it. A text file cannot take its place.
    write_file(path / "occupied", "");
    std::string error;
    EXPECT_FALSE(updater::write_text_file(path, "x", error));
    EXPECT_EQ(error, "cannot open file for writing: " + updater::path_text(path));
    // The literal stands for single backslashes. Messages show a path with the platform's own
    // separators, unlike the slashes written into a plan.
    EXPECT_NE(error.find("\\sub\\state.json"), std::string::npos) << error;
}

}  // namespace
