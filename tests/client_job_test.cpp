// The client's jobs in process against real servers on 127.0.0.1: a build
// packed and signed into nginx's root, an installation of the build before,
// and check, update, verify and repair run on it, with their codes, their
// notes, their progress and cancels at several moments.
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include "tests/support/build_trees.h"
#include "tests/support/download_servers.h"
#include "tests/support/test_support.h"
#include "updater/client/client_job.h"
#include "updater/client/job_progress.h"
#include "updater/client/update_download.h"
#include "updater/client/url_manifest.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/json/text_file.h"
#include "updater/pack/pack.h"
#include "updater/platform/file_lock.h"
#include "updater/signing/minisign.h"

namespace updater {
namespace {

using updater_test::file_exists;
using updater_test::read_file;
using updater_test::read_tree;
using updater_test::TempDirTest;
using updater_test::Tree;
using updater_test::write_file;
using updater_test::write_tree;

// A query no cache has seen, added to the query a URL has (a signed link's
// token stays), before the fragment, which is never fetched.
TEST(CacheBustingUrlTest, AddsAFreshQueryParameter) {
    // The expected text stops at the "=" because the value after it differs on each call, so only
    // the prefix can be written down.
    struct Case {
        const char* name;
        const char* url;
        const char* expected_prefix;
    };
    const Case cases[] = {
        {"no query", "https://cdn.example/k/manifest.json",
         "https://cdn.example/k/manifest.json?kovrel-fresh="},
        {"a token in the query", "https://cdn.example/m.json?token=x",
         "https://cdn.example/m.json?token=x&kovrel-fresh="},
        {"a fragment", "https://cdn.example/m.json#part", "https://cdn.example/m.json?kovrel-fresh="},
    };
    // For the fragment case, "m.json#part" must become "m.json?kovrel-fresh=" plus a value: the
    // "#part" is dropped before the parameter goes on, since anything after a "#" would not reach
    // the server.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string busted = cache_busting_url(c.url);
        EXPECT_EQ(busted.compare(0, std::string(c.expected_prefix).size(), c.expected_prefix), 0) << busted;
        // Matching the prefix alone would also pass with an empty value; being longer than the
        // prefix shows that a value follows.
        EXPECT_GT(busted.size(), std::string(c.expected_prefix).size());
        EXPECT_EQ(busted.find('#'), std::string::npos);
        // The same URL goes in twice and must come out different, so the value cannot be computed
        // from the URL alone.
        EXPECT_NE(busted, cache_busting_url(c.url)) << "a new one each time";
    }
}

// The directory comes from the build as a macro. The tests read the running servers' ports and the
// ca.pem from it, and publish their builds below its root folder.
const fs::path kServerDir = KOVREL_DOWNLOAD_SERVERS;

// init.lua, a.dat and big.bin depend on the number while same.dat does not, so a comparison with
// build(7) or build(8) tells which build a directory holds. The four entries are also what the
// verify test counts as files checked; adding a file here changes that number.
Tree build(int number) {
    const std::string n = std::to_string(number);
    return {{"init.lua", "-- build " + n + "\n"},
            {"data/a.dat", "a of build " + n},
            {"data/same.dat", "the same in every build"},
            {"maps/big.bin", updater_test::edited_pack_file(number, 1024 * 1024)}};
}

// Everything one job reported, in the order in which its sinks were called, beside the result it
// filled in.
struct JobRun {
    JobResult result;
    std::vector<JobNote> notes;
    std::vector<JobProgress> progress;
    std::vector<std::string> log;
    // SIZE_MAX stands for a cancel that the progress sink never set. It is larger than any index
    // into the progress records, so a simple comparison with their count tells the two apart.
    std::size_t cancelled_at = SIZE_MAX;  // the progress record on which the cancel was set
    // Searches for a part of the text in the notes only; a line that went to the log sink does not
    // count as said.
    bool said(const std::string& text) const {
        for (const JobNote& note : notes)
            if (note.text.find(text) != std::string::npos) return true;
        return false;
    }
    // Joins notes, log lines and the result's message for the output of a failed expectation,
    // where the job's own account is needed to see what went wrong.
    std::string all_notes() const {
        std::string text;
        for (const JobNote& note : notes) text += note.text + "\n";
        for (const std::string& line : log) text += line + "\n";
        return text + "message: " + result.message;
    }
};

// Each test gets fresh keys and freshly published folders in SetUp, then makes installations with
// installation(), describes a job with request() and runs it through run_job().
class ClientJobTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        const auto settings = updater_test::download_server_settings(kServerDir);
        // This has to come before the at() calls, which would throw on a missing port instead of
        // saying that the servers are not running.
        ASSERT_EQ(settings.count("https_port"), 1u) << "servers not started: " << path_text(kServerDir);
        https = "https://127.0.0.1:" + settings.at("https_port") + "/";
        fault = "http://127.0.0.1:" + settings.at("fault_port") + "/";
        // A name of its own per test, so that the fault server's request
        // counts start from one.
        served = "j" + dir.filename().string();
        // The name becomes part of URLs as well as a folder name, so characters other than letters
        // and digits turn into underscores: "ab-1.x" becomes "ab_1_x". isalnum is undefined for
        // negative values, hence the cast to unsigned char.
        for (char& c : served)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        std::string error;
        SecretKey key;
        PublicKey public_key;
        ASSERT_OK(generate_key_pair(key, public_key, error), error);
        write_file(dir / "studio.pub", compose_public_key(public_key));
        // A second, unrelated pair. Nothing is signed with it; its public half lets a test trust a
        // key that did not make the signature.
        SecretKey other;
        PublicKey other_public;
        ASSERT_OK(generate_key_pair(other, other_public, error), error);
        write_file(dir / "other.pub", compose_public_key(other_public));
        // The base URL "./" keeps the bundles beside the manifest, so this one folder serves both
        // through the server and as a local path.
        publish(key, "./", root() / "8");
        // The same with the manifest's own tables, as pack wrote manifests
        // before they left them to the index; without_index() takes it.
        publish(key, "./", root() / "tables", true);
        // The same build whose manifest sends every file through the fault
        // server's "stall": half of each body, then four seconds of silence.
        publish(key, fault + "stall/" + served + "/stalled/", root() / "stalled");
        // Another, for a second stall (the fault acts on a path's first request).
        publish(key, fault + "stall/" + served + "/stalled2/", root() / "stalled2");
    }

    // The published folders lie under the servers' shared root, outside the test's temporary
    // directory, so the base class does not remove them. The error_code overload keeps a failed
    // removal from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root(), ec);
        TempDirTest::TearDown();
    }

    // The server's root folder and the URL must agree on the path below them: root() / "8" on disk
    // is what url("8") names as https, then served, then "/8/manifest.json". Changing one without
    // the other turns every server test into a failed download.
    fs::path root() const { return kServerDir / "root" / served; }
    std::string url(const std::string& folder) const {
        return https + served + "/" + folder + "/manifest.json";
    }

    // A folder of pack's old form without its index: the bundle is chosen by
    // the build.
    fs::path without_index() {
        // The copy is made on the first call and reused afterwards, so several cases of one test
        // can ask for it. Only the manifest, its signature and the two bundles are copied; the
        // signature stays valid because the manifest's bytes are unchanged.
        const fs::path folder = dir / "noindex";
        if (file_exists(folder)) return folder;
        fs::create_directories(folder);
        for (const char* name :
             {"manifest.json", "manifest.json.minisig", "build-8-from-7.zip", "build-8-full.zip"})
            fs::copy_file(root() / "tables" / name, folder / name);
        return folder;
    }

    // Packs build 8 with a patch from build 7 into `out` and signs the manifest. base_url decides
    // where the manifest sends a client for its files, which is how the stalling variants differ
    // from the plain one.
    void publish(const SecretKey& key, const std::string& base_url, const fs::path& out,
                 bool manifest_tables = false) {
        write_tree(dir / "build7", build(7));
        write_tree(dir / "build8", build(8));
        PackRequest request;
        request.new_build_dir = dir / "build8";
        request.previous_build_dir = dir / "build7";
        request.from_build = 7;
        request.build_number = 8;
        request.out_dir = out;
        request.base_url = base_url;
        request.manifest_tables = manifest_tables;
        Updater updater;
        updater.log = [](const std::string&) {};
        PackSummary summary;
        std::string error;
        ASSERT_OK(pack_update(updater, request, summary, error), error);
        std::string signature;
        // The signature covers the manifest's bytes as they lie on disk, so this has to follow
        // pack_update, and nothing may rewrite the manifest afterwards.
        ASSERT_OK(sign_data(key, read_file(summary.manifest_path), "timestamp:0\tfile:manifest.json",
                            signature, error),
                  error);
        write_file(out / "manifest.json.minisig", signature);
    }

    // An installation of `build_number` with the files of `files`, its
    // updater directory holding a helper (never started here) and state.json.
    fs::path installation(std::int32_t build_number, const Tree& files) {
        // The counter gives each call its own directory (install1, install2 and so on), so cases
        // in a loop do not see each other's downloads, plans or locks.
        const fs::path install = dir / ("install" + std::to_string(++installs));
        write_tree(install, files);
        write_file(install / "mydata" / "KOVRELUpdateApply.exe", "a helper, not started by these tests");
        UpdaterState state;
        // The recorded build and the files are independent: a test may record build 6 over the
        // files of build 7 to steer the choice of route. Both numbers are set alike, so the
        // recorded build also counts as verified.
        state.installed_build = state.verified_build = build_number;
        state.platform = "win32";
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does
        // not compile in a function that returns a path.
        EXPECT_TRUE(write_updater_state(state, install / "mydata" / "state.json", error)) << error;
        return install;
    }

    // The starting point for most jobs here: the right key trusted, no unsigned manifests asked
    // for. Tests alter the returned copy for the case they need.
    JobRequest request(JobKind kind, const fs::path& install, const std::string& manifest) const {
        JobRequest job;
        job.kind = kind;
        job.manifest = manifest;
        job.install_dir = install;
        job.trusted_key_files = {dir / "studio.pub"};
        // The first four characters match both http and https. Only such manifests need the test
        // servers' own certificate authority; a local path leaves ca_file as it was.
        if (manifest.compare(0, 4, "http") == 0) job.ca_file = path_to_utf8(kServerDir / "ca.pem");
        // With this off, a job that prepares an update hands back the plan and the command line
        // instead of starting the placeholder helper file, which is not a program.
        job.launch_helper = false;
        return job;
    }

    // Runs the job; `cancel_when` (may be empty) sets the cancel flag from
    // the progress sink when it returns true.
    static JobRun run_job(const JobRequest& request, std::function<bool(const JobProgress&)> cancel_when = {},
                          std::atomic<bool>* flag = nullptr) {
        JobRun run;
        std::atomic<bool> own{false};
        // A test that cancels from another thread passes its own flag; otherwise the local one
        // serves. The job gets the address in both cases, so the flag has to live until
        // run_client_job returns.
        std::atomic<bool>& cancel = flag ? *flag : own;
        JobSinks sinks;
        sinks.log = [&run](const std::string& line) { run.log.push_back(line); };
        sinks.note = [&run](const JobNote& note) { run.notes.push_back(note); };
        // The record is stored before the predicate runs, so size() - 1 is the index of the very
        // record that triggered the cancel. Testing the flag first makes the predicate fire once
        // and keeps cancelled_at from moving to a later record.
        sinks.progress = [&](const JobProgress& progress) {
            run.progress.push_back(progress);
            if (cancel_when && !cancel && cancel_when(progress)) {
                cancel = true;
                run.cancelled_at = run.progress.size() - 1;
            }
        };
        const bool ok = run_client_job(request, sinks, &cancel, run.result);
        // Checked on every run, whatever the test is about: the returned bool must be true exactly
        // when the code is ok.
        EXPECT_EQ(ok, run.result.code == JobCode::ok);
        return run;
    }

    std::string https, fault, served;
    int installs = 0;
};

