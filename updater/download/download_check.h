// Checks of a downloaded file against the manifest's record of it, shared by
// the downloader (before a ".part" takes the final name, and for a file
// already there) and the client's update flow (a bundle or helper handed
// over in a downloads directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "updater/documents/apply_plan.h"

namespace updater {

namespace fs = std::filesystem;

// The checksum a manifest declares for a download: `algorithm` gets
// "crc32" or "sha256" (the manifest's name in lower case), and the checksum
// must not be empty. Fails with "unsupported checksum algorithm: <name>" or
// "manifest gives no checksum for <file>".
bool check_declared_checksum(const DownloadArtifact& artifact, std::string& algorithm, std::string& error);

// Checks a downloaded file against the manifest's record of it: present,
// "size_bytes" bytes long and with its checksum ("crc32" or "sha256",
// either case of the name and of the digits). Messages: "downloaded bundle
// missing: <path>", "downloaded bundle size mismatch: <path>: got <n>,
// expected <m>", "unsupported checksum algorithm: <name>", "manifest gives no
// checksum for <file>", and verify_file_checksum's.
bool check_downloaded_bundle(const fs::path& path, const DownloadArtifact& artifact, std::string& error);

// Fails with "not enough free space for the <what>: need <n> bytes, <m>
// available in <dir>" when the volume of `dir` has less than `need` bytes
// free. A volume whose free space cannot be read passes: the writes then
// say what is wrong.
bool check_free_space(const fs::path& dir, std::uint64_t need, const std::string& what, std::string& error);

}  // namespace updater
