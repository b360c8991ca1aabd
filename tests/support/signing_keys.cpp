// Protected secret key files for the tests.
#include "tests/support/signing_keys.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "tests/support/test_support.h"

namespace updater_test {
namespace {

// The encoded length that libsodium reports counts the terminating NUL, so the string is cut back
// to its visible characters before it is returned.
std::string base64(const std::vector<unsigned char>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::vector<unsigned char> unbase64(const std::string& text) {
    // Decoded base64 is never longer than its text, so the text's size is enough room; the buffer
    // is then shrunk to the decoded length.
    std::vector<unsigned char> bytes(text.size());
    std::size_t length = 0;
    sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    return bytes;
}

}  // namespace

namespace {

// Writes both limits as 8-byte little-endian numbers, ops at bytes 38 to 45 and mem at 46 to 53.
// An ops of 524288 (0x80000) is stored as 00 00 08 followed by five zeros. `bytes` must already
// hold a whole decoded key.
void put_limits(std::vector<unsigned char>& bytes, std::uint64_t ops, std::uint64_t mem) {
    for (int i = 0; i < 8; ++i) {
        bytes[38 + i] = static_cast<unsigned char>(ops >> (8 * i));
        bytes[46 + i] = static_cast<unsigned char>(mem >> (8 * i));
    }
}

const char kProtectedComment[] = "untrusted comment: minisign encrypted secret key\n";

}  // namespace

// The secret key file of `key` protected by `password` the way the minisign
// command protects one.
std::string protected_secret_key_text(const updater::SecretKey& key, const std::string& password,
                                      std::uint64_t ops, std::uint64_t mem) {
    std::vector<unsigned char> bytes = unbase64(split_lines(updater::compose_secret_key(key), "\n")[1]);
    std::memcpy(bytes.data() + 2, "Sc", 2);
    // The 32-byte salt at offset 6 has to be in place before the derivation below, which reads it
    // from there.
    randombytes_buf(bytes.data() + 6, 32);
    put_limits(bytes, ops, mem);
    unsigned char stream[104];
    EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(), password.size(),
                                                 bytes.data() + 6, ops, static_cast<std::size_t>(mem)),
              0);
    // XOR with the derived stream covers bytes 54 to 157. The same password, salt and limits give
    // the same stream, and a second XOR restores the plain bytes.
    for (std::size_t i = 0; i < sizeof stream; ++i) bytes[54 + i] ^= stream[i];
    return kProtectedComment + base64(bytes) + "\n";
}

std::string with_derivation_limits(const std::string& protected_text, std::uint64_t ops, std::uint64_t mem) {
    std::vector<unsigned char> bytes = unbase64(split_lines(protected_text, "\n")[1]);
    // Salt and encrypted bytes stay as they were, still encrypted under the earlier limits.
    put_limits(bytes, ops, mem);
    return kProtectedComment + base64(bytes) + "\n";
}

}  // namespace updater_test
