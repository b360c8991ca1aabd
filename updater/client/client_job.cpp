// The client's jobs from a manifest to their end, through the module's own
// operations: the manifest fetched and checked, the installation's lock,
// then the check's price, the verify's findings, or the update's downloads,
// staging and hand-off to the helper.
#include "updater/client/client_job.h"

#include "updater/client/client_update.h"
#include "updater/client/helper_update.h"
#include "updater/client/job_progress.h"
#include "updater/client/update_download.h"
#include "updater/client/url_manifest.h"
#include "updater/client/verify_install.h"
#include "updater/common/path_text.h"
#include "updater/documents/updater_state.h"
#include "updater/download/range_fetch.h"
#include "updater/download/url_reference.h"
#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/file_lock.h"
#include "updater/platform/fs.h"
#include "updater/prepare/helper_launch.h"
#include "updater/signing/manifest_trust.h"

namespace updater {
namespace {

struct InstallationLock {
    FileLock lock;
    ~InstallationLock() { unlock_file(lock); }
};

// Clears a staged update that will not be launched: nothing else would
// apply or remove it, and it can hold gigabytes of rebuilt files. Fetched
// entries go back where the next run looks for them after a cancel.
struct StagedScope {
    fs::path staging_dir;
    fs::path entries_dir;
    const std::atomic<bool>* cancel;
    ~StagedScope() {
        if (!staging_dir.empty())
            clear_unlaunched_staging(staging_dir, entries_dir, cancel && cancel->load());
    }
};

const char* state_text(InstalledFileState state) {
    switch (state) {
        case InstalledFileState::missing:
            return "missing";
        case InstalledFileState::not_a_file:
            return "not a file";
        default:
            return "damaged";
    }
}

const char* route_name(UpdateRouteKind kind) {
    switch (kind) {
        case UpdateRouteKind::patch:
            return "patch";
        case UpdateRouteKind::entries:
            return "entries";
        default:
            return "full";
    }
}

struct Job {
    const JobRequest& request;
    const JobSinks& sinks;
    const std::atomic<bool>* cancel;
    JobResult& result;
    Updater updater;
    JobProgressState progress;

