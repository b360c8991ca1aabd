// Checks of a downloaded file against the manifest's record of it.
#include "updater/download/download_check.h"

#include <cstdint>

#include "updater/apply/staged_file.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {

// Compares a file on disk with the manifest's record of it, cheapest test first: kind and size,
// then the declared algorithm and checksum, then a hash of the contents. check_declared_checksum
// needs no file, so download_artifact also calls it before any transfer. check_free_space stands
// apart and weighs a byte count against the room in a directory.
bool check_declared_checksum(const DownloadArtifact& artifact, std::string& algorithm, std::string& error) {
    algorithm = ascii_lower(artifact.hash_algorithm);
    if (algorithm != "crc32" && algorithm != "sha256") {
        error = "unsupported checksum algorithm: " + artifact.hash_algorithm;
        return false;
    }
    // verify_file_checksum lets an empty expectation pass; a download must not.
    if (artifact.checksum.empty()) {
        error = "manifest gives no checksum for " + artifact.file;
        return false;
    }
    return true;
}

bool check_downloaded_bundle(const fs::path& path, const DownloadArtifact& artifact, std::string& error) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (file_kind(path, ec) != FileKind::regular || !file_size(path, size, ec)) {
        error = "downloaded bundle missing: " + path_text(path);
        return false;
    }
    // Settled before any hashing, so a truncated bundle is refused without reading its contents.
    if (size != artifact.size_bytes) {
        error = "downloaded bundle size mismatch: " + path_text(path) + ": got " + std::to_string(size) +
                ", expected " + std::to_string(artifact.size_bytes);
        return false;
    }
    std::string algorithm;
    if (!check_declared_checksum(artifact, algorithm, error)) return false;
    // Only crc32 and sha256 get past the check above, so the code below takes sha256 for granted;
    // a third algorithm would need its own branch here.
    if (algorithm == "crc32") return verify_file_checksum(path, artifact.checksum, error);
    std::string computed;
    if (!file_sha256_hex(path, computed, error)) return false;
    // Only the declared side is lowered, so this relies on file_sha256_hex giving lowercase
    // digits.
    if (computed == ascii_lower(artifact.checksum)) return true;
    error =
        "checksum mismatch for " + path_text(path) + ": got " + computed + ", expected " + artifact.checksum;
    return false;
}

bool check_free_space(const fs::path& dir, std::uint64_t need, const std::string& what, std::string& error) {
    std::error_code ec;
    std::uint64_t available = 0;
    // Fails only on a known shortage: when the space cannot be queried the check passes, and so
    // does an exact fit, such as 500 bytes needed with 500 available.
    if (need > 0 && available_space(dir, available, ec) && available < need) {
        error = "not enough free space for the " + what + ": need " + std::to_string(need) + " bytes, " +
                std::to_string(available) + " available in " + path_text(dir);
        return false;
    }
    return true;
}

}  // namespace updater
