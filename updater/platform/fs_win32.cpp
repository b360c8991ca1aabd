// Windows side of the file operations, straight over the Win32 API so that
// failures carry Windows error codes and the system's own message texts
// (mingw's std::filesystem reports errno values, and its copy_file with
// overwrite_existing fails when the destination exists).
#include <io.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "updater/platform/fault_point.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

// FILETIME counts from 1601; the POSIX side counts from 1970.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Turns the calling thread's last error into `ec` and returns false, so a caller can write "return
// fail_with_last_error(ec)". It must run before any other system call, CloseHandle included, can
// replace the last error. A code of 0 becomes ERROR_GEN_FAILURE, because an error_code with value
// 0 tests as success and the failure would be lost.
bool fail_with_last_error(std::error_code& ec) {
    const DWORD code = GetLastError();
    ec.assign(static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), os_category());
    return false;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Codes that mean nothing is at the path, whichever part of it is absent: the name, a folder on
// the way, the drive, the server or the share. The queries report these as absence and the
// removals as success.
bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE ||
           code == ERROR_BAD_NETPATH || code == ERROR_BAD_NET_NAME;
}

// Shifts a FILETIME to the Unix epoch, keeping its 100-nanosecond units. A raw value of
// 116444736010000000 gives 10000000, one second into 1970; times before 1970 come out negative,
// which file_stamp has to allow for.
std::int64_t filetime_to_unix_100ns(const FILETIME& time) {
    const std::int64_t value =
        (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | static_cast<std::int64_t>(time.dwLowDateTime);
    return value - kUnixEpochIn100ns;
}

// Attributes of `path` with a symbolic link followed to its target.
bool followed_attributes(const fs::path& path, DWORD& attributes, DWORD& error) {
    // This query describes a link itself, so it settles the matter only when the reparse bit is
    // clear. That spares ordinary files the cost of opening a handle.
    attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        error = GetLastError();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows the link, so the handle is the
    // target's. Backup semantics are required for the open to succeed on a directory. A dangling
    // link fails here with a not-found code, which file_kind then reports as missing.
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    // Saved before CloseHandle, which may overwrite the last error.
    error = ok ? 0 : GetLastError();
    CloseHandle(handle);
    if (!ok) return false;
    attributes = info.dwFileAttributes;
    return true;
}

// Starts listing `dir`: false with `ec` set when it cannot be listed; true
// with INVALID_HANDLE_VALUE in `find` when it has no entries.
bool find_first_entry(const fs::path& dir, HANDLE& find, WIN32_FIND_DATAW& entry, std::error_code& ec) {
    find = FindFirstFileW((dir / L"*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) return true;
    const DWORD code = GetLastError();
    // These codes say that the pattern matched nothing in a directory that exists, as in an empty
    // drive root, which has no "." entry. A directory that is itself absent gives
    // ERROR_PATH_NOT_FOUND and goes on to the failure below.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return true;
    ec.assign(static_cast<int>(code), os_category());
    return false;
}

// Closes a search on every way out, a failed allocation's too: a search
// handle left open keeps its directory from being removed ("Sharing
// violation" on the staging directory, seen under Wine).
struct FindCloser {
    // Must be a valid search handle: both users return early on INVALID_HANDLE_VALUE before they
    // build the closer.
    HANDLE find;
    ~FindCloser() { FindClose(find); }
};

bool is_dot_entry(const WIN32_FIND_DATAW& entry) {
    return std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0;
}

// Empties `dir` depth first but leaves `dir` itself to the caller, since RemoveDirectoryW takes
// only an empty directory. The first failure stops the walk with its code in `ec`; entries removed
// before it stay removed. Each level keeps its own search open while it recurses, and the child's
// search is closed on return, before the child is removed.
bool remove_tree_below(const fs::path& dir, std::error_code& ec) {
    WIN32_FIND_DATAW entry;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (!find_first_entry(dir, find, entry, ec)) return false;
    if (find == INVALID_HANDLE_VALUE) return true;
    const FindCloser closer{find};
    bool ok = true;
    do {
        // Without this skip the recursion would enter `dir` again through "." and climb out of the
        // tree through "..".
        if (is_dot_entry(entry)) continue;
        const fs::path child = dir / entry.cFileName;
        const bool is_dir = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A junction or directory link is not entered, because the walk would then delete the
        // files of its target.
        if (is_dir && !is_link && !remove_tree_below(child, ec)) {
            ok = false;
            break;
        }
        // A directory link also lands here: RemoveDirectoryW removes the link and leaves its
        // target, while DeleteFileW would refuse anything with the directory attribute.
        if (is_dir) {
            if (!RemoveDirectoryW(child.c_str())) ok = fail_with_last_error(ec);
        } else if (!DeleteFileW(child.c_str())) {
            ok = fail_with_last_error(ec);
        }
    } while (ok && FindNextFileW(find, &entry));
    return ok;
}

}  // namespace

// `other` has two meanings, told apart by `ec`: set, the query failed; clear, the path names a
// device. A missing path leaves `ec` clear.
FileKind file_kind(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::kind, ec)) return FileKind::other;
    DWORD attributes = 0;
    DWORD error = 0;
    if (!followed_attributes(path, attributes, error)) {
        if (is_not_found(error)) return FileKind::missing;
        ec.assign(static_cast<int>(error), os_category());
        return FileKind::other;
    }
    // Tested in this order, with regular as the remainder: whatever is neither a directory nor a
    // device counts as a file.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::other;
    return FileKind::regular;
}

