// kovrel-update-tool update: the client's side of an update on an
// installation, from the manifest and the downloaded bundles to the launched
// helper, through the same module operations a client links.
#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "tools/update_from_url.h"
#include "updater/client/client_update.h"
#include "updater/client/helper_update.h"
#include "updater/client/update_download.h"
#include "updater/client/verify_install.h"
#include "updater/common/path_text.h"
#include "updater/download/range_fetch.h"
#include "updater/download/url_reference.h"
#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"
#include "updater/prepare/helper_launch.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

namespace {

struct InstallationLock {
    FileLock lock;
    ~InstallationLock() { unlock_file(lock); }
};

}  // namespace

const char kUpdateUsage[] =
    "  update <manifest.json> <downloads_dir> <install_dir> [--restart <game_exe>]\n"
    "         [--stay-until-closed] [--platform <name>] [--trusted-key <public_key_file>]...\n"
    "         [--allow-unsigned] [--allow-downgrade] [--helper <KOVRELUpdateApply.exe>]\n"
    "                                       check <manifest>.minisig against the trusted keys\n"
    "                                       (any one may sign), then check, extract and verify\n"
    "                                       the bundle the installation needs and launch the\n"
    "                                       helper (the update's own, else the installed one,\n"
    "                                       else one beside this tool, else --helper)\n"
    "  update <manifest URL> <install_dir> [--ca-file <pem>] [--max-rate <bytes/s>] [options above]\n"
    "                                       fetch the manifest and its .minisig, check them, download\n"
    "                                       the bundle into <install_dir>/mydata/downloads, then as\n"
    "                                       above; plain http only for a signed manifest or with\n"
    "                                       --allow-unsigned\n";

const char kRepairUsage[] =
    "  verify-install <manifest URL or manifest.json> <install_dir> [--full] [--trusted-key <key>]...\n"
    "         [--allow-unsigned] [--ca-file <pem>] [--max-rate <bytes/s>]\n"
    "                                       check the installation against the build's signed file\n"
    "                                       index (the files whose size and time the record holds are\n"
    "                                       not read again, unless --full); print each missing or\n"
    "                                       damaged file; exit 0 when all is intact, 1 otherwise\n"
    "  repair <manifest URL or manifest.json> <install_dir> [--restart <game_exe>] [update's options]\n"
    "                                       hash every file, fetch only the missing and damaged ones\n"
    "                                       from the full bundle and launch the helper to put them\n"
    "                                       back (an apply of the same build)\n";

