// Keys, signatures and the signed manifest's check in process: each way a
// signature, a key file or a manifest can be wrong gets its own message.
#include <sodium.h>

#include <cstring>
#include <limits>

#include "tests/support/signing_keys.h"
#include "tests/support/test_support.h"
#include "updater/platform/secrets.h"
#include "updater/signing/manifest_trust.h"
#include "updater/signing/minisign.h"

namespace updater {
namespace {

using updater_test::read_file;
using updater_test::split_lines;
using updater_test::TempDirTest;
using updater_test::write_file;

// Encodes in the standard alphabet with padding, which is what key and signature files use.
std::string base64(const std::vector<unsigned char>& bytes) {
    // The length from libsodium counts the terminating zero: 3 bytes give 4 characters and a size
    // of 5. The resize below cuts the text back to 4, since a stray zero byte would end up inside
    // the composed files.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::vector<unsigned char> unbase64(const std::string& text) {
    // Base64 decodes to fewer bytes than it has characters, so a buffer of the text's size is
    // large enough.
    std::vector<unsigned char> bytes(text.size());
    std::size_t length = 0;
    // The first null pointer means that no characters are skipped. The second, in place of an end
    // pointer, makes libsodium fail unless the whole text decodes.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

// `lines` joined with "\n" after each.
std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Gives each test two fresh key pairs and one valid signature. `key` signs `data`; `other_key`
// plays the signer or the trusted key that does not match. The tests derive their bad inputs from
// `signature`, so a refusal can be put down to the one thing they changed.
class SigningTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_OK(generate_key_pair(key, public_key, error), error);
        ASSERT_OK(generate_key_pair(other_key, other_public, error), error);
        ASSERT_OK(sign_data(key, data, "timestamp:1\tfile:manifest.json\tbuild:8", signature, error), error);
    }
    SecretKey key;
    PublicKey public_key;
    SecretKey other_key;
    PublicKey other_public;
    const std::string data = "{\"build_number\":8,\"url\":\"./\"}\n";
    std::string signature;
};

TEST_F(SigningTest, SignedDataVerifiesWithAnyListedKey) {
    // The signer's key stands alone in the first list and second in the other, so a check that
    // looked just at the first trusted key would fail. `signer` must name the key that made the
    // signature, not the head of the list.
    for (const auto& keys :
         {std::vector<PublicKey>{public_key}, std::vector<PublicKey>{other_public, public_key}}) {
        KeyId signer;
        std::string comment;
        std::string error;
        ASSERT_OK(verify_signature(data, signature, keys, signer, comment, error), error);
        EXPECT_EQ(signer, public_key.key_id);
        EXPECT_EQ(comment, "timestamp:1\tfile:manifest.json\tbuild:8");
    }
    // CR LF line ends (a file that passed through a Windows text tool) read the same.
    std::string crlf;
    // split_lines takes the "\n" away, so each line is rebuilt with "\r\n" and is otherwise
    // unchanged.
    for (const std::string& line : split_lines(signature, "\n")) crlf += line + "\r\n";
    KeyId signer;
    std::string comment;
    std::string error;
    EXPECT_OK(verify_signature(data, crlf, {public_key}, signer, comment, error), error);
}

TEST_F(SigningTest, BadSignaturesAreRefusedEachWithItsOwnMessage) {
    // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
    // the global signature. The cases below replace or drop them by these indexes.
    const std::vector<std::string> lines = split_lines(signature, "\n");
    ASSERT_EQ(lines.size(), 4u);
    std::string other_file_signature;
    std::string by_other_key;
    std::string error;
    ASSERT_OK(sign_data(key, "another file", "timestamp:1\tfile:other", other_file_signature, error), error);
    ASSERT_OK(sign_data(other_key, data, "timestamp:1\tfile:manifest.json", by_other_key, error), error);
    // Decoded, the signature line holds a two-letter algorithm tag, the key id of 8 bytes and then
    // the signature of 64, 74 bytes in all. The copies made from it each change a single byte.
    std::vector<unsigned char> raw = unbase64(lines[1]);
    std::vector<unsigned char> legacy = raw;
    // The tag's second letter tells the prehashed form, "ED", from the legacy one, "Ed".
    legacy[1] = 'd';
    std::vector<unsigned char> unknown = raw;
    unknown[0] = 'X';
    std::string flipped_data = data;
    // Byte 5 is the 'l' of "build_number", which turns into 'm'. The length stays the same, so
    // only the content can give the change away.
    flipped_data[5] ^= 1;
    std::vector<unsigned char> flipped_signature = raw;
    // Byte 40 lies in the signature proper, behind the tag and the key id, so the key is still
    // found. The global signature covers these bytes too and no longer fits; the message expected
    // below therefore also fixes the order, with the file's signature judged before the trusted
    // comment.
    flipped_signature[40] ^= 1;
    std::vector<unsigned char> flipped_global = unbase64(lines[3]);
    // The global signature binds the trusted comment to the signature. Damage to either one shows
    // as the same "altered" message.
    flipped_global[3] ^= 1;

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        // Only a start is compared, because some messages go on with key ids or sizes that differ
        // from run to run.
        const char* message;  // the start of the error text
    };
    // Dropping a line is reported by the line count, whichever line it was, while a line with the
    // wrong prefix is reported by its role. The truncated signature is one byte short of 74. The
    // half file may end anywhere, so just the word "signature" is expected. The oversized file has
    // 1048576 bytes added, and its size keeps the digits 1048 in front as long as the real
    // signature is under 424 bytes.
    const Case cases[] = {
        {"one byte of the file changed", flipped_data, signature, "signature does not match the signed file"},
        {"signature of another file", data, other_file_signature, "signature does not match the signed file"},
        {"signature by another key", data, by_other_key, "signature made by key "},
        {"untrusted comment line replaced", data, join({"comment", lines[1], lines[2], lines[3]}),
         "signature file is malformed: no untrusted comment line"},
        {"signature line changed", data, join({lines[0], base64(flipped_signature), lines[2], lines[3]}),
         "signature does not match the signed file"},
        {"trusted comment altered", data, join({lines[0], lines[1], lines[2] + "\tbuild:9", lines[3]}),
         "trusted comment does not match its signature (altered)"},
        {"trusted comment prefix lost", data, join({lines[0], lines[1], "build:9", lines[3]}),
         "signature file is malformed: no trusted comment line"},
        {"global signature changed", data, join({lines[0], lines[1], lines[2], base64(flipped_global)}),
         "trusted comment does not match its signature (altered)"},
        {"untrusted comment missing", data, join({lines[1], lines[2], lines[3]}),
         "signature file is malformed: 3 lines, not 4"},
        {"signature line missing", data, join({lines[0], lines[2], lines[3]}),
         "signature file is malformed: 3 lines, not 4"},
        {"trusted comment missing", data, join({lines[0], lines[1], lines[3]}),
         "signature file is malformed: 3 lines, not 4"},
        {"global signature missing", data, join({lines[0], lines[1], lines[2]}),
         "signature file is malformed: 3 lines, not 4"},
        {"a fifth line", data, join({lines[0], lines[1], lines[2], lines[3], "more"}),
         "signature file is malformed: 5 lines, not 4"},
        {"wrong algorithm tag", data, join({lines[0], base64(unknown), lines[2], lines[3]}),
         "unsupported signature algorithm: "},
        {"legacy algorithm tag", data, join({lines[0], base64(legacy), lines[2], lines[3]}),
         "legacy signature (not prehashed) refused"},
        {"base64 that does not decode", data, join({lines[0], "RUQ*not base64*", lines[2], lines[3]}),
         "signature line is not base64 of a signature"},
        {"base64 of a truncated signature", data,
         join({lines[0], base64(std::vector<unsigned char>(raw.begin(), raw.end() - 1)), lines[2], lines[3]}),
         "signature line is not base64 of a signature"},
        {"truncated file", data, signature.substr(0, signature.size() / 2), "signature"},
        {"a signature file of 1 MiB", data, signature + std::string(1 << 20, 'A'),
         "signature file too large (1048"},
        {"an empty signature file", data, "", "signature file is empty"},
    };
    for (const Case& c : cases) {
        KeyId signer;
        std::string comment;
        std::string message;
        // Only `public_key` is trusted here, which is what makes the valid signature by
        // `other_key` a failure.
        EXPECT_FALSE(verify_signature(c.data, c.signature, {public_key}, signer, comment, message)) << c.name;
        // rfind with position 0 can match at the start only, so this is a test for a prefix.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
    }
}