// Finds out by taking the lock and giving it back at once, so a job that ended without releasing
// it shows up as false. The caller must not hold the lock itself while asking.
bool lock_is_free(const fs::path& install) {
    Updater updater;
    updater.log = [](const std::string&) {};
    FileLock lock;
    std::string error;
    const bool free = lock_installation(updater, install, lock, error);
    unlock_file(lock);
    return free;
}

TEST(ClientJobNames, EveryCodeAndPhaseHasItsName) {
    EXPECT_STREQ(job_kind_name(JobKind::check), "check");
    EXPECT_STREQ(job_kind_name(JobKind::repair), "repair");
    // The position in this list is the number expected of each code, from ok as 0 to damaged as 8.
    // A code inserted in the middle of the enum shifts the ones behind it and fails here; a new
    // one belongs at the end of both.
    const std::vector<std::pair<JobCode, const char*>> codes = {{JobCode::ok, "ok"},
                                                                {JobCode::failed, "failed"},
                                                                {JobCode::bad_argument, "bad_argument"},
                                                                {JobCode::refused, "refused"},
                                                                {JobCode::network, "network"},
                                                                {JobCode::disk_full, "disk_full"},
                                                                {JobCode::busy, "busy"},
                                                                {JobCode::cancelled, "cancelled"},
                                                                {JobCode::damaged, "damaged"}};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(static_cast<int>(codes[i].first), static_cast<int>(i)) << "the numbers never change";
        EXPECT_STREQ(job_code_name(codes[i].first), codes[i].second);
    }
    EXPECT_STREQ(job_phase_name(JobPhase::fetching_manifest), "fetching_manifest");
    EXPECT_STREQ(job_phase_name(JobPhase::done), "done");
}

