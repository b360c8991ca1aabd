// The three stages that change the installation: the first install pass per
// bundle (everything but the root init script), the obsolete deletes, and the
// last pass that installs the root init scripts.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "updater/apply/apply_lock.h"
#include "updater/apply/staged_file.h"
#include "updater/apply/target_checks.h"
#include "updater/apply/updater.h"
#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// The plan's directories, resolved once for all the entries of a pass
// rather than for every entry; resolved at the first entry that needs them,
// so that a pass with nothing to check reports nothing.
struct PlanDirs {
    bool tried = false;
    bool ok = false;
    std::string error;
    PathKeys install;
    PathKeys staging;
    ProtectedDirs protected_dirs;
};

// The obsolete deletes have no use for the staging directory.
bool resolve_plan_dirs(const ApplyPlan& plan, bool with_staging, PlanDirs& dirs, std::string& error) {
    if (!dirs.tried) {
        dirs.tried = true;
        dirs.ok = (!with_staging || resolve_path_keys(plan.staging_dir, dirs.staging, dirs.error)) &&
                  resolve_path_keys(plan.install_dir, dirs.install, dirs.error) &&
                  resolve_protected_dirs(plan.install_dir, dirs.protected_dirs, dirs.error);
    }
    if (!dirs.ok) error = dirs.error;
    return dirs.ok;
}

// Joins and normalises, then asks whether the result stays inside `base`;
// false with `error` set when it does not or when that cannot be decided.
// `keys` keeps the joined path's resolution for the checks that follow.
bool join_within(const fs::path& base, const PathKeys& base_keys, const fs::path& relative, fs::path& joined,
                 PathKeys& keys, bool& escapes, std::string& error) {
    joined = (base / relative).lexically_normal();
    bool within = false;
    if (!resolve_path_keys(joined, keys, error) || !check_keys_within(base_keys, keys, within, error))
        return false;
    escapes = !within;
    return within;
}

// The files of a pass are installed in batches, so that a power cut at any
// instant leaves each target old or new and never a new name without its
// content, at the cost of one flush of many files rather than one per file:
// every copy of the batch is made and checked, then all are flushed
// together, then renamed into place, then their directories are flushed,
// and only then are the backups removed. A batch is bounded in files and
// bytes, which bounds the copies that wait on the disk beside their targets.
constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = 128ull * 1024 * 1024;

struct InstallBatch {
    std::vector<fs::path> targets;      // copies made and checked, in install order
    std::vector<std::string> names;     // the plan's keys of `targets`, for progress records
    std::vector<fs::path> directories;  // to flush once the copies are in place
    std::set<std::string> keys;         // of the targets, as their PathKeys compare them
    std::uint64_t bytes = 0;            // of the copies in `targets`
};

void discard_copies(const std::vector<fs::path>& targets, std::size_t from) {
    std::error_code ignored;
    for (std::size_t i = from; i < targets.size(); ++i) remove_path(staged_copy_path(targets[i]), ignored);
}

// Flushes the directories whose names changed, each once. Any failure is
// reported after every directory was tried.
bool flush_directories(std::vector<fs::path>& directories, std::string& error) {
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    bool ok = true;
    for (const fs::path& dir : directories) {
        std::error_code ec;
        if (!flush_directory(dir, ec) && ok) {
            error = "cannot flush directory to disk: " + path_text(dir) + " (" + ec.message() + ")";
            ok = false;
        }
    }
    directories.clear();
    return ok;
}

