// Validation of relative paths that come from documents and zip bundles, and
// containment of joined paths in their base directory.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// Cleans `text` ("/" or "\" separated UTF-8) into a plain relative path, or
// refuses it with "unsafe path: " (also for any byte below 0x20, NUL
// included), "path traversal rejected: " or "empty relative path".
bool to_safe_relative_path(const std::string& text, fs::path& clean, std::string& error);

// True when `candidate` is `base` itself or lies below it (case-insensitive
// for ASCII letters, after full-path resolution).
bool is_path_within(const fs::path& base, const fs::path& candidate);

// The same test for callers that report why it could not be made: false with
// an error text when a full path cannot be resolved or a key cannot be built;
// otherwise true with the answer in `within`. is_path_within counts those
// failures as "outside".
bool check_path_within(const fs::path& base, const fs::path& candidate, bool& within, std::string& error);

// check_path_within that also sees through links: `within` is true when
// `candidate` lies within `base` as written or once each is resolved through
// its symbolic links (Windows: its junctions too) by resolve_links, so that
// a link cannot hide where a path leads. A path that cannot be resolved is
// compared as written. False only when check_path_within is.
bool check_path_within_resolved(const fs::path& base, const fs::path& candidate, bool& within,
                                std::string& error);

// One path resolved once, with its comparison keys, for testing it against
// several bases or many candidates against one base without resolving again.
struct PathKeys {
    fs::path full;           // the full-path resolution of the path
    std::string code_page;   // lower-cased generic form in the active code page
    std::string utf8;        // the same in UTF-8, kept only when the code page cannot hold it
    bool has_code_page = false;
    bool has_utf8 = false;
};

// False with "cannot resolve full path: " when the resolution fails.
bool resolve_path_keys(const fs::path& path, PathKeys& keys, std::string& error);

// check_path_within on resolved paths.
bool check_keys_within(const PathKeys& base, const PathKeys& candidate, bool& within, std::string& error);

// is_path_within against a base resolved once.
bool is_path_within(const PathKeys& base, const fs::path& candidate);

// Lower-cased generic form in the active code page; when the code page cannot
// hold a character, the UTF-8 form instead (empty only when neither exists).
std::string path_compare_key(const fs::path& path);
std::string ascii_lower(std::string text);

}  // namespace updater