// The module's messages, as its operations write them, to their kinds.
TEST(ClientJobErrors, MessagesToCodes) {
    // Only the text goes in, so rewording an error elsewhere in the module can silently change the
    // code a client receives. These samples pin the wording down.
    struct Case {
        const char* error;
        JobCode code;
    };
    // Several samples differ only in their ending, where the more specific cause has to win.
    // "download failed" with "HTTP 404" is network, but with "cancelled" it is cancelled; a failed
    // write is disk_full when the system's reason is lack of space, in the POSIX or the Windows
    // wording. A message with no known cause, such as the permission error, ends as failed.
    const std::vector<Case> cases = {
        {"manifest signature: signature made by key 1234, which is not trusted (trusted: 5678)",
         JobCode::refused},
        {"manifest signature missing", JobCode::refused},
        {"no trusted key given; an unauthenticated update is refused unless explicitly allowed",
         JobCode::refused},
        {"manifest expired at 2020-01-01T00:00:00Z", JobCode::refused},
        {"manifest offers build 7, older than the installed build 8", JobCode::refused},
        {"checksum mismatch for /x/build-8-full.zip: got 00, expected 11", JobCode::refused},
        {"build-8-full.zip: checksum algorithm crc32 refused for a signed update: sha256 needed",
         JobCode::refused},
        {"plain http refused: http://example.com/manifest.json", JobCode::refused},
        {"download failed: https://example.com/a.zip: HTTP 404", JobCode::network},
        {"range requests not served: https://example.com/a.zip: 200", JobCode::network},
        {"download failed: https://example.com/a.zip: cancelled", JobCode::cancelled},
        {"cancelled", JobCode::cancelled},
        {"not enough free space for the download: need 10 bytes, 1 available in /x", JobCode::disk_full},
        {"cannot write partial download: /x/a.zip.part (No space left on device)", JobCode::disk_full},
        {"cannot write file: C:/x (There is not enough space on the disk.)", JobCode::disk_full},
        {"another update of this installation is running: /x/mydata/update.lock", JobCode::busy},
        {"an update is being applied: /x/mydata/apply.lock", JobCode::busy},
        {"installation directory not found: /nowhere", JobCode::bad_argument},
        {"cannot read public key: /nowhere.pub", JobCode::bad_argument},
        {"cannot clear staging directory: /x/staging (Permission denied)", JobCode::failed},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_job_error(c.error), c.code) << c.error;
}

