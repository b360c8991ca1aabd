// The three stages that change the installation: the first install pass per
// bundle (everything but the root init script), the obsolete deletes, and the
// last pass that installs the root init scripts.
#include <string>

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

bool install_entry(const Updater& updater, const ApplyPlan& plan, PlanDirs& dirs, const std::string& key,
                   const std::string& expected, std::string& error) {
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
    return install_staged_file(staged, target, expected, updater.log, updater.progress, key, error);
}

}  // namespace

bool Updater::install_bundle_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error) {
    PlanDirs dirs;
    ApplyLockRefresh refresh{plan.updater_dir};
    for (const auto& entry : bundle.files) {
        keep_apply_lock_fresh(refresh);
        if (is_root_init_lua(entry.first)) continue;
        if (!install_entry(*this, plan, dirs, entry.first, entry.second, error)) return false;
    }
    return true;
}

bool Updater::install_root_init_scripts(const ApplyPlan& plan, std::string& error) {
    PlanDirs dirs;
    for (const PlanBundle& bundle : plan.bundles) {
        for (const auto& entry : bundle.files) {
            if (!is_root_init_lua(entry.first)) continue;
            if (!install_entry(*this, plan, dirs, entry.first, entry.second, error)) return false;
        }
    }
    return true;
}

bool Updater::delete_obsolete_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error) {
    PlanDirs dirs;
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
            remove_path_when_free(target, log, ec);
        }
        // Directories and other kinds are left alone without a message.
        if (ec) {
            error = "cannot delete obsolete file: " + path_text(target) + " (" + ec.message() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace updater
