// Hostile plans run through the real helper: keys that reach the protected
// directories by another spelling, keys with control bytes or the names of
// the installer's own side files, a key over a directory, and plan
// directories that would turn the run against the installation. Each row is
// judged by the exit code, the log's last line (and the lines before it that
// matter) and every byte of the tree afterwards, the protected directories
// and the helper's working directory included.
#include "tests/e2e/child_process.h"
#include "tests/e2e/hostile_plans.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"

namespace updater_test {

// The row is value-initialised, so the exit code starts at 0 and the trees, bundles and expected
// lines start empty. A caller sets only what differs, and may overwrite or clear one of the three
// directories afterwards.
HostilePlan hostile_plan(const char* name, const fs::path& root) {
    HostilePlan row{};
    row.name = name;
    row.install_dir = root / "game";
    row.updater_dir = root / "game" / "mydata";
    row.staging_dir = root / "game" / "mydata" / "staging";
    return row;
}

Tree hostile_base_tree() {
    return {{"game/keep.txt", "keep"},
            {"game/mydata/settings.ini", "player settings"},
            {"game/_updater/legacy.txt", "legacy"},
            {"cwd/here.txt", "cwd file"}};
}

namespace {

// Takes the first tree by value, so the caller's copy stays as it was. On a path found in both
// trees the second one wins, which is how a row turns an "old x" of its starting tree into "new x"
// in its expected one.
Tree merged(Tree tree, const Tree& more) {
    for (const auto& file : more) tree[file.first] = file.second;
    return tree;
}

}  // namespace

// Nothing below the staging directory is added here, so a row that had staged files expects them
// gone after success unless it lists them itself.
Tree after_success(Tree tree) {
    return merged(tree, {{"game/mydata/logs/helper.log", "*"}, {"game/mydata/state.json", "*"}});
}

// The staged files survive a failed apply, so the caller has to put them into the tree it passes,
// usually by merging in the row's own starting files.
Tree after_failed_apply(Tree tree) {
    return merged(tree, {{"game/mydata/logs/helper.log", "*"},
                         {"game/mydata/apply_plan.json", "*"},
                         {"game/mydata/apply.failed.lock", "*"}});
}

Tree after_refusal(Tree tree) {
    return merged(tree, {{"game/mydata/logs/helper.log", "*"}, {"game/mydata/apply_plan.json", "*"}});
}

namespace {

constexpr int kHelperTimeoutMs = 60000;
const char kSuccess[] = "[Updater] Helper finished successfully.";

// A JSON string that keeps every byte but the two the syntax needs escaped,
// so that control bytes, NUL included, reach the reader raw.
std::string raw_json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only the quote and the backslash gain a backslash: a\b is written as a\\b. The loop runs
        // over the string's length, not up to a terminator, which is what lets a NUL through.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes the plan by hand instead of through the updater's own writer, so that raw bytes, relative
// paths and missing directories arrive as the row gives them. File keys come out in the map's byte
// order whatever order the row lists them in, while removed entries keep the row's order.
std::string plan_text(const HostilePlan& row) {
    std::string text = "{";
    const std::pair<const char*, const fs::path*> dirs[] = {{"install_dir", &row.install_dir},
                                                            {"updater_dir", &row.updater_dir},
                                                            {"staging_dir", &row.staging_dir}};
    for (const auto& dir : dirs) {
        // An empty directory leaves its key out altogether rather than writing an empty string.
        if (dir.second->empty()) continue;
        text += raw_json_string(dir.first) + ":" + raw_json_string(updater::path_to_utf8(*dir.second)) + ",";
    }
    text += "\"build_number\":7,\"platform\":\"win32\",\"restart\":false,\"downloaded_bundles\":[";
    for (std::size_t i = 0; i < row.downloads.size(); ++i)
        text += (i ? "," : "") + raw_json_string(updater::path_to_utf8(row.downloads[i]));
    text += "],\"bundles\":[";
    for (std::size_t i = 0; i < row.bundles.size(); ++i) {
        text += i ? "," : "";
        text += "{\"file\":\"b.zip\",\"checksum\":\"0\",\"files\":{";
        bool first = true;
        for (const auto& file : row.bundles[i].files) {
            text += (first ? "" : ",") + raw_json_string(file.first) + ":" + raw_json_string(file.second);
            first = false;
        }
        text += "},\"removed\":[";
        for (std::size_t j = 0; j < row.bundles[i].removed.size(); ++j)
            text += (j ? "," : "") + raw_json_string(row.bundles[i].removed[j]);
        text += "]}";
    }
    return text + "]}";
}

bool matches(const std::string& got, const std::string& want) {
    // The emptiness test must come first, since back() on an empty string is undefined. With
    // "abc*" only the first three characters are compared. A log line shorter than the prefix
    // compares as unequal, so it does not match.
    if (!want.empty() && want.back() == '*')
        return got.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
    return got == want;
}

class HostilePlanTest : public TempDirTest {
protected:
    fs::path mydata() const { return dir / "game" / "mydata"; }

