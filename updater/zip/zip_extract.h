// Extraction of a downloaded zip bundle into the staging directory, and the
// pieces that say why a bundle would not open: its existence, size and first
// bytes, libzip's reason and the system's.
#pragma once

#include <filesystem>
#include <string>

struct zip;
struct zip_error;

namespace updater {

namespace fs = std::filesystem;

// Opens `zip_path` read-only through a FILE from open_file, so that wide names
// work on Windows. On success `diagnostic` is cleared and the archive owns the
// FILE (zip_close releases both); on failure the result is null and
// `diagnostic` is describe_zip_open_failure's line.
zip* open_zip_bundle(const fs::path& zip_path, std::string& diagnostic);

// "<path>; exists=..; size=..; magic=..; libzip=..; system=..", with "none"
// for an empty libzip or system text.
std::string describe_zip_open_failure(const fs::path& zip_path, const std::string& libzip_text,
                                      const std::string& system_text);

// Up to the first four bytes as "50 4B 03 04"; "empty" for a file with no
// bytes, "unavailable" for one that cannot be opened.
std::string file_magic_text(const fs::path& path);

// libzip's text for `error`; "none" without an error object, "unknown" when
// libzip has no text.
std::string zip_error_text(zip_error* error);

}  // namespace updater