// The module's records as a job's progress: the phase by the record's
// stage, bytes or files, the rate of a download.
TEST(ClientJobProgress, RecordsBecomePhases) {
    // One state is shared by all the cases, so their order matters: the rate of a download record
    // depends on the records before it. The phase set here is the one that records without a stage
    // are expected to report.
    JobProgressState state;
    state.phase = JobPhase::downloading;
    // A made-up time instead of the real clock, so the rates come out exact and the test need not
    // wait.
    const auto at = std::chrono::steady_clock::time_point() + std::chrono::seconds(100);
    struct Case {
        const char* stage;
        bool bytes;
        std::uint64_t done, total;
        int after_ms;
        JobPhase phase;
        bool counts_files;
        std::uint64_t rate;
    };
    // The last three rows form one download. The first has nothing to measure against, so its rate
    // is 0; the second has 3000 - 1000 = 2000 bytes in one second. In the third, 4000 agrees with
    // 9000 - 1000 bytes over two seconds, which the count held at 4000 would not give. These rows
    // report bytes although their flag is false, because the stage is empty.
    const std::vector<Case> cases = {
        {"check", true, 10, 100, 0, JobPhase::scanning, false, 0},
        {"verify", false, 2, 5, 0, JobPhase::staging, true, 0},
        {"rebuild", true, 7, 9, 0, JobPhase::staging, false, 0},
        {"extract", true, 5, 9, 0, JobPhase::staging, false, 0},
        {"", false, 1000, 4000, 0, JobPhase::downloading, false, 0},
        {"", false, 3000, 4000, 1000, JobPhase::downloading, false, 2000},
        {"", false, 9000, 4000, 2000, JobPhase::downloading, false, 4000},  // done held at the total
    };
    for (const Case& c : cases) {
        ProgressRecord record;
        record.name = "a.zip";
        record.stage = c.stage;
        record.bytes = c.bytes;
        record.done = c.done;
        record.total = c.total;
        const JobProgress got = job_progress_from(state, record, at + std::chrono::milliseconds(c.after_ms));
        SCOPED_TRACE(std::string(c.stage) + " " + std::to_string(c.done));
        EXPECT_EQ(got.phase, c.phase);
        // Only the pair of counters the case names is compared. The expected value is cut to the
        // total, so the last row's 9000 of 4000 must arrive as 4000.
        EXPECT_EQ(c.counts_files ? got.files_done : got.bytes_done, std::min(c.done, c.total));
        EXPECT_EQ(c.counts_files ? got.files_total : got.bytes_total, c.total);
        EXPECT_EQ(got.bytes_per_second, c.rate);
    }
}