// False covers both absence and a failed query, so a caller that acts on absence has to look at
// `ec` first.
bool path_exists(const fs::path& path, std::error_code& ec) {
    const FileKind kind = file_kind(path, ec);
    return !ec && kind != FileKind::missing;
}

bool remove_path(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::remove, ec)) return false;
    // The attributes choose the call, as Win32 removes files and directories through different
    // functions. They describe a link itself, so a link to a directory is removed as a directory
    // and its target stays.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return true;
        ec.assign(static_cast<int>(code), os_category());
        return false;
    }
    const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                                             : DeleteFileW(path.c_str());
    if (ok) return true;
    // Something else may have removed the path since the attributes were read; the wanted state is
    // reached, so this is success. GetLastError does not reset the code, so the line below still
    // reports the one from the removal.
    if (is_not_found(GetLastError())) return true;
    return fail_with_last_error(ec);
}

bool remove_tree(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // One fault point stands for the whole tree; remove_tree_below does not pass any for the
    // entries it deletes.
    if (fault_point(FsOp::remove, ec)) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return true;
        ec.assign(static_cast<int>(code), os_category());
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        if (DeleteFileW(path.c_str()) || is_not_found(GetLastError())) return true;
        return fail_with_last_error(ec);
    }
    // A directory link is removed itself; its target is left alone.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !remove_tree_below(path, ec)) return false;
    // Reached once the directory is empty, or straight away for a directory link.
    if (RemoveDirectoryW(path.c_str()) || is_not_found(GetLastError())) return true;
    return fail_with_last_error(ec);
}

bool copy_file_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::copy, ec)) return false;
    // FALSE is the argument for "fail if exists", so an existing file is overwritten.
    if (CopyFileW(from.c_str(), to.c_str(), FALSE)) return true;
    return fail_with_last_error(ec);
}

