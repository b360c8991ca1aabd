// Writing a document pack names in the manifest.
#include "updater/pack/pack_document.h"

#include "updater/hash/sha256.h"
#include "updater/json/text_file.h"

namespace updater {

// Writes the document first and only then describes it, with size and SHA-256 taken from the bytes
// in memory; if the write fails, the caller's `artifact` is left as it was.
bool write_pack_document(const fs::path& out_dir, const std::string& name, const std::string& bytes,
                         DownloadArtifact& artifact, std::string& error) {
    if (!write_text_file(out_dir / name, bytes, error)) return false;
    artifact = DownloadArtifact();
    artifact.file = name;
    artifact.size_bytes = bytes.size();
    artifact.checksum = sha256_hex(bytes.data(), bytes.size());
    artifact.hash_algorithm = "sha256";
    return true;
}

}  // namespace updater
