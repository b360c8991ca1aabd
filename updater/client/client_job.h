// The client's jobs, each from a manifest (a URL or a local file) to its end:
// check, update, verify and repair. These are what a game, a launcher and
// kovrel-update-tool call; nothing a client needs lives only in the tool.
// A job reports through three sinks (log lines, progress, player-facing
// notes), stops when its cancel flag is set, and ends with one JobResult
// whose code tells the kind of failure apart from its message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "updater/apply/updater.h"

namespace updater {

namespace fs = std::filesystem;

enum class JobKind { check, update, verify, repair };

// The kind of a job's end. The numbers are part of the C interface and of
// the tool's JSON lines: they never change, new kinds are only added.
enum class JobCode : int {
    ok = 0,
    failed = 1,        // any failure no other code names
    bad_argument = 2,  // the request itself is wrong (no manifest, a key file that does not read, ...)
    refused = 3,       // signature, trust, expiry, downgrade, a checksum or document the update rejects
    network = 4,       // a download or fetch that failed (after its retries)
    disk_full = 5,     // not enough free space, or the disk filled up
    busy = 6,          // another update of this installation is running, or an apply is in progress
    cancelled = 7,     // the cancel flag was set; the installation is as it was
    damaged = 8,       // verify: the check ran and found missing or damaged files
};

// What a job is doing, in the order a job goes through them.
enum class JobPhase : int {
    starting = 0,
    fetching_manifest = 1,  // the manifest and its signature
    checking = 2,           // signature, trust, the installed build
    scanning = 3,           // hashing the installation against the build's index
    downloading = 4,        // bundles, the index, entries by range
    staging = 5,            // extracting, rebuilding deltas, verifying staged files
    launching = 6,          // the helper put in place and started (or the plan handed back)
    done = 7,
};

const char* job_kind_name(JobKind kind);    // "check", "update", "verify", "repair"
const char* job_code_name(JobCode code);    // "ok", "failed", "bad_argument", ...
const char* job_phase_name(JobPhase phase); // "starting", "fetching_manifest", ...

// A snapshot of a job's progress. Totals are 0 while unknown; "done" never
// passes a non-zero total.
struct JobProgress {
    JobPhase phase = JobPhase::starting;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_per_second = 0;  // of the current download; 0 elsewhere
    std::string name;                    // the file or document being worked on; may be empty
};

struct JobRequest {
    JobKind kind = JobKind::update;
    std::string manifest;   // "https://..." / "http://..." (URL form), else a local manifest file (UTF-8)
    fs::path install_dir;
    fs::path downloads_dir;  // local form of update: where the bundles are; empty: beside the manifest
    std::vector<fs::path> trusted_key_files;  // minisign public keys; any one may sign
    bool allow_unsigned = false;              // excludes trusted keys; never silent (a note says so)
    bool allow_downgrade = false;
    bool full = false;  // verify: hash every file, the record's stamps not trusted
    fs::path restart_exe;                // the game to start after the apply; empty: no restart
    std::string platform = "win32";      // recorded in state.json
    fs::path helper;                     // a helper executable the caller names; may be empty
    fs::path helper_beside;              // a helper beside the calling program; may be empty
    // false: the helper is put in place but not started; the result names
    // the plan file and its command line, for a client that launches it.
    bool launch_helper = true;
    std::string ca_file;           // URL form: PEM of a private CA; empty: the system's store
    std::uint64_t max_rate = 0;    // URL form: bytes per second; 0: no limit
};

struct JobResult {
    JobCode code = JobCode::failed;
    std::string message;                 // the error text on failure; empty on success
    std::int32_t installed_build = 0;    // 0 when unknown
    std::int32_t offered_build = 0;      // the manifest's build; 0 when no manifest was read
    bool update_available = false;       // check and update: the manifest offers another build
    bool up_to_date = false;             // nothing to do (update: at the build; repair: intact)
    std::string patch_notes;             // the manifest's
    std::string route;                   // "patch", "entries", "full" or "" (none chosen)
    std::string route_why;               // one line on why
    std::uint64_t bytes_to_fetch = 0;    // check: what the update would fetch by that route
    std::uint64_t bytes_fetched = 0;     // update and repair: body bytes received over all downloads
    std::uint64_t files_checked = 0;     // verify and repair
    std::uint64_t files_missing = 0;
    std::uint64_t files_damaged = 0;
    bool signed_manifest = false;        // the manifest's signature was checked against a trusted key
    std::string signer;                  // the key id that signed it
    fs::path plan_file;                  // update and repair with launch_helper false: the plan
    fs::path helper_exe;                 // ... and the helper to start with it
    std::wstring helper_command_line;    // ... and its command line, as launch_helper would pass it
};

// Player-facing lines, for a console or a launcher's own text: "manifest
// signed by trusted key ...", the route and why, each missing or damaged
// file, the warning of an unauthenticated update. Log lines ("[Updater]
// ...") are internals and go to the Updater's log instead.
struct JobNote {
    enum class Kind { info, warning, route, finding } kind = Kind::info;
    std::string text;
    std::string path;   // finding: the file
    std::string state;  // finding: "missing", "damaged" or "not a file"
};

struct JobSinks {
    LogSink log;                                            // must hold a callable
    std::function<void(const JobProgress& progress)> progress;  // may be empty
    std::function<void(const JobNote& note)> note;              // may be empty
};

// Runs one job on the calling thread. `cancel`, when set by any thread,
// ends the job with JobCode::cancelled and the message "cancelled" at its
// next check (a download stops and keeps its ".part" file for the next
// run; nothing staged is launched; the lock is released; the installation
// is as it was). Past the helper's start a cancel changes nothing. Never
// throws; every failure is a code and a message in `result`. The return
// value is result.code == JobCode::ok. All sinks are called on this thread.
bool run_client_job(const JobRequest& request, const JobSinks& sinks, const std::atomic<bool>* cancel,
                    JobResult& result);

// The code for a failure's error text, by the module's messages (exposed for
// tests and for callers that run the module's lower operations themselves).
JobCode classify_job_error(const std::string& error);

}  // namespace updater