    bool cancelled() const { return cancel && cancel->load(); }
    void note(JobNote::Kind kind, const std::string& text) {
        if (!sinks.note) return;
        JobNote line;
        line.kind = kind;
        line.text = text;
        sinks.note(line);
    }
    bool fail(JobCode code, const std::string& message) {
        result.code = code;
        result.message = message;
        return false;
    }
    bool fail(const std::string& error) { return fail(classify_job_error(error), error); }
    // Between steps: true (and the job's end set) once the flag is seen.
    bool stop_if_cancelled() {
        if (!cancelled()) return false;
        fail(JobCode::cancelled, "cancelled");
        return true;
    }
};

// Signed, but still not for a terminal to interpret.
std::string printable_comment(std::string comment) {
    for (char& c : comment)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
    return comment;
}

// The signer, or the warning that nothing was checked: never silent.
void note_trust(Job& job, const TrustedManifest& trusted) {
    if (trusted.authenticated)
        job.note(JobNote::Kind::info, "manifest signed by trusted key " + trusted.signer + " (" +
                                          printable_comment(trusted.trusted_comment) + ")");
    else
        job.note(JobNote::Kind::warning,
                 "warning: update is not authenticated (--allow-unsigned): no signature was checked");
}

std::int32_t read_installed_build(const fs::path& updater_dir) {
    const UpdaterState state = read_updater_state(updater_dir / "state.json");
    return state.valid ? state.installed_build : 0;
}

// Whether the manifest offers a build this installation would move to.
bool offers_update(const JobRequest& request, std::int32_t offered, std::int32_t installed) {
    if (installed <= 0) return true;
    if (offered == installed) return false;
    return offered > installed || request.allow_downgrade;
}

// The manifest beside its signature (when trusted keys are given), read and
// checked as it is parsed: nothing of it is believed before.
bool read_local_manifest(Job& job, const fs::path& manifest_path, const ManifestTrustPolicy& policy,
                         ManifestTables tables, std::string& signature, bool& has_signature,
                         TrustedManifest& trusted) {
    const std::string unreadable = "cannot read manifest: " + path_to_utf8(manifest_path);
    std::error_code ec;
    if (file_kind(manifest_path, ec) != FileKind::regular) return job.fail(JobCode::bad_argument, unreadable);
    has_signature = false;
    if (!policy.trusted_keys.empty()) {
        fs::path signature_path = manifest_path;
        signature_path += ".minisig";
        std::uint64_t size = 0;
        if (file_kind(signature_path, ec) == FileKind::regular) {
            // Bounded before it is read: whoever serves the file chooses its size.
            if (!file_size(signature_path, size, ec) || size > kMaxSignatureFileSize)
                return job.fail(JobCode::refused, "manifest signature: signature file too large (" +
                                                      std::to_string(size) +
                                                      " bytes): " + path_to_utf8(signature_path));
            if (!read_text_file(signature_path, signature))
                return job.fail("cannot read manifest signature: " + path_to_utf8(signature_path));
            has_signature = true;
        }
    }
    std::string error;
    if (!read_trusted_manifest_file(manifest_path, unreadable, has_signature ? &signature : nullptr, policy,
                                    trusted, error, tables)) {
        // A manifest that does not pass its checks is refused, whatever the text.
        const JobCode code = classify_job_error(error);
        return job.fail(code == JobCode::failed || code == JobCode::bad_argument ? JobCode::refused : code,
                        error);
    }
    return true;
}

bool run_verify(Job& job, const UpdateManifest& manifest, const fs::path& downloads_dir,
                const fs::path& updater_dir, bool require_sha256) {
    enter_job_phase(job.progress, JobPhase::scanning);
    VerifyRequest verify;
    verify.install_dir = job.request.install_dir;
    verify.downloads_dir = downloads_dir;
    verify.full = job.request.full;
    verify.require_sha256 = require_sha256;
    verify.cancel = job.cancel;
    verify.updater_dir = updater_dir;
    verify.on_finding = [&job](const FileIndexEntry& entry, InstalledFileState state) {
        if (!job.sinks.note) return;
        JobNote line;
        line.kind = JobNote::Kind::finding;
        line.state = state_text(state);
        line.path = entry.path;
        line.text = line.state + ": " + entry.path;
        job.sinks.note(line);
    };
    InstallVerification verification;
    std::string error;
    if (!verify_installation(job.updater, manifest, verify, verification, error)) return job.fail(error);
    const InstallScan& scan = verification.scan;
    JobResult& result = job.result;
    result.installed_build = verification.installed_build;
    result.files_checked = scan.intact_files + scan.missing_files + scan.differing_files;
    result.files_missing = scan.missing_files;
    result.files_damaged = scan.differing_files;
    job.note(JobNote::Kind::info,
             "build " + std::to_string(manifest.build_number) + ": " + std::to_string(result.files_checked) +
                 " files checked, " + std::to_string(scan.intact_files) + " intact, " +
                 std::to_string(scan.missing_files) + " missing, " + std::to_string(scan.differing_files) +
                 " damaged; " + std::to_string(scan.hashed_bytes) + " bytes hashed" +
                 (verification.record_used ? ", the others taken as recorded" : ""));
    if (verification.installed_build != manifest.build_number)
        job.note(JobNote::Kind::info,
                 "note: the installation records build " + (verification.installed_build > 0
                                                                ? std::to_string(verification.installed_build)
                                                                : std::string("(unknown)")));
    if (scan.needed.empty()) {
        result.up_to_date = true;
        result.code = JobCode::ok;
        return true;
    }
    return job.fail(JobCode::damaged, std::to_string(scan.needed.size()) + " files of build " +
                                          std::to_string(manifest.build_number) + " missing or damaged");
}

// What a client that downloads needs for the preparation: the full bundle
// a patch falls back to, the entries by range, and the earlier builds'
// patch bundles for chains, each fetched with the job's options and its
// progress counted as downloads.
void add_fetchers(Job& job, ClientUpdateRequest& request, const std::string& base_url,
                  const UpdateManifest& manifest, const DownloadOptions& options) {
    request.fetch_bundle = [&job, base_url, &request, &options](const PlanBundle& bundle,
                                                                std::string& fetch_error) {
        return download_bundle(job.updater, base_url, bundle, request.downloads_dir, options, fetch_error,
                               &job.result.bytes_fetched);
    };
    request.full_bundle_url = artifact_url(base_url, manifest.full_archive_update.file);
    request.chain_base_url = base_url;
    request.fetch_entries = [&job, &options](const RangeFetch& fetch, const RangeSink& sink,
                                             RangeFetchResult& result, std::string& fetch_error) {
        return fetch_ranges(job.updater, fetch, options, sink, result, fetch_error);
    };
}

bool run_job(Job& job) {
    const JobRequest& request = job.request;
    JobResult& result = job.result;
    std::string error;
    if (job.stop_if_cancelled()) return false;
    if (request.manifest.empty()) return job.fail(JobCode::bad_argument, "no manifest given");
    if (request.install_dir.empty())
        return job.fail(JobCode::bad_argument, "no installation directory given");
    if (request.allow_unsigned && !request.trusted_key_files.empty())
        return job.fail(JobCode::bad_argument, "an unsigned update and trusted keys exclude each other");
    if (request.platform.empty()) return job.fail(JobCode::bad_argument, "the platform name is empty");
    const bool from_url = is_update_url(request.manifest);
    if (!from_url && (!request.ca_file.empty() || request.max_rate > 0))
        return job.fail(JobCode::bad_argument, "a CA file and a rate limit belong to a manifest URL");
    HelperSources helpers;
    helpers.beside_tool = request.helper_beside;
    if (!request.helper.empty()) {
        helpers.given = request.helper;
        std::error_code ec;
        if (file_kind(helpers.given, ec) != FileKind::regular)
            return job.fail(JobCode::bad_argument,
                            "helper executable not found: " + path_to_utf8(request.helper));
    }
    ManifestTrustPolicy policy;
    policy.allow_unsigned = request.allow_unsigned;
    policy.now = current_utc_seconds();
    for (const fs::path& file : request.trusted_key_files) {
        PublicKey key;
        if (!read_public_key_file(file, key, error)) return job.fail(JobCode::bad_argument, error);
        policy.trusted_keys.push_back(key);
    }

    // One update of an installation at a time, held from the first change to
    // the installation (a download, the staging) until the helper is launched;
    // the helper's own apply lock takes over from there.
    InstallationLock lock;
    // Looked for (and the legacy one carried over, with its log line) once,
    // by the lock, and handed to every step after it.
    fs::path updater_dir;
    fs::path manifest_path = from_url ? fs::path() : path_from_utf8(request.manifest);
    fs::path downloads_dir = request.downloads_dir;
    std::string base_url;  // the URL form's: the manifest's "url" resolved against where it was found
    DownloadOptions options;
    options.ca_file = request.ca_file;
    options.max_rate = request.max_rate;
    options.cancel = job.cancel;
    if (from_url) {
        // Plain http carries an update only when its manifest must be signed
        // (a trusted key given) or the caller accepted an unauthenticated one.
        options.allow_http = !policy.trusted_keys.empty() || policy.allow_unsigned;
        // Unsigned but fetched over TLS, the manifest is the server's own word;
        // a file it names over plain http must then be one whose SHA-256 it
        // gives, which nobody on the way can match.
        options.http_needs_sha256 =
            policy.trusted_keys.empty() && ascii_lower(request.manifest.substr(0, 8)) == "https://";
        enter_job_phase(job.progress, JobPhase::fetching_manifest);
        UrlManifest fetched;
        // Looked up, not made: an installation's first fetch keeps nothing
        // yet, and a directory that is missing is reported by the lock.
        std::error_code ec;
        const fs::path kept_dir = request.install_dir / "mydata";
        if (!fetch_url_manifest(job.updater, request.manifest, options, policy, fetched, error,
                                file_kind(kept_dir, ec) == FileKind::directory ? kept_dir : fs::path()))
            return job.fail(error);
        const UpdateManifest& manifest = fetched.trusted.manifest;
        enter_job_phase(job.progress, JobPhase::checking);
        if (job.stop_if_cancelled()) return false;
        if (!lock_installation(job.updater, request.install_dir, lock.lock, error, &updater_dir))
            return job.fail(error);
        if (request.kind == JobKind::check && !manifest.has_error) {
            const std::int32_t installed = read_installed_build(updater_dir);
            if (!offers_update(request, manifest.build_number, installed)) {
                // Nothing to fetch: the answer is the manifest's build alone.
                // The installed build's manifest is kept with the server's
                // validators, so that the next check is answered by a 304.
                if (manifest.build_number == installed &&
                    !save_url_manifest(fetched, updater_dir, manifest_path, error))
                    return job.fail(error);
                note_trust(job, fetched.trusted);
                result.installed_build = installed;
                result.offered_build = manifest.build_number;
                result.patch_notes = manifest.patch_notes;
                result.signed_manifest = fetched.trusted.authenticated;
                result.signer = fetched.trusted.signer;
                result.up_to_date = manifest.build_number == installed;
                result.code = JobCode::ok;
                return true;
            }
        }
        // The preparation would refuse an apply that is running, or a helper
        // about to start one, only once the downloads were made for nothing.
        // Verify reads the installation alone and never refused.
        if (request.kind != JobKind::verify && !check_no_apply_running(updater_dir, error))
            return job.fail(error);
        enter_job_phase(job.progress, JobPhase::downloading);
        // Verify and check fetch the documents that describe the build, never
        // a bundle; repair fetches what the preparation then chooses.
        const bool same_build = request.kind != JobKind::update && request.kind != JobKind::check;
        const bool documents_only = request.kind == JobKind::check || request.kind == JobKind::verify;
        UpdateDownload download;
        // A relative "url" (pack's "./") is relative to where the manifest was
        // found, so that one signed folder serves from any server or mirror.
        const bool downloaded = download_update(job.updater, manifest, fetched.final_url, request.install_dir,
                                                options, request.allow_downgrade, download, error, same_build,
                                                documents_only, updater_dir);
        result.bytes_fetched += download.fetched;
        if (!downloaded) return job.fail(error);
        if (job.stop_if_cancelled()) return false;
        if (!save_url_manifest(fetched, download.updater_dir, manifest_path, error)) return job.fail(error);
        downloads_dir = download.downloads_dir;
        base_url = download.base_url;
    } else if (downloads_dir.empty()) {
        // The bundles and the index beside the manifest, in pack's output
        // folder as it is.
        downloads_dir = manifest_path.parent_path();
        if (downloads_dir.empty()) downloads_dir = ".";
    }
    helpers.downloads_dir = downloads_dir;

    enter_job_phase(job.progress, JobPhase::checking);
    // verify works from the file index alone, and an update needs the full
    // bundle's table of files (4 MB for 100,000 files) only to install that
    // bundle whole: it is read again then (read_file_tables), not held
    // through the scan and the downloads.
    std::string signature;
    bool has_signature = false;
    TrustedManifest trusted;
    if (!read_local_manifest(job, manifest_path, policy,
                             request.kind == JobKind::verify ? ManifestTables::none : ManifestTables::patch,
                             signature, has_signature, trusted))
        return false;
    if (job.stop_if_cancelled()) return false;
    const UpdateManifest& manifest = trusted.manifest;
    result.offered_build = manifest.build_number;
    result.patch_notes = manifest.patch_notes;
    result.signed_manifest = trusted.authenticated;
    result.signer = trusted.signer;
    note_trust(job, trusted);
    helpers.require_sha256 = trusted.authenticated;
    if (request.kind == JobKind::verify)
        return run_verify(job, manifest, downloads_dir, updater_dir, trusted.authenticated);

    if (lock.lock.handle == -1 &&
        !lock_installation(job.updater, request.install_dir, lock.lock, error, &updater_dir))
        return job.fail(error);
    ClientUpdateRequest prepare;
    prepare.install_dir = request.install_dir;
    prepare.downloads_dir = downloads_dir;
    prepare.target_exe = request.restart_exe;
    prepare.restart = !request.restart_exe.empty();
    prepare.platform = request.platform;
    prepare.allow_downgrade = request.allow_downgrade;
    prepare.require_sha256 = trusted.authenticated;
    prepare.repair = request.kind == JobKind::repair;
    prepare.cancel = job.cancel;
    prepare.updater_dir = updater_dir;
    if (from_url) add_fetchers(job, prepare, base_url, manifest, options);
    const std::string unreadable = "cannot read manifest: " + path_to_utf8(manifest_path);
    const std::string* signature_text = has_signature ? &signature : nullptr;
    prepare.read_file_tables = [&](UpdateManifest& again, std::string& read_error) {
        TrustedManifest reread;
        if (!read_trusted_manifest_file(manifest_path, unreadable, signature_text, policy, reread,
                                        read_error))
            return false;
        again = std::move(reread.manifest);
        return true;
    };

    if (request.kind == JobKind::check) {
        result.installed_build = read_installed_build(updater_dir);
        result.update_available = offers_update(request, manifest.build_number, result.installed_build);
        if (!result.update_available) {
            result.up_to_date = manifest.build_number == result.installed_build;
            result.code = JobCode::ok;
            return true;
        }
        // The update's own preparation, up to its choice of route.
        enter_job_phase(job.progress, JobPhase::scanning);
        prepare.price_only = true;
        ClientUpdate priced;
        if (!prepare_client_update(job.updater, manifest, prepare, priced, error)) return job.fail(error);
        result.route = route_name(priced.route.kind);
        result.route_why = priced.route.why;
        if (priced.route.kind == UpdateRouteKind::entries) {
            result.bytes_to_fetch = priced.route.bytes;
        } else {
            const PlanBundle& bundle = priced.route.kind == UpdateRouteKind::patch
                                           ? manifest.archive_update
                                           : manifest.full_archive_update;
            result.bytes_to_fetch = download_bytes_missing(downloads_dir, bundle);
        }
        job.note(JobNote::Kind::route, "update through " + priced.route.why);
        result.code = JobCode::ok;
        return true;
    }

    helpers.target_exe = request.restart_exe;
    bool shipped = false;
    if (!check_shipped_helper(manifest, helpers, shipped, error)) return job.fail(error);
    enter_job_phase(job.progress, manifest.file_index.file.empty() ? JobPhase::staging : JobPhase::scanning);
    ClientUpdate update;
    const bool prepared = prepare_client_update(job.updater, manifest, prepare, update, error);
    result.installed_build = update.installed_build;
    result.bytes_fetched += update.entries.fetch.fetched + update.chains.fetched;
    if (!prepared) return job.fail(error);
    result.update_available = request.kind == JobKind::update && !update.up_to_date;
    if (update.up_to_date) {
        result.up_to_date = true;
        if (request.kind == JobKind::repair)
            job.note(JobNote::Kind::info, "nothing to repair: every file of build " +
                                              std::to_string(update.installed_build) + " is intact");
        else
            job.note(JobNote::Kind::info, "installation already at build " +
                                              std::to_string(update.installed_build) + "; nothing to do");
        result.code = JobCode::ok;
        return true;
    }
    StagedScope staged{update.plan.staging_dir, update.entries_dir, job.cancel};
    const PlanBundle& bundle = update.plan.bundles.front();
    const bool entries = update.indexed && update.route.kind == UpdateRouteKind::entries;
    result.route = update.indexed ? route_name(update.route.kind) : update.full ? "full" : "patch";
    result.route_why = update.route.why;
    if (update.indexed) job.note(JobNote::Kind::route, "update through " + update.route.why);
    job.note(JobNote::Kind::info, "installed build " +
                                      (update.installed_build > 0 ? std::to_string(update.installed_build)
                                                                  : std::string("unknown")) +
                                      " -> " + std::to_string(manifest.build_number) + " through " +
                                      (entries       ? "entries of the full"
                                       : update.full ? "full"
                                                     : "patch") +
                                      " bundle " + bundle.file + " (" + std::to_string(bundle.files.size()) +
                                      " files, " + std::to_string(bundle.removed.size()) + " removed)");
    if (entries)
        job.note(JobNote::Kind::info, "fetched " + std::to_string(update.entries.fetch.fetched) +
                                          " bytes in " + std::to_string(update.entries.fetch.requests) +
                                          " requests (" + std::to_string(update.entries.staged) +
                                          " files staged, " + std::to_string(update.entries.kept) +
                                          " kept from an earlier run)");
    enter_job_phase(job.progress, JobPhase::launching);
    // The last moment a cancel leaves everything as it was: past the launch
    // the helper owns the staged update.
    if (job.stop_if_cancelled()) return false;
    if (!install_update_helper(job.updater, manifest, helpers, update.plan.updater_dir, error))
        return job.fail(error);
    if (request.launch_helper) {
        if (!job.updater.launch_helper(update.plan, error)) return job.fail(error);
    } else {
        HelperHandOff hand_off;
        if (!prepare_helper_hand_off(job.updater, update.plan, hand_off, error)) return job.fail(error);
        result.plan_file = hand_off.plan_file;
        result.helper_exe = hand_off.helper_exe;
        result.helper_command_line = fs::path(hand_off.command_line).wstring();
    }
    staged.staging_dir.clear();
    result.code = JobCode::ok;
    return true;
}

}  // namespace

bool run_client_job(const JobRequest& request, const JobSinks& sinks, const std::atomic<bool>* cancel,
                    JobResult& result) {
    result = JobResult();
    try {
        Job job{request, sinks, cancel, result, Updater(), JobProgressState()};
        job.updater.log = sinks.log ? sinks.log : LogSink([](const std::string&) {});
        job.progress.sink = sinks.progress;
        job.updater.progress = job_progress_sink(job.progress);
        enter_job_phase(job.progress, JobPhase::starting);
        const bool ok = run_job(job);
        // Whatever a step made of the stop (a download's "cancelled", a scan
        // cut short), the job ends as cancelled.
        if (!ok && job.cancelled()) {
            result.code = JobCode::cancelled;
            result.message = "cancelled";
        }
        if (ok) result.message.clear();
        enter_job_phase(job.progress, JobPhase::done);
    } catch (const std::bad_alloc&) {
        result.code = JobCode::failed;
        result.message = "out of memory";
    } catch (...) {
        result.code = JobCode::failed;
        result.message = "unexpected failure";
    }
    return result.code == JobCode::ok;
}

}  // namespace updater
