// The apply run: lock, first install pass, obsolete deletes, root init
// scripts, state, cleanup, unlock, in that fixed order. Every failure after the
// lock was taken goes through one path that logs it and keeps the lock as the
// failed marker; files installed before it stay installed.

#include "updater/apply/apply_lock.h"
#include "updater/apply/apply_progress.h"
#include "updater/apply/plan_directories.h"
#include "updater/apply/updater.h"
#include "updater/common/clock.h"
#include "updater/common/guarded.h"
#include "updater/documents/updater_state.h"

namespace updater {
namespace {

// `taken` is set first, so that an exception escaping from here is not
// followed by a second run of this path (which would remove the marker).
bool fail_apply(const Updater& updater, const ApplyPlan& plan, const std::string& error, bool& taken) {
    taken = true;
    updater.log("[Updater] Apply failed: " + error);
    mark_apply_failed(plan.updater_dir, updater.log);
    return false;
}

// Everything after the lock was taken.
bool apply_under_lock(Updater& updater, const ApplyPlan& plan, std::string& error, bool& failed) {
    updater.log("[Updater] Applying staged files...");

    // Every first pass ends before any delete, and every delete before the
    // root init scripts: a path installed by one bundle and removed by
    // another ends up deleted, while the root script always ends up present.
    for (const PlanBundle& bundle : plan.bundles)
        if (!updater.install_bundle_files(plan, bundle, error))
            return fail_apply(updater, plan, error, failed);
    for (const PlanBundle& bundle : plan.bundles)
        if (!updater.delete_obsolete_files(plan, bundle, error))
            return fail_apply(updater, plan, error, failed);
    if (!updater.install_root_init_scripts(plan, error)) return fail_apply(updater, plan, error, failed);

    UpdaterState state;
    state.valid = true;
    state.installed_build = plan.build_number;
    state.verified_build = plan.build_number;
    state.last_full_check = utc_timestamp();
    state.platform = plan.platform;
    state.mapcache_content_id = plan.mapcache_content_id;
    if (!write_updater_state(state, plan.updater_dir / "state.json", updater.log, error))
        return fail_apply(updater, plan, error, failed);
    updater.log("[Updater] Updater state saved for build " + std::to_string(plan.build_number));

    if (updater.progress) {
        ProgressRecord record;
        record.stage = "cleanup";
        updater.progress(record);
    }
    std::string cleanup_error;
    if (!updater.cleanup_after_apply(plan, cleanup_error)) {
        error = cleanup_error;
        return fail_apply(updater, plan, error, failed);
    }
    if (!remove_apply_lock(plan.updater_dir, updater.log, error))
        return fail_apply(updater, plan, error, failed);

    updater.log("[Updater] No pending updater artifacts remain");
    updater.log("[Updater] Update applied successfully.");
    return true;
}

}  // namespace

bool Updater::run_apply(const ApplyPlan& plan, std::string& error) {
    // Before the lock: a plan refused here has written nothing.
    if (!check_plan_directories(plan, error)) return false;
    if (!create_apply_lock(plan, log, error)) return false;

    // Only a failed allocation (or a sink that raises) can throw below; the
    // run must still end in its failure path, so that the lock becomes the
    // failed marker instead of passing for a run still in progress.
    bool failed = false;
    std::string aborted;
    try {
        // The stages report per entry and per block; the caller sees counts
        // over the whole plan.
        Updater counted{log, progress ? whole_run_progress(plan, progress) : ProgressSink()};
        return apply_under_lock(counted, plan, error, failed);
    } catch (...) {
        aborted = current_exception_text("apply");
    }
    if (failed) return false;  // the failure path itself raised; its stage's error stands
    error = aborted;
    return fail_apply(*this, plan, error, failed);
}

}  // namespace updater