// Puts every prepared copy of the batch in place, durably, and empties it.
// A failure stops at the file that failed; the copies after it are removed,
// and those placed before it are flushed and kept, as files installed before
// a failure always are.
bool commit_batch(const Updater& updater, InstallBatch& batch, std::string& error) {
    std::vector<fs::path> copies;
    copies.reserve(batch.targets.size());
    for (const fs::path& target : batch.targets) copies.push_back(staged_copy_path(target));
    fs::path failed;
    std::error_code ec;
    bool ok = flush_files_to_disk(copies, failed, ec);
    copies.clear();
    if (!ok) {
        discard_copies(batch.targets, 0);
        error = "cannot flush file to disk: " + path_text(failed) + " (" + ec.message() + ")";
        batch = InstallBatch();
        return false;
    }

    // Whether each target was moved aside, for the backups to remove once
    // the new names are durable.
    std::vector<bool> backed_up(batch.targets.size(), false);
    std::size_t placed = 0;
    for (; placed < batch.targets.size(); ++placed) {
        const fs::path& target = batch.targets[placed];
        bool backup = false;
        if (!place_staged_copy(target, updater.log, backup, error, updater.progress, batch.names[placed])) {
            ok = false;
            discard_copies(batch.targets, placed + 1);
            break;
        }
        backed_up[placed] = backup;
        batch.directories.push_back(target.parent_path());
    }
    std::string flush_error;
    if (!flush_directories(batch.directories, flush_error)) {
        // Without their names durable the backups may still be needed.
        if (ok) error = flush_error;
        batch = InstallBatch();
        return false;
    }
    for (std::size_t i = 0; i < placed; ++i)
        if (backed_up[i]) remove_staged_backup(batch.targets[i]);
    batch = InstallBatch();
    return ok;
}

// Makes and checks the copy of one file; the batch is committed when it is
// full. A second file for a target already in the batch (two spellings of
// one path) commits the batch first, so that the later copy wins as it
// would one file at a time.
bool prepare_in_batch(const Updater& updater, InstallBatch& batch, const fs::path& staged,
                      const fs::path& target, const PathKeys& target_keys, const std::string& name,
                      const std::string& expected, std::string& error) {
    const std::string& key = target_keys.has_utf8 ? target_keys.utf8 : target_keys.code_page;
    if (batch.keys.count(key) != 0 && !commit_batch(updater, batch, error)) return false;
    if (!prepare_staged_copy(staged, target, expected, batch.directories, error, updater.progress, name))
        return false;
    batch.targets.push_back(target);
    batch.names.push_back(name);
    batch.keys.insert(key);
    std::uint64_t size = 0;
    std::error_code ec;
    if (file_size(staged_copy_path(target), size, ec)) batch.bytes += size;
    if (batch.targets.size() >= kBatchFiles || batch.bytes >= kBatchBytes)
        return commit_batch(updater, batch, error);
    return true;
}

// A run killed during its cleanup has installed every file and then removed
// some staged files; a rerun of its plan takes a target that already holds
// the planned checksum as installed. Without a checksum nothing shows that the
// target is the planned file, so that case stays a failure.
bool holds_expected_content(const fs::path& target, const std::string& expected) {
    if (expected.empty()) return false;
    std::error_code ec;
    if (file_kind(target, ec) != FileKind::regular) return false;
    std::string ignored;
    return verify_file_checksum(target, expected, ignored);
}

// One record per entry that a pass takes up or deletes, skipped ones too, so
// that a count of them reaches the plan's.
void report_entry(const Updater& updater, const char* stage, const std::string& key) {
    if (!updater.progress) return;
    ProgressRecord record;
    record.name = key;
    record.stage = stage;
    updater.progress(record);
}

bool install_entry(const Updater& updater, const ApplyPlan& plan, PlanDirs& dirs, InstallBatch& batch,
                   const std::string& key, const std::string& expected, std::string& error) {
    report_entry(updater, "install", key);
    if (is_protected_path(key)) {
        updater.log("[Updater] Skipping protected path: " + key);
        return true;
    }
    fs::path relative;
    if (!to_safe_relative_path(key, relative, error)) return false;
    if (!resolve_plan_dirs(plan, true, dirs, error)) return false;

    fs::path staged;
    fs::path target;
    PathKeys staged_keys;
    PathKeys target_keys;
    bool escapes = false;
    std::string detail;
    if (!join_within(plan.staging_dir, dirs.staging, relative, staged, staged_keys, escapes, detail) ||
        !join_within(plan.install_dir, dirs.install, relative, target, target_keys, escapes, detail)) {
        error = escapes ? "target path escapes install directory: " + key : detail;
        return false;
    }
    // The text test above misses other spellings of the same directories.
    bool is_protected = false;
    if (!check_protected_keys(dirs.protected_dirs, target_keys, is_protected, error)) return false;
    if (is_protected) {
        updater.log("[Updater] Skipping protected path: " + key);
        return true;
    }
    if (!check_resolved_not_side_file_name(target_keys.full, key, error)) return false;

    // A query that fails for a reason other than absence (a name too long,
    // a loop of links) is reported with its reason rather than as "missing".
    std::error_code ec;
    const FileKind kind = file_kind(staged, ec);
    if (ec) {
        error = "cannot inspect staged file: " + key + " (" + ec.message() + ")";
        return false;
    }
    if (kind != FileKind::regular) {
        if (kind == FileKind::missing && holds_expected_content(target, expected)) return true;
        error = "staged file missing during apply: " + key;
        return false;
    }
    return prepare_in_batch(updater, batch, staged, target, target_keys, key, expected, error);
}

}  // namespace

