// Checks on the target of one plan entry that the text of its key cannot
// answer: what the system will make of the joined path, and what lies there.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// Refuses with "reserved file name rejected: " + key a target whose name, as
// the system resolves it, ends in ".updating" or ".backup" (ASCII letters in
// any case): installing the file without that suffix removes both names, so
// a plan listing the pair would lose one of its own files. False with an
// error text too when the target cannot be resolved.
bool check_not_side_file_name(const fs::path& target, const std::string& key, std::string& error);
// The same for a target whose full-path resolution the caller already has.
bool check_resolved_not_side_file_name(const fs::path& resolved, const std::string& key, std::string& error);

}  // namespace updater