    // Runs one row from a cleared directory to the final tree comparison. A failed ASSERT leaves
    // only this function, so the table goes on with the next row, and the trace names the row in
    // each failure message.
    void run(const HostilePlan& row) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        // All rows share the fixture's one directory, so whatever the previous row left has to go
        // first. Removal errors are ignored here, but a leftover file would show up in the list of
        // files compared at the end.
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path(), ec);
        for (const auto& file : merged(hostile_base_tree(), row.before))
            write_file(dir / updater::path_from_utf8(file.first), file.second);
        // The plan goes in after the starting tree, whose settings.ini already calls for this
        // directory. The helper may only be started once both are written, because its working
        // directory "cwd" comes from that tree too.
        const fs::path plan_file = mydata() / "apply_plan.json";
        write_file(plan_file, plan_text(row));

        ChildProcess helper;
        ASSERT_TRUE(start_child(built_program(KOVREL_HELPER_EXE),
                                {"--kovrel-apply-update", "--plan-file", plan_file.u8string()}, dir / "cwd",
                                helper));
        int exit_code = -1;
        // A helper that could not be waited for is killed before the tree is read, as it could
        // otherwise go on writing into a directory that the next row clears.
        if (!wait_child(helper, kHelperTimeoutMs, exit_code)) kill_child(helper);
        EXPECT_EQ(exit_code, row.exit_code);

        const std::string log = read_file(mydata() / "logs" / "helper.log");
        const std::vector<std::string> lines = split_lines(log, log_line_break());
        // Guards back() below: without a log there is no last line to judge.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(matches(lines.back(), row.final_line)) << lines.back();
        // Searches forward only, so the wanted lines must appear in order, with other lines
        // allowed between them. The last log line is left out because final_line covers it: of 4
        // lines, indexes 0 to 2 can match. A missing line drives the index to the end, so the
        // wanted lines after it are reported as well.
        std::size_t next = 0;
        for (const std::string& want : row.lines) {
            while (next + 1 < lines.size() && !matches(lines[next], want)) ++next;
            EXPECT_LT(next + 1, lines.size()) << "missing, or out of order: " << want << "\nlog:\n" << log;
            ++next;
        }

        // The names come from a map and so are in byte order. The comparison is order-sensitive
        // and exact: an extra file fails the row just as a missing one does.
        std::vector<std::string> expected_files;
        for (const auto& file : row.after) expected_files.push_back(file.first);
        EXPECT_EQ(list_files(dir), expected_files) << "log:\n" << log;
        for (const auto& file : row.after) {
            // The path has already been checked above. Only the content of such a file is left
            // open.
            if (file.second == "*") continue;
            EXPECT_EQ(read_file(dir / updater::path_from_utf8(file.first)), file.second) << file.first;
        }
    }
};

