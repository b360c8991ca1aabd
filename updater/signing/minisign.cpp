// The minisign formats through libsodium: Ed25519, BLAKE2b (the prehash and
// the secret key's checksum), scrypt (protected secret keys) and base64.
#include "updater/signing/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "updater/common/path_text.h"
#include "updater/json/text_file.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// The trailing space is part of the prefix, so a comment line without it is refused.
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";

// Tag, key id, key: 42 bytes. A signature has 74 by the same layout.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kKeyIdAndSecret = 8 + 64 + 32;  // what a password encrypts
// 158 bytes in all. The offsets below follow from the field sizes (6 + 32 = 38 for the operations
// limit, 62 + 64 = 126 for the checksum) and must change together with them.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + kKeyIdAndSecret;
constexpr std::size_t kSaltOffset = 6;
constexpr std::size_t kOpsOffset = 38;
constexpr std::size_t kMemOffset = 46;
constexpr std::size_t kKeyIdOffset = 54;
constexpr std::size_t kSecretOffset = 62;
constexpr std::size_t kChecksumOffset = 126;

// Wipes a buffer of secret bytes when it goes.
struct SecretBytes {
    // The size is fixed at construction. Growing `bytes` later could reallocate it and leave the
    // old block unwiped, which is also why copies are forbidden.
    explicit SecretBytes(std::size_t size) : bytes(size, 0) {}
    // sodium_memzero is used because a plain memset just before the memory is freed may be
    // optimized away.
    ~SecretBytes() { sodium_memzero(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::vector<unsigned char> bytes;
};

bool starts_with(const std::string& text, const char* prefix) {
    // A text shorter than the prefix compares as different, so no length test is needed.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The lines of a small text file; "\r\n" and "\n" both end a line, and a
// final line break adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Drops one "\r" at most. "a\r\nb\n" gives "a" and "b"; "a\n\n" gives "a" and an empty
        // line, which callers must deal with themselves.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Decodes standard base64 (with padding) into exactly `size` bytes.
bool decode_exact(const std::string& text, unsigned char* out, std::size_t size) {
    std::size_t length = 0;
    const char* end = nullptr;
    if (text.empty()) return false;
    // No characters are set to be ignored, so a space inside the text ends the decoding. Text that
    // would decode to more than `size` bytes fails here; `out` may be partly written on failure.
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // With an end pointer given, libsodium reports success even when text remains after the
    // base64, so both the length and the end are compared.
    return length == size && end == text.data() + text.size();
}

std::string encode(const unsigned char* bytes, std::size_t size) {
    // The macro's length includes the closing zero byte that libsodium writes: 74 bytes need 100
    // characters and 101 bytes of room. The resize below cuts that byte off again.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::uint64_t load_le64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    // Starts at the highest byte, so the result does not depend on the machine's byte order: 01
    // followed by seven zero bytes gives 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// BLAKE2b with 32 bytes of output over the algorithm tag, the 8-byte key id and the 64-byte secret
// key. Parsing and composing share it, so a change here makes existing key files with a checksum
// unreadable.
void secret_checksum(const unsigned char* key_id, const unsigned char* secret, unsigned char* checksum) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>("Ed"), 2);
    crypto_generichash_update(&state, key_id, 8);
    crypto_generichash_update(&state, secret, 64);
    crypto_generichash_final(&state, checksum, 32);
    sodium_memzero(&state, sizeof state);
}

bool read_bounded(const fs::path& path, std::size_t limit, std::string& text) {
    std::error_code ec;
    std::uint64_t size = 0;
    // The size is tested before anything is loaded, so an oversized file costs no memory. A file
    // of exactly `limit` bytes is accepted.
    if (file_kind(path, ec) != FileKind::regular || !file_size(path, size, ec) || size > limit) return false;
    return read_text_file(path, text);
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(key, sizeof key); }

std::string key_id_text(const KeyId& id) {
    static const char digits[] = "0123456789ABCDEF";
    const std::uint64_t value = load_le64(id.data());
    std::string text(16, '0');
    // The highest four bits come first, so the text shows the stored bytes in reverse: 01 02 03 04
    // 05 06 07 08 reads "0807060504030201".
    for (int i = 0; i < 16; ++i) text[i] = digits[(value >> (60 - 4 * i)) & 15];
    return text;
}

bool start_sodium(std::string& error) {
    // sodium_init returns 1 when it has already run, so calling this before each operation is
    // harmless; only a negative value is a failure.
    if (sodium_init() < 0) {
        error = "cannot start the cryptography library";
        return false;
    }
    return true;
}

bool parse_public_key(const std::string& text, PublicKey& key, std::string& error) {
    const std::vector<std::string> lines = split_lines(text);
    unsigned char bytes[kPublicKeyBytes];
    if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix) ||
        !decode_exact(lines[1], bytes, sizeof bytes)) {
        error = "not a minisign public key";
        return false;
    }
    // Blank lines after the key are tolerated, any other text is not.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!lines[i].empty()) {
            error = "not a minisign public key";
            return false;
        }
    }
    if (std::memcmp(bytes, "Ed", 2) != 0) {
        error = "unsupported public key algorithm";
        return false;
    }
    // `key` is written only once all checks have passed, so a failed parse leaves it as it was.
    std::memcpy(key.key_id.data(), bytes + 2, 8);
    std::memcpy(key.key.data(), bytes + 10, 32);
    return true;
}