namespace {

// Bytes asked of each ReadFile, 1048576. With full reads, a file of 2.5 MiB is reported three
// times, at 1, 2 and 2.5 MiB.
constexpr DWORD kCopyBlock = 1 << 20;

// Closes the handle on every way out, including an exception from the progress callback or from
// the buffer's allocation. Setting `handle` to INVALID_HANDLE_VALUE disarms it after a close made
// by hand.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

// The block loop of the reporting copy; the caller closes both handles and
// removes a partial copy.
bool copy_blocks(HANDLE in, HANDLE out, std::uint64_t total, const CopyProgress& progress,
                 std::error_code& ec) {
    // On the heap: 1 MiB does not belong on a thread's stack.
    const std::unique_ptr<char[]> buffer(new char[kCopyBlock]);
    std::uint64_t done = 0;
    for (;;) {
        // Passed before every read, the last one that finds the end included, so a file of one
        // block passes it twice.
        if (fault_point(FsOp::copy_block, ec)) return false;
        DWORD got = 0;
        if (!ReadFile(in, buffer.get(), kCopyBlock, &got, nullptr)) return fail_with_last_error(ec);
        // A successful read of zero bytes is the end of the file. The loop relies on this and not
        // on `total`, so it copies what is really there; an empty source returns here at once,
        // without a progress report.
        if (got == 0) return true;
        // WriteFile may accept fewer bytes than it was given, so the rest of the block is offered
        // again from where it stopped.
        for (DWORD written = 0; written < got;) {
            DWORD step = 0;
            if (!WriteFile(out, buffer.get() + written, got - written, &step, nullptr))
                return fail_with_last_error(ec);
            written += step;
        }
        done += got;
        // `total` was taken before the loop. Should more bytes arrive than it promised, the larger
        // count is reported as the total, so that `done` does not exceed it: 1500 bytes against a
        // total of 1000 are reported as 1500 of 1500.
        if (progress) progress(done, total < done ? done : total);
    }
}

}  // namespace

bool copy_file_replace(const fs::path& from, const fs::path& to, const CopyProgress& progress,
                       std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::copy, ec)) return false;
    // Writing is left out of the sharing mode, so no other process can open the source for writing
    // while its blocks are read. Renaming or deleting it remains possible.
    HandleCloser in{CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (in.handle == INVALID_HANDLE_VALUE) return fail_with_last_error(ec);
    // Size, attributes and time all come from the open handle, so they belong to the very file
    // whose bytes are copied, even if its name is given to another meanwhile.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(in.handle, &info)) return fail_with_last_error(ec);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ec.assign(ERROR_ACCESS_DENIED, os_category());
        return false;
    }
    // Like CopyFileW: an existing read-only destination is refused, not
    // replaced.
    HandleCloser out{CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    // Returning here bypasses the DeleteFileW at the end: a destination that could not be opened
    // was not touched and must stay. Once the open succeeds, CREATE_ALWAYS has emptied the old
    // file, and from then on a failure removes it.
    if (out.handle == INVALID_HANDLE_VALUE) return fail_with_last_error(ec);
    const std::uint64_t total = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                static_cast<std::uint64_t>(info.nFileSizeLow);
    bool ok = copy_blocks(in.handle, out.handle, total, progress, ec);
    // Set after the last block, since writing would move the time forward again.
    if (ok && !SetFileTime(out.handle, nullptr, nullptr, &info.ftLastWriteTime))
        ok = fail_with_last_error(ec);
    // Closed by hand for two reasons: a failure of the close can still fail the copy, and the
    // handle shares nothing, so the DeleteFileW below would meet a sharing violation while it is
    // open.
    const BOOL closed = CloseHandle(out.handle);
    out.handle = INVALID_HANDLE_VALUE;
    if (ok && !closed) ok = fail_with_last_error(ec);
    // Only these four attributes are carried over; others, such as the reparse or compressed bits,
    // describe how the source is stored and cannot be set through SetFileAttributesW.
    const DWORD kept = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (ok && kept != 0 && !SetFileAttributesW(to.c_str(), kept)) ok = fail_with_last_error(ec);
    // `ec` already holds the failure that matters, so the result of this cleanup is not looked at.
    if (!ok) DeleteFileW(to.c_str());
    return ok;
}

bool rename_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::rename, ec)) return false;
    // Between volumes the system carries this out as a copy followed by a deletion, so the
    // replacement is a single step only within one volume.
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    return fail_with_last_error(ec);
}

bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::rename, ec)) return false;
    // Leaving out MOVEFILE_REPLACE_EXISTING makes an occupied name an error, and leaving out
    // MOVEFILE_COPY_ALLOWED makes a move to another volume one.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    return fail_with_last_error(ec);
}

