// Verification of staged files against a bundle's checksums, and the
// throttled progress reports that go with it.
#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/staged_verify.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/platform/fault_injection.h"

namespace updater {
namespace {

using updater_test::TempDirTest;
using updater_test::write_file;

// Runs the updater's check of staged files against a bundle's list of names and checksums,
// together with the progress reports it gives. The fixture writes files below dir/staging, lists
// them in a bundle and calls verify_staged_bundle with the log silenced and an optional sink. The
// recorder keeps what reaches that sink, so a test can compare the error text and the reports of
// one run. Two more tests drive the reporter directly with chosen times and counts. A sink holds a
// pointer to its recorder, so the recorder must stay in place while the sink is in use.
struct ProgressRecorder {
    std::vector<ProgressRecord> records;
    ProgressSink sink() {
        return [this](const ProgressRecord& r) { records.push_back(r); };
    }
};

class VerifyTest : public TempDirTest {
protected:
    void TearDown() override {
        // Injected failures are cleared before the base teardown runs, so one left armed by a test
        // cannot hit that teardown or a later test.
        clear_fs_failures();
        TempDirTest::TearDown();
    }
    // Stages `name` with `contents` and lists it with its real checksum.
    void stage(PlanBundle& bundle, const std::string& name, const std::string& contents) {
        write_file(dir / "staging" / name, contents);
        // The checksum is computed from the file on disk, so the write above has to come first;
        // the entry then matches by construction.
        bundle.files.assign(name, file_crc32_text(dir / "staging" / name));
    }
    bool verify(const PlanBundle& bundle, std::string& error, ProgressSink progress = ProgressSink()) {
        Updater updater;
        updater.log = [](const std::string&) {};
        updater.progress = std::move(progress);
        return updater.verify_staged_bundle(dir / "staging", bundle, error);
    }
};

TEST_F(VerifyTest, AllPresentAndMatching) {
    PlanBundle bundle;
    stage(bundle, "a.txt", "alpha");
    stage(bundle, "sub/b.bin", std::string(5000, '\x7f'));
    bundle.files.assign("mydata/user.ini", "deadbeef");  // protected: never looked at
    bundle.files.assign("empty-checksum.txt", "");       // counts without being read
    write_file(dir / "staging" / "empty-checksum.txt", "anything");
    ProgressRecorder progress;
    // A marker value: success has to leave the caller's error text as it was, not clear it.
    std::string error = "unchanged";
    ASSERT_OK(verify(bundle, error, progress.sink()), error);
    EXPECT_EQ(error, "unchanged");

    ASSERT_GE(progress.records.size(), 2u);
    const ProgressRecord& first = progress.records.front();
    EXPECT_EQ(first.name, "");
    EXPECT_EQ(first.done, 0u);
    // Four names are listed but the protected one is left out of the total: a.txt, sub/b.bin and
    // empty-checksum.txt make 3.
    EXPECT_EQ(first.total, 3u);
    EXPECT_EQ(first.percent, 0.0);
    const ProgressRecord& last = progress.records.back();
    EXPECT_EQ(last.name, "");
    EXPECT_EQ(last.done, 3u);
    EXPECT_EQ(last.total, 3u);
    EXPECT_EQ(last.percent, 100.0);
    // The upper limit is the opening, one report for each of the 3 counted files, and the closing.
    // How many of the middle ones appear depends on timing, so the count is not exact.
    EXPECT_LE(progress.records.size(), 5u);

    // Without a sink the result is the same.
    ASSERT_OK(verify(bundle, error), error);
}

TEST_F(VerifyTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(PlanBundle&, const fs::path&)> setup;
        // A function rather than a fixed string, because the mismatch text contains the staging
        // path, which is known only at run time.
        std::function<std::string(const fs::path&)> expected;
    };
    const Case cases[] = {
        {"missing", [](PlanBundle& b, const fs::path&) { b.files.assign("gone.txt", "00000000"); },
         [](const fs::path&) { return std::string("staged file missing: gone.txt"); }},
        {"a directory in its place",
         [](PlanBundle& b, const fs::path& staging) {
             // Writing d/inner makes d a directory. Its checksum is empty, so the failure comes
             // from the check for a regular file and not from a comparison.
             write_file(staging / "d" / "inner", "x");
             b.files.assign("d", "");
         },
         [](const fs::path&) { return std::string("staged file missing: d"); }},
        {"mismatch",
         [](PlanBundle& b, const fs::path& staging) {
             write_file(staging / "m.txt", "abc");
             // A well-formed checksum that differs from the CRC-32 of "abc", 352441c2, so the run
             // gets as far as comparing.
             b.files.assign("m.txt", "00000001");
         },
         [](const fs::path& staging) {
             return "checksum mismatch for " + path_text((staging / "m.txt").lexically_normal()) +
                    ": got 352441c2, expected 00000001";
         }},
        {"traversal", [](PlanBundle& b, const fs::path&) { b.files.assign("a/../../x", ""); },
         [](const fs::path&) { return std::string("path traversal rejected: a/../../x"); }},
        {"unsafe", [](PlanBundle& b, const fs::path&) { b.files.assign("C:x", ""); },
         [](const fs::path&) { return std::string("unsafe path: C:x"); }},
    };
    for (const Case& c : cases) {
        PlanBundle bundle;
        c.setup(bundle, dir / "staging");
        ProgressRecorder progress;
        std::string error;
        EXPECT_FALSE(verify(bundle, error, progress.sink())) << c.name;
        EXPECT_EQ(error, c.expected(dir / "staging")) << c.name;
        ASSERT_EQ(progress.records.size(), 1u) << c.name << ": only the opening report";
    }
}

TEST_F(VerifyTest, TypeQueryThatFailsIsReportedNotCalledMissing) {
    PlanBundle bundle;
    stage(bundle, "a.txt", "alpha");
    // Armed after stage(), so that the file operations of the setup cannot use up the failure
    // meant for verify().
    inject_fs_failure(FsOp::kind, 1, 5);
    std::string error;
    EXPECT_FALSE(verify(bundle, error));
    // rfind with position 0 is a prefix test. The text after the parenthesis is left open.
    EXPECT_EQ(error.rfind("cannot examine staged file: a.txt (", 0), 0u) << error;
}

TEST_F(VerifyTest, AllProtectedGivesOpeningAndClosingAtZero) {
    PlanBundle bundle;
    // Both names lie in protected directories, so nothing is counted: total is 0, and even the
    // closing report says 0 percent, because 0 of 0 is not taken as finished.
    bundle.files.assign("mydata/a", "1");
    bundle.files.assign("_updater/b", "2");
    ProgressRecorder progress;
    std::string error;
    ASSERT_OK(verify(bundle, error, progress.sink()), error);
    ASSERT_EQ(progress.records.size(), 2u);
    for (const ProgressRecord& r : progress.records) {
        EXPECT_EQ(r.done, 0u);
        EXPECT_EQ(r.total, 0u);
        EXPECT_EQ(r.percent, 0.0);
    }
}

TEST_F(VerifyTest, ManyFilesGiveFewerReportsThanFiles) {
    PlanBundle bundle;
    for (int i = 0; i < 300; ++i) stage(bundle, "f" + std::to_string(i) + ".txt", std::to_string(i));
    ProgressRecorder progress;
    std::string error;
    ASSERT_OK(verify(bundle, error, progress.sink()), error);
    // Opening and closing always; one per file would be 302.
    EXPECT_LT(progress.records.size(), 302u);
    // Reports may be dropped on the way, but the closing one must still carry the full count.
    EXPECT_EQ(progress.records.back().done, 300u);
    for (std::size_t i = 1; i < progress.records.size(); ++i)
        EXPECT_GE(progress.records[i].done, progress.records[i - 1].done);
}

TEST(ProgressReporterTest, ThrottleByTheClockGiven) {
    // (name, done, forced, now in ms) -> reported?
    struct Step {
        const char* name;
        std::uint64_t done;
        bool forced;
        std::int64_t now_ms;
        bool reported;
    };
    // The interval runs from the last report made, not from the last call: "c" comes 1 ms after
    // "b" but 120 ms after the opening, so it is reported. That moves the base to 1120, so "d" at
    // 1000 is early, and "e" at 1300 is 180 ms later and passes. The closing comes 1 ms after "e"
    // and passes because it is forced.
    const Step steps[] = {
        {"", 0, true, 1000, true},     // opening
        {"a", 1, false, 1050, false},  // 50 ms after
        {"b", 2, false, 1119, false},  // 119 ms after
        {"c", 3, false, 1120, true},   // 120 ms after
        {"d", 4, false, 1000, false},  // clock went backwards
        {"e", 5, false, 1300, true},   //
        {"", 6, true, 1301, true},     // closing is forced
    };
    ProgressRecorder recorder;
    const ProgressSink sink = recorder.sink();
    ProgressReporter reporter;
    reporter.sink = &sink;
    reporter.total = 8;
    std::size_t expected_count = 0;
    for (const Step& s : steps) {
        // The table is in milliseconds and the reporter's clock in nanoseconds, hence the factor
        // of 1000000.
        report_progress_at(reporter, s.name, s.done, s.forced, s.now_ms * 1000000);
        if (s.reported) ++expected_count;
        // Fatal on purpose: the checks below read back(), which must be the record this step
        // added.
        ASSERT_EQ(recorder.records.size(), expected_count) << s.name << s.done;
        if (s.reported) {
            EXPECT_EQ(recorder.records.back().name, s.name);
            EXPECT_EQ(recorder.records.back().done, s.done);
            EXPECT_EQ(recorder.records.back().total, 8u);
            EXPECT_DOUBLE_EQ(recorder.records.back().percent, s.done * 100.0 / 8.0);
        }
    }

    // An empty sink: nothing, and no state change.
    const ProgressSink empty;
    ProgressReporter silent;
    silent.sink = &empty;
    // Forced, so the throttle cannot be the reason that nothing is marked as reported.
    report_progress(silent, "", 0, true);
    EXPECT_FALSE(silent.reported);
}

TEST(ProgressReporterTest, Percent) {
    struct Case {
        std::uint64_t done, total;
        double percent;
    };
    // A total of 0 gives 0 when nothing is done and 100 when something is, without dividing. More
    // done than the total, 9 of 4, is capped at 100 instead of giving 225.
    const Case cases[] = {{0, 0, 0.0},  {3, 0, 100.0}, {0, 4, 0.0},
                          {1, 4, 25.0}, {4, 4, 100.0}, {9, 4, 100.0}};
    for (const Case& c : cases)
        EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace updater