bool Updater::install_bundle_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error) {
    PlanDirs dirs;
    InstallBatch batch;
    ApplyLockRefresh refresh{plan.updater_dir};
    for (const auto& entry : bundle.files) {
        keep_apply_lock_fresh(refresh);
        if (is_root_init_lua(entry.first)) continue;
        if (!install_entry(*this, plan, dirs, batch, entry.first, entry.second, error)) {
            // The files prepared before this one stay installed.
            std::string ignored;
            commit_batch(*this, batch, ignored);
            return false;
        }
    }
    return commit_batch(*this, batch, error);
}

bool Updater::install_root_init_scripts(const ApplyPlan& plan, std::string& error) {
    PlanDirs dirs;
    // One batch per script: a later bundle's copy of the same path replaces
    // an earlier one, which a batch holding both names would not do.
    InstallBatch batch;
    for (const PlanBundle& bundle : plan.bundles) {
        for (const auto& entry : bundle.files) {
            if (!is_root_init_lua(entry.first)) continue;
            const bool ok = install_entry(*this, plan, dirs, batch, entry.first, entry.second, error);
            std::string commit_error;
            if (!commit_batch(*this, batch, commit_error) && ok) {
                error = commit_error;
                return false;
            }
            if (!ok) return false;
        }
    }
    return true;
}

bool Updater::delete_obsolete_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error) {
    PlanDirs dirs;
    // Directories that lost a name, flushed once at the end: a delete that
    // only the cache knows of comes back after a power cut, an obsolete
    // file beside a state that names the new build.
    std::set<fs::path> changed;
    auto flush_changed = [&changed](std::string& flush_error) {
        std::vector<fs::path> list(changed.begin(), changed.end());
        changed.clear();
        return flush_directories(list, flush_error);
    };
    ApplyLockRefresh refresh{plan.updater_dir};
    for (const std::string& key : bundle.removed) {
        keep_apply_lock_fresh(refresh);
        report_entry(*this, "delete", key);
        if (is_protected_path(key)) {
            log("[Updater] Skipping protected delete path: " + key);
            continue;
        }
        fs::path relative;
        if (!to_safe_relative_path(key, relative, error)) return false;
        if (!resolve_plan_dirs(plan, false, dirs, error)) return false;

        fs::path target;
        PathKeys target_keys;
        bool escapes = false;
        std::string detail;
        if (!join_within(plan.install_dir, dirs.install, relative, target, target_keys, escapes, detail)) {
            error = escapes ? "delete path escapes install directory: " + key : detail;
            return false;
        }
        bool is_protected = false;
        if (!check_protected_keys(dirs.protected_dirs, target_keys, is_protected, error)) return false;
        if (is_protected) {
            log("[Updater] Skipping protected delete path: " + key);
            continue;
        }

        std::error_code ec;
        if (!path_exists(target, ec)) {
            if (!ec) continue;
        } else if (file_kind(target, ec) == FileKind::regular && !ec) {
            // Windows refuses to delete a read-only file (installed from a
            // disc, say) with the code of a held one. Not clearing it is no
            // error of its own: the removal then fails with its reason.
            std::error_code ignored;
            make_owner_writable(target, ignored);
            if (remove_path_when_free(target, log, ec)) changed.insert(target.parent_path());
        }
        // Directories and other kinds are left alone without a message.
        if (ec) {
            error = "cannot delete obsolete file: " + path_text(target) + " (" + ec.message() + ")";
            std::string ignored;
            flush_changed(ignored);
            return false;
        }
    }
    return flush_changed(error);
}

}  // namespace updater
