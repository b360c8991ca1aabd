// Verify, then parse, then judge: nothing of the manifest's content is read
// before its bytes are known to come from the studio.
#include "updater/signing/manifest_trust.h"

#include <chrono>
#include <cstdio>

#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"

namespace updater {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the civil
// calendar algorithms, exact for any year here).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last in its year. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division rounds towards zero, so a negative year is first lowered by 399 to reach
    // the era below it; yoe then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days makes every year 365 days long. The last day of an era, 146096,
    // gives (146096 - 100 + 4 - 1) / 365 = 399, where dividing it directly would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March here: doy 306 gives mp 10, which is January, and d = 306 - 306 + 1 =
    // 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Does not check bounds: the caller must know that `at + count` lies within the text. Signs and
// spaces are refused, unlike with the usual number parsers.
bool digits(const std::string& text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// An artifact without a file name passes, whatever its algorithm field holds.
bool check_strong(const DownloadArtifact& artifact, std::string& error) {
    if (artifact.file.empty()) return true;
    if (ascii_lower(artifact.hash_algorithm) == "sha256") return true;
    error = artifact.file + ": checksum algorithm " +
            (artifact.hash_algorithm.empty() ? std::string("(none)") : artifact.hash_algorithm) +
            " refused for a signed update: sha256 needed";
    return false;
}

}  // namespace

std::string format_utc_time(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // A time before 1970 leaves a negative remainder, so one day is borrowed: -1 becomes day -1
    // with 86399 seconds, printed as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

bool parse_utc_time(const std::string& text, std::int64_t& seconds) {
    // The length is tested first, which keeps every fixed index below inside the text.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    unsigned y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
        !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, s))
        return false;
    // The month must be in range before it indexes kDays. A leap second (":60") is refused.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::int64_t current_utc_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

// Whether the policy lets a manifest with or without a signature be read.
bool may_read(const std::string* signature_text, const ManifestTrustPolicy& policy, std::string& error) {
    if (policy.trusted_keys.empty()) {
        if (!policy.allow_unsigned) {
            error = "no trusted key given; an unauthenticated update is refused unless explicitly allowed";
            return false;
        }
    } else if (signature_text == nullptr) {
        error = "manifest signature missing";
        return false;
    }
    return true;
}

// The signature over the manifest's bytes, hashed as they were read.
template <typename Data>
bool check_signature(Data& data, const std::string& signature_text, const ManifestTrustPolicy& policy,
                     TrustedManifest& result, std::string& error) {
    KeyId signer;
    if (!verify_signature(data, signature_text, policy.trusted_keys, signer, result.trusted_comment, error)) {
        error = "manifest signature: " + error;
        result.trusted_comment.clear();
        return false;
    }
    result.authenticated = true;
    result.signer = key_id_text(signer);
    return true;
}

// The manifest file's bytes as the JSON reader takes them, each hashed for
// the signature on the way.
class HashedInput : public JsonInput {
public:
    HashedInput(TextFileInput& file, SignedDataHash* hash) : file_(file), hash_(hash) {}
    bool read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) override {
        if (!file_.read(buffer, capacity, size, error)) {
            failed = true;
            return false;
        }
        if (hash_ && size > 0) hash_->add(buffer, size);
        return true;
    }
    bool failed = false;  // a read failed: the reading's error is the file's

private:
    TextFileInput& file_;
    SignedDataHash* hash_;
};

// The rules a signature alone cannot enforce, on a parsed manifest.
bool judge_manifest(const ManifestTrustPolicy& policy, TrustedManifest& result, std::string& error) {
    const UpdateManifest& manifest = result.manifest;
    if (result.authenticated) {
        const DownloadArtifact* artifacts[] = {&manifest.archive_update, &manifest.full_archive_update,
                                               &manifest.helper};
        for (const DownloadArtifact* artifact : artifacts)
            if (!check_strong(*artifact, error)) return false;
    }
    // An expiry that cannot be read must not read as "never": a number, a
    // null or an empty text is refused like a malformed date.
    if (manifest.has_expires || !manifest.expires.empty()) {
        std::int64_t expires = 0;
        if (!parse_utc_time(manifest.expires, expires)) {
            error = "manifest expiry is not a UTC time: " + manifest.expires;
            return false;
        }
        if (policy.now >= expires) {
            error = "manifest expired at " + manifest.expires;
            return false;
        }
    }
    return true;
}

}  // namespace

bool read_trusted_manifest(const std::string& manifest_text, const std::string* signature_text,
                           const ManifestTrustPolicy& policy, TrustedManifest& result, std::string& error) {
    result = TrustedManifest();
    if (!may_read(signature_text, policy, error)) return false;
    if (!policy.trusted_keys.empty() &&
        !check_signature(manifest_text, *signature_text, policy, result, error))
        return false;
    if (!parse_update_manifest(result.manifest, manifest_text, error)) {
        error = "manifest: " + error;
        return false;
    }
    return judge_manifest(policy, result, error);
}

bool read_trusted_manifest_file(const fs::path& path, const std::string& read_failure,
                                const std::string* signature_text, const ManifestTrustPolicy& policy,
                                TrustedManifest& result, std::string& error, ManifestTables tables) {
    result = TrustedManifest();
    TextFileInput file(read_failure);
    if (!file.open(path, error)) return false;
    if (!may_read(signature_text, policy, error)) return false;
    const bool keys = !policy.trusted_keys.empty();
    SignedDataHash hash;
    HashedInput input(file, keys ? &hash : nullptr);
    // Parsed as it is hashed, in one reading; the parse is believed only
    // once the signature over every byte read has been checked.
    std::string parse_error;
    const bool parsed = parse_update_manifest(result.manifest, input, parse_error, tables);
    // The reader reads to the end even past a fault in the text; whatever is
    // left is hashed all the same, so that the signature is judged first.
    for (char rest[4096];;) {
        std::size_t got = 0;
        if (input.failed || !input.read(rest, sizeof rest, got, parse_error) || got == 0) break;
    }
    if (input.failed) {
        error = parse_error;
        result = TrustedManifest();
        return false;
    }
    if (keys && !check_signature(hash, *signature_text, policy, result, error)) {
        result.manifest = UpdateManifest();
        return false;
    }
    if (!parsed) {
        error = "manifest: " + parse_error;
        return false;
    }
    return judge_manifest(policy, result, error);
}

}  // namespace updater
