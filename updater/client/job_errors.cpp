// The kind of a failure from its text, for the steps whose kind the job
// cannot know from where it failed: one table of the module's messages.
#include "updater/client/client_job.h"

#include <cstring>

namespace updater {
namespace {

enum class Match { prefix, anywhere, suffix };

struct ErrorRule {
    Match match;
    const char* text;
    JobCode code;
};

// First match wins: a download cut by a cancel or a full disk says
// "download failed: ..." too, so the narrower rules come first.
const ErrorRule kErrorRules[] = {
    {Match::prefix, "cancelled", JobCode::cancelled},
    {Match::suffix, ": cancelled", JobCode::cancelled},
    {Match::anywhere, "not enough free space", JobCode::disk_full},
    {Match::anywhere, "No space left on device", JobCode::disk_full},
    {Match::anywhere, "There is not enough space on the disk", JobCode::disk_full},
    {Match::anywhere, "Disk quota exceeded", JobCode::disk_full},
    {Match::prefix, "another update of this installation is running", JobCode::busy},
    {Match::prefix, "an update is being applied", JobCode::busy},
    {Match::prefix, "an update helper was started ", JobCode::busy},
    {Match::prefix, "no trusted key given", JobCode::refused},
    {Match::prefix, "manifest signature", JobCode::refused},
    {Match::prefix, "manifest expired", JobCode::refused},
    {Match::prefix, "manifest expiry", JobCode::refused},
    {Match::prefix, "manifest: ", JobCode::refused},
    {Match::prefix, "manifest changed while in use", JobCode::refused},
    {Match::prefix, "update server reports: ", JobCode::refused},
    {Match::anywhere, "older than the installed build", JobCode::refused},
    {Match::anywhere, "refused for a signed update", JobCode::refused},
    {Match::anywhere, "checksum mismatch", JobCode::refused},
    {Match::prefix, "downloaded bundle size mismatch", JobCode::refused},
    {Match::prefix, "unsupported checksum algorithm", JobCode::refused},
    {Match::prefix, "manifest gives no ", JobCode::refused},
    {Match::prefix, "file index does not describe", JobCode::refused},
    {Match::anywhere, "name is not a plain file name", JobCode::refused},
    {Match::prefix, "plain http refused", JobCode::refused},
    {Match::prefix, "download failed: ", JobCode::network},
    {Match::prefix, "range requests not served", JobCode::network},
    {Match::prefix, "cannot fetch ", JobCode::network},
    {Match::prefix, "unsupported URL", JobCode::bad_argument},
    {Match::prefix, "installation directory not found", JobCode::bad_argument},
    {Match::prefix, "cannot read public key", JobCode::bad_argument},
    {Match::prefix, "public key ", JobCode::bad_argument},
    {Match::prefix, "not a minisign public key", JobCode::bad_argument},
    {Match::prefix, "unsupported public key algorithm", JobCode::bad_argument},
    {Match::prefix, "helper executable not found", JobCode::bad_argument},
    {Match::prefix, "cannot read manifest: ", JobCode::bad_argument},
    {Match::prefix, "repair needs ", JobCode::bad_argument},
    {Match::prefix, "verify needs ", JobCode::bad_argument},
};

bool matches(const ErrorRule& rule, const std::string& error) {
    const std::size_t length = std::strlen(rule.text);
    switch (rule.match) {
        case Match::prefix:
            return error.compare(0, length, rule.text) == 0;
        case Match::suffix:
            return error.size() >= length && error.compare(error.size() - length, length, rule.text) == 0;
        case Match::anywhere:
            return error.find(rule.text) != std::string::npos;
    }
    return false;
}

}  // namespace

JobCode classify_job_error(const std::string& error) {
    for (const ErrorRule& rule : kErrorRules)
        if (matches(rule, error)) return rule.code;
    return JobCode::failed;
}

}  // namespace updater