std::string compose_public_key(const PublicKey& key) {
    unsigned char bytes[kPublicKeyBytes];
    std::memcpy(bytes, "Ed", 2);
    std::memcpy(bytes + 2, key.key_id.data(), 8);
    std::memcpy(bytes + 10, key.key.data(), 32);
    // The id in the comment is for people to read; parse_public_key takes the id from the encoded
    // bytes and ignores the comment's text.
    return std::string(kUntrustedPrefix) + "minisign public key " + key_id_text(key.key_id) + "\n" +
           encode(bytes, sizeof bytes) + "\n";
}

bool read_public_key_file(const fs::path& path, PublicKey& key, std::string& error) {
    std::string text;
    if (!read_bounded(path, kMaxKeyFileSize, text)) {
        error = "cannot read public key: " + path_to_utf8(path);
        return false;
    }
    if (parse_public_key(text, key, error)) return true;
    error = "public key " + path_to_utf8(path) + ": " + error;
    return false;
}

bool parse_secret_key(const std::string& text, const PasswordSource& password, SecretKey& key,
                      std::string& error) {
    if (!start_sodium(error)) return false;
    const std::vector<std::string> lines = split_lines(text);
    SecretBytes bytes(kSecretKeyBytes);
    if (lines.size() < 2 || !starts_with(lines[0], kUntrustedPrefix) ||
        !decode_exact(lines[1], bytes.bytes.data(), kSecretKeyBytes)) {
        error = "not a minisign secret key";
        return false;
    }
    unsigned char* b = bytes.bytes.data();
    if (std::memcmp(b, "Ed", 2) != 0 || std::memcmp(b + 4, "B2", 2) != 0) {
        error = "unsupported secret key algorithm";
        return false;
    }
    const bool encrypted = std::memcmp(b + 2, "Sc", 2) == 0;
    if (!encrypted && !(b[2] == 0 && b[3] == 0)) {
        error = "unsupported key derivation";
        return false;
    }
    if (encrypted) {
        std::string secret_password;
        if (!password || !password(secret_password, error)) {
            sodium_memzero(&secret_password[0], secret_password.size());
            if (!password) error = "secret key is password-protected and no password was given";
            return false;
        }
        SecretBytes stream(kKeyIdAndSecret);
        const std::uint64_t ops = load_le64(b + kOpsOffset);
        const std::uint64_t mem = load_le64(b + kMemOffset);
        // A 32-bit process would otherwise cut the memory limit and derive
        // another stream (a "wrong password" for the right one).
        if (static_cast<std::uint64_t>(static_cast<std::size_t>(mem)) != mem) {
            sodium_memzero(&secret_password[0], secret_password.size());
            error = "unsupported key derivation limits";
            return false;
        }
        const int derived = crypto_pwhash_scryptsalsa208sha256(
            stream.bytes.data(), kKeyIdAndSecret, secret_password.data(), secret_password.size(),
            b + kSaltOffset, static_cast<unsigned long long>(ops), static_cast<std::size_t>(mem));
        sodium_memzero(&secret_password[0], secret_password.size());
        if (derived != 0) {
            // scrypt fails only when its block cannot be had: say how much,
            // as the key's limits ask for more than a small machine or a
            // 32-bit process may give.
            error = "cannot derive key from password: out of memory (the key's derivation needs " +
                    std::to_string(mem / (1u << 20) + (mem % (1u << 20) != 0)) + " MiB)";
            return false;
        }
        for (std::size_t i = 0; i < kKeyIdAndSecret; ++i) b[kKeyIdOffset + i] ^= stream.bytes[i];
    }
    unsigned char checksum[32];
    secret_checksum(b + kKeyIdOffset, b + kSecretOffset, checksum);
    // An unencrypted key as the minisign command writes it carries no
    // checksum (all zero); any other must match.
    static const unsigned char zero[32] = {};
    const bool no_checksum = !encrypted && std::memcmp(b + kChecksumOffset, zero, 32) == 0;
    if (!no_checksum && sodium_memcmp(checksum, b + kChecksumOffset, 32) != 0) {
        error = encrypted ? "wrong password for secret key" : "secret key is damaged (checksum mismatch)";
        return false;
    }
    std::memcpy(key.key_id.data(), b + kKeyIdOffset, 8);
    std::memcpy(key.key, b + kSecretOffset, 64);
    return true;
}

