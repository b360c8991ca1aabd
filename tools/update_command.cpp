// kovrel-update-tool update: the client's side of an update on an
// installation, from the manifest and the downloaded bundles to the launched
// helper, through the same module operations a client links.
#include <iostream>

#include "tools/commands.h"
#include "tools/progress_bar.h"
#include "updater/common/path_text.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"
#include "updater/prepare/client_update.h"
#include "updater/prepare/helper_launch.h"
#include "updater/prepare/helper_update.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

const char kUpdateUsage[] =
    "  update <manifest.json> <downloads_dir> <install_dir> [--restart <game_exe>]\n"
    "         [--stay-until-closed] [--platform <name>] [--trusted-key <public_key_file>]...\n"
    "         [--allow-unsigned] [--allow-downgrade] [--helper <KOVRELUpdateApply.exe>]\n"
    "                                       check <manifest>.minisig against the trusted keys\n"
    "                                       (any one may sign), then check, extract and verify\n"
    "                                       the bundle the installation needs and launch the\n"
    "                                       helper (the update's own, else the installed one,\n"
    "                                       else one beside this tool, else --helper)\n";

int run_update(const std::vector<std::string>& args) {
    ToolArguments parsed;
    std::string message;
    if (!split_tool_arguments(args, {"--restart", "--platform", "--trusted-key", "--helper"},
                              {"--stay-until-closed", "--allow-unsigned", "--allow-downgrade"}, parsed,
                              message))
        return tool_usage_error(message, kUpdateUsage);
    if (parsed.positional.size() != 3)
        return tool_usage_error("update takes <manifest.json> <downloads_dir> <install_dir>", kUpdateUsage);

    ClientUpdateRequest request;
    request.downloads_dir = path_from_utf8(parsed.positional[1]);
    request.install_dir = path_from_utf8(parsed.positional[2]);
    if (const std::string* game = parsed.find("--restart")) {
        request.target_exe = path_from_utf8(*game);
        request.restart = true;
    }
    if (const std::string* platform = parsed.find("--platform")) {
        if (platform->empty()) return tool_usage_error("--platform takes a non-empty name", kUpdateUsage);
        request.platform = *platform;
    }
    const bool stay = parsed.find("--stay-until-closed") != nullptr;

    request.allow_downgrade = parsed.find("--allow-downgrade") != nullptr;
    HelperSources helpers;
    helpers.downloads_dir = request.downloads_dir;
    const fs::path tool = current_executable_path();
    if (!tool.empty()) helpers.beside_tool = tool.parent_path() / path_from_utf8(helper_file_name());
    if (const std::string* helper = parsed.find("--helper")) {
        helpers.given = path_from_utf8(*helper);
        std::error_code ec;
        if (file_kind(helpers.given, ec) != FileKind::regular)
            return tool_failed("helper executable not found: " + *helper);
    }

    ManifestTrustPolicy policy;
    policy.allow_unsigned = parsed.find("--allow-unsigned") != nullptr;
    policy.now = current_utc_seconds();
    std::string error;
    for (const auto& option : parsed.options) {
        if (option.first != "--trusted-key") continue;
        PublicKey key;
        if (!read_public_key_file(path_from_utf8(option.second), key, error)) return tool_failed(error);
        policy.trusted_keys.push_back(key);
    }
    if (!policy.trusted_keys.empty() && policy.allow_unsigned)
        return tool_usage_error("--allow-unsigned and --trusted-key exclude each other", kUpdateUsage);

    // The manifest's bytes and its signature, both read before anything of the
    // manifest is believed.
    const fs::path manifest_path = path_from_utf8(parsed.positional[0]);
    std::string text;
    if (!read_text_file(manifest_path, text))
        return tool_failed("cannot read manifest: " + path_to_utf8(manifest_path));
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
                return tool_failed("manifest signature: signature file too large (" + std::to_string(size) +
                                   " bytes): " + path_to_utf8(signature_path));
            if (!read_text_file(signature_path, signature))
                return tool_failed("cannot read manifest signature: " + path_to_utf8(signature_path));
            has_signature = true;
        }
    }
    TrustedManifest trusted;
    if (!read_trusted_manifest(text, has_signature ? &signature : nullptr, policy, trusted, error))
        return tool_failed(error);
    const UpdateManifest& manifest = trusted.manifest;
    if (trusted.authenticated) {
        // Signed, but still not for the terminal to interpret.
        std::string comment = trusted.trusted_comment;
        for (char& c : comment)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
        std::cout << "manifest signed by trusted key " << trusted.signer << " (" << comment << ")\n";
        request.require_sha256 = true;
        helpers.require_sha256 = true;
    } else {
        std::cout << "warning: update is not authenticated (--allow-unsigned): no signature was checked\n";
    }
    helpers.target_exe = request.target_exe;
    bool shipped = false;
    if (!check_shipped_helper(manifest, helpers, shipped, error)) return tool_failed(error);

    Updater updater = tool_updater();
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
    if (!install_update_helper(updater, manifest, helpers, update.plan.updater_dir, error))
        return tool_failed(error);
    if (!updater.launch_helper(update.plan, error)) return tool_failed(error);
    // Exiting at once is the hand-off: the helper waits for this process.
    // Staying plays a client that is still running, which the helper asks to
    // close.
    if (stay) wait_until_close_requested("Kovrel Saga (client)");
    return kToolExitOk;
}

}  // namespace updater