bool make_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::create_directories, ec)) return false;
    if (path.empty()) {
        ec.assign(ERROR_PATH_NOT_FOUND, os_category());
        return false;
    }
    // Walk up to the first ancestor that exists, then create downwards.
    std::vector<fs::path> missing;
    // For C:\a\b\c where only C:\a exists, `missing` collects C:\a\b\c and then C:\a\b; the second
    // loop reads it backwards, so each parent is made before its child.
    fs::path current = path;
    while (true) {
        // Any failed query counts as missing here, whatever its code; if the cause is something
        // else, CreateDirectoryW meets it below and its code is reported.
        const DWORD attributes = GetFileAttributesW(current.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // A file stands where a directory is needed. Nothing has been created yet at this
            // point.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ec.assign(ERROR_ALREADY_EXISTS, os_category());
                return false;
            }
            break;
        }
        missing.push_back(current);
        fs::path parent = current.parent_path();
        // A relative path ends here: "a" has an empty parent and is created against the current
        // directory. The second test stops at a root, which is its own parent.
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (CreateDirectoryW(it->c_str(), nullptr)) continue;
        const DWORD code = GetLastError();
        // Another process may have created the directory since the walk up. That is accepted, but
        // only after checking that the name is a directory and not a file.
        if (code == ERROR_ALREADY_EXISTS) {
            const DWORD attributes = GetFileAttributesW(it->c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        }
        ec.assign(static_cast<int>(code), os_category());
        return false;
    }
    return true;
}

bool is_link(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // GetFileAttributesW describes the link itself, not its target.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (is_not_found(code)) return false;
        ec.assign(static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), os_category());
        return false;
    }
    // The target plays no part in the answer, so a dangling link is true as well.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool available_space(const fs::path& path, std::uint64_t& bytes, std::error_code& ec) {
    ec.clear();
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return fail_with_last_error(ec);
    bytes = available.QuadPart;
    return true;
}

bool is_same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    ec.clear();
    BY_HANDLE_FILE_INFORMATION info[2];
    const fs::path* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        // Backup semantics so that a directory opens too; no access beyond
        // the attributes, so that a file held open by others still opens.
        HANDLE handle = CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            // An absent name cannot be the same file as anything, so `ec` stays clear; other codes
            // are failures the caller must be able to see.
            if (!is_not_found(code)) ec.assign(static_cast<int>(code), os_category());
            return false;
        }
        const BOOL ok = GetFileInformationByHandle(handle, &info[i]);
        const DWORD code = ok ? 0 : GetLastError();
        CloseHandle(handle);
        if (!ok) {
            ec.assign(static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), os_category());
            return false;
        }
    }
    // A file index is unique only within its volume, so the serial number has to match too. Two
    // hard links to one file agree in all three values.
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool file_size(const fs::path& path, std::uint64_t& size, std::error_code& ec) {
    ec.clear();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail_with_last_error(ec);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ec.assign(ERROR_DIRECTORY, os_category());
        return false;
    }
    // The size comes in two 32-bit halves; the high one must be widened before the shift. High 1
    // and low 0 make 4294967296 bytes.
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

namespace {

// Attributes, size and last-write time of what `path` names, links
// followed: the attribute query describes a link itself, and a handle opened
// through it reaches its target, whose bytes and age are the ones that count.
bool query_through_links(const fs::path& path, DWORD& attributes, std::uint64_t& size, FILETIME& written,
                         std::error_code& ec) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return fail_with_last_error(ec);
    // The usual case ends with the single query above; only a reparse point costs the opening of a
    // handle.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        attributes = data.dwFileAttributes;
        size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        written = data.ftLastWriteTime;
        return true;
    }
    HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error(ec);
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    // Comes before CloseHandle so that `ec` gets the code of the query and not of the close.
    if (!ok) fail_with_last_error(ec);
    CloseHandle(handle);
    if (!ok) return false;
    attributes = info.dwFileAttributes;
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    written = info.ftLastWriteTime;
    return true;
}

}  // namespace