namespace {

enum class ToolMode { update, repair, verify };

const char* mode_name(ToolMode mode) {
    return mode == ToolMode::update ? "update" : mode == ToolMode::repair ? "repair" : "verify-install";
}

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

int run_update_mode(ToolOutput& out, const std::vector<std::string>& args, ToolMode mode) {
    const char* usage = mode == ToolMode::update ? kUpdateUsage : kRepairUsage;
    ToolArguments parsed;
    std::string message;
    const std::vector<std::string> valued =
        mode == ToolMode::verify ? std::vector<std::string>{"--trusted-key", "--ca-file", "--max-rate"}
                                 : std::vector<std::string>{"--restart", "--platform", "--trusted-key",
                                                            "--helper",  "--ca-file",  "--max-rate"};
    const std::vector<std::string> flags =
        mode == ToolMode::verify ? std::vector<std::string>{"--allow-unsigned", "--full"}
        : mode == ToolMode::repair
            ? std::vector<std::string>{"--stay-until-closed", "--allow-unsigned"}
            : std::vector<std::string>{"--stay-until-closed", "--allow-unsigned", "--allow-downgrade"};
    if (!split_tool_arguments(args, valued, flags, parsed, message))
        return tool_usage_error(out, message, usage);
    const bool from_url = parsed.positional.size() == 2 && is_update_url(parsed.positional[0]);
    if (mode == ToolMode::update && !from_url && parsed.positional.size() != 3)
        return tool_usage_error(
            out, "update takes <manifest.json> <downloads_dir> <install_dir> or <manifest URL> <install_dir>",
            usage);
    if (mode != ToolMode::update && parsed.positional.size() != 2)
        return tool_usage_error(
            out, std::string(mode_name(mode)) + " takes <manifest URL or manifest.json> <install_dir>",
            usage);
    DownloadOptions download_options;
    if (!from_url && (parsed.find("--ca-file") || parsed.find("--max-rate")))
        return tool_usage_error(out, "--ca-file and --max-rate belong to the URL form", usage);
    if (!read_download_options(parsed, download_options, message))
        return tool_usage_error(out, message, usage);

    ClientUpdateRequest request;
    if (!from_url) {
        // The other commands read the index and the full bundle beside the
        // manifest, in pack's output folder as it is.
        request.downloads_dir = mode == ToolMode::update ? path_from_utf8(parsed.positional[1])
                                                         : path_from_utf8(parsed.positional[0]).parent_path();
        if (request.downloads_dir.empty()) request.downloads_dir = ".";
    }
    request.repair = mode == ToolMode::repair;
    request.install_dir = path_from_utf8(parsed.positional.back());
    open_tool_log(out, request.install_dir);
    download_options.cancel = out.cancel;
    if (const std::string* game = parsed.find("--restart")) {
        request.target_exe = path_from_utf8(*game);
        request.restart = true;
    }
    if (const std::string* platform = parsed.find("--platform")) {
        if (platform->empty()) return tool_usage_error(out, "--platform takes a non-empty name", usage);
        request.platform = *platform;
    }
    const bool stay = parsed.find("--stay-until-closed") != nullptr;

    request.allow_downgrade = parsed.find("--allow-downgrade") != nullptr;
    HelperSources helpers;
    const fs::path tool = current_executable_path();
    if (!tool.empty()) helpers.beside_tool = tool.parent_path() / path_from_utf8(helper_file_name());
    if (const std::string* helper = parsed.find("--helper")) {
        helpers.given = path_from_utf8(*helper);
        std::error_code ec;
        if (file_kind(helpers.given, ec) != FileKind::regular)
            return tool_failed(out, "helper executable not found: " + *helper);
    }

    ManifestTrustPolicy policy;
    policy.allow_unsigned = parsed.find("--allow-unsigned") != nullptr;
    policy.now = current_utc_seconds();
    std::string error;
    for (const auto& option : parsed.options) {
        if (option.first != "--trusted-key") continue;
        PublicKey key;
        if (!read_public_key_file(path_from_utf8(option.second), key, error)) return tool_failed(out, error);
        policy.trusted_keys.push_back(key);
    }
    if (!policy.trusted_keys.empty() && policy.allow_unsigned)
        return tool_usage_error(out, "--allow-unsigned and --trusted-key exclude each other", usage);

    Updater updater = tool_updater(out);
    // One update of an installation at a time, held from the first change to
    // the installation (a download, the staging) until the helper is launched;
    // the helper's own apply lock takes over from there.
    InstallationLock lock;
    fs::path manifest_path = from_url ? fs::path() : path_from_utf8(parsed.positional[0]);
    std::string base_url;  // the URL form's: the manifest's "url" resolved against where it was found
    if (from_url) {
        // Plain http carries an update only when its manifest must be signed
        // (a trusted key given) or the user accepted an unauthenticated one.
        download_options.allow_http = !policy.trusted_keys.empty() || policy.allow_unsigned;
        // Unsigned but fetched over TLS, the manifest is the server's own word;
        // a file it names over plain http must then be one whose SHA-256 it
        // gives, which nobody on the way can match.
        download_options.http_needs_sha256 =
            policy.trusted_keys.empty() && ascii_lower(parsed.positional[0].substr(0, 8)) == "https://";
        updater.progress = download_progress_sink(out, "download");
        UrlUpdate fetched;
        const bool ok =
            fetch_url_update(updater, parsed.positional[0], request.install_dir, policy, download_options,
                             request.allow_downgrade, lock.lock, fetched, error, mode != ToolMode::update);
        end_progress(out);
        updater.progress = nullptr;
        if (!ok) return tool_failed(out, error);
        manifest_path = fetched.manifest_path;
        request.downloads_dir = fetched.downloads_dir;
        base_url = fetched.base_url;
    }
    helpers.downloads_dir = request.downloads_dir;

    // The manifest's signature, then its bytes, checked against it as they
    // are read and parsed: nothing of the manifest is believed before.
    const std::string unreadable = "cannot read manifest: " + path_to_utf8(manifest_path);
    std::error_code kind_ec;
    if (file_kind(manifest_path, kind_ec) != FileKind::regular) return tool_failed(out, unreadable);
    std::string signature;
    bool has_signature = false;
    if (!policy.trusted_keys.empty()) {
        fs::path signature_path = manifest_path;
        signature_path += ".minisig";
        std::error_code ec;
        std::uint64_t size = 0;
        if (file_kind(signature_path, ec) == FileKind::regular) {
            // Bounded before it is read: whoever serves the file chooses its size.
            if (!file_size(signature_path, size, ec) || size > kMaxSignatureFileSize)
                return tool_failed(out, "manifest signature: signature file too large (" +
                                            std::to_string(size) +
                                            " bytes): " + path_to_utf8(signature_path));
            if (!read_text_file(signature_path, signature))
                return tool_failed(out, "cannot read manifest signature: " + path_to_utf8(signature_path));
            has_signature = true;
        }
    }
    TrustedManifest trusted;
    // verify-install works from the file index alone, and an update needs
    // the full bundle's table of files (4 MB for 100,000 files) only to
    // install that bundle whole: it is read again then (read_file_tables),
    // not held through the scan and the downloads.
    const std::string* signature_text = has_signature ? &signature : nullptr;
    if (!read_trusted_manifest_file(manifest_path, unreadable, signature_text, policy, trusted, error,
                                    mode == ToolMode::verify ? ManifestTables::none : ManifestTables::patch))
        return tool_failed(out, error);
    const UpdateManifest& manifest = trusted.manifest;
    if (trusted.authenticated) {
        // Signed, but still not for the terminal to interpret.
        std::string comment = trusted.trusted_comment;
        for (char& c : comment)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
        tool_say(out, "manifest signed by trusted key " + trusted.signer + " (" + comment + ")");
        out.result.signed_manifest = true;
        out.result.signer = trusted.signer;
        request.require_sha256 = true;
        helpers.require_sha256 = true;
    } else {
        tool_warn(out, "update is not authenticated (--allow-unsigned): no signature was checked");
    }
    if (mode == ToolMode::verify) {
        updater.progress = progress_sink(out, "verify", false);
        VerifyRequest verify;
        verify.install_dir = request.install_dir;
        verify.downloads_dir = request.downloads_dir;
        verify.full = parsed.find("--full") != nullptr;
        verify.require_sha256 = request.require_sha256;
        verify.on_finding = [&out](const FileIndexEntry& entry, InstalledFileState state) {
            JobNote note;
            note.kind = JobNote::Kind::finding;
            note.path = entry.path;
            note.state = state_text(state);
            note.text = note.state + ": " + note.path;
            tool_note(out, note);
        };
        InstallVerification result;
        const bool ok = verify_installation(updater, manifest, verify, result, error);
        end_progress(out);
        if (!ok) return tool_failed(out, error);
        const InstallScan& scan = result.scan;
        const auto n = [](std::uint64_t value) { return std::to_string(value); };
        tool_say(out, "build " + std::to_string(manifest.build_number) + ": " +
                          n(scan.intact_files + scan.missing_files + scan.differing_files) +
                          " files checked, " + n(scan.intact_files) + " intact, " + n(scan.missing_files) +
                          " missing, " + n(scan.differing_files) + " damaged; " + n(scan.hashed_bytes) +
                          " bytes hashed" + (result.record_used ? ", the others taken as recorded" : ""));
        if (result.installed_build != manifest.build_number)
            tool_say(out,
                     "note: the installation records build " +
                         (result.installed_build > 0 ? std::to_string(result.installed_build) : "(unknown)"));
        out.result.installed_build = result.installed_build;
        out.result.offered_build = manifest.build_number;
        out.result.files_checked = scan.intact_files + scan.missing_files + scan.differing_files;
        out.result.files_missing = scan.missing_files;
        out.result.files_damaged = scan.differing_files;
        if (!scan.needed.empty()) out.result.code = JobCode::damaged;
        return scan.needed.empty() ? kToolExitOk : kToolExitFailed;  // the code says damaged
    }
    helpers.target_exe = request.target_exe;
    bool shipped = false;
    if (!check_shipped_helper(manifest, helpers, shipped, error)) return tool_failed(out, error);

    if (lock.lock.handle == -1 && !lock_installation(updater, request.install_dir, lock.lock, error))
        return tool_failed(out, error);
    updater.progress = progress_sink(out, "update", false);
    if (from_url) {
        // A patch whose deltas do not fit this installation falls back to the
        // full bundle, which is then downloaded like the patch was.
        request.fetch_bundle = [&updater, &out, base_url, &request, &download_options](
                                   const PlanBundle& bundle, std::string& fetch_error) {
            end_progress(out);
            const ProgressSink verify = updater.progress;
            updater.progress = download_progress_sink(out, "download");
            const bool fetched = download_bundle(updater, base_url, bundle, request.downloads_dir,
                                                 download_options, fetch_error);
            end_progress(out);
            updater.progress = verify;
            return fetched;
        };
        // The entries of the files that differ, by range from the full
        // bundle on the server.
        request.full_bundle_url = artifact_url(base_url, manifest.full_archive_update.file);
        // The earlier builds' patch bundles, for chains of deltas, lie in
        // the folders beside this build's.
        request.chain_base_url = base_url;
        request.fetch_entries = [&updater, &out, &download_options](
                                    const RangeFetch& fetch, const RangeSink& sink, RangeFetchResult& result,
                                    std::string& fetch_error) {
            end_progress(out);
            const ProgressSink verify = updater.progress;
            updater.progress = download_progress_sink(out, "download");
            const bool fetched = fetch_ranges(updater, fetch, download_options, sink, result, fetch_error);
            end_progress(out);
            updater.progress = verify;
            return fetched;
        };
    }
    request.read_file_tables = [&](UpdateManifest& again, std::string& read_error) {
        TrustedManifest reread;
        if (!read_trusted_manifest_file(manifest_path, unreadable, signature_text, policy, reread,
                                        read_error))
            return false;
        again = std::move(reread.manifest);
        return true;
    };
    ClientUpdate update;
    const bool ok = prepare_client_update(updater, manifest, request, update, error);
    end_progress(out);
    if (!ok) return tool_failed(out, error);
    out.result.installed_build = update.installed_build;
    out.result.offered_build = manifest.build_number;
    out.result.up_to_date = update.up_to_date;
    if (update.up_to_date) {
        if (mode == ToolMode::repair)
            tool_say(out, "nothing to repair: every file of build " + std::to_string(update.installed_build) +
                              " is intact");
        else
            tool_say(out, "installation already at build " + std::to_string(update.installed_build) +
                              "; nothing to do");
        return kToolExitOk;
    }
    const PlanBundle& bundle = update.plan.bundles.front();
    const bool entries = update.indexed && update.route.kind == UpdateRouteKind::entries;
    out.route = out.result.route = entries ? "entries" : update.full ? "full" : "patch";
    if (update.indexed) {
        out.result.route_why = update.route.why;
        JobNote route;
        route.kind = JobNote::Kind::route;
        route.text = "update through " + update.route.why;
        tool_note(out, route);
    }
    tool_say(out, "installed build " +
                      (update.installed_build > 0 ? std::to_string(update.installed_build) : "unknown") +
                      " -> " + std::to_string(manifest.build_number) + " through " +
                      (entries       ? "entries of the full"
                       : update.full ? "full"
                                     : "patch") +
                      " bundle " + bundle.file + " (" + std::to_string(bundle.files.size()) + " files, " +
                      std::to_string(bundle.removed.size()) + " removed)");
    if (entries) {
        out.result.bytes_fetched = update.entries.fetch.fetched;
        tool_say(out, "fetched " + std::to_string(update.entries.fetch.fetched) + " bytes in " +
                          std::to_string(update.entries.fetch.requests) + " requests (" +
                          std::to_string(update.entries.staged) + " files staged, " +
                          std::to_string(update.entries.kept) + " kept from an earlier run)");
    }
    // Without a helper running, nothing will apply or clear the staging
    // directory, which can hold gigabytes of rebuilt files.
    if (!install_update_helper(updater, manifest, helpers, update.plan.updater_dir, error) ||
        !updater.launch_helper(update.plan, error)) {
        std::error_code ec;
        remove_tree(update.plan.staging_dir, ec);
        return tool_failed(out, error);
    }
    // Exiting at once is the hand-off: the helper waits for this process.
    // Staying plays a client that is still running, which the helper asks to
    // close.
    if (stay) wait_until_close_requested("Kovrel Saga (client)");
    return kToolExitOk;
}

}  // namespace

int run_update(ToolOutput& out, const std::vector<std::string>& args) {
    return run_update_mode(out, args, ToolMode::update);
}
int run_repair(ToolOutput& out, const std::vector<std::string>& args) {
    return run_update_mode(out, args, ToolMode::repair);
}
int run_verify_install(ToolOutput& out, const std::vector<std::string>& args) {
    return run_update_mode(out, args, ToolMode::verify);
}

}  // namespace updater