TEST_F(SigningTest, AnUntrustedKeyIsNamedWithTheTrustedOnes) {
    KeyId signer;
    std::string comment;
    std::string error;
    // The signature itself is valid; the refusal comes from the key list alone.
    ASSERT_FALSE(verify_signature(data, signature, {other_public}, signer, comment, error));
    // The whole message is compared: it must give the id of the signing key and the ids that would
    // have been accepted, so a user can tell which key is missing.
    EXPECT_EQ(error, "signature made by key " + key_id_text(public_key.key_id) +
                         ", which is not trusted (trusted: " + key_id_text(other_public.key_id) + ")");
}

TEST(KeyFileTest, KeyIdsShowAsMinisignShowsThem) {
    // The id is shown as a little-endian number, with its last byte first and in upper case: the
    // final 0xad becomes the leading "AD" and the first byte, 0xc9, the closing "C9".
    const KeyId id = {0xc9, 0x71, 0x78, 0xd6, 0x99, 0x38, 0x11, 0xad};
    EXPECT_EQ(key_id_text(id), "AD113899D67871C9");
}

TEST(KeyFileTest, PublicKeysInOtherFormatsAreRefused) {
    SecretKey key;
    PublicKey public_key;
    std::string error;
    ASSERT_OK(generate_key_pair(key, public_key, error), error);
    const std::string good = compose_public_key(public_key);
    std::vector<unsigned char> bytes = unbase64(split_lines(good, "\n")[1]);
    bytes[0] = 'X';
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    // The bare base64 line is a good key without its comment line, and is still refused. The
    // secret key is well formed in its own right, so taking one file for the other must fail here
    // and not later.
    const Case cases[] = {
        {"PEM",
         "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
         "-----END PUBLIC KEY-----\n",
         "not a minisign public key"},
        {"OpenSSH", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO1 studio@ci\n", "not a minisign public key"},
        {"bare base64 line", split_lines(good, "\n")[1] + "\n", "not a minisign public key"},
        {"a secret key", compose_secret_key(key), "not a minisign public key"},
        {"empty", "", "not a minisign public key"},
        {"another algorithm", "untrusted comment: x\n" + base64(bytes) + "\n",
         "unsupported public key algorithm"},
    };
    for (const Case& c : cases) {
        PublicKey parsed;
        std::string message;
        EXPECT_FALSE(parse_public_key(c.text, parsed, message)) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    // The unchanged text has to parse, which shows that the refusals above come from the changes
    // and not from the key.
    PublicKey parsed;
    ASSERT_OK(parse_public_key(good, parsed, error), error);
    EXPECT_EQ(parsed.key_id, public_key.key_id);
    EXPECT_EQ(parsed.key, public_key.key);
}

// A secret key file may be plain or protected by a password. The test checks the outcome, the
// exact message and how often the password was asked for, since a plain key must load without a
// prompt.
TEST(KeyFileTest, SecretKeysUnencryptedAndProtected) {
    SecretKey key;
    PublicKey public_key;
    std::string error;
    ASSERT_OK(generate_key_pair(key, public_key, error), error);
    const std::string plain = compose_secret_key(key);
    const std::string protected_text = updater_test::protected_secret_key_text(key, "correct horse");
    int asked = 0;
    // Builds a password source that answers with `given`. The returned lambda outlives this call,
    // so it holds its own copy of `given`, while `asked` is the test's counter and is shared by
    // reference.
    const auto password = [&asked](const std::string& given) -> PasswordSource {
        return [&asked, given](std::string& text, std::string&) {
            ++asked;
            text = given;
            return true;
        };
    };
    // Refuses with a message of its own, which parse_secret_key must pass on unchanged. It does
    // not touch the counter, so the cases that use it expect 0 even where the source is called.
    const PasswordSource none = [](std::string&, std::string& message) {
        message = "no password here";
        return false;
    };
    std::vector<unsigned char> damaged = unbase64(split_lines(plain, "\n")[1]);
    // In a minisign secret key 54 bytes of header and 8 of key id come first, so byte 70 falls in
    // the key itself. The file still decodes and has the right length; the checksum is what finds
    // the damage.
    damaged[70] ^= 1;
    // Limits that no process meets, in either build: the derivation's block
    // cannot be had, and the message says how much it wanted.
    const std::uint64_t huge = std::numeric_limits<std::size_t>::max();
    const std::string unmeetable = updater_test::with_derivation_limits(protected_text, huge, huge);
    // The amount is rounded up to whole MiB. With a 64-bit size_t, 2^64 - 1 divided by 2^20 gives
    // 2^44 - 1, and adding one makes 17592186044416; with a 32-bit one the result is 4096.
    const std::string unmeetable_message =
        "cannot derive key from password: out of memory (the key's "
        "derivation needs " +
        std::to_string(huge / (1u << 20) + 1) + " MiB)";

    struct Case {
        const char* name;
        std::string text;
        PasswordSource password;
        bool ok;
        const char* message;
        int asked;
    };
    // The case with limits beyond any memory expects one prompt, so the password is fetched before
    // the derivation is tried. It also uses the right password, so its failure cannot be a wrong
    // one.
    const Case cases[] = {
        {"unencrypted", plain, none, true, "", 0},
        {"protected, right password", protected_text, password("correct horse"), true, "", 1},
        {"protected, wrong password", protected_text, password("wrong horse"), false,
         "wrong password for secret key", 1},
        {"protected, no password", protected_text, none, false, "no password here", 0},
        {"protected, limits beyond any memory", unmeetable, password("correct horse"), false,
         unmeetable_message.c_str(), 1},
        {"damaged unencrypted key", "untrusted comment: k\n" + base64(damaged) + "\n", none, false,
         "secret key is damaged (checksum mismatch)", 0},
        {"a public key", compose_public_key(public_key), none, false, "not a minisign secret key", 0},
    };
    for (const Case& c : cases) {
        // The sources share one counter, so it starts again from zero for each case.
        asked = 0;
        SecretKey parsed;
        std::string message;
        EXPECT_EQ(parse_secret_key(c.text, c.password, parsed, message), c.ok) << c.name << ": " << message;
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        // No part of the password reaches the message.
        EXPECT_EQ(message.find("horse"), std::string::npos) << c.name;
        if (c.ok) {
            // `key` is a plain array, for which == would compare addresses, hence memcmp over its
            // full size.
            EXPECT_EQ(std::memcmp(parsed.key, key.key, sizeof key.key), 0) << c.name;
            EXPECT_EQ(parsed.key_id, key.key_id) << c.name;
        }
    }
}

class SecretFileTest : public TempDirTest {};

// Overwriting a secret key would lose it for good, so a second write to the same name has to fail
// and leave the first content in place.
TEST_F(SecretFileTest, WrittenNewAndNeverOverAnExistingFile) {
    std::string error;
    ASSERT_OK(write_new_private_file(dir / "a.key", "secret", error), error);
    EXPECT_EQ(read_file(dir / "a.key"), "secret");
    EXPECT_FALSE(write_new_private_file(dir / "a.key", "other", error));
    EXPECT_EQ(error.rfind("already exists: ", 0), 0u);
    EXPECT_EQ(read_file(dir / "a.key"), "secret");
}

TEST(UtcTimeTest, FormatsAndParsesWholeSecondsInUtc) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // The times are the epoch itself, the leap day of 2000 (a century year that is a leap year
    // because 400 divides it), an ordinary time, and the last second of 2099. That last value is
    // above 2147483647, so it would not fit in a signed 32-bit count.
    const Case cases[] = {{0, "1970-01-01T00:00:00Z"},
                          {951782400, "2000-02-29T00:00:00Z"},
                          {1797506622, "2026-12-17T11:23:42Z"},
                          {4102444799, "2099-12-31T23:59:59Z"}};
    for (const Case& c : cases) {
        EXPECT_EQ(format_utc_time(c.seconds), c.text);
        std::int64_t parsed = -1;
        EXPECT_TRUE(parse_utc_time(c.text, parsed)) << c.text;
        EXPECT_EQ(parsed, c.seconds) << c.text;
    }
    // Only the exact form ending in Z is accepted. The list holds a missing time, an offset, a
    // space for the T, 29 February in a common year, month 13, hour 24, a fraction of a second and
    // a letter among the digits.
    for (const char* bad :
         {"", "2026-12-17", "2026-12-17T11:23:42+01:00", "2026-12-17 11:23:42Z", "2026-02-29T00:00:00Z",
          "2026-13-01T00:00:00Z", "2026-12-17T24:00:00Z", "2026-12-17T11:23:42.5Z", "20x6-12-17T11:23:42Z"}) {
        std::int64_t parsed = 0;
        EXPECT_FALSE(parse_utc_time(bad, parsed)) << bad;
    }
}

// Adds manifests to the keys of SigningTest, so that a text can be signed by `key` and then judged
// under different trust policies.
class ManifestTrustTest : public SigningTest {
protected:
    // `extra` is placed in the middle of the object, so it must be empty or end with a comma;
    // otherwise the result is not JSON.
    std::string manifest(const std::string& algorithm, const std::string& extra) const {
        return "{\"build_number\":8,\"url\":\"./\"," + extra +
               "\"full_archive_update\":{\"file\":\"full.zip\","
               "\"checksum\":\"00\",\"hash_algorithm\":\"" +
               algorithm + "\",\"size_bytes\":3}}";
    }
    // Signs with `key`, the one the cases list as trusted. A failure is recorded without stopping
    // the test, and the text returned then would not verify.
    std::string sign(const std::string& text) {
        std::string out;
        std::string error;
        EXPECT_TRUE(sign_data(key, text, "timestamp:1\tfile:manifest.json", out, error)) << error;
        return out;
    }
};

TEST_F(ManifestTrustTest, VerifiesBeforeParsingThenJudges) {
    const std::string good = manifest("sha256", "\"expires\":\"2030-01-01T00:00:00Z\",");
    // Each signature is a named variable because the table below keeps pointers to them, so they
    // have to live as long as the table does.
    const std::string good_signature = sign(good);
    const std::string crc = manifest("crc32", "");
    const std::string expired = manifest("sha256", "\"expires\":\"2026-01-01T00:00:00Z\",");
    const std::string bad_expiry = manifest("sha256", "\"expires\":\"next year\",");
    const std::string number_expiry = manifest("sha256", "\"expires\":1000,");
    const std::string number_expiry_signature = sign(number_expiry);
    const std::string not_json = "{\"build_number\":";
    const std::string crc_signature = sign(crc);
    const std::string expired_signature = sign(expired);
    const std::string bad_expiry_signature = sign(bad_expiry);
    const std::string not_json_signature = sign(not_json);
    // Past the 64 KiB that a file is read in at a time.
    std::string padding(200000, ' ');
    // About 350000 bytes: the notes make the JSON itself longer than a chunk, and the spaces
    // behind the closing brace are whitespace that JSON allows but the signature still covers.
    const std::string large =
        manifest("sha256", "\"patch_notes\":\"" + std::string(150000, 'n') + "\",") + padding;
    const std::string large_signature = sign(large);
    std::string large_changed = large;
    // Offset 100000 is in the run of 'n' in the notes, and past the first 65536 bytes. The changed
    // text is still valid JSON, so nothing but the signature can refuse it.
    large_changed[100000] = 'm';
    std::int64_t now = 0;
    // A fixed time keeps the outcome independent of the machine's clock: the expiry in 2026-01 is
    // past, the one in 2030 is not.
    ASSERT_TRUE(parse_utc_time("2026-12-17T12:00:00Z", now));

    struct Case {
        const char* name;
        std::string text;
        // Null stands for a manifest that came without a signature.
        const std::string* signature;
        std::vector<PublicKey> keys;
        bool allow_unsigned;
        const char* message;  // empty: accepted
        bool authenticated;
    };
    // The two cases with broken JSON fix the order of the checks. Under a matching signature the
    // parser's message comes out; under another manifest's signature the signature's does, so an
    // unverified text gets no parse error. A crc32 checksum passes where unsigned manifests are
    // allowed, but is refused once a trusted key is in force, and the accepted unsigned manifest
    // must report itself as not authenticated.
    const Case cases[] = {
        {"signed", good, &good_signature, {public_key}, false, "", true},
        {"no trusted key, not allowed",
         good,
         nullptr,
         {},
         false,
         "no trusted key given; an unauthenticated update is refused unless explicitly allowed",
         false},
        {"no trusted key, allowed", crc, nullptr, {}, true, "", false},
        {"signature missing", good, nullptr, {public_key}, false, "manifest signature missing", false},
        {"signature of another manifest",
         good,
         &crc_signature,
         {public_key},
         false,
         "manifest signature: signature does not match the signed file (altered, or made for another file)",
         false},
        {"malformed but signed JSON",
         not_json,
         &not_json_signature,
         {public_key},
         false,
         "manifest: unexpected end of json",
         false},
        {"crc32 under a trusted key",
         crc,
         &crc_signature,
         {public_key},
         false,
         "full.zip: checksum algorithm crc32 refused for a signed update: sha256 needed",
         false},
        {"expired",
         expired,
         &expired_signature,
         {public_key},
         false,
         "manifest expired at 2026-01-01T00:00:00Z",
         false},
        {"expiry not a time",
         bad_expiry,
         &bad_expiry_signature,
         {public_key},
         false,
         "manifest expiry is not a UTC time: next year",
         false},
        {"expiry not a text",
         number_expiry,
         &number_expiry_signature,
         {public_key},
         false,
         "manifest expiry is not a UTC time: ",
         false},
        {"malformed JSON under another manifest's signature",
         not_json,
         &good_signature,
         {public_key},
         false,
         "manifest signature: signature does not match the signed file (altered, or made for another file)",
         false},
        {"signed, larger than a chunk of reading", large, &large_signature, {public_key}, false, "", true},
        {"large, one byte changed past the first chunk",
         large_changed,
         &large_signature,
         {public_key},
         false,
         "manifest signature: signature does not match the signed file (altered, or made for another file)",
         false},
    };
    // The text in memory, and the same bytes read from a file in chunks:
    // one outcome.
    const fs::path file =
        fs::temp_directory_path() /
        ("kovrel-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".json");
    for (const Case& c : cases) {
        // Running each case by both routes holds the reader in chunks to the same result and the
        // same message as the reader of a whole text.
        for (const bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? ", from a file" : ", from its text"));
            ManifestTrustPolicy policy;
            policy.trusted_keys = c.keys;
            policy.allow_unsigned = c.allow_unsigned;
            policy.now = now;
            TrustedManifest result;
            std::string error;
            bool ok = false;
            if (from_file) {
                updater_test::write_file(file, c.text);
                ok = read_trusted_manifest_file(file, "cannot read", c.signature, policy, result, error);
            } else {
                ok = read_trusted_manifest(c.text, c.signature, policy, result, error);
            }
            // An empty expected message marks a case that must be accepted.
            EXPECT_EQ(ok, std::string(c.message).empty()) << error;
            if (!ok) {
                EXPECT_EQ(error, c.message);
                // After a refusal `result` is not looked at, as nothing here relies on its
                // content.
                continue;
            }
            EXPECT_EQ(result.authenticated, c.authenticated);
            EXPECT_EQ(result.manifest.build_number, 8);
            // The signer is compared just for authenticated manifests; an unsigned one has no key
            // to name.
            if (c.authenticated) {
                EXPECT_EQ(result.signer, key_id_text(public_key.key_id));
            }
        }
    }
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be deleted does not
    // fail the test.
    fs::remove(file, ec);
    // A file that cannot be read gives the caller's message before any other.
    ManifestTrustPolicy policy;
    policy.trusted_keys = {public_key};
    TrustedManifest result;
    std::string error;
    // The path is a directory, which cannot be read as a file. With a trusted key and no
    // signature, "manifest signature missing" would otherwise be the answer, so the expected text
    // shows that the reading error comes first.
    EXPECT_FALSE(
        read_trusted_manifest_file(fs::temp_directory_path(), "cannot read", nullptr, policy, result, error));
    EXPECT_EQ(error, "cannot read");
}