std::string compose_secret_key(const SecretKey& key) {
    SecretBytes bytes(kSecretKeyBytes);
    unsigned char* b = bytes.bytes.data();
    // Copied by length because the two zero bytes of the derivation tag would end a string copy.
    // Salt and limits keep the zeros that the buffer starts with.
    std::memcpy(b, "Ed\0\0B2", 6);
    std::memcpy(b + kKeyIdOffset, key.key_id.data(), 8);
    std::memcpy(b + kSecretOffset, key.key, 64);
    // Needs the key id and the secret in place first, as it reads them from the buffer.
    secret_checksum(b + kKeyIdOffset, b + kSecretOffset, b + kChecksumOffset);
    std::string encoded = encode(b, kSecretKeyBytes);
    std::string text = std::string(kUntrustedPrefix) + "minisign secret key (unencrypted) " +
                       key_id_text(key.key_id) + "\n" + encoded + "\n";
    // The returned text still holds the key in readable form; protecting and wiping it is up to
    // the caller.
    sodium_memzero(&encoded[0], encoded.size());
    return text;
}

bool read_secret_key_file(const fs::path& path, const PasswordSource& password, SecretKey& key,
                          std::string& error) {
    std::string text;
    if (!read_bounded(path, kMaxKeyFileSize, text)) {
        error = "cannot read secret key: " + path_to_utf8(path);
        return false;
    }
    const bool ok = parse_secret_key(text, password, key, error);
    // The text holds the key in base64, so it is wiped whether or not parsing succeeded.
    sodium_memzero(&text[0], text.size());
    if (!ok) error = "secret key " + path_to_utf8(path) + ": " + error;
    return ok;
}

void public_key_of(const SecretKey& secret, PublicKey& public_key) {
    public_key.key_id = secret.key_id;
    // libsodium's secret key ends with the public key.
    std::memcpy(public_key.key.data(), secret.key + 32, 32);
}

bool generate_key_pair(SecretKey& secret, PublicKey& public_key, std::string& error) {
    if (!start_sodium(error)) return false;
    unsigned char pk[32];
    crypto_sign_keypair(pk, secret.key);
    // The id is random and not derived from the key. It only tells which trusted key to try and
    // proves nothing by itself.
    randombytes_buf(secret.key_id.data(), secret.key_id.size());
    public_key_of(secret, public_key);
    return true;
}

bool sign_data(const SecretKey& key, const std::string& data, const std::string& trusted_comment,
               std::string& signature_text, std::string& error) {
    if (!start_sodium(error)) return false;
    // A line break would add a line to the file, and verify_signature accepts exactly four: "a\nb"
    // would make five.
    if (trusted_comment.find_first_of("\r\n") != std::string::npos) {
        error = "trusted comment must be one line";
        return false;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // Hashes to 64 bytes, and the signature is made over this hash, not over the data.
    // verify_signature must hash with the same length and no key, or nothing would match.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    unsigned char signature[kSignatureBytes];
    std::memcpy(signature, "ED", 2);
    std::memcpy(signature + 2, key.key_id.data(), 8);
    crypto_sign_detached(signature + 10, nullptr, hash, sizeof hash, key.key);

    // Signing the first signature together with the comment ties them to each other, so a comment
    // cannot be moved to another signature. The untrusted comment is covered by neither.
    std::string global_input(reinterpret_cast<const char*>(signature + 10), 64);
    global_input += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), key.key);
    signature_text = std::string(kUntrustedPrefix) + "signature from kovrel-update-tool secret key " +
                     key_id_text(key.key_id) + "\n" + encode(signature, sizeof signature) + "\n" +
                     kTrustedPrefix + trusted_comment + "\n" + encode(global, sizeof global) + "\n";
    return true;
}

