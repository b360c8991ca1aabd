// Fuzz target for what a server or a stranger can hand the signature check:
// signature files, public key files and the signed manifest's check. Besides
// crashes and sanitizer reports it checks that nothing verifies without the
// one key that signed, and that a signature made here verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/signing/manifest_trust.h"
#include "updater/signing/minisign.h"

namespace {

struct Keys {
    updater::SecretKey secret;
    updater::PublicKey public_key;
    Keys() {
        std::string error;
        if (!updater::generate_key_pair(secret, public_key, error)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Keys keys;
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The input is "<manifest>\0<signature>"; without a zero byte all of it
    // is the signature of an empty manifest.
    const std::size_t split = input.find('\0');
    const std::string manifest = split == std::string::npos ? std::string() : input.substr(0, split);
    const std::string signature = split == std::string::npos ? input : input.substr(split + 1);

    updater::KeyId signer;
    std::string comment;
    std::string error;
    // Random bytes never carry a valid signature by the fuzzer's own key.
    if (updater::verify_signature(manifest, signature, {keys.public_key}, signer, comment, error))
        std::abort();

    updater::PublicKey parsed;
    updater::parse_public_key(input, parsed, error);
    updater::SecretKey secret;
    // No password: a protected key fails before any key derivation.
    updater::parse_secret_key(input, nullptr, secret, error);

    updater::ManifestTrustPolicy policy;
    policy.allow_unsigned = true;
    updater::TrustedManifest result;
    updater::read_trusted_manifest(manifest, nullptr, policy, result, error);

    // What this module signs, it verifies, whatever the bytes.
    std::string made;
    if (!updater::sign_data(keys.secret, manifest, "file:fuzz", made, error)) std::abort();
    if (!updater::verify_signature(manifest, made, {keys.public_key}, signer, comment, error)) std::abort();
    return 0;
}