// Read for the file index alone, or for pricing the patch, the manifest
// keeps every member but the tables of files left out, which are still read
// through (and checked).
TEST_F(ManifestTrustTest, TablesOfFilesCanBeLeftOut) {
    // The three tables differ in size, 2 files for the build, 1 in the patch and 2 in the full
    // archive, so the counts below show which of them were kept.
    const std::string text =
        "{\"build_number\":8,\"url\":\"./\",\"files\":{\"a.txt\":\"00000001\",\"b/c.bin\":\"00000002\"},"
        "\"archive_update\":{\"file\":\"patch.zip\",\"checksum\":\"00\",\"hash_algorithm\":\"sha256\","
        "\"size_bytes\":2,\"from_build\":7,\"files\":{\"b/c.bin\":\"00000002\"}},"
        "\"full_archive_update\":{\"file\":\"full.zip\",\"checksum\":\"00\",\"hash_algorithm\":"
        "\"sha256\",\"size_bytes\":3,\"files\":{\"a.txt\":\"00000001\",\"b/c.bin\":\"00000002\"}}}";
    const std::string text_signature = sign(text);
    const fs::path file = fs::temp_directory_path() / "kovrel-trust-tables.json";
    updater_test::write_file(file, text);
    ManifestTrustPolicy policy;
    policy.trusted_keys = {public_key};
    // Expected number of entries in each table. With `patch` only the patch's single file stays;
    // with `none` the three are empty.
    const struct {
        ManifestTables tables;
        std::size_t build, patch, full;
    } cases[] = {
        {ManifestTables::all, 2, 1, 2},
        {ManifestTables::patch, 0, 1, 0},
        {ManifestTables::none, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tables));
        TrustedManifest result;
        std::string error;
        ASSERT_OK(
            read_trusted_manifest_file(file, "cannot read", &text_signature, policy, result, error, c.tables),
            error);
        EXPECT_TRUE(result.authenticated);
        EXPECT_EQ(result.manifest.build_number, 8);
        // Members next to the tables must survive in each mode, including those of an archive
        // whose own table was left out.
        EXPECT_EQ(result.manifest.full_archive_update.file, "full.zip");
        EXPECT_EQ(result.manifest.archive_update.from_build, 7);
        EXPECT_EQ(result.manifest.files.size(), c.build);
        EXPECT_EQ(result.manifest.archive_update.files.size(), c.patch);
        EXPECT_EQ(result.manifest.full_archive_update.files.size(), c.full);
    }
    // A table that is not JSON is refused either way.
    updater_test::write_file(file, "{\"build_number\":8,\"url\":\"./\",\"files\":{\"a.txt\":}}");
    TrustedManifest result;
    std::string error;
    // With no trusted keys and unsigned manifests allowed, the missing signature is no ground for
    // refusal, so the error must come from the JSON: the value after "a.txt" is absent.
    // ManifestTables::none is used because a skipped table is where such a fault could go
    // unnoticed.
    policy.trusted_keys.clear();
    policy.allow_unsigned = true;
    EXPECT_FALSE(read_trusted_manifest_file(file, "cannot read", nullptr, policy, result, error,
                                            ManifestTables::none));
    EXPECT_EQ(error, "manifest: invalid json value");
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace
}  // namespace updater
