// Reading and quoting of the helper command line.
#include "updater/common/command_line.h"

#include <system_error>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

const char kApplyUpdateOption[] = "--kovrel-apply-update";

bool is_option(const std::string& arg) { return arg.size() >= 2 && arg.compare(0, 2, "--") == 0; }

template <typename Text>
Text quote(const Text& text) {
    Text out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const auto c : text) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

ArgumentMap parse_arguments(const std::vector<std::string>& args) {
    ArgumentMap map;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_option(args[i])) continue;
        if (i + 1 < args.size() && !is_option(args[i + 1])) {
            map[args[i]] = args[i + 1];
            ++i;
        } else {
            map[args[i]] = "1";
        }
    }
    return map;
}

bool has_apply_update_option(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == kApplyUpdateOption) return true;
    return false;
}

bool is_helper_launch(const std::vector<std::string>& args) {
    if (!has_apply_update_option(args)) return false;
    const ArgumentMap map = parse_arguments(args);
    const auto plan = map.find("--plan-file");
    if (plan == map.end()) return false;
    std::error_code ec;
    return file_kind(path_from_utf8(plan->second), ec) == FileKind::regular && !ec;
}

std::wstring quote_command_argument(const std::wstring& text) { return quote(text); }

std::string quote_command_argument(const std::string& text) { return quote(text); }

}  // namespace updater
