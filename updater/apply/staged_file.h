// Installation of one staged file over its target (copy beside it, verify,
// flush, move the old file aside, move the copy in, flush the directory,
// drop the backup) and the CRC-32 checksum texts that the apply plan carries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

// Puts a verified copy of `staged` at `target` (both absolute and lexically
// normal) through target + ".updating" and target + ".backup", durable when
// it returns (the copy flushed before its rename, the directory after).
// Extra messages: "cannot flush file to disk: " + path + " (" + reason + ")"
// and "cannot flush directory to disk: " + path + " (" + reason + ")". An empty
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

// install_staged_file, reporting through `progress` (may be empty) in records named
// `name`: stage "install" with the bytes copied so far (`bytes` set) after
// every block of the copy, and stage "restore" just before the old file is
// put back after a failed replace.
bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         const LogSink& log, const ProgressSink& progress, const std::string& name,
                         std::string& error);

// The two halves of install_staged_file, for installing many files with one
// flush of their copies between the halves (file_sets.cpp). The order that
// makes an install survive a power cut: every copy checked and flushed,
// then renamed into place, then its directory flushed, and only then the
// backup removed.

// The name of the checked copy beside `target` (target + ".updating").
fs::path staged_copy_path(const fs::path& target);

// The first half: creates the target's directory, copies `staged` to
// staged_copy_path(target) and checks the copy. Nothing of the target
// changes. Appends to `new_directories` the parent of every directory it
// created (whose new entry must be flushed too). This is where the bytes of
// an install move, so it is where byte progress belongs. Messages as
// install_staged_file's.
// With `progress` (may be empty), the copy reports stage "install" in
// records named `name` with the bytes copied so far after every block.
bool prepare_staged_copy(const fs::path& staged, const fs::path& target, const std::string& expected,
                         std::vector<fs::path>& new_directories, std::string& error,
                         const ProgressSink& progress = ProgressSink(),
                         const std::string& name = std::string());

// The second half, once the copy is on the disk: moves an existing target
// aside to target + ".backup" and renames the copy onto the target name,
// restoring the old target when that fails. The backup stays (`backed_up`
// says whether there is one) until the new name is durable; then
// remove_staged_backup drops it. Messages as install_staged_file's; on
// failure the copy is removed.
// With `progress`, stage "restore" is reported just before the old target
// is put back.
bool place_staged_copy(const fs::path& target, const LogSink& log, bool& backed_up, std::string& error,
                       const ProgressSink& progress = ProgressSink(),
                       const std::string& name = std::string());

// Removes target + ".backup"; a backup that cannot be removed is only litter.
void remove_staged_backup(const fs::path& target);

// True when `expected` is empty or equals the file's checksum text, ignoring
// the case of the letters A to F.
bool verify_file_checksum(const fs::path& file, const std::string& expected, std::string& error);

// Eight lower-case hexadecimal digits of the file's CRC-32, or "" when the
// file cannot be opened. A read error ends the sum at the bytes read so far.
std::string file_crc32_text(const fs::path& file);

}  // namespace updater