// A check says what the update would be and changes nothing but the
// documents it keeps for the next run.
TEST_F(ClientJobTest, CheckPricesTheUpdateAndWritesNothingElse) {
    struct Case {
        const char* name;
        std::int32_t installed;
        bool url;
        bool index;  // the file index beside a local manifest
        bool available;
        bool up_to_date;
        const char* route;
    };
    // The patch starts from build 7, so only a recorded 7 can use it. Build 6 finds its changed
    // files through the index as single entries, and an unknown build without an index is left
    // with the full bundle. At build 9 the job still ends ok, yet is neither available nor up to
    // date, whereas an update on the same state is refused as a downgrade.
    const std::vector<Case> cases = {
        {"a build behind, from the server", 7, true, true, true, false, "patch"},
        {"two builds behind, from the server", 6, true, true, true, false, "entries"},
        {"a build behind, from pack's folder", 7, false, true, true, false, "patch"},
        {"a build behind, without the index", 7, false, false, true, false, "patch"},
        {"an unknown build, without the index", 0, false, false, true, false, "full"},
        {"at the build", 8, true, true, false, true, ""},
        {"a newer build installed", 9, true, true, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are those of build 7 in every case; only the recorded number changes. The
        // expected results therefore rest on state.json and not on what the files contain.
        const fs::path install = installation(c.installed, build(7));
        const fs::path folder = c.index ? root() / "8" : without_index();
        const JobRun run = run_job(
            request(JobKind::check, install, c.url ? url("8") : path_to_utf8(folder / "manifest.json")));
        ASSERT_EQ(run.result.code, JobCode::ok) << run.all_notes();
        EXPECT_EQ(run.result.offered_build, 8);
        EXPECT_EQ(run.result.installed_build, c.installed);
        EXPECT_EQ(run.result.update_available, c.available);
        EXPECT_EQ(run.result.up_to_date, c.up_to_date);
        EXPECT_TRUE(run.result.signed_manifest);
        EXPECT_EQ(run.result.route, c.route);
        if (c.available) {
            EXPECT_FALSE(run.result.route_why.empty());
            // The amount is only required to be above zero when the bundles would come over the
            // network; for a local folder the test leaves it open.
            if (c.url) {
                EXPECT_GT(run.result.bytes_to_fetch, 0u);
            }
            EXPECT_TRUE(run.said("update through ")) << run.all_notes();
        }
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7));
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
        // The manifest and its signature are expected as a pair, since one is of no use for a
        // later check without the other.
        if (c.url && c.available) {
            EXPECT_TRUE(file_exists(install / "mydata" / "server_manifest.json"));
            EXPECT_TRUE(file_exists(install / "mydata" / "server_manifest.json.minisig"));
        }
        for (const std::string& file : updater_test::list_files(install / "mydata" / "downloads"))
            EXPECT_EQ(file.find(".zip"), std::string::npos) << "a check fetches no bundle: " << file;
        EXPECT_TRUE(lock_is_free(install));
    }
}

// An update from the server for a client that starts the helper itself:
// the plan and the command line handed back, the installation as it was
// until the helper runs, and progress that walks through the phases.
TEST_F(ClientJobTest, UpdateHandsThePlanBack) {
    // The plain path with the shortest distance: build 7 recorded, build 7 on disk and a patch for
    // exactly that step on the server.
    const fs::path install = installation(7, build(7));
    const JobRun run = run_job(request(JobKind::update, install, url("8")));
    ASSERT_EQ(run.result.code, JobCode::ok) << run.all_notes();
    EXPECT_EQ(run.result.installed_build, 7);
    EXPECT_EQ(run.result.offered_build, 8);
    EXPECT_TRUE(run.result.update_available);
    EXPECT_GT(run.result.bytes_fetched, 0u);
    EXPECT_FALSE(run.result.route.empty());
    EXPECT_TRUE(run.said("manifest signed by trusted key ")) << run.all_notes();
    EXPECT_TRUE(run.said("installed build 7 -> 8 through ")) << run.all_notes();
    EXPECT_TRUE(file_exists(run.result.plan_file));
    EXPECT_EQ(run.result.plan_file.filename(), "apply_plan.json");
    EXPECT_EQ(run.result.helper_exe.filename(), "KOVRELUpdateApply.exe");
    // The spaces around the options are part of the search, so an option run together with the
    // value before it does not pass.
    const std::wstring& line = run.result.helper_command_line;
    EXPECT_NE(line.find(L"--kovrel-apply-update --parent-pid "), std::wstring::npos);
    EXPECT_NE(line.find(L" --plan-file "), std::wstring::npos);
    EXPECT_NE(line.find(L" --session-token "), std::wstring::npos);
    EXPECT_TRUE(file_exists(install / "mydata" / "staging")) << "left for the helper";
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7)) << "the helper applies, not the job";
    EXPECT_TRUE(lock_is_free(install));

    // Neighbouring records of the same phase are folded into one entry, which leaves the order of
    // the phases. A phase that is left and entered again appears twice.
    std::vector<JobPhase> phases;
    for (const JobProgress& progress : run.progress) {
        if (phases.empty() || phases.back() != progress.phase) phases.push_back(progress.phase);
        // A total of 0 means that the record does not count in that unit, so there is nothing to
        // compare.
        EXPECT_TRUE(progress.bytes_total == 0 || progress.bytes_done <= progress.bytes_total);
        EXPECT_TRUE(progress.files_total == 0 || progress.files_done <= progress.files_total);
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), JobPhase::starting);
    EXPECT_EQ(phases.back(), JobPhase::done);
    // These phases only have to occur somewhere between the first and the last; neither their
    // order nor a scan is demanded.
    for (JobPhase phase :
         {JobPhase::fetching_manifest, JobPhase::downloading, JobPhase::staging, JobPhase::launching})
        EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << job_phase_name(phase);
}

