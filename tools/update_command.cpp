// kovrel-update-tool update: the client's side of an update on an
// installation, from the manifest and the downloaded bundles to the launched
// helper, through the same module operations a client links.
#include <iostream>

#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "tools/update_from_url.h"
#include "updater/common/path_text.h"
#include "updater/download/update_download.h"
#include "updater/json/text_file.h"
#include "updater/platform/ui.h"
#include "updater/prepare/client_update.h"

namespace updater {

namespace {

struct InstallationLock {
    FileLock lock;
    ~InstallationLock() { unlock_file(lock); }
};

}  // namespace

const char kUpdateUsage[] =
    "  update <manifest.json> <downloads_dir> <install_dir> [--restart <game_exe>]\n"
    "         [--stay-until-closed] [--platform <name>]\n"
    "                                       check, extract and verify the bundle the\n"
    "                                       installation needs, then launch the helper\n"
    "  update <manifest URL> <install_dir> [--ca-file <pem>] [--max-rate <bytes/s>] [...]\n"
    "                                       fetch the manifest, download the bundle into\n"
    "                                       <install_dir>/mydata/downloads, then as above\n";

int run_update(const std::vector<std::string>& args) {
    ToolArguments parsed;
    std::string message;
    if (!split_tool_arguments(args, {"--restart", "--platform", "--ca-file", "--max-rate"},
                              {"--stay-until-closed"}, parsed, message))
        return tool_usage_error(message, kUpdateUsage);
    const bool from_url = parsed.positional.size() == 2 && is_update_url(parsed.positional[0]);
    if (!from_url && parsed.positional.size() != 3)
        return tool_usage_error(
            "update takes <manifest.json> <downloads_dir> <install_dir> or <manifest URL> <install_dir>",
            kUpdateUsage);
    DownloadOptions download_options;
    if (!from_url && (parsed.find("--ca-file") || parsed.find("--max-rate")))
        return tool_usage_error("--ca-file and --max-rate belong to the URL form", kUpdateUsage);
    if (!read_download_options(parsed, download_options, message))
        return tool_usage_error(message, kUpdateUsage);

    ClientUpdateRequest request;
    if (!from_url) request.downloads_dir = path_from_utf8(parsed.positional[1]);
    request.install_dir = path_from_utf8(parsed.positional.back());
    if (const std::string* game = parsed.find("--restart")) {
        request.target_exe = path_from_utf8(*game);
        request.restart = true;
    }
    if (const std::string* platform = parsed.find("--platform")) {
        if (platform->empty()) return tool_usage_error("--platform takes a non-empty name", kUpdateUsage);
        request.platform = *platform;
    }
    const bool stay = parsed.find("--stay-until-closed") != nullptr;

    // One update of an installation at a time, held until the helper is
    // launched (the helper's own apply lock takes over from there).
    Updater updater = tool_updater();
    std::string error;
    InstallationLock lock;
    if (!lock_installation(updater, request.install_dir, lock.lock, error)) return tool_failed(error);
    fs::path manifest_path = from_url ? fs::path() : path_from_utf8(parsed.positional[0]);
    if (from_url) {
        ProgressLine download_line;
        download_line.out = &std::cout;
        const bool terminal = open_terminal_progress(download_line);
        updater.progress = download_progress_sink(terminal ? &download_line : nullptr, "download");
        UrlUpdate fetched;
        const bool ok = fetch_url_update(updater, parsed.positional[0], request.install_dir, download_options,
                                         fetched, error);
        download_line.finish();
        updater.progress = nullptr;
        if (!ok) return tool_failed(error);
        manifest_path = fetched.manifest_path;
        request.downloads_dir = fetched.downloads_dir;
    }
    std::string text;
    if (!read_text_file(manifest_path, text))
        return tool_failed("cannot read manifest: " + path_to_utf8(manifest_path));
    UpdateManifest manifest;
    if (!parse_update_manifest(manifest, text, error)) return tool_failed("manifest: " + error);

    ProgressLine line;
    line.out = &std::cout;
    const bool terminal = open_terminal_progress(line);
    updater.progress = progress_sink(terminal ? &line : nullptr, "verify", false);
    ClientUpdate update;
    const bool ok = prepare_client_update(updater, manifest, request, update, error);
    line.finish();
    if (!ok) return tool_failed(error);
    if (update.up_to_date) {
        std::cout << "installation already at build " << update.installed_build << "; nothing to do\n";
        return kToolExitOk;
    }
    const PlanBundle& bundle = update.plan.bundles.front();
    std::cout << "installed build "
              << (update.installed_build > 0 ? std::to_string(update.installed_build) : "unknown") << " -> "
              << manifest.build_number << " through " << (update.full ? "full" : "patch") << " bundle "
              << bundle.file << " (" << bundle.files.size() << " files, " << bundle.removed.size()
              << " removed)\n"
              << std::flush;
    if (!updater.launch_helper(update.plan, error)) return tool_failed(error);
    // Exiting at once is the hand-off: the helper waits for this process.
    // Staying plays a client that is still running, which the helper asks to
    // close.
    if (stay) wait_until_close_requested("Kovrel Saga (client)");
    return kToolExitOk;
}

}  // namespace updater
