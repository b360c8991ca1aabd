// The delta folder's name test.
#include "updater/delta/delta_folder.h"

#include "updater/paths/relative_path.h"

namespace updater {

bool is_delta_entry_name(const std::string& name) {
    std::string folded = ascii_lower(name);
    for (char& c : folded)
        if (c == '\\') c = '/';
    // A leading "./" or doubled separators are refused by the path policy
    // before any of this matters; the plain prefix is what we write.
    return folded.rfind("_updater/deltas/", 0) == 0 || folded == "_updater/deltas";
}

}  // namespace updater