// Verify finds what is missing or damaged, file by file; repair stages
// just those files for the helper, or says there is nothing to do.
TEST_F(ClientJobTest, VerifyAndRepair) {
    // One file is changed and one is gone, which gives the "1 missing, 1 damaged" expected below.
    // The other two stay intact, so a verify that reports everything would fail too.
    Tree damaged = build(8);
    damaged["data/a.dat"] = "not what build 8 has";
    damaged.erase("init.lua");
    struct Case {
        const char* name;
        JobKind kind;
        bool full;
        Tree files;
        JobCode code;
        std::vector<std::string> said;
    };
    // The same damaged tree leads to two codes: verify reports it as damaged, while repair ends ok
    // because it could stage what was wrong. A repair stays on its build, hence "8 -> 8".
    const std::vector<Case> cases = {
        {"verify, intact", JobKind::verify, false, build(8), JobCode::ok, {"0 missing, 0 damaged"}},
        {"verify --full, damaged",
         JobKind::verify,
         true,
         damaged,
         JobCode::damaged,
         {"missing: init.lua", "damaged: data/a.dat", "1 missing, 1 damaged"}},
        {"repair, intact",
         JobKind::repair,
         false,
         build(8),
         JobCode::ok,
         {"nothing to repair: every file of build 8"}},
        {"repair, damaged",
         JobKind::repair,
         false,
         damaged,
         JobCode::ok,
         {"installed build 8 -> 8 through "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = installation(8, c.files);
        JobRequest job = request(c.kind, install, url("8"));
        job.full = c.full;
        const JobRun run = run_job(job);
        ASSERT_EQ(run.result.code, c.code) << run.all_notes();
        for (const std::string& text : c.said) EXPECT_TRUE(run.said(text)) << text << "\n" << run.all_notes();
        if (c.kind == JobKind::verify) {
            // All four files of the build count as checked, including the missing one.
            EXPECT_EQ(run.result.files_checked, 4u);
            std::size_t findings = 0;
            // The comparison adds 0 or 1 for each note, which counts the findings. There must be
            // one for each bad file: two for the damaged tree, none for the intact one.
            for (const JobNote& note : run.notes) findings += note.kind == JobNote::Kind::finding;
            EXPECT_EQ(findings, run.result.files_missing + run.result.files_damaged);
        }
        // Of the four cases only the damaged repair may leave a plan. The intact repair also ends
        // ok, but is excluded by up_to_date.
        EXPECT_EQ(file_exists(install / "mydata" / "apply_plan.json"),
                  c.kind == JobKind::repair && c.code == JobCode::ok && !run.result.up_to_date);
        // Even the repair leaves the damaged files in place, as staging is all the job does before
        // the helper runs.
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == c.files);
    }
}

// Each kind of failure has its code, set where the step is known, and
// none of these fetches anything past the manifest.
TEST_F(ClientJobTest, FailuresHaveTheirCodes) {
    // `change` gets a request that would succeed and the installation it points at, and spoils one
    // thing in either. Whatever code comes back is then due to that one change.
    struct Case {
        const char* name;
        std::function<void(JobRequest&, const fs::path& install)> change;
        JobCode code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no manifest", [](JobRequest& r, const fs::path&) { r.manifest.clear(); }, JobCode::bad_argument,
         "no manifest given"},
        {"a key file that is not there",
         [this](JobRequest& r, const fs::path&) { r.trusted_key_files = {dir / "none.pub"}; },
         JobCode::bad_argument, "cannot read public key"},
        {"no installation", [this](JobRequest& r, const fs::path&) { r.install_dir = dir / "nowhere"; },
         JobCode::bad_argument, "installation directory not found"},
        {"signed by another key",
         [this](JobRequest& r, const fs::path&) { r.trusted_key_files = {dir / "other.pub"}; },
         JobCode::refused, "manifest signature: "},
        {"a downgrade", [this](JobRequest& r, const fs::path&) { r.install_dir = installation(9, build(7)); },
         JobCode::refused, "older than the installed build 9"},
        {"no manifest there", [this](JobRequest& r, const fs::path&) { r.manifest = url("404"); },
         JobCode::network, "download failed: "},
        {"an apply in progress",
         [](JobRequest&, const fs::path& install) {
             // The file lies in the updater directory before the job starts, so the job has to
             // notice it itself; no other process is involved.
             write_file(install / "mydata" / "apply.lock", "{\"pid\":1}");
         },
         JobCode::busy, "an update is being applied"},
        {"a helper just started",
         [](JobRequest&, const fs::path& install) {
             // The plan is written right before the run, so it looks like one that was handed over
             // a moment ago. The job must refuse and also leave it alone, as the comparison with
             // plan_before checks.
             write_file(install / "mydata" / "apply_plan.json", "{\"build_number\":8}");
         },
         JobCode::busy, "an update helper was started "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = installation(7, build(7));
        JobRequest job = request(JobKind::update, install, url("8"));
        c.change(job, install);
        const fs::path plan = install / "mydata" / "apply_plan.json";
        // A missing plan reads as an empty string both before and after, so one comparison covers
        // the cases without a plan and the one where a plan was planted.
        const std::string plan_before = file_exists(plan) ? read_file(plan) : "";
        const JobRun run = run_job(job);
        EXPECT_EQ(run.result.code, c.code) << run.all_notes();
        EXPECT_NE(run.result.message.find(c.message), std::string::npos) << run.result.message;
        EXPECT_EQ(file_exists(plan) ? read_file(plan) : "", plan_before) << "no plan written";
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7));
        EXPECT_EQ(run.result.bytes_fetched, 0u);
        // front() on an empty list would be undefined, but the message is only evaluated when the
        // expectation fails, and then the list has at least one name.
        EXPECT_TRUE(updater_test::list_files(install / "mydata" / "downloads").empty())
            << updater_test::list_files(install / "mydata" / "downloads").front();
    }

    // Another update of the same installation holds its lock.
    const fs::path install = installation(7, build(7));
    Updater updater;
    updater.log = [](const std::string&) {};
    FileLock held;
    std::string error;
    // The lock is taken by this same process, so the test also requires that a second attempt
    // within one process is turned away.
    ASSERT_OK(lock_installation(updater, install, held, error), error);
    const JobRun run = run_job(request(JobKind::update, install, url("8")));
    // Released before the expectations, when the job has already met it; the results are in `run`
    // and no longer depend on the lock.
    unlock_file(held);
    EXPECT_EQ(run.result.code, JobCode::busy) << run.all_notes();
    EXPECT_NE(run.result.message.find("another update of this installation is running"), std::string::npos);
}

