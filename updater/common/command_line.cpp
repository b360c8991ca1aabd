// Reading and quoting of the helper command line.
#include "updater/common/command_line.h"

#include <system_error>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

const char kApplyUpdateOption[] = "--kovrel-apply-update";

// A single dash does not make an option, so "-5" can be an option's value. A bare "--" counts as
// one.
bool is_option(const std::string& arg) { return arg.size() >= 2 && arg.compare(0, 2, "--") == 0; }

// The text a\"b becomes "a\\\"b": the backslash is doubled because a quote follows it, and one
// more backslash escapes that quote.
template <typename Text>
Text quote(const Text& text) {
    Text out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t backslashes = 0;  // the run just copied, doubled if a quote follows
    for (const auto c : text) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            // The run has already been copied once, so this adds its second half and the backslash
            // for the quote itself.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out.push_back(c);
    }
    // The closing quote follows next, so a run at the end of the text is doubled too, but needs no
    // escaping backslash.
    out.append(backslashes, '\\');
    out.push_back('"');
    return out;
}

template <typename Text>
Text quote_program(const Text& path) {
    Text out;
    out.reserve(path.size() + 2);
    out.push_back('"');
    out += path;
    out.push_back('"');
    return out;
}

template <typename Char>
bool is_blank(Char c) {
    return c == ' ' || c == '\t';
}

template <typename Text>
std::vector<Text> split(const Text& line) {
    std::vector<Text> args;
    const std::size_t end = line.size();
    if (end == 0) return args;

    // The first argument: no escapes, whatever it holds.
    Text first;
    std::size_t i = 0;
    if (line[0] == '"') {
        for (i = 1; i < end && line[i] != '"'; ++i) first.push_back(line[i]);
    } else {
        for (; i < end && !is_blank(line[i]); ++i) first.push_back(line[i]);
    }
    if (i < end) ++i;  // the closing quote, or the blank after the name
    // Added even when empty, so a line that begins with a blank has an empty first argument and
    // the later ones keep their positions.
    args.push_back(first);
    while (i < end && is_blank(line[i])) ++i;
    if (i == end) return args;

    Text current;
    // Tells an empty argument from no argument: a final "" is still added after the loop, while
    // trailing blanks add nothing.
    bool started = true;
    int quotes = 0;               // 0 outside quotes, 1 inside; 2 only in passing
    std::size_t backslashes = 0;  // the run of backslashes just copied
    while (i < end) {
        const auto c = line[i];
        if (is_blank(c) && quotes == 0) {
            args.push_back(current);
            current.clear();
            backslashes = 0;
            while (i < end && is_blank(line[i])) ++i;
            started = i < end;
        } else if (c == '\\') {
            current.push_back(c);
            ++backslashes;
            ++i;
        } else if (c == '"') {
            // The backslashes were copied as they came, so the surplus is cut off now. Four before
            // a quote leave two, and the quote toggles quoting; three leave one, followed by a
            // literal quote.
            if (backslashes % 2 == 0) {
                current.resize(current.size() - backslashes / 2);
                ++quotes;
            } else {
                current.resize(current.size() - backslashes / 2 - 1);
                current.push_back(c);
            }
            backslashes = 0;
            ++i;
            // Takes the rest of a run of quotes at once. In "a""b" the opening quote counts one
            // and the pair after a brings it to three, which gives a literal quote and ends the
            // quoting, so the result is a"b.
            for (; i < end && line[i] == '"'; ++i) {
                if (++quotes == 3) {
                    current.push_back('"');
                    quotes = 0;
                }
            }
            // Two quotes mean opened and closed again, which is the same as being outside.
            if (quotes == 2) quotes = 0;
        } else {
            current.push_back(c);
            backslashes = 0;
            ++i;
        }
    }
    // An argument whose closing quote is absent ends with the line and is kept.
    if (started) args.push_back(current);
    return args;
}

}  // namespace

ArgumentMap parse_arguments(const std::vector<std::string>& args) {
    ArgumentMap map;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_option(args[i])) continue;
        // A value can never begin with "--", since it would be read as the next option. For --a x
        // --b the map holds x for --a and "1" for --b; a stray argument that follows no option is
        // skipped.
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
    // Tested first, so that an ordinary launch never queries the disk. A "--plan-file" without a
    // value maps to "1", which is then looked up as a relative path like any other.
    if (!has_apply_update_option(args)) return false;
    const ArgumentMap map = parse_arguments(args);
    const auto plan = map.find("--plan-file");
    if (plan == map.end()) return false;
    std::error_code ec;
    return file_kind(path_from_utf8(plan->second), ec) == FileKind::regular && !ec;
}

std::wstring quote_command_argument(const std::wstring& text) { return quote(text); }

std::string quote_command_argument(const std::string& text) { return quote(text); }

std::wstring quote_program_path(const std::wstring& path) { return quote_program(path); }

std::string quote_program_path(const std::string& path) { return quote_program(path); }

std::vector<std::wstring> split_command_line(const std::wstring& line) { return split(line); }

std::vector<std::string> split_command_line(const std::string& line) { return split(line); }

}  // namespace updater