bool file_stamp(const fs::path& path, FileStamp& stamp, std::error_code& ec) {
    ec.clear();
    DWORD attributes = 0;
    FILETIME written;
    // `stamp.size` is filled in before the directory check, so `stamp` means something only when
    // the function returns true.
    if (!query_through_links(path, attributes, stamp.size, written, ec)) return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ec.assign(ERROR_DIRECTORY, os_category());
        return false;
    }
    // Floor division, so that a time before 1970 still maps to one value.
    const std::int64_t units = filetime_to_unix_100ns(written);
    std::int64_t seconds = units / 10000000;
    std::int64_t rest = units % 10000000;
    // Division in C++ rounds toward zero, leaving a negative remainder before 1970. For units = -1
    // it gives 0 seconds and rest -1; the correction makes that second -1 and rest 9999999, thus
    // 999999900 nanoseconds, which keeps the field below 1000000000.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    stamp.modified_seconds = seconds;
    stamp.modified_nanoseconds = static_cast<std::uint32_t>(rest * 100);
    return true;
}

bool touch_file(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // The right to write attributes is enough to set a time, so the file opens even when its data
    // could not be opened for writing.
    HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error(ec);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The two null pointers leave the creation and last-access times as they are.
    const BOOL ok = SetFileTime(handle, nullptr, nullptr, &now);
    if (!ok) fail_with_last_error(ec);
    CloseHandle(handle);
    return ok != 0;
}

bool last_write_time_100ns(const fs::path& path, std::int64_t& time, std::error_code& ec) {
    ec.clear();
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FILETIME written;
    // Directories are accepted here, unlike in file_stamp; the attributes and the size are fetched
    // only because the shared query returns them.
    if (!query_through_links(path, attributes, size, written, ec)) return false;
    time = filetime_to_unix_100ns(written);
    return true;
}

// Reads the same clock as touch_file. Subtracting a result of last_write_time_100ns gives an age
// in 100-nanosecond units, where 600000000 is one minute.
std::int64_t current_time_100ns() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return filetime_to_unix_100ns(now);
}

bool absolute_path(const fs::path& path, fs::path& result, std::error_code& ec) {
    ec.clear();
    if (path.empty()) {
        result.clear();
        return true;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length =
            GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], nullptr);
        if (length == 0) return fail_with_last_error(ec);
        // On success the length excludes the terminating null; when the buffer is too small it is
        // the size needed, null included. A full path of 300 characters first returns 301, the
        // buffer grows to 301, and the next call returns 300, which fits. The loop allows for a
        // current directory that changes between calls and lengthens the answer.
        if (length < buffer.size()) {
            buffer.resize(length);
            result = fs::path(buffer);
            return true;
        }
        buffer.assign(length, L'\0');
    }
    ec.assign(ERROR_FILENAME_EXCED_RANGE, os_category());
    return false;
}

