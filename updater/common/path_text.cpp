// Path conversions between document texts and native paths. Each tier falls
// back to the next, so none of them fails: a path that cannot be named
// exactly is still named somehow.
#include "updater/common/path_text.h"

#include <algorithm>

#include "updater/platform/text.h"

namespace updater {

fs::path path_from_utf8(const std::string& utf8) {
    NativeString native;
    if (native_from_utf8(utf8, native)) return fs::path(native);
    if (native_from_acp(utf8, native) && !native.empty()) return fs::path(native);
    try {
        return fs::path(utf8);
    } catch (...) {
        return fs::path();
    }
}

std::string path_to_utf8(const fs::path& path) {
    std::string text;
    if (native_to_utf8(path.native(), text)) {
        // Only where the backslash separates (Windows); on POSIX it is part of a name.
        if (fs::path::preferred_separator == '\\') std::replace(text.begin(), text.end(), '\\', '/');
        return text;
    }
    try {
        // Substituting: only an unpaired surrogate fails the first tier, and
        // no code page holds one, so an exact conversion could never succeed.
        if (native_to_acp_lossy(path.generic_string<fs::path::value_type>(), text)) return text;
    } catch (...) {
    }
    return "<path unavailable>";
}

std::string path_text(const fs::path& path) { return native_to_display(path.native()); }

}  // namespace updater
