// What the separately filed commands of the tool share: exit codes and
// messages, option splitting.
#include "tools/commands.h"

#include <algorithm>
#include <iostream>

namespace updater {

int tool_usage_error(ToolOutput& out, const std::string& message, const char* usage) {
    tool_error(out, JobCode::bad_argument, message);
    // In JSON mode the usage text is left out, as it is not a JSON line.
    if (!out.json) *out.err << "\nusage:\n" << usage << std::flush;
    return kToolExitUsage;
}

int tool_failed(ToolOutput& out, const std::string& error) {
    tool_error(out, JobCode::failed, error);
    return kToolExitFailed;
}

// The first occurrence wins when an option is repeated. A flag is stored with an empty value, so
// its presence shows in a non-null result, not in the text. The pointer refers into `options` and
// is valid only while that vector is unchanged.
const std::string* ToolArguments::find(const std::string& name) const {
    for (const auto& option : options)
        if (option.first == name) return &option.second;
    return nullptr;
}

bool split_tool_arguments(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                          const std::vector<std::string>& flags, ToolArguments& out, std::string& message) {
    const auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A single dash, as in "-" or "-x", does not make an option; such arguments are
        // positional.
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out.positional.push_back(arg);
        } else if (has(flags, arg)) {
            out.options.emplace_back(arg, std::string());
        } else if (has(valued, arg)) {
            if (i + 1 >= args.size()) {
                message = "option " + arg + " needs a value";
                return false;
            }
            // Takes the next argument whatever it looks like, even one that starts with "--", and
            // skips it in the loop.
            out.options.emplace_back(arg, args[++i]);
        } else {
            message = "unknown option: " + arg;
            return false;
        }
    }
    return true;
}

bool parse_build_number(const std::string& text, std::int32_t& number) {
    // Ten characters hold the largest allowed number and keep `value` far inside 64 bits, so the
    // loop cannot overflow. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return false;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Ten digits can still exceed the range: 2147483648 is refused here, and `number` keeps its
    // old value.
    if (value < 1 || value > 2147483647) return false;
    number = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace updater
