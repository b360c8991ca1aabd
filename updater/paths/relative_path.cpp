// Validation of relative path texts from documents and zip bundles, and the
// containment test of joined paths, compared through lower-cased keys.
#include "updater/paths/relative_path.h"

#include <cctype>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

enum class KeyText { code_page, utf8 };

// The generic form keeps the path's own character type, so nothing is
// converted (or raised) before the explicit conversion below.
bool compare_key_as(const fs::path& path, KeyText text, std::string& key) {
    const NativeString generic = path.lexically_normal().generic_string<fs::path::value_type>();
    std::string narrow;
    const bool ok =
        text == KeyText::code_page ? native_to_acp(generic, narrow) : native_to_utf8(generic, narrow);
    if (!ok) return false;
    key = ascii_lower(std::move(narrow));
    return true;
}

// The system ends a path at a NUL byte, so "x<NUL>y" and its side files
// would all name "x"; the other control bytes are not allowed in Windows
// file names at all.
bool has_control_byte(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

}  // namespace

bool to_safe_relative_path(const std::string& text, fs::path& clean, std::string& error) {
    std::string copy = text;
    for (char& c : copy)
        if (c == '\\') c = '/';
    if (copy.empty() || copy.front() == '/' || copy.find(':') != std::string::npos ||
        has_control_byte(copy)) {
        error = "unsafe path: " + text;
        return false;
    }

    std::string joined;
    std::string segment;
    for (std::size_t i = 0; i <= copy.size(); ++i) {
        if (i < copy.size() && copy[i] != '/') {
            segment += copy[i];
            continue;
        }
        if (segment == "..") {
            error = "path traversal rejected: " + text;
            return false;
        }
        if (!segment.empty() && segment != ".") {
            if (!joined.empty()) joined += '/';
            joined += segment;
        }
        segment.clear();
    }
    if (joined.empty()) {
        error = "empty relative path";
        return false;
    }

    NativeString native;
    if (!native_from_utf8(joined, native)) {
        error = "relative path is not valid UTF-8: " + text;
        return false;
    }
    clean = fs::path(std::move(native));
    return true;
}

bool check_path_within(const fs::path& base, const fs::path& candidate, bool& within, std::string& error) {
    fs::path base_full;
    fs::path candidate_full;
    std::error_code ec;
    if (!absolute_path(base, base_full, ec)) {
        error = "cannot resolve full path: " + path_text(base) + " (" + ec.message() + ")";
        return false;
    }
    if (!absolute_path(candidate, candidate_full, ec)) {
        error = "cannot resolve full path: " + path_text(candidate) + " (" + ec.message() + ")";
        return false;
    }

    // A name the code page cannot hold must not look like an escape, so when
    // either key cannot be built in the code page both are built from UTF-8;
    // the two keys are then still comparable.
    std::string base_key;
    std::string candidate_key;
    if (!compare_key_as(base_full, KeyText::code_page, base_key) ||
        !compare_key_as(candidate_full, KeyText::code_page, candidate_key)) {
        if (!compare_key_as(base_full, KeyText::utf8, base_key)) {
            error = "cannot convert path for comparison: " + path_text(base_full);
            return false;
        }
        if (!compare_key_as(candidate_full, KeyText::utf8, candidate_key)) {
            error = "cannot convert path for comparison: " + path_text(candidate_full);
            return false;
        }
    }

    if (candidate_key == base_key) {
        within = true;
        return true;
    }
    if (!base_key.empty() && base_key.back() != '/') base_key += '/';
    within = candidate_key.compare(0, base_key.size(), base_key) == 0;
    return true;
}

bool is_path_within(const fs::path& base, const fs::path& candidate) {
    bool within = false;
    std::string error;
    return check_path_within(base, candidate, within, error) && within;
}

std::string path_compare_key(const fs::path& path) {
    std::string key;
    if (compare_key_as(path, KeyText::code_page, key)) return key;
    if (compare_key_as(path, KeyText::utf8, key)) return key;
    return std::string();
}

std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace updater
