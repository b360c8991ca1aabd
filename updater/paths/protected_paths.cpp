// Name tests on raw relative path texts (protected top-level directories and
// the root init script) and the search for executables among bundle files.
#include "updater/paths/protected_paths.h"

#include "updater/paths/relative_path.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

std::string fold_name(const std::string& text) {
    std::string folded = ascii_lower(text);
    for (char& c : folded)
        if (c == '\\') c = '/';
    return folded;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Names are compared in the code page; one that the code page cannot hold is
// compared in UTF-8 instead, which can still equal a UTF-8 executable name.
std::string comparable_name(const fs::path& name) {
    std::string narrow;
    if (native_to_acp(name.native(), narrow) || native_to_utf8(name.native(), narrow))
        return ascii_lower(narrow);
    return std::string();
}

}  // namespace

bool is_protected_path(const std::string& text) {
    const std::string folded = fold_name(text);
    return folded == "mydata" || starts_with(folded, "mydata/") || folded == "_updater" ||
           starts_with(folded, "_updater/");
}

bool resolve_protected_dirs(const fs::path& install_dir, ProtectedDirs& dirs, std::string& error) {
    return resolve_path_keys(install_dir / "mydata", dirs.mydata, error) &&
           resolve_path_keys(install_dir / "_updater", dirs.updater, error);
}

bool check_protected_keys(const ProtectedDirs& dirs, const PathKeys& target, bool& is_protected,
                          std::string& error) {
    for (const PathKeys* dir : {&dirs.mydata, &dirs.updater}) {
        bool within = false;
        if (!check_keys_within(*dir, target, within, error)) return false;
        if (within) {
            is_protected = true;
            return true;
        }
    }
    is_protected = false;
    return true;
}

bool check_protected_target(const fs::path& install_dir, const fs::path& target, bool& is_protected,
                            std::string& error) {
    ProtectedDirs dirs;
    PathKeys target_keys;
    return resolve_protected_dirs(install_dir, dirs, error) && resolve_path_keys(target, target_keys, error) &&
           check_protected_keys(dirs, target_keys, is_protected, error);
}

bool is_root_init_lua(const std::string& text) { return fold_name(text) == "init.lua"; }

std::string find_executable_target(const fs::path& base_dir, const fs::path& executable,
                                   const std::vector<PlanBundle>& bundles) {
    const std::string executable_name = comparable_name(executable.filename());
    for (const PlanBundle& bundle : bundles) {
        for (const auto& entry : bundle.files) {
            fs::path relative;
            std::string ignored;
            if (!to_safe_relative_path(entry.first, relative, ignored)) continue;
            const fs::path file_name = relative.filename();
            const std::string entry_name = comparable_name(file_name);
            const std::string extension = comparable_name(file_name.extension());
            const bool matches = (!executable_name.empty() && entry_name == executable_name) ||
                                 extension == ".dll" || extension == ".exe";
            if (!matches) continue;
            // The text is the only result channel, so a path the code page
            // cannot hold is still returned, as UTF-8, rather than as "none".
            const NativeString target = (base_dir / relative).lexically_normal().native();
            std::string text;
            if (native_to_acp(target, text) || native_to_utf8(target, text)) return text;
            return "<path unavailable>";
        }
    }
    return std::string();
}

bool has_executable_target(const fs::path& base_dir, const fs::path& executable,
                           const std::vector<PlanBundle>& bundles) {
    return !find_executable_target(base_dir, executable, bundles).empty();
}

}  // namespace updater
