// Windows directory walk over FindFirstFileExW, so that names arrive as the
// system's UTF-16, unpaired surrogates included (the packer refuses those).
#include <string>

#include "updater/common/path_text.h"
#include "updater/platform/text.h"
#include "updater/platform/tree.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

// Lists a directory through a find handle, which this scope object closes on every return, and
// recurses into subdirectories, prefixing their results with the directory name. Reparse points
// are never descended; they are opened to learn what they lead to. A failure at any depth ends the
// walk with the message for that directory, leaving earlier entries in the caller's list.
struct FindScope {
    HANDLE handle;
    ~FindScope() {
        if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
    }
};

bool fail(const fs::path& dir, DWORD code, std::string& error) {
    error =
        "cannot list directory: " + path_text(dir) + " (" + system_error_text(static_cast<int>(code)) + ")";
    return false;
}

// Follows a reparse point to its target, as file_kind does.
bool names_regular_file(const fs::path& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open goes through to the target, and
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. A target that cannot be opened
    // counts as not regular.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

bool list_tree_entries(const fs::path& root, std::vector<TreeEntry>& entries, std::string& error) {
    WIN32_FIND_DATAW data;
    const fs::path pattern = root / L"*";
    FindScope find{
        FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0)};
    if (find.handle == INVALID_HANDLE_VALUE) return fail(root, GetLastError(), error);
    do {
        const std::wstring name = data.cFileName;
        // Descending into these would recurse without end.
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = data.dwFileAttributes;
        // Tested before the directory bit, since a junction carries both attributes and could lead
        // back to a parent.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            entries.push_back({name, names_regular_file(root / name)});
            continue;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            std::vector<TreeEntry> below;
            if (!list_tree_entries(root / name, below, error)) return false;
            for (TreeEntry& entry : below) entries.push_back({name + L"/" + entry.relative, entry.regular});
            continue;
        }
        entries.push_back({name, true});
    } while (FindNextFileW(find.handle, &data));
    // FindNextFileW returns false both at the end and on failure; the error code, read before
    // another call can change it, tells them apart.
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES) return fail(root, code, error);
    return true;
}

}  // namespace updater
