// Updater directory preparation. Older clients kept their state under
// "_updater"; it is copied, never moved, so that an older client started
// again still finds its files.
#include "updater/prepare/updater_dir.h"

#include <string>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

bool is_existing_directory(const fs::path& path) {
    std::error_code ec;
    return file_kind(path, ec) == FileKind::directory;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Copies `source` to `destination` through a temporary sibling, so that a
// copy cut short never stands under the final name (where the next call
// would take it for a migrated state and never repair it), and a name that
// appeared in the meantime, a dangling link included, is never replaced or
// written through. A failure leaves no temporary behind.
bool copy_into_place(const fs::path& source, const fs::path& destination, std::error_code& ec) {
    fs::path temporary = destination;
    temporary += "." + std::to_string(current_process_id()) + ".migrating.tmp";
    std::error_code ignored;
    // A leftover of an earlier run, or a link, is removed rather than
    // written through.
    if (!remove_path(temporary, ec)) return false;
    if (copy_file_replace(source, temporary, ec) && rename_no_replace(temporary, destination, ec))
        return true;
    remove_path(temporary, ignored);
    return false;
}

}  // namespace

UpdaterDirs prepare_updater_dir(const fs::path& base_dir, const LogSink& log, bool create) {
    const auto say = [&log](const std::string& line) {
        if (log) log(line);
    };
    UpdaterDirs dirs;
    dirs.updater_dir = base_dir / "mydata";
    dirs.legacy_dir = base_dir / "_updater";
    dirs.updater_dir_existed = is_existing_directory(dirs.updater_dir);
    dirs.legacy_dir_existed = is_existing_directory(dirs.legacy_dir);
    say(std::string("[Updater] checking_updater_dir: mydata exists=") + bool_text(dirs.updater_dir_existed) +
        ", _updater exists=" + bool_text(dirs.legacy_dir_existed));
    if (!create) return dirs;

    std::error_code ec;
    if (!make_directories(dirs.updater_dir, ec)) {
        dirs.failure = "cannot create updater dir " + path_text(dirs.updater_dir) + ": " + ec.message();
        say("[Updater] Cannot create updater dir " + path_text(dirs.updater_dir) + ": " + ec.message());
        return dirs;
    }
    if (!dirs.updater_dir_existed) say("[Updater] Created updater dir: " + path_text(dirs.updater_dir));
    if (!dirs.legacy_dir_existed) return dirs;

    say("[Updater] legacy_updater_dir_detected: " + path_text(dirs.legacy_dir));
    for (const char* name : {"state.json"}) {
        const fs::path source = dirs.legacy_dir / name;
        const fs::path destination = dirs.updater_dir / name;
        if (file_kind(source, ec) != FileKind::regular) continue;
        // A failed existence test counts as absent: the copy then reports
        // whatever keeps it from writing.
        if (path_exists(destination, ec) && !ec) continue;
        if (!copy_into_place(source, destination, ec)) {
            dirs.failure = std::string("could not copy ") + name + " from legacy dir: " + ec.message();
            say(std::string("[Updater] migrating_updater_dir: could not copy ") + name + ": " + ec.message());
        } else {
            say(std::string("[Updater] migrating_updater_dir: copied ") + name + " from legacy dir");
        }
    }
    say("[Updater] Legacy _updater preserved for backward compatibility; new writes use mydata.");
    return dirs;
}

}  // namespace updater