// Opens the longest prefix that exists, asks the system where that handle really is, and appends
// what was cut off. Suppose C:\link leads to D:\data and C:\link\new\file is not there yet: two
// opens fail, `rest` becomes new\file, C:\link opens as D:\data, and the result is
// D:\data\new\file.
bool resolve_links(const fs::path& path, fs::path& result, std::error_code& ec) {
    ec.clear();
    fs::path full;
    if (!absolute_path(path, full, ec)) return false;
    fs::path prefix = full;
    fs::path rest;
    for (;;) {
        // No access asked beyond the handle itself, so that a folder or a
        // file held open by others still opens; backup semantics for folders.
        HANDLE handle = CreateFileW(prefix.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            std::wstring buffer(MAX_PATH, L'\0');
            DWORD length = 0;
            for (int attempt = 0; attempt < 3; ++attempt) {
                length = GetFinalPathNameByHandleW(handle, &buffer[0], static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
                // The length follows the same convention as in absolute_path: smaller than the
                // buffer means done, otherwise it is the size to retry with.
                if (length == 0 || length < buffer.size()) break;
                buffer.assign(length, L'\0');
            }
            const DWORD code = length == 0 ? GetLastError() : 0;
            CloseHandle(handle);
            if (length == 0 || length >= buffer.size()) {
                // A volume without a drive letter has no DOS name to give.
                ec.assign(static_cast<int>(code != 0 ? code : ERROR_FILENAME_EXCED_RANGE), os_category());
                return false;
            }
            buffer.resize(length);
            // The longer prefix has to be tested first, because the shorter one matches it too and
            // would leave "UNC\server\share". With this order \\?\UNC\server\share\x becomes
            // \\server\share\x, and \\?\C:\x becomes C:\x.
            if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0)
                buffer = L"\\\\" + buffer.substr(8);
            else if (buffer.compare(0, 4, L"\\\\?\\") == 0)
                buffer.erase(0, 4);
            result = rest.empty() ? fs::path(buffer) : (fs::path(buffer) / rest).lexically_normal();
            return true;
        }
        const DWORD code = GetLastError();
        // Only absence justifies going up to the parent. On access denied, for example, the true
        // location is unknown, and a guess from the parent could hide a link.
        if (!is_not_found(code)) {
            ec.assign(static_cast<int>(code != 0 ? code : ERROR_GEN_FAILURE), os_category());
            return false;
        }
        const fs::path parent = prefix.parent_path();
        if (parent == prefix || parent.empty()) {
            result = full;  // nothing of it exists
            return true;
        }
        // A prefix that ends in a separator has an empty last element, which would add a stray
        // separator to `rest`; its parent is the same folder without the separator.
        if (!prefix.filename().empty()) rest = rest.empty() ? prefix.filename() : prefix.filename() / rest;
        prefix = parent;
    }
}

// "C:\x" and "\\server\share" qualify. "C:x" does not, as it depends on that drive's current
// directory, and neither does "\x", which depends on the current drive.
bool is_absolute_path(const fs::path& path) {
    const NativeString& text = path.native();
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
    const bool drive =
        text.size() >= 3 && ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
    return drive && text[1] == L':' && is_separator(text[2]);
}

bool is_file_system_root(const fs::path& path) {
    NativeString text = path.native();
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // mingw's path takes "\\server" for a directory below "\\", so the
        // share root is counted by hand: no separator after the share's name.
        while (!text.empty() && is_separator(text.back())) text.pop_back();
        std::size_t separators = 0;
        for (std::size_t i = 2; i < text.size(); ++i)
            if (is_separator(text[i])) ++separators;
        // After the trailing separators are dropped, \\server\share has one separator past the
        // leading pair and is a root, while \\server\share\dir has two and is not. A bare \\server
        // has none and is treated as a root as well.
        return separators <= 1;
    }
    // Normalising first lets a spelling such as C:\a\.. be recognised as C:\.
    const fs::path normal = path.lexically_normal();
    return normal.has_root_directory() && !normal.has_relative_path();
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    std::wstring wide_mode;
    // Widens character by character, which is enough for the ASCII letters of an fopen mode.
    for (const char* c = mode; *c; ++c) wide_mode.push_back(static_cast<wchar_t>(*c));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

bool read_file_bytes(std::FILE* file, char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::read, ec)) return false;
    // Clears any code left by an earlier call, so that one found after a failed read belongs to
    // that read. If the stream fails without setting one, fail_with_last_error supplies
    // ERROR_GEN_FAILURE.
    SetLastError(ERROR_SUCCESS);
    if (std::fread(buffer, 1, size, file) == size) return true;
    // At a plain end of file the stream's error flag is not set, so `ec` stays clear and the
    // caller can tell a short file from a failing disk.
    if (std::ferror(file) != 0) fail_with_last_error(ec);
    return false;
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
    // A larger value would turn negative in the signed offset that _fseeki64 takes.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file) {
    // The C runtime's own buffer has to reach the system first; FlushFileBuffers knows only of
    // data already written through the handle.
    if (std::fflush(file) != 0) return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    return handle != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(handle));
}

