// The apply run: lock, first install pass, obsolete deletes, root init
// scripts, state, cleanup, unlock, in that fixed order. Every failure after the
// lock was taken goes through one path that logs it and keeps the lock as the
// failed marker; files installed before it stay installed.
#include "updater/apply/apply_lock.h"
#include "updater/apply/updater.h"
#include "updater/common/clock.h"
#include "updater/documents/updater_state.h"

namespace updater {
namespace {

bool fail_apply(const Updater& updater, const ApplyPlan& plan, const std::string& error) {
    updater.log("[Updater] Apply failed: " + error);
    mark_apply_failed(plan.updater_dir, updater.log);
    return false;
}

}  // namespace

bool Updater::run_apply(const ApplyPlan& plan, std::string& error) {
    if (!create_apply_lock(plan, log, error)) return false;
    log("[Updater] Applying staged files...");

    // Every first pass ends before any delete, and every delete before the
    // root init scripts: a path installed by one bundle and removed by
    // another ends up deleted, while the root script always ends up present.
    for (const PlanBundle& bundle : plan.bundles)
        if (!install_bundle_files(plan, bundle, error)) return fail_apply(*this, plan, error);
    for (const PlanBundle& bundle : plan.bundles)
        if (!delete_obsolete_files(plan, bundle, error)) return fail_apply(*this, plan, error);
    if (!install_root_init_scripts(plan, error)) return fail_apply(*this, plan, error);

    UpdaterState state;
    state.valid = true;
    state.installed_build = plan.build_number;
    state.verified_build = plan.build_number;
    state.last_full_check = utc_timestamp();
    state.platform = plan.platform;
    state.mapcache_content_id = plan.mapcache_content_id;
    if (!write_updater_state(state, plan.updater_dir / "state.json", log, error))
        return fail_apply(*this, plan, error);
    log("[Updater] Updater state saved for build " + std::to_string(plan.build_number));

    std::string cleanup_error;
    if (!cleanup_after_apply(plan, cleanup_error)) {
        error = cleanup_error;
        return fail_apply(*this, plan, error);
    }
    if (!remove_apply_lock(plan.updater_dir, log, error)) return fail_apply(*this, plan, error);

    log("[Updater] No pending updater artifacts remain");
    log("[Updater] Update applied successfully.");
    return true;
}

}  // namespace updater
