// Ed25519 keys and detached signatures in the minisign file formats, so that
// a studio can make keys and sign with either this module or the minisign
// command and check with either. All cryptography, BLAKE2b and base64 are
// libsodium's. Client and studio side only; the helper does not link it.
//
// Formats (each line ends with "\n"; "\r\n" is read too):
//   public key: "untrusted comment: <text>", base64("Ed" | key id[8] | key[32])
//   secret key: "untrusted comment: <text>", base64("Ed" | kdf[2] | "B2" |
//     salt[32] | opslimit[8] | memlimit[8] | key id[8] | secret key[64] |
//     checksum[32]); with kdf "Sc" the last 104 bytes are XORed with a
//     scrypt stream of the password, with kdf "\0\0" they are in the clear.
//   signature: "untrusted comment: <text>", base64("ED" | key id[8] |
//     Ed25519 over BLAKE2b-512 of the file[64]), "trusted comment: <text>",
//     base64(Ed25519 over the signature's 64 bytes followed by the trusted
//     comment's text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

// An Ed25519 secret key in libsodium's 64-byte form (seed, public key). Its
// bytes are wiped when it goes; it is never copied.
struct SecretKey {
    KeyId key_id{};
    unsigned char key[64] = {};
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    ~SecretKey();
};

// Largest signature file read: four lines whose comments minisign bounds to
// about 9 KiB together. A larger file is refused before it is parsed.
constexpr std::size_t kMaxSignatureFileSize = 16 * 1024;
// Largest key file read (a key file is a few hundred bytes).
constexpr std::size_t kMaxKeyFileSize = 4 * 1024;

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the
// little-endian 64-bit number.
std::string key_id_text(const KeyId& id);

// False only when libsodium cannot start (no usable random source).
bool start_sodium(std::string& error);

// Parses a public key file's text. Messages: "not a minisign public key"
// (another format: no comment line, base64 that does not decode to 42 bytes),
// "unsupported public key algorithm" (not "Ed").
bool parse_public_key(const std::string& text, PublicKey& key, std::string& error);
std::string compose_public_key(const PublicKey& key);

// Reads a public key file (bounded by kMaxKeyFileSize); its messages are
// prefixed with "public key <path>: ", or "cannot read public key: <path>".
bool read_public_key_file(const fs::path& path, PublicKey& key, std::string& error);

// Asked for the password of a protected secret key; false (with a message)
// when there is none to give.
using PasswordSource = std::function<bool(std::string& password, std::string& error)>;

// Parses a secret key file's text, unencrypted or password-protected (the
// password is asked for only then). Messages: "not a minisign secret key",
// "unsupported secret key algorithm", "unsupported key derivation",
// "unsupported key derivation limits", "cannot derive key from password:
// out of memory (the key's derivation needs <n> MiB)", "wrong password for
// secret key", "secret key is damaged (checksum mismatch)", or the password
// source's. No message holds any part of the key or the password.
bool parse_secret_key(const std::string& text, const PasswordSource& password, SecretKey& key,
                      std::string& error);

// The unencrypted secret key file's text, with its checksum.
std::string compose_secret_key(const SecretKey& key);

// Reads a secret key file (bounded by kMaxKeyFileSize); messages prefixed
// with "secret key <path>: ", or "cannot read secret key: <path>".
bool read_secret_key_file(const fs::path& path, const PasswordSource& password, SecretKey& key,
                          std::string& error);

// A new random key pair.
bool generate_key_pair(SecretKey& secret, PublicKey& public_key, std::string& error);
void public_key_of(const SecretKey& secret, PublicKey& public_key);

// The signature file's text for `data`: prehashed ("ED"), with the trusted
// comment given (which must not hold a line break; one is refused).
bool sign_data(const SecretKey& key, const std::string& data, const std::string& trusted_comment,
               std::string& signature_text, std::string& error);

// Checks `signature_text` against `data` and the trusted keys (any one of them
// may have signed). On success `signer` is the signing key's id and
// `trusted_comment` the signed comment. Each failure has its own message:
// "signature file is empty", "signature file too large (<n> bytes)",
// "signature file is malformed: <what>", "signature line is not base64",
// "unsupported signature algorithm: <tag>", "legacy signature (not
// prehashed) refused: sign again with a current signer", "signature made by
// key <id>, which is not trusted (trusted: <id>, ...)", "signature does not
// match the signed file (altered, or made for another file)", "trusted
// comment does not match its signature (altered)".
bool verify_signature(const std::string& data, const std::string& signature_text,
                      const std::vector<PublicKey>& trusted, KeyId& signer, std::string& trusted_comment,
                      std::string& error);

// The hash a prehashed signature covers, of data given in parts, so that a
// large signed file is checked as it is read rather than held whole.
class SignedDataHash {
public:
    SignedDataHash();
    ~SignedDataHash();
    SignedDataHash(const SignedDataHash&) = delete;
    SignedDataHash& operator=(const SignedDataHash&) = delete;
    void add(const void* data, std::size_t size);

private:
    friend bool verify_signature(SignedDataHash& data, const std::string& signature_text,
                                 const std::vector<PublicKey>& trusted, KeyId& signer,
                                 std::string& trusted_comment, std::string& error);
    struct State;
    std::unique_ptr<State> state_;
};

// verify_signature over the data that `data` was given, with the same
// messages; `data` takes no more after it.
bool verify_signature(SignedDataHash& data, const std::string& signature_text,
                      const std::vector<PublicKey>& trusted, KeyId& signer, std::string& trusted_comment,
                      std::string& error);

}  // namespace updater