struct SignedDataHash::State {
    crypto_generichash_state hash;
};

SignedDataHash::SignedDataHash() : state_(new State()) {
    // sodium_init picks the hash's implementation; a failure there is
    // reported by the verification that follows.
    std::string ignored;
    start_sodium(ignored);
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

SignedDataHash::~SignedDataHash() = default;

void SignedDataHash::add(const void* data, std::size_t size) {
    crypto_generichash_update(&state_->hash, static_cast<const unsigned char*>(data), size);
}

bool verify_signature(const std::string& data, const std::string& signature_text,
                      const std::vector<PublicKey>& trusted, KeyId& signer, std::string& trusted_comment,
                      std::string& error) {
    SignedDataHash hashed;
    hashed.add(data.data(), data.size());
    return verify_signature(hashed, signature_text, trusted, signer, trusted_comment, error);
}

bool verify_signature(SignedDataHash& data, const std::string& signature_text,
                      const std::vector<PublicKey>& trusted, KeyId& signer, std::string& trusted_comment,
                      std::string& error) {
    if (!start_sodium(error)) return false;
    if (signature_text.empty()) {
        error = "signature file is empty";
        return false;
    }
    if (signature_text.size() > kMaxSignatureFileSize) {
        error = "signature file too large (" + std::to_string(signature_text.size()) + " bytes)";
        return false;
    }
    const std::vector<std::string> lines = split_lines(signature_text);
    std::size_t count = lines.size();
    while (count > 0 && lines[count - 1].empty()) --count;
    if (count != 4) {
        error = "signature file is malformed: " + std::to_string(count) + " lines, not 4";
        return false;
    }
    if (!starts_with(lines[0], kUntrustedPrefix)) {
        error = "signature file is malformed: no untrusted comment line";
        return false;
    }
    if (!starts_with(lines[2], kTrustedPrefix)) {
        error = "signature file is malformed: no trusted comment line";
        return false;
    }
    unsigned char signature[kSignatureBytes];
    unsigned char global[64];
    if (!decode_exact(lines[1], signature, sizeof signature) ||
        !decode_exact(lines[3], global, sizeof global)) {
        error = "signature line is not base64 of a signature";
        return false;
    }
    if (std::memcmp(signature, "Ed", 2) == 0) {
        // One accepted form only: what current signers write by default, so
        // that there is no weaker form to choose for whoever alters a file.
        error = "legacy signature (not prehashed) refused: sign again with a current signer";
        return false;
    }
    if (std::memcmp(signature, "ED", 2) != 0) {
        error = "unsupported signature algorithm: " + encode(signature, 2);
        return false;
    }
    KeyId id;
    std::memcpy(id.data(), signature + 2, 8);
    const PublicKey* key = nullptr;
    for (const PublicKey& candidate : trusted)
        if (candidate.key_id == id) key = &candidate;
    if (key == nullptr) {
        std::string listed;
        for (const PublicKey& candidate : trusted)
            listed += (listed.empty() ? "" : ", ") + key_id_text(candidate.key_id);
        error = "signature made by key " + key_id_text(id) +
                ", which is not trusted (trusted: " + (listed.empty() ? "none" : listed) + ")";
        return false;
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&data.state_->hash, hash, sizeof hash);
    if (crypto_sign_verify_detached(signature + 10, hash, sizeof hash, key->key.data()) != 0) {
        error = "signature does not match the signed file (altered, or made for another file)";
        return false;
    }
    const std::string comment = lines[2].substr(std::strlen(kTrustedPrefix));
    std::string global_input(reinterpret_cast<const char*>(signature + 10), 64);
    global_input += comment;
    if (crypto_sign_verify_detached(global, reinterpret_cast<const unsigned char*>(global_input.data()),
                                    global_input.size(), key->key.data()) != 0) {
        error = "trusted comment does not match its signature (altered)";
        return false;
    }
    signer = id;
    trusted_comment = comment;
    return true;
}

}  // namespace updater
