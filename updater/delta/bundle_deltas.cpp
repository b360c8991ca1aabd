// Rebuilding a patch bundle's deltas into staging. Every record is judged,
// and every base's kind and size, before any output is written, so that a
// hostile manifest is refused before it costs anything and a base of
// another size falls back to the full bundle at once. A base's SHA-256 is
// read only when its rebuild fails: a result that matches its own SHA-256
// (from the signed manifest) proves the base right, and reading every
// multi-GiB base once more just to be told so cost a third of the rebuild.
// The deltas are read straight from the bundle: they never touch the disk as
// files of their own.
#include "updater/delta/bundle_deltas.h"

#include <zip.h>

#include <set>

#include "updater/common/path_text.h"
#include "updater/common/saturating.h"
#include "updater/delta/delta_folder.h"
#include "updater/delta/delta_rebuild.h"
#include "updater/hash/sha256.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/zip/zip_entry_reader.h"
#include "updater/zip/zip_extract.h"

namespace updater {
namespace {

struct ArchiveScope {
    zip* archive = nullptr;
    ~ArchiveScope() {
        if (archive) zip_discard(archive);
    }
};

bool open_bundle(const fs::path& zip_path, ArchiveScope& scope, std::string& error) {
    std::string diagnostic;
    scope.archive = open_zip_bundle(zip_path, diagnostic);
    if (scope.archive == nullptr) {
        error = "cannot open zip bundle: " + diagnostic;
        return false;
    }
    return true;
}

struct PlannedDelta {
    const FileDelta* record = nullptr;
    DeltaTarget target;
};

bool plan_deltas(const fs::path& install_dir, const fs::path& staging_dir, const PlanBundle& bundle,
                 const std::vector<FileDelta>& deltas, std::vector<PlannedDelta>& planned,
                 std::string& error) {
    std::set<std::string> seen;
    for (const FileDelta& delta : deltas) {
        fs::path relative;
        fs::path entry;
        std::string reason;
        if (!to_safe_relative_path(delta.path, relative, reason)) {
            error = "delta entry refused: " + reason;
            return false;
        }
        if (is_protected_path(delta.path) || bundle.files.count(delta.path) == 0) {
            error = "delta entry refused: not a file of the bundle: " + delta.path;
            return false;
        }
        if (!seen.insert(path_compare_key(relative)).second) {
            error = "delta entry refused: file named twice: " + delta.path;
            return false;
        }
        if (!to_safe_relative_path(delta.delta, entry, reason) || !is_delta_entry_name(delta.delta)) {
            error = "delta entry refused: not a name in the delta folder: " + delta.delta;
            return false;
        }
        if (!is_sha256_hex(delta.base_sha256) || !is_sha256_hex(delta.sha256)) {
            error = "delta entry refused: no sha256 for " + delta.path;
            return false;
        }
        PlannedDelta plan;
        plan.record = &delta;
        plan.target.name = delta.path;
        plan.target.base = (install_dir / relative).lexically_normal();
        plan.target.base_size = delta.base_size;
        plan.target.base_sha256 = delta.base_sha256;
        plan.target.output = (staging_dir / relative).lexically_normal();
        plan.target.size = delta.size;
        plan.target.sha256 = delta.sha256;
        if (!is_path_within(install_dir, plan.target.base) ||
            !is_path_within(staging_dir, plan.target.output)) {
            error = "delta entry refused: path escapes its directory: " + delta.path;
            return false;
        }
        planned.push_back(std::move(plan));
    }
    return true;
}

}  // namespace

bool rebuild_bundle_deltas(Updater& updater, const fs::path& zip_path, const fs::path& install_dir,
                           const fs::path& staging_dir, const PlanBundle& bundle,
                           const std::vector<FileDelta>& deltas, DeltaFallback& fallback, std::string& error,
                           const std::atomic<bool>* cancel) {
    fallback = DeltaFallback();
    if (deltas.empty()) return true;
    std::vector<PlannedDelta> planned;
    if (!plan_deltas(install_dir, staging_dir, bundle, deltas, planned, error)) return false;

    std::uint64_t total = 0;
    for (const PlannedDelta& plan : planned) {
        bool matches = false;
        std::string why;
        if (!check_delta_base_shape(plan.target, matches, why, error)) return false;
        if (!matches) {
            fallback.path = plan.record->path;
            fallback.why = why;
            return true;
        }
        // The sizes come from the manifest.
        total = saturating_add(total, plan.target.size);
    }
    std::error_code ec;
    std::uint64_t available = 0;
    if (!available_space(staging_dir, available, ec)) {
        error = "cannot read free space: " + path_text(staging_dir) + " (" + ec.message() + ")";
        return false;
    }
    if (available < total) {
        error = "not enough free space to rebuild deltas: need " + std::to_string(total) + " bytes, " +
                std::to_string(available) + " available";
        return false;
    }

    ArchiveScope bundle_zip;
    if (!open_bundle(zip_path, bundle_zip, error)) return false;
    DeltaProgress progress;
    progress.reporter.sink = &updater.progress;
    progress.reporter.total = total;
    progress.reporter.stage = "rebuild";
    progress.reporter.bytes = true;
    report_progress(progress.reporter, "", 0, true);
    for (const PlannedDelta& plan : planned) {
        const zip_int64_t index =
            zip_name_locate(bundle_zip.archive, plan.record->delta.c_str(), ZIP_FL_ENC_RAW);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (index < 0 ||
            zip_stat_index(bundle_zip.archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
            error = "delta entry missing from the bundle: " + plan.record->delta;
            return false;
        }
        if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size != plan.record->delta_size) {
            error = "delta entry size mismatch: " + plan.record->delta;
            return false;
        }
        ZipEntryReader reader;
        if (!open_zip_entry(bundle_zip.archive, static_cast<zip_uint64_t>(index), stat, reader)) {
            error = "cannot read delta for " + plan.record->path;
            return false;
        }
        if (!make_directories(plan.target.output.parent_path(), ec)) {
            error = "cannot create staging parent directory: " + ec.message();
            return false;
        }
        const DeltaReader read = [&reader, cancel](void* buffer, std::size_t capacity) -> std::int64_t {
            if (cancel && cancel->load()) return -1;
            return read_zip_entry(reader, buffer, capacity);
        };
        if (!rebuild_from_delta(plan.target, read, progress, error)) {
            if (cancel && cancel->load()) {
                error = "cancelled";
                return false;
            }
            // A base that is not the one the delta was made from (the same
            // size, other bytes) is a modded or damaged file, not a bad
            // delta: the full bundle brings it to the new build.
            bool matches = false;
            std::string why;
            std::string base_error;
            if (!check_delta_base(plan.target, matches, why, base_error)) return false;
            if (matches) return false;
            fallback.path = plan.record->path;
            fallback.why = why;
            error.clear();
            return true;
        }
    }
    report_progress(progress.reporter, "", progress.done, true);
    return true;
}

bool check_no_delta_entries(const fs::path& zip_path, std::string& error) {
    ArchiveScope bundle_zip;
    if (!open_bundle(zip_path, bundle_zip, error)) return false;
    const zip_int64_t count = zip_get_num_entries(bundle_zip.archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(bundle_zip.archive, static_cast<zip_uint64_t>(i), 0);
        if (name && is_delta_entry_name(name)) {
            error = std::string("full bundle holds a delta entry: ") + name;
            return false;
        }
    }
    return true;
}

}  // namespace updater
