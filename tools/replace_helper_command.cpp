// kovrel-update-tool replace-helper: swaps a validated new helper executable
// into place, keeping the previous one as ".old".
#include "tools/commands.h"
#include "updater/common/path_text.h"

namespace updater {

// Checks that exactly two paths were given and hands them to Updater::replace_helper_executable,
// which does the swap and supplies the text shown when it fails.
const char kReplaceHelperUsage[] =
    "  replace-helper <helper_exe> <new_helper_exe>\n"
    "                                       move the validated new helper into the\n"
    "                                       helper's place (the old one stays as .old)\n";

int run_replace_helper(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.size() != 2)
        return tool_usage_error(out, "replace-helper takes <helper_exe> <new_helper_exe>",
                                kReplaceHelperUsage);
    // The updater's log callback holds a reference to out, so log lines from the swap pass through
    // tool_log to the same output as the messages here.
    Updater updater = tool_updater(out);
    std::string error;
    const fs::path helper = path_from_utf8(args[0]);
    if (!updater.replace_helper_executable(helper, path_from_utf8(args[1]), error))
        return tool_failed(out, error);
    tool_say(out, "replaced " + path_to_utf8(helper));
    return kToolExitOk;
}

}  // namespace updater
