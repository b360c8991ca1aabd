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
bool key_from_generic(const NativeString& generic, KeyText text, std::string& key) {
    std::string narrow;
    const bool ok =
        text == KeyText::code_page ? native_to_acp(generic, narrow) : native_to_utf8(generic, narrow);
    if (!ok) return false;
    key = ascii_lower(std::move(narrow));
    return true;
}

bool compare_key_as(const fs::path& path, KeyText text, std::string& key) {
    return key_from_generic(path.lexically_normal().generic_string<fs::path::value_type>(), text, key);
}

// The UTF-8 key, which resolve_path_keys builds only for a path the code page
// cannot hold; the other side of such a comparison needs it too.
bool utf8_key(const PathKeys& keys, std::string& key) {
    if (keys.has_utf8) {
        key = keys.utf8;
        return true;
    }
    return compare_key_as(keys.full, KeyText::utf8, key);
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

bool resolve_path_keys(const fs::path& path, PathKeys& keys, std::string& error) {
    std::error_code ec;
    if (!absolute_path(path, keys.full, ec)) {
        error = "cannot resolve full path: " + path_text(path) + " (" + ec.message() + ")";
        return false;
    }
    const NativeString generic = keys.full.lexically_normal().generic_string<fs::path::value_type>();
    keys.has_code_page = key_from_generic(generic, KeyText::code_page, keys.code_page);
    keys.has_utf8 = !keys.has_code_page && key_from_generic(generic, KeyText::utf8, keys.utf8);
    return true;
}

bool check_keys_within(const PathKeys& base, const PathKeys& candidate, bool& within, std::string& error) {
    // A name the code page cannot hold must not look like an escape, so when
    // either key cannot be built in the code page both are compared in UTF-8;
    // the two keys are then still comparable.
    std::string base_utf8;
    std::string candidate_utf8;
    const bool code_page = base.has_code_page && candidate.has_code_page;
    if (!code_page && !utf8_key(base, base_utf8)) {
        error = "cannot convert path for comparison: " + path_text(base.full);
        return false;
    }
    if (!code_page && !utf8_key(candidate, candidate_utf8)) {
        error = "cannot convert path for comparison: " + path_text(candidate.full);
        return false;
    }
    const std::string& base_key = code_page ? base.code_page : base_utf8;
    const std::string& candidate_key = code_page ? candidate.code_page : candidate_utf8;
    if (candidate_key == base_key) {
        within = true;
        return true;
    }
    const bool needs_separator = !base_key.empty() && base_key.back() != '/';
    within = candidate_key.size() > base_key.size() &&
             candidate_key.compare(0, base_key.size(), base_key) == 0 &&
             (!needs_separator || candidate_key[base_key.size()] == '/');
    return true;
}

bool check_path_within(const fs::path& base, const fs::path& candidate, bool& within, std::string& error) {
    PathKeys base_keys;
    PathKeys candidate_keys;
    if (!resolve_path_keys(base, base_keys, error)) return false;
    if (!resolve_path_keys(candidate, candidate_keys, error)) return false;
    return check_keys_within(base_keys, candidate_keys, within, error);
}

bool check_path_within_resolved(const fs::path& base, const fs::path& candidate, bool& within,
                                std::string& error) {
    if (!check_path_within(base, candidate, within, error)) return false;
    if (within) return true;
    fs::path resolved[2];
    const fs::path* paths[2] = {&base, &candidate};
    for (int i = 0; i < 2; ++i) {
        // Some file systems cannot name a final path (a volume mounted in a
        // folder without a drive letter, some virtual drives): such a side
        // is compared as written, as before links were looked through.
        std::error_code ec;
        if (!resolve_links(*paths[i], resolved[i], ec)) resolved[i] = *paths[i];
    }
    return check_path_within(resolved[0], resolved[1], within, error);
}

bool is_path_within(const PathKeys& base, const fs::path& candidate) {
    PathKeys candidate_keys;
    bool within = false;
    std::string error;
    return resolve_path_keys(candidate, candidate_keys, error) &&
           check_keys_within(base, candidate_keys, within, error) && within;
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