// A cancel at any moment before the hand-off ends the job as cancelled:
// the installation as it was, nothing staged or handed to a helper, the
// lock released, and what a download had fetched kept for the next run.
TEST_F(ClientJobTest, CancelLeavesTheInstallationAsItWas) {
    // What must survive in the downloads folder after the cancel. `nothing` only means that the
    // case demands nothing; it does not require the folder to be empty.
    enum Kept { nothing, part, entries };
    struct Case {
        const char* name;
        std::string manifest;
        std::function<bool(const JobProgress&)> when;
        Kept kept = nothing;   // part: a download cut keeps its ".part"; entries: the fetched entries wait
        bool in_step = false;  // the cancel lands inside a step, which stops short of its total
        // The recorded build picks the route: 7 takes the patch, 0 the full bundle when there is
        // no index, and 6 the single entries.
        std::int32_t installed = 7;
    };
    // The predicate is true for the first record of the phase, so the cancel lands as the phase
    // begins, before its work is done.
    const auto at_phase = [](JobPhase phase) {
        return [phase](const JobProgress& progress) { return progress.phase == phase; };
    };
    // Staging counts bytes while it unpacks or rebuilds and files while it checks the result.
    // Which total is above zero tells the two steps apart, as both report the same phase.
    const auto staging_bytes = [](const JobProgress& p) {
        return p.phase == JobPhase::staging && p.bytes_total > 0;
    };
    const auto staging_files = [](const JobProgress& p) {
        return p.phase == JobPhase::staging && p.files_total > 0;
    };
    const std::string folder = path_to_utf8(root() / "8" / "manifest.json");
    // Taken from the tree itself and not written as a number, because the case below recognises
    // the rebuild by a byte total equal to this size.
    const std::uint64_t big = build(8).at("maps/big.bin").size();  // the file a patch ships as a delta
    // Without the index and the build unknown: the full bundle, extracted whole.
    const std::string full = path_to_utf8(without_index() / "manifest.json");
    const std::vector<Case> cases = {
        {"before the start", url("8"), at_phase(JobPhase::starting)},
        {"during the manifest's fetch", url("8"), at_phase(JobPhase::fetching_manifest)},
        {"during a download from a stalling server", url("stalled"),
         [](const JobProgress& p) { return p.phase == JobPhase::downloading && p.bytes_done > 0; }, part,
         true},
        {"during the scan", folder, at_phase(JobPhase::scanning)},
        {"at the full bundle's extraction", full, staging_bytes, nothing, true, 0},
        // The sink waits out the progress throttle on the smaller entries
        // before it, so that a chunk of the bundle's last, large entry is
        // reported: the cancel is seen before its next chunk.
        {"inside the full bundle's large entry", full,
         [staging_bytes](const JobProgress& p) {
             // Records of other phases return before the sleep, so only the staging is slowed
             // down. The name is tested before the sleep as well, so the cancel is set at once
             // when the large entry shows up.
             if (!staging_bytes(p)) return false;
             if (p.name == "maps/big.bin") return true;
             std::this_thread::sleep_for(std::chrono::milliseconds(130));
             return false;
         },
         nothing, true, 0},
        // The patch's extraction writes a few bytes; its rebuild, big.bin's.
        {"during a delta's rebuild", folder,
         [staging_bytes, big](const JobProgress& p) { return staging_bytes(p) && p.bytes_total == big; },
         nothing, true},
        {"during the staged files' check", folder, staging_files, nothing, true},
        {"before the launch", folder, at_phase(JobPhase::launching)},
        {"during the check of fetched entries", url("8"), staging_files, entries, true, 6},
        {"before the launch of fetched entries", url("8"), at_phase(JobPhase::launching), entries, false, 6},
    };
    // Each case has its own installation but shares the published folders, which the jobs only
    // read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path install = installation(c.installed, build(7));
        JobRequest job = request(JobKind::update, install, c.manifest);
        // A generous limit for the whole run, against a cancel that is noticed only after some
        // long wait.
        const auto started = std::chrono::steady_clock::now();
        const JobRun run = run_job(job, c.when);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        ASSERT_EQ(run.result.code, JobCode::cancelled) << run.all_notes();
        EXPECT_EQ(run.result.message, "cancelled");
        EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7));
        EXPECT_FALSE(file_exists(install / "mydata" / "staging"));
        EXPECT_FALSE(file_exists(install / "mydata" / "apply_plan.json"));
        EXPECT_TRUE(lock_is_free(install));
        bool part_file = false;
        // The size test comes first because size() - 5 would wrap around for a shorter name. For
        // "a.zip.part", ten characters long, the comparison covers the last five.
        for (const std::string& file : updater_test::list_files(install / "mydata" / "downloads"))
            part_file = part_file || (file.size() > 5 && file.compare(file.size() - 5, 5, ".part") == 0);
        // An implication: a part file is required only where the case asks for one, and is
        // tolerated elsewhere.
        EXPECT_TRUE(part_file || c.kept != part) << "the download is resumable";
        if (c.in_step) {
            // Fails if the cancel never fired, as SIZE_MAX is not below the count. It is fatal
            // because the next line uses the value as an index.
            ASSERT_LT(run.cancelled_at, run.progress.size());
            const JobPhase phase = run.progress[run.cancelled_at].phase;
            // Starts behind the record that triggered the cancel. Further records of the same
            // phase are allowed, since a piece already under way may still be reported, but none
            // may reach its total: that would mean the step ran to its end despite the flag.
            for (std::size_t i = run.cancelled_at + 1; i < run.progress.size(); ++i) {
                const JobProgress& p = run.progress[i];
                // Other phases have totals of their own, which say nothing about the step that was
                // cut.
                if (p.phase != phase) continue;
                EXPECT_FALSE(p.bytes_total > 0 && p.bytes_done == p.bytes_total)
                    << "bytes went on: " << p.name;
                EXPECT_FALSE(p.files_total > 0 && p.files_done == p.files_total)
                    << "files went on: " << p.name;
            }
        }
        if (c.kept == entries) {
            // The next run finds every entry fetched and checked.
            const JobRun again = run_job(job);
            ASSERT_EQ(again.result.code, JobCode::ok) << again.all_notes();
            EXPECT_EQ(again.result.route, "entries");
            EXPECT_TRUE(again.said("(0 files staged, ")) << again.all_notes();
            // The space before the 0 matters: without it "10 kept" would match as well.
            EXPECT_FALSE(again.said(" 0 kept from an earlier run")) << again.all_notes();
        }
    }

    // The flag set by another thread while the server stalls.
    const fs::path install = installation(7, build(7));
    // The flag is atomic because the other thread writes it while the job reads it.
    std::atomic<bool> cancel{false};
    std::thread canceller([&cancel] {
        // The delay is well below the four seconds of silence, so the flag is meant to change
        // while the job is waiting for the server and no progress record arrives to carry it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancel = true;
    });
    // No predicate is given, so the sink never touches the flag. The second stalling folder is
    // needed because a case above has already made the first request to the other one.
    const JobRun run = run_job(request(JobKind::update, install, url("stalled2")), {}, &cancel);
    // The thread refers to the local flag and must end before it goes away; destroying a thread
    // that was not joined would also terminate the program.
    canceller.join();
    EXPECT_EQ(run.result.code, JobCode::cancelled) << run.all_notes();
    EXPECT_TRUE(read_tree(install, {"mydata/"}) == build(7));
    EXPECT_TRUE(lock_is_free(install));
}

}  // namespace
}  // namespace updater
