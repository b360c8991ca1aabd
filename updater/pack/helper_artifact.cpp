// Shipping the helper executable: its bytes are hashed as copied, so the
// manifest describes exactly the file beside it.
#include "updater/pack/helper_artifact.h"

#include <cstdint>

#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"
#include "updater/prepare/helper_launch.h"

namespace updater {
namespace {

std::uint32_t load_le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

}  // namespace

std::string executable_file_version(const std::string& bytes) {
    // VS_FIXEDFILEINFO: signature 0xFEEF04BD, structure version, then the
    // file version's high and low 32 bits.
    const std::string signature("\xbd\x04\xef\xfe", 4);
    const std::size_t at = bytes.find(signature);
    if (at == std::string::npos || at + 16 > bytes.size()) return std::string();
    const std::uint32_t high = load_le32(bytes, at + 8);
    const std::uint32_t low = load_le32(bytes, at + 12);
    return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
           std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
}

bool pack_helper_executable(const fs::path& helper_exe, const fs::path& out_dir, DownloadArtifact& artifact,
                            std::string& version, std::string& error) {
    const fs::path target = out_dir / path_from_utf8(helper_file_name());
    std::error_code ec;
    // A copy keeps the file's mode (the executable bit of a native build);
    // the manifest then describes the copy, as read back.
    if (!is_same_file(helper_exe, target, ec) && !copy_file_replace(helper_exe, target, ec)) {
        error = "cannot copy helper executable: " + path_to_utf8(target) + " (" + ec.message() + ")";
        return false;
    }
    std::string bytes;
    if (!read_text_file(target, bytes)) {
        error = "cannot read helper executable: " + path_to_utf8(target);
        return false;
    }
    artifact.file = helper_file_name();
    artifact.checksum = sha256_hex(bytes.data(), bytes.size());
    artifact.hash_algorithm = "sha256";
    artifact.size_bytes = bytes.size();
    version = executable_file_version(bytes);
    return true;
}

}  // namespace updater
