// kovrel-update-tool pack: a studio's new build (and its previous one) to
// the bundles and the manifest that the client reads.
#include <cstdio>

#include "tools/commands.h"
#include "updater/common/path_text.h"
#include "updater/pack/pack.h"
#include "updater/pack/pack_history.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

// Printed after this command's own usage errors and as part of the tool's full help. The options
// named here have to be kept in step with the lists that run_pack hands to split_tool_arguments.
const char kPackUsage[] =
    "  pack <new_build_dir> <out_dir> --build <N> [--previous <old_build_dir> --from-build <M>]\n"
    "       [--url <base_url>] [--sign <secret_key_file>] [--expires-in <days>]\n"
    "       [--helper <KOVRELUpdateApply.exe>] [--jobs <N>]\n"
    "       [--history <folder of earlier output folders> [--history-builds <W>]] [--manifest-tables]\n"
    "                                       write the full bundle (and the patch bundle from\n"
    "                                       build M) and manifest.json into out_dir; --sign\n"
    "                                       writes manifest.json.minisig, --expires-in makes\n"
    "                                       the manifest expire, --helper ships the helper,\n"
    "                                       --jobs sets the threads (default: every core),\n"
    "                                       --history lists the deltas of the last W builds'\n"
    "                                       patch bundles (default 8) for chains and the change\n"
    "                                       lists since those builds, --manifest-tables lists every\n"
    "                                       file in the manifest too, for players whose client\n"
    "                                       reads only such manifests\n";

namespace {

// The packed size as a percentage of the original: 250 of 1000 bytes gives "25.0%". An original of
// 0 bytes gives "-" instead of a division by zero, and a result above 100% is possible when
// packing made the data larger.
std::string ratio_text(std::uint64_t packed, std::uint64_t original) {
    if (original == 0) return "-";
    // Large enough for the extreme case: the greatest 64-bit count over an original of 1 byte
    // prints 22 digits, then ".0%" and the terminator, 26 characters in all.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%",
                  static_cast<double>(packed) * 100.0 / static_cast<double>(original));
    return text;
}

}  // namespace