bool flush_file_to_disk(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::flush, ec)) return false;
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail_with_last_error(ec);
    // The code is taken before CloseHandle can change the last error.
    const bool flushed = FlushFileBuffers(file) != 0;
    if (!flushed) fail_with_last_error(ec);
    CloseHandle(file);
    return flushed;
}

bool flush_files_to_disk(const std::vector<fs::path>& files, fs::path& failed, std::error_code& ec) {
    ec.clear();
    for (const fs::path& file : files) {
        // The files are flushed one by one in the order given, and the first that fails ends the
        // call, leaving those after it unflushed.
        if (flush_file_to_disk(file, ec)) continue;
        // CopyFileW carries a read-only source's attribute over to its copy,
        // and a read-only file cannot be opened for writing, which the flush
        // needs: the attribute is lifted for the flush and put back.
        const DWORD attributes = GetFileAttributesW(file.c_str());
        // All conditions are needed: access denied can have other causes, and lifting the
        // attribute helps only when the file really is read-only. `ec` still holds the code of the
        // first attempt here.
        if (ec.value() == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            SetFileAttributesW(file.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            // The second attempt clears `ec` and passes the flush fault point again; if it fails
            // too, its code is the one reported.
            const bool flushed = flush_file_to_disk(file, ec);
            // Put back before the result is examined, so the file regains its attribute after a
            // failed flush as well.
            SetFileAttributesW(file.c_str(), attributes);
            if (flushed) continue;
        }
        failed = file;
        return false;
    }
    return true;
}

bool flush_directory(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::flush_directory, ec)) return false;
    // Refusals that mean "this system cannot flush a directory" rather than
    // a fault: FAT and some network redirectors answer invalid function or
    // not supported, and a directory the user may not open for writing
    // answers access denied. Its names are then as durable as the system
    // makes them.
    auto refused = [](DWORD code) {
        return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_ACCESS_DENIED ||
               code == ERROR_INVALID_PARAMETER;
    };
    // An empty `dir`, as parent_path gives for a bare file name, stands for the current directory.
    // FlushFileBuffers requires a handle with write access, and backup semantics let a directory
    // be opened at all.
    HANDLE handle = CreateFileW(dir.empty() ? L"." : dir.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (refused(GetLastError())) return true;
        return fail_with_last_error(ec);
    }
    bool flushed = FlushFileBuffers(handle) != 0;
    if (!flushed) {
        // The flush itself may be refused even though the open succeeded, so the same codes are
        // forgiven a second time.
        if (refused(GetLastError()))
            flushed = true;
        else
            fail_with_last_error(ec);
    }
    CloseHandle(handle);
    return flushed;
}

bool make_owner_writable(const fs::path& path, std::error_code& ec) {
    ec.clear();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error(ec);
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return true;
    // Clears the one bit and writes the others back, so that hidden or system files keep those
    // attributes.
    if (!SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        return fail_with_last_error(ec);
    return true;
}

bool list_directory(const fs::path& dir, std::vector<fs::path>& names, std::error_code& ec) {
    ec.clear();
    names.clear();
    WIN32_FIND_DATAW entry;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (!find_first_entry(dir, find, entry, ec)) return false;
    // The directory could be listed but has no entries, so success with an empty `names`.
    if (find == INVALID_HANDLE_VALUE) return true;
    const FindCloser closer{find};
    do {
        if (is_dot_entry(entry)) continue;
        names.push_back(fs::path(entry.cFileName));
    } while (FindNextFileW(find, &entry));
    // FindNextFileW returns false both at the end and on a failure; only ERROR_NO_MORE_FILES
    // proves that the listing is complete. The code is read before `closer` closes the search on
    // return.
    const DWORD code = GetLastError();
    if (code == ERROR_NO_MORE_FILES) return true;
    ec.assign(static_cast<int>(code), os_category());
    return false;
}

}  // namespace updater
