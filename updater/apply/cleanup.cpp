// Removal of what a successful apply consumed: the staging tree, the plan in
// the updater directory and the downloaded bundles with their ".part" files
// (and the validators kept beside them).
#include "updater/apply/updater.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {

bool Updater::cleanup_after_apply(const ApplyPlan& plan, std::string& error) {
    std::error_code ec;
    if (!plan.staging_dir.empty()) {
        log("[Updater] Cleaning completed staging directory");
        if (!remove_tree(plan.staging_dir, ec)) {
            error =
                "cannot remove staging directory: " + path_text(plan.staging_dir) + " (" + ec.message() + ")";
            return false;
        }
        log("[Updater] Completed staging directory removed");
    }

    const fs::path plan_file = plan.updater_dir / "apply_plan.json";
    if (!remove_path(plan_file, ec)) {
        error = "cannot remove apply plan: " + path_text(plan_file) + " (" + ec.message() + ")";
        return false;
    }

    for (const fs::path& bundle : plan.downloaded_bundles) {
        if (!remove_path(bundle, ec)) {
            error = "cannot remove downloaded bundle: " + path_text(bundle) + " (" + ec.message() + ")";
            return false;
        }
        fs::path partial = bundle;
        partial += ".part";
        if (!remove_path(partial, ec)) {
            error = "cannot remove partial download: " + path_text(partial) + " (" + ec.message() + ")";
            return false;
        }
        // The downloader keeps the server's validator beside a ".part"; with
        // the ".part" gone it vouches for nothing.
        partial += ".validator";
        if (!remove_path(partial, ec)) {
            error = "cannot remove partial download: " + path_text(partial) + " (" + ec.message() + ")";
            return false;
        }
    }
    return true;
}

}  // namespace updater