// Works in stages whose order matters: all arguments are checked, the signing key is loaded, the
// bundles and manifest are written, the summary is shown, and last the signature is written or a
// stale one removed. Bad arguments end in tool_usage_error before pack_update has run; later
// failures end in tool_failed.
int run_pack(ToolOutput& out, const std::vector<std::string>& args) {
    ToolArguments parsed;
    std::string message;
    // The first list holds the options that take a value, the second the flags that stand alone. A
    // new option must be added to one of them before find can be asked for it below.
    if (!split_tool_arguments(args,
                              {"--build", "--previous", "--from-build", "--url", "--sign", "--expires-in",
                               "--helper", "--jobs", "--history", "--history-builds"},
                              {"--manifest-tables"}, parsed, message))
        return tool_usage_error(out, message, kPackUsage);
    if (parsed.positional.size() != 2)
        return tool_usage_error(out, "pack takes <new_build_dir> <out_dir>", kPackUsage);

    PackRequest request;
    request.new_build_dir = path_from_utf8(parsed.positional[0]);
    request.out_dir = path_from_utf8(parsed.positional[1]);
    const std::string* build = parsed.find("--build");
    // The null test comes first, so the value is only read when the option was given; a missing
    // and a malformed number share one message.
    if (build == nullptr || !parse_build_number(*build, request.build_number))
        return tool_usage_error(out, "pack needs --build <N>, a positive whole number", kPackUsage);
    const std::string* previous = parsed.find("--previous");
    const std::string* from_build = parsed.find("--from-build");
    // True when exactly one of the two was given. Past this point both are present or both absent,
    // which is why the block below tests previous alone and still dereferences from_build.
    if ((previous == nullptr) != (from_build == nullptr))
        return tool_usage_error(out, "--previous and --from-build go together", kPackUsage);
    if (previous) {
        request.previous_build_dir = path_from_utf8(*previous);
        if (!parse_build_number(*from_build, request.from_build))
            return tool_usage_error(out, "--from-build takes a positive whole number", kPackUsage);
    }
    if (const std::string* url = parsed.find("--url")) request.base_url = *url;
    // For a flag only its presence counts, not the string found.
    request.manifest_tables = parsed.find("--manifest-tables") != nullptr;
    if (const std::string* jobs = parsed.find("--jobs")) {
        std::int32_t count = 0;
        // The build number parser serves here as a reader of positive whole numbers, as it does
        // for the days and the history builds below; each use adds its own upper limit. Without
        // the option request.jobs keeps its default.
        if (!parse_build_number(*jobs, count) || count > 1024)
            return tool_usage_error(out, "--jobs takes a whole number from 1 to 1024", kPackUsage);
        request.jobs = static_cast<unsigned>(count);
    }
    if (const std::string* days = parsed.find("--expires-in")) {
        std::int32_t count = 0;
        if (!parse_build_number(*days, count) || count > 36500)
            return tool_usage_error(out, "--expires-in takes a whole number of days, 1 to 36500", kPackUsage);
        // The product needs 64 bits: 36500 days are 3,153,600,000 seconds, more than a 32-bit
        // signed integer holds. 30 days add 2,592,000 seconds to the current UTC time.
        request.expires = format_utc_time(current_utc_seconds() + std::int64_t{count} * 86400);
    }
    if (const std::string* helper = parsed.find("--helper")) request.helper_exe = path_from_utf8(*helper);
    if (const std::string* history = parsed.find("--history")) request.history_dir = path_from_utf8(*history);
    // Has to follow the reading of --history, because the test below looks at the folder already
    // stored in the request.
    if (const std::string* builds = parsed.find("--history-builds")) {
        std::int32_t count = 0;
        if (request.history_dir.empty())
            return tool_usage_error(out, "--history-builds needs --history", kPackUsage);
        // The limit is cast to the signed type of count so that the comparison does not mix signed
        // and unsigned values.
        if (!parse_build_number(*builds, count) || count > static_cast<std::int32_t>(kMaxHistoryBuilds))
            return tool_usage_error(
                out, "--history-builds takes a whole number from 1 to " + std::to_string(kMaxHistoryBuilds),
                kPackUsage);
        request.history_builds = static_cast<unsigned>(count);
    }

    // The key is read first: a wrong password or a damaged key must not leave
    // an unsigned update behind.
    const std::string* key_path = parsed.find("--sign");
    // A key kept inside the build would be packed with it and shipped to
    // every player.
    if (key_path && is_path_within(request.new_build_dir, path_from_utf8(*key_path)))
        return tool_failed(out, "signing key lies inside the build to pack: " + *key_path +
                                    " (it would ship to every player; keep it outside the build)");
    // Holds a key only when --sign was given; the signing step at the end is behind the same
    // key_path test, so an unfilled key is never used.
    SecretKey key;
    std::string error;
    if (key_path && !load_signing_key(path_from_utf8(*key_path), key, error)) return tool_failed(out, error);
    // The written path says nothing of links and hard links to the key
    // placed in the build: pack compares the build's files with it too.
    if (key_path) request.signing_key = path_from_utf8(*key_path);

    Updater updater = tool_updater(out);
    // Without a terminal the summary says enough: end_progress prints one
    // line a stage.
    updater.progress = progress_sink(out, "pack", true);
    PackSummary summary;
    const bool ok = pack_update(updater, request, summary, error);
    // Called before the outcome is looked at, so that the progress display is closed on failure
    // too and the error message does not run into it.
    end_progress(out);
    if (!ok) return tool_failed(out, error);

    // Refers into summary, which must stay in place for the rest of the function.
    const UpdateManifest& manifest = summary.manifest;
    const auto n = [](std::uint64_t value) { return std::to_string(value); };
    std::string counts = "build " + std::to_string(manifest.build_number) + ": " + n(summary.files_added) +
                         " added, " + n(summary.files_changed) + " changed, " + n(summary.files_removed) +
                         " removed, " + n(summary.files_unchanged) + " unchanged";
    if (!summary.protected_names.empty())
        counts += ", " + n(summary.protected_names.size()) + " protected left out";
    tool_say(out, counts);
    // Set only once packing has succeeded, so that the tool's result carries the number of a build
    // that was really packed.
    out.result.offered_build = manifest.build_number;
    // An empty file name stands for an artifact the manifest does not have, and its line is left
    // out; the index, history and helper lines below use the same test. The full bundle's line has
    // no such test and is always shown.
    if (!manifest.archive_update.file.empty())
        tool_say(out, "patch " + manifest.archive_update.file + ": " +
                          n(manifest.archive_update.files.size()) + " files, " + n(summary.patch_bytes) +
                          " bytes -> " + n(summary.patch_zip_bytes) + " bytes (" +
                          ratio_text(summary.patch_zip_bytes, summary.patch_bytes) + ")");
    // Compares the deltas with the same files sent whole: 1,000,000 bytes whole and 150,000 as
    // deltas show as 15.0%, with 850,000 bytes saved. The saving is an unsigned subtraction, so it
    // relies on the deltas together being no larger than the whole files.
    if (summary.delta_files > 0)
        tool_say(out, "      " + n(summary.delta_files) + (summary.delta_files == 1 ? " file" : " files") +
                          " as deltas: " + n(summary.delta_whole_bytes) + " bytes whole -> " +
                          n(summary.delta_bytes) + " bytes (" +
                          ratio_text(summary.delta_bytes, summary.delta_whole_bytes) + "), " +
                          n(summary.delta_whole_bytes - summary.delta_bytes) + " bytes saved");
    tool_say(out, "full  " + manifest.full_archive_update.file + ": " +
                      n(manifest.full_archive_update.files.size()) + " files, " + n(summary.full_bytes) +
                      " bytes -> " + n(summary.full_zip_bytes) + " bytes (" +
                      ratio_text(summary.full_zip_bytes, summary.full_bytes) + ")");
    // The file count is taken from the full bundle's list, while the size is that of the index
    // file itself.
    if (!manifest.file_index.file.empty())
        tool_say(out, "index " + manifest.file_index.file + ": " +
                          n(manifest.full_archive_update.files.size()) + " files, " +
                          n(manifest.file_index.size_bytes) + " bytes (upload it beside the bundles)");
    for (const ChangeListRef& change : manifest.changes)
        tool_say(out, "changes " + change.artifact.file + ": since build " + std::to_string(change.since) +
                          ", " + n(change.artifact.size_bytes) + " bytes");
    if (!manifest.delta_history.file.empty()) {
        tool_say(out, "history " + manifest.delta_history.file + ": " + n(summary.history_deltas) +
                          (summary.history_deltas == 1 ? " delta" : " deltas") + " of " +
                          n(summary.history_bundles.size()) + " patch bundles, " +
                          n(manifest.delta_history.size_bytes) + " bytes");
        // What must stay on the server for the chains this release offers.
        for (const std::string& bundle : summary.history_bundles)
            tool_say(out, "      relies on " + bundle + " (keep it online)");
    }
    if (!manifest.helper.file.empty())
        tool_say(out, "helper " + manifest.helper.file + ": " + n(manifest.helper.size_bytes) + " bytes" +
                          (manifest.helper_version.empty() ? "" : ", version " + manifest.helper_version));
    if (!manifest.expires.empty()) tool_say(out, "expires " + manifest.expires);
    tool_say(out, "manifest " + path_to_utf8(summary.manifest_path));
    if (!key_path) {
        // A signature left by an earlier signed pack describes another
        // manifest: a client would refuse the pair, and a reader would be misled.
        fs::path stale = summary.manifest_path;
        // Appends to the file name, so manifest.json becomes manifest.json.minisig; the path
        // operator /= would name an entry inside a directory instead.
        stale += ".minisig";
        std::error_code ec;
        // A missing signature is the usual case and passes silently; anything other than a regular
        // file is left alone.
        if (file_kind(stale, ec) == FileKind::regular) {
            // A signature that cannot be removed fails the command even though the bundles and
            // manifest are already written, since the mismatched pair would otherwise remain
            // behind an exit code of 0.
            if (!remove_path(stale, ec))
                return tool_failed(
                    out, "cannot remove stale signature: " + path_to_utf8(stale) + " (" + ec.message() + ")");
            tool_say(out, "removed stale signature " + path_to_utf8(stale));
        }
    }
    // Signing comes after the manifest is complete on disk, because the signature covers the
    // file's bytes: any later change to the manifest would make it invalid.
    if (key_path) {
        fs::path signature_path;
        // The build number goes into the signature's comment after a tab, as in "build:120" for
        // build 120.
        const std::string comment =
            signing_comment(summary.manifest_path, "\tbuild:" + std::to_string(manifest.build_number));
        if (!sign_file_beside(summary.manifest_path, key, comment, signature_path, error))
            return tool_failed(out, error);
        // Recorded only after the signature file was written, so a failed signing never reports a
        // signed manifest or a signer.
        out.result.signed_manifest = true;
        out.result.signer = key_id_text(key.key_id);
        tool_say(out, "signature " + path_to_utf8(signature_path) + " (key " + key_id_text(key.key_id) + ")");
    }
    return kToolExitOk;
}

}  // namespace updater
