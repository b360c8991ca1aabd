// The Updater: the object whose operations the apply run and the client-side
// preparation are. It carries only the two callbacks; everything else lives in
// the plan, the caller's error text and on disk.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "updater/common/sinks.h"
#include "updater/documents/apply_plan.h"

namespace updater {

namespace fs = std::filesystem;

struct Updater {
    LogSink log;            // must hold a callable while an operation runs
    ProgressSink progress;  // may be empty

    // Apply side (helper).
    bool run_apply(const ApplyPlan& plan, std::string& error);
    bool install_bundle_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error);
    bool delete_obsolete_files(const ApplyPlan& plan, const PlanBundle& bundle, std::string& error);
    bool install_root_init_scripts(const ApplyPlan& plan, std::string& error);
    bool cleanup_after_apply(const ApplyPlan& plan, std::string& error);

    // Client side. `cancel`, when given and set by another thread, stops the
    // verify between files and the extraction between chunks of an entry,
    // with "cancelled"; what was extracted stays for the caller to clear.
    bool verify_staged_bundle(const fs::path& staging_dir, const PlanBundle& bundle, std::string& error,
                              const std::atomic<bool>* cancel = nullptr);
    bool extract_bundle_to_staging(const fs::path& zip_path, const fs::path& staging_dir, std::string& error,
                                   const std::atomic<bool>* cancel = nullptr);
    bool replace_helper_executable(const fs::path& helper_path, const fs::path& new_path, std::string& error);
    bool launch_helper(const ApplyPlan& plan, std::string& error);
};

}  // namespace updater
