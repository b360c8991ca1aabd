// Client-side verification of a staged bundle before the helper is started:
// the same path policy and checksum comparison as the apply passes, so that a
// download that would fail the apply is caught while the client still runs.
#include "updater/apply/staged_verify.h"

#include <chrono>

#include "updater/apply/staged_file.h"
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

constexpr std::int64_t kReportIntervalNs = 120000000;

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

double progress_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return done != 0 ? 100.0 : 0.0;
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    if (percent < 0.0) return 0.0;
    if (percent > 100.0) return 100.0;
    return percent;
}

void report_progress_at(ProgressReporter& reporter, const std::string& name, std::uint64_t done, bool forced,
                        std::int64_t now_ns) {
    if (reporter.sink == nullptr || !*reporter.sink) return;
    if (!forced && reporter.reported) {
        const std::int64_t since = now_ns - reporter.last_report_ns;
        if (since < 0 || since < kReportIntervalNs) return;
    }
    reporter.last_report_ns = now_ns;
    reporter.reported = true;
    ProgressRecord record;
    record.name = name;
    record.done = done;
    record.total = reporter.total;
    record.percent = progress_percent(done, reporter.total);
    record.stage = reporter.stage;
    record.bytes = reporter.bytes;
    (*reporter.sink)(record);
}

void report_progress(ProgressReporter& reporter, const std::string& name, std::uint64_t done, bool forced) {
    if (reporter.sink == nullptr || !*reporter.sink) return;
    report_progress_at(reporter, name, done, forced, steady_now_ns());
}

bool Updater::verify_staged_bundle(const fs::path& staging_dir, const PlanBundle& bundle, std::string& error,
                                   const std::atomic<bool>* cancel) {
    ProgressReporter reporter;
    reporter.sink = &progress;
    reporter.stage = "verify";
    for (const auto& file : bundle.files)
        if (!is_protected_path(file.first)) ++reporter.total;
    report_progress(reporter, "", 0, true);

    // The staging directory is resolved once, not for every file; one that
    // cannot be resolved holds nothing, as with is_path_within.
    PathKeys staging_keys;
    std::string unresolved;
    const bool staging_resolved = resolve_path_keys(staging_dir, staging_keys, unresolved);

    std::uint64_t done = 0;
    for (const auto& file : bundle.files) {
        const std::string& key = file.first;
        if (is_protected_path(key)) continue;
        if (cancel && cancel->load()) {
            error = "cancelled";
            return false;
        }
        fs::path relative;
        if (!to_safe_relative_path(key, relative, error)) return false;
        const fs::path staged = (staging_dir / relative).lexically_normal();
        if (!staging_resolved || !is_path_within(staging_keys, staged)) {
            error = "staged file escapes staging directory: " + key;
            return false;
        }
        std::error_code ec;
        const FileKind kind = file_kind(staged, ec);
        if (ec) {
            // The type could not be learnt (not mere absence): say why
            // instead of calling the file missing.
            error = "cannot examine staged file: " + key + " (" + ec.message() + ")";
            return false;
        }
        if (kind != FileKind::regular) {
            error = "staged file missing: " + key;
            return false;
        }
        if (!verify_file_checksum(staged, file.second, error)) return false;
        ++done;
        report_progress(reporter, key, done, false);
    }
    report_progress(reporter, "", done, true);
    return true;
}

}  // namespace updater