// The rows every system shares.
std::vector<HostilePlan> shared_rows(const fs::path& root) {
    const Tree base = hostile_base_tree();
    // Built in pieces because a literal with an embedded NUL would be cut there when converted to
    // a string. This key is three bytes long.
    const std::string nul_key = std::string("x") + '\0' + "y";
    const std::string nul_removed = std::string("keep.txt") + '\0' + ".old";
    std::vector<HostilePlan> rows;

    // Another spelling of the protected directories is skipped like the
    // plain one, with the same line; the rest of the plan goes on.
    HostilePlan row = hostile_plan("protected directories by dot segments", root);
    // Each skipped key has a staged file behind it, so the skip cannot be explained by a missing
    // source.
    row.before = {{"game/mydata/staging/mydata/evil.txt", "evil"},
                  {"game/mydata/staging/MyData/z.txt", "z"},
                  {"game/mydata/staging/_updater/y.txt", "y"},
                  {"game/mydata/staging/ok.txt", "ok"}};
    row.bundles = {
        {{{"./mydata/evil.txt", ""}, {"./MyData/z.txt", ""}, {".//_updater/y.txt", ""}, {"ok.txt", ""}},
         {"./mydata/settings.ini", "./_updater/legacy.txt"}}};
    row.exit_code = 0;
    row.final_line = kSuccess;
    // The order follows the bytes of the keys, not their order in the bundle: after "./" come "/",
    // "M" and "m", with the values 0x2F, 0x4D and 0x6D. The delete lines follow the order of the
    // removed list.
    row.lines = {"[Updater] Skipping protected path: .//_updater/y.txt",
                 "[Updater] Skipping protected path: ./MyData/z.txt",
                 "[Updater] Skipping protected path: ./mydata/evil.txt",
                 "[Updater] Skipping protected delete path: ./mydata/settings.ini",
                 "[Updater] Skipping protected delete path: ./_updater/legacy.txt"};
    row.after = after_success(merged(base, {{"game/ok.txt", "ok"}}));
    rows.push_back(row);

    // The updater directory itself as a key: it is not moved aside.
    row = hostile_plan("the updater directory as a file key", root);
    row.before = {{"game/mydata/staging/mydata", "a file"}};
    row.bundles = {{{{"./mydata", ""}}, {"./mydata"}}};
    row.exit_code = 0;
    row.final_line = kSuccess;
    row.lines = {"[Updater] Skipping protected path: ./mydata",
                 "[Updater] Skipping protected delete path: ./mydata"};
    // The unchanged base tree includes settings.ini, so it also shows that the directory was
    // neither replaced by the staged file nor deleted.
    row.after = after_success(base);
    rows.push_back(row);

    // "x<NUL>y" would name "x" on disk, its side files those of "x".
    row = hostile_plan("NUL byte in a key", root);
    row.before = {{"game/x", "old x"}, {"game/mydata/staging/x", "new x"}};
    row.bundles = {{{{"x", ""}, {nul_key, ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: unsafe path: " + nul_key;
    row.lines = {"[Updater] Apply failed: unsafe path: " + nul_key};
    // "x" sorts before the longer key and is installed before the failure. It stays installed, and
    // its staged copy is still there: a failed apply does not put "old x" back.
    row.after = after_failed_apply(merged(base, {{"game/x", "new x"}, {"game/mydata/staging/x", "new x"}}));
    rows.push_back(row);

    row = hostile_plan("NUL byte in a removed entry", root);
    row.bundles = {{{}, {nul_removed}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: unsafe path: " + nul_removed;
    // The base tree holds keep.txt, the name a reader that stops at the NUL would have deleted,
    // and it must still be there.
    row.after = after_failed_apply(base);
    rows.push_back(row);

    // Installing "init.lua" would remove the other two on its way.
    row = hostile_plan("a file and its side files in one bundle", root);
    row.before = {{"game/init.lua", "old init"},
                  {"game/mydata/staging/init.lua", "new init"},
                  {"game/mydata/staging/init.lua.backup", "listed backup"},
                  {"game/mydata/staging/init.lua.updating", "listed updating"}};
    row.bundles = {{{{"init.lua", ""}, {"init.lua.backup", ""}, {"init.lua.updating", ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: reserved file name rejected: init.lua.backup";
    // init.lua sorts first, yet it still reads "old init": reserved names are rejected before the
    // first file is installed, unlike the NUL key above. The failed marker is expected all the
    // same.
    row.after = after_failed_apply(merged(base, row.before));
    rows.push_back(row);

    // Where letter case does not tell names apart, the second bundle's file
    // would remove the first one's.
    row = hostile_plan("a side-file name in an earlier bundle, in other letter case", root);
    row.before = {{"game/mydata/staging/data/a.txt", "a"}, {"game/mydata/staging/data/A.TXT.Updating", "u"}};
    // The reserved name and the file it belongs to sit in different bundles, so looking at one
    // bundle at a time would not connect them. The message keeps the key's own letter case.
    row.bundles = {{{{"data/A.TXT.Updating", ""}}, {}}, {{{"data/a.txt", ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: reserved file name rejected: data/A.TXT.Updating";
    row.after = after_failed_apply(merged(base, row.before));
    rows.push_back(row);

    // The directory and everything in it stay; nothing after it is installed.
    row = hostile_plan("a file key over a directory", root);
    row.before = {{"game/data/inner.txt", "inner"},
                  {"game/data/sub/deep.txt", "deep"},
                  {"game/mydata/staging/data", "a file"},
                  {"game/mydata/staging/z.txt", "z"}};
    row.bundles = {{{{"data", ""}, {"z.txt", ""}}, {}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: cannot replace directory with file: " +
                     updater::path_text(root / "game" / "data");
    // "data" sorts before "z.txt", so the apply stops before z.txt, which may exist only in
    // staging afterwards.
    row.after = after_failed_apply(merged(base, row.before));
    rows.push_back(row);

    // Plans refused before anything is written: no lock, no file touched.
    const Tree staged = {{"game/mydata/staging/new.txt", "new"}};
    // Accepting one of these plans would leave traces: new.txt appears, and keep.txt, or here.txt
    // in the working directory, disappears.
    const HostileBundle touches_all = {{{"new.txt", ""}}, {"keep.txt", "here.txt"}};
    row = hostile_plan("staging directory is the installation", root);
    // Success removes the staging directory, so here it would take the whole installation with it.
    row.staging_dir = root / "game";
    row.before = staged;
    row.bundles = {touches_all};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: apply plan staging_dir equals or contains install_dir: *";
    row.after = after_refusal(merged(base, staged));
    rows.push_back(row);

    row = hostile_plan("staging directory spelled to hold the installation", root);
    // Resolves step by step to game, the root, game and the root again, which holds the
    // installation, the updater directory and "cwd". Only a check on the resolved path sees this,
    // as the text itself starts below "game".
    row.staging_dir = root / "game" / "mydata" / ".." / ".." / "game" / "..";
    row.before = staged;
    row.bundles = {touches_all};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: apply plan staging_dir equals or contains install_dir: *";
    row.after = after_refusal(merged(base, staged));
    rows.push_back(row);

    row = hostile_plan("staging directory is the updater directory", root);
    // Removing this staging directory after success would take the player's settings along with
    // it.
    row.staging_dir = root / "game" / "mydata";
    row.before = staged;
    row.bundles = {touches_all};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: apply plan staging_dir equals or contains updater_dir: *";
    row.after = after_refusal(merged(base, staged));
    rows.push_back(row);

    // It would install into, and delete from, the helper's working directory.
    row = hostile_plan("no installation directory", root);
    // The cleared path drops the key from the plan, and the helper reports the missing directory
    // as an empty one.
    row.install_dir.clear();
    // The staged here.txt has other content than the one in "cwd", so an overwrite there would
    // show and not only a deletion.
    row.before = merged(staged, {{"game/mydata/staging/here.txt", "replaced"}});
    row.bundles = {{{{"new.txt", ""}, {"here.txt", ""}}, {"here.txt"}}};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: apply plan install_dir is empty";
    row.after = after_refusal(merged(base, row.before));
    rows.push_back(row);

    row = hostile_plan("relative staging directory", root);
    row.staging_dir = "staging";
    row.before = staged;
    row.bundles = {touches_all};
    row.exit_code = 1;
    row.final_line = "[Updater] Helper failed: apply plan staging_dir is not an absolute path: staging";
    row.after = after_refusal(merged(base, staged));
    rows.push_back(row);

    // A path below a regular file cannot exist, and absence is success.
    row = hostile_plan("downloaded bundle below a regular file", root);
    // The row has no bundles and never creates a staging directory, and the run must still
    // succeed. keep.txt has to survive as a file.
    row.downloads = {root / "game" / "keep.txt" / "b.zip"};
    row.exit_code = 0;
    row.final_line = kSuccess;
    row.after = after_success(base);
    rows.push_back(row);
    return rows;
}

TEST_F(HostilePlanTest, Table) {
    std::vector<HostilePlan> rows = shared_rows(dir);
    for (HostilePlan& row : platform_hostile_plans(dir)) rows.push_back(row);
    for (const HostilePlan& row : rows) run(row);
}

}  // namespace
}  // namespace updater_test
