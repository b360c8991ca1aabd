// Installation of one staged file over its target (copy beside it, verify,
// move the old file aside, move the copy in, drop the backup) and the CRC-32
// checksum texts that the apply plan carries.
#pragma once

#include <filesystem>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

// Puts a verified copy of `staged` at `target` (both absolute and lexically
// normal) through target + ".updating" and target + ".backup". An empty
// `expected` installs without computing the checksum. The staged file is only
// read. On failure the old target is back in place, except when the final
// move and its restore both failed: then the old content is at the backup name.
// A target that is an existing directory is refused before anything is touched.
bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         std::string& error);

// The same, logging through `log` (may be empty). The three renames wait out
// a file that another process holds for a moment (rename_replace_when_free);
// the messages after the last attempt are those of a single failed rename.
bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         const LogSink& log, std::string& error);

// The same, reporting through `progress` (may be empty) in records named
// `name`: stage "install" with the bytes copied so far (`bytes` set) after
// every block of the copy, and stage "restore" just before the old file is
// put back after a failed replace.
bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         const LogSink& log, const ProgressSink& progress, const std::string& name,
                         std::string& error);

// True when `expected` is empty or equals the file's checksum text, ignoring
// the case of the letters A to F.
bool verify_file_checksum(const fs::path& file, const std::string& expected, std::string& error);

// Eight lower-case hexadecimal digits of the file's CRC-32, or "" when the
// file cannot be opened. A read error ends the sum at the bytes read so far.
std::string file_crc32_text(const fs::path& file);

}  // namespace updater
