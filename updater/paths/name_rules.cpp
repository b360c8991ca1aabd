// Name tests for packing and for the client that compares an installation
// with a build: UTF-8 validity, the letter-case key under which
// Windows sees two names as one file, and display widths for progress lines.
#include "updater/paths/name_rules.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "updater/paths/relative_path.h"

namespace updater {
namespace {

// Decodes one code point at `i`; false on a malformed sequence.
bool decode(const std::string& text, std::size_t& i, std::uint32_t& cp) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
    return true;
}

void encode(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::uint32_t fold(std::uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
    // Latin Extended-A pairs upper/lower case on even/odd code points, with
    // the run U+0139..U+0148 and U+0179..U+017E shifted by one.
    if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    return cp;
}

bool is_wide(std::uint32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Code points with their byte offsets; a malformed byte counts as one
// character of width one, so that widths of any text stay defined.
struct Char {
    std::size_t offset;
    std::size_t width;
};

std::vector<Char> chars_of(const std::string& text) {
    std::vector<Char> chars;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        std::uint32_t cp = 0;
        if (!decode(text, i, cp)) {
            i = start + 1;
            cp = '?';
        }
        chars.push_back({start, is_wide(cp) ? 2u : 1u});
    }
    return chars;
}

}  // namespace

bool is_valid_utf8(const std::string& text) {
    std::size_t i = 0;
    std::uint32_t cp = 0;
    while (i < text.size())
        if (!decode(text, i, cp)) return false;
    return true;
}

std::string case_fold_key(const std::string& utf8) {
    std::string key;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t start = i;
        std::uint32_t cp = 0;
        if (!decode(utf8, i, cp)) {
            key += utf8[start];
            i = start + 1;
            continue;
        }
        encode(fold(cp), key);
    }
    return key;
}

namespace {

// What a Windows installation cannot hold under the name a build gives:
// names that Windows refuses, or takes for another file or a device, and the
// suffixes the client keeps for its own side files. Packed, each would fail
// or corrupt every player's update.
std::string windows_name_refusal(const std::string& name) {
    static const char* const kDevices[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                           "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                           "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(start, end - start);
        if (!part.empty()) {
            if (part.back() == '.' || part.back() == ' ')
                return "name ends in a dot or a space, which Windows drops: " + name;
            if (part.find_first_of("<>\"|?*") != std::string::npos)
                return "name holds a character Windows refuses in file names (<>\"|?*): " + name;
            const std::string stem = ascii_lower(part.substr(0, part.find('.')));
            for (const char* device : kDevices)
                if (stem == device) return "name is a Windows device name: " + name;
        }
        start = end + 1;
    }
    const std::string lower = ascii_lower(name);
    for (const std::string suffix : {".backup", ".updating"})
        if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return "name ends in " + suffix + ", which the client keeps for its own files: " + name;
    return std::string();
}

}  // namespace

std::string name_refusal(const std::string& name) {
    if (!is_valid_utf8(name)) return "name is not valid UTF-8";
    // Before the path policy, which refuses them too but would echo the raw
    // bytes into the log and the terminal.
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            // The manifest's strings cannot carry them: the writer turns them into "?".
            std::string shown = name;
            for (char& s : shown)
                if (static_cast<unsigned char>(s) < 0x20) s = '?';
            return "name holds a control character: " + shown;
        }
    }
    std::filesystem::path clean;
    std::string error;
    if (!to_safe_relative_path(name, clean, error)) return error;
    if (name.find('\\') != std::string::npos)
        return "name holds a backslash, which the client reads as a separator: " + name;
    return windows_name_refusal(name);
}

std::size_t display_width(const std::string& utf8) {
    std::size_t width = 0;
    for (const Char& c : chars_of(utf8)) width += c.width;
    return width;
}

std::string fit_display_width(const std::string& utf8, std::size_t cells, bool tail) {
    const std::vector<Char> chars = chars_of(utf8);
    std::size_t width = 0;
    if (!tail) {
        for (std::size_t k = 0; k < chars.size(); ++k) {
            if (width + chars[k].width > cells) return utf8.substr(0, chars[k].offset);
            width += chars[k].width;
        }
        return utf8;
    }
    for (std::size_t k = chars.size(); k-- > 0;) {
        if (width + chars[k].width > cells)
            return utf8.substr(k + 1 < chars.size() ? chars[k + 1].offset : utf8.size());
        width += chars[k].width;
    }
    return utf8;
}

}  // namespace updater
