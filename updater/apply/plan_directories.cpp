// Refusal of plans whose directories would turn the apply against the
// installation: a relative or missing installation directory resolves
// against whatever directory the helper was started in, and a staging
// directory that holds the installation is removed with it by the cleanup.
#include "updater/apply/plan_directories.h"

#include <system_error>

#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

bool check_absolute(const char* field, const fs::path& path, std::string& error) {
    const std::string name = std::string("apply plan ") + field;
    if (path.empty()) {
        error = name + " is empty";
        return false;
    }
    if (path.native().find(fs::path::value_type()) != fs::path::string_type::npos) {
        error = name + " holds a NUL character";
        return false;
    }
    if (!is_absolute_path(path)) {
        error = name + " is not an absolute path: " + path_text(path);
        return false;
    }
    return true;
}

// False with an error when `inner` cannot be compared or lies within the
// staging directory (or is it). `staging` is the resolved form of `named`,
// the plan's text, which the message quotes.
bool check_outside_staging(const fs::path& staging, const fs::path& named, const char* field,
                           const fs::path& inner, std::string& error) {
    bool within = false;
    if (!check_path_within(staging, inner, within, error)) return false;
    if (within) {
        error = std::string("apply plan staging_dir equals or contains ") + field + ": " + path_text(named);
        return false;
    }
    return true;
}

}  // namespace

bool check_plan_directories(const ApplyPlan& plan, std::string& error) {
    if (!check_absolute("install_dir", plan.install_dir, error)) return false;
    if (!check_absolute("updater_dir", plan.updater_dir, error)) return false;
    if (plan.staging_dir.empty()) return true;
    if (!check_absolute("staging_dir", plan.staging_dir, error)) return false;

    fs::path staging;
    std::error_code ec;
    if (!absolute_path(plan.staging_dir, staging, ec)) {
        error = "cannot resolve full path: " + path_text(plan.staging_dir) + " (" + ec.message() + ")";
        return false;
    }
    if (is_file_system_root(staging)) {
        error = "apply plan staging_dir is a file-system root: " + path_text(plan.staging_dir);
        return false;
    }
    // A final separator would keep the directory itself out of its own
    // containment ("/g/" does not hold "/g"), while the cleanup removes it.
    if (!staging.has_filename()) staging = staging.parent_path();
    return check_outside_staging(staging, plan.staging_dir, "install_dir", plan.install_dir, error) &&
           check_outside_staging(staging, plan.staging_dir, "updater_dir", plan.updater_dir, error);
}

}  // namespace updater
