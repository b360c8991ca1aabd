// Checks on install targets beyond the text of their keys.
#include "updater/apply/target_checks.h"

#include <system_error>

#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool check_not_side_file_name(const fs::path& target, const std::string& key, std::string& error) {
    // Resolved first: on Windows "a.txt.backup." and "a.txt.backup " name
    // the backup of "a.txt" too.
    fs::path resolved;
    std::error_code ec;
    if (!absolute_path(target, resolved, ec)) {
        error = "cannot resolve full path: " + path_text(target) + " (" + ec.message() + ")";
        return false;
    }
    return check_resolved_not_side_file_name(resolved, key, error);
}

bool check_resolved_not_side_file_name(const fs::path& resolved, const std::string& key, std::string& error) {
    const std::string name = path_compare_key(resolved.filename());
    if (ends_with(name, ".updating") || ends_with(name, ".backup")) {
        error = "reserved file name rejected: " + key;
        return false;
    }
    return true;
}

}  // namespace updater
