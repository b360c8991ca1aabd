// Conversions between the UTF-8 texts of documents and options and the
// native file-system paths, and the path texts used in messages. None of them
// fails or raises.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// Strict UTF-8 first, then the active ANSI code page, then the path type's own
// narrow conversion.
fs::path path_from_utf8(const std::string& utf8);

// UTF-8 with every backslash turned into "/" (where the backslash is a
// separator); else the generic form in the active code page, with "?" for
// what the code page cannot hold; else "<path unavailable>".
std::string path_to_utf8(const fs::path& path);

// The path as narrow text in the active code page with native separators, for
// messages; characters the code page cannot hold show as "?".
std::string path_text(const fs::path& path);

}  // namespace updater
