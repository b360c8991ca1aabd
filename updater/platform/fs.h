// File-system operations the engine relies on, each reporting failure as an
// error code instead of raising. The Windows bodies call the Win32 API directly
// so that codes are Windows codes and reasons are the system's own texts; the
// POSIX bodies go through std::filesystem. Nothing outside updater/platform may
// call std::filesystem operations that touch the disk: path arithmetic only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace updater {

namespace fs = std::filesystem;

enum class FileKind { missing, regular, directory, other };

// Type of `path`, following symbolic links. A path that does not exist is
// `missing` with `ec` cleared; any other failure of the query sets `ec` and
// returns `other`.
FileKind file_kind(const fs::path& path, std::error_code& ec);

// True when `path` exists (following links). Absence is false without error.
bool path_exists(const fs::path& path, std::error_code& ec);

// Removes a file or an empty directory. A path that does not exist is success.
bool remove_path(const fs::path& path, std::error_code& ec);

// Removes `path` and everything below it; links are removed, not followed. A
// file is removed as a file; absence is success.
bool remove_tree(const fs::path& path, std::error_code& ec);

// Copies the content of `from` to `to`, replacing an existing file at `to`.
// Windows: CopyFileW.
bool copy_file_replace(const fs::path& from, const fs::path& to, std::error_code& ec);

// Bytes of a copy written so far and the source's size.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The same, calling `progress` (which may be empty) after every block of at
// most 1 MiB, so that a caller can show a large file moving. Windows: a loop
// of ReadFile and WriteFile of its own (CopyFileExW never calls its progress
// routine under Wine), which then gives the copy the source's attributes and
// last-write time, as CopyFileW does. POSIX: sendfile, block by block. A
// copy that fails midway leaves no file at `to`.
bool copy_file_replace(const fs::path& from, const fs::path& to, const CopyProgress& progress,
                       std::error_code& ec);

// Renames `from` to `to`, replacing an existing file and allowed to copy
// across volumes. Windows: MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH). Neither system makes the
// new name durable by itself: flush_directory does.
bool rename_replace(const fs::path& from, const fs::path& to, std::error_code& ec);

// Renames `from` to `to` only if nothing is at `to`, not even a dangling
// link; otherwise fails with the already-exists code and changes nothing.
// Both names must be on one volume. POSIX: renameat2 with RENAME_NOREPLACE,
// or a hard link and an unlink where the file system lacks it; Windows:
// MoveFileExW with MOVEFILE_WRITE_THROUGH only.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec);

// (Not named create_directories: that name collides with std::filesystem
// through argument-dependent lookup.)
// Creates `path` and every missing ancestor; an existing directory is success.
// An empty path fails (on Windows with the path-not-found code, as
// CreateDirectoryW does).
bool make_directories(const fs::path& path, std::error_code& ec);

// True when `path` itself is a symbolic link or, on Windows, any reparse
// point (a junction or a mount point too), which is not followed. A path that
// does not exist is false with `ec` cleared.
bool is_link(const fs::path& path, std::error_code& ec);

// Bytes that the calling user may still write on the volume that holds
// `path`. POSIX: statvfs (f_bavail blocks of f_frsize bytes); Windows:
// GetDiskFreeSpaceExW, the free bytes available to the caller (quotas
// included).
bool available_space(const fs::path& path, std::uint64_t& bytes, std::error_code& ec);

// True when `a` and `b` name one existing file (links followed), however
// they are spelt. A name that does not exist is false without error. POSIX:
// device and inode; Windows: volume serial number and file index.
bool is_same_file(const fs::path& a, const fs::path& b, std::error_code& ec);

// Size in bytes of the regular file at `path`.
bool file_size(const fs::path& path, std::uint64_t& size, std::error_code& ec);

// What tells whether a file changed between two looks at it without reading
// it again: its size and last-write time, the time at the full resolution
// the system keeps (a rewrite within one second must still show).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;       // since the Unix epoch
    std::uint32_t modified_nanoseconds = 0;  // < 1000000000; Windows: a multiple of 100
};

inline bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.modified_seconds == b.modified_seconds &&
           a.modified_nanoseconds == b.modified_nanoseconds;
}
inline bool operator!=(const FileStamp& a, const FileStamp& b) { return !(a == b); }

// Size and last-write time of the regular file at `path` (following links)
// from one query of the system: POSIX stat (st_mtim); Windows
// GetFileAttributesExW, or the target's handle for a reparse point. A
// directory fails (POSIX EISDIR, Windows ERROR_DIRECTORY).
bool file_stamp(const fs::path& path, FileStamp& stamp, std::error_code& ec);

// Last-write time of `path` (following links) in 100-nanosecond units since
// the Unix epoch, comparable with current_time_100ns().
bool last_write_time_100ns(const fs::path& path, std::int64_t& time, std::error_code& ec);
std::int64_t current_time_100ns();

// Sets the last-write time of the file `path` to now, leaving its contents.
// POSIX: utimensat; Windows: SetFileTime on a handle opened for attributes.
bool touch_file(const fs::path& path, std::error_code& ec);

// Full path of `path` against the current directory, with "." and ".."
// resolved (Windows: GetFullPathNameW, so separators become backslashes). An
// empty path gives an empty result.
bool absolute_path(const fs::path& path, fs::path& result, std::error_code& ec);

// Full path of `path` with every symbolic link on the way resolved (Windows:
// every reparse point that a handle follows, junctions too), for telling
// where a path really leads. A path that does not exist yet resolves its
// longest existing ancestor and appends the rest as written. POSIX: realpath,
// which resolves ".." after a link in the link's target as the system does;
// Windows: GetFullPathNameW (where ".." is resolved as written, as the system
// does too) and GetFinalPathNameByHandleW, the "\\?\" prefix removed.
bool resolve_links(const fs::path& path, fs::path& result, std::error_code& ec);

// True when `path` does not depend on a current directory or drive: on POSIX
// it begins with "/"; on Windows with a drive letter, ":" and a separator, or
// with two separators (\\server\share, device paths), which mingw's
// path::is_absolute does not recognise.
bool is_absolute_path(const fs::path& path);

// True when the full path `path` (as absolute_path gives it) names the root
// of a file system, where removing everything below would empty a whole
// drive: "/" on POSIX; a drive root (C:\) or a share root (\\server\share)
// on Windows. Path arithmetic only; the disk is not read.
bool is_file_system_root(const fs::path& path);

// fopen over a wide name on Windows (_wfopen), plain fopen on POSIX. The
// handle shares reading and writing with other processes.
std::FILE* open_file(const fs::path& path, const char* mode);

// Reads exactly `size` bytes from a stream opened by open_file into `buffer`.
// False when fewer are there (the file ended early: `ec` stays clear) or the
// stream fails (`ec` holds the system's code: POSIX errno; Windows the last
// error of the ReadFile under the C runtime's read).
bool read_file_bytes(std::FILE* file, char* buffer, std::size_t size, std::error_code& ec);

// Moves a stream opened by open_file to byte `offset` from its start, with
// 64-bit offsets in every build (files over 4 GiB in the 32-bit Windows
// build too, where plain fseek takes a 32-bit long).
bool seek_file(std::FILE* file, std::uint64_t offset);

// Flushes the stream and asks the system to put its data on the disk
// (fsync; Windows FlushFileBuffers), so that a file renamed over another
// afterwards survives a power loss with its content.
bool flush_to_disk(std::FILE* file);

// The same for a file already written and closed by someone else (a copy
// made by copy_file_replace): opens `path` and asks the system to put its
// data on the disk. POSIX: fsync on a descriptor opened for reading;
// Windows: FlushFileBuffers, which needs a handle opened for writing, so a
// read-only file fails there with access denied.
bool flush_file_to_disk(const fs::path& path, std::error_code& ec);

// Makes the data of every file in `files` (written and closed) durable,
// together rather than one after another: a file renamed into a place where
// it counts must be on the disk first, or a power cut can leave the new name
// with no content. POSIX: writeback is started on every file before the
// first fsync, so that one journal commit carries many of them; Windows:
// FlushFileBuffers on each (a handle opened for writing; a read-only file
// loses its attribute for the flush and gets it back). On failure `failed`
// names the file and `ec` holds its code.
bool flush_files_to_disk(const std::vector<fs::path>& files, fs::path& failed, std::error_code& ec);

// Makes the names in `dir` that were created, renamed or removed durable: a
// rename that only the system's cache knows of is undone by a power cut.
// POSIX: fsync of the directory; a file system that cannot flush a
// directory (EINVAL) counts as done. Windows: FlushFileBuffers on a handle
// opened with GENERIC_WRITE and FILE_FLAG_BACKUP_SEMANTICS; a file system or
// a system that refuses it (not supported, invalid function, access denied)
// counts as done, since renames there are then written through
// (MOVEFILE_WRITE_THROUGH) or the system gives no other way.
bool flush_directory(const fs::path& dir, std::error_code& ec);

// Lets the owner write `path`: Windows clears the read-only attribute (which
// CopyFileW carries over from its source, and which keeps a file from being
// deleted or replaced), POSIX adds the owner's write permission. A copy that
// must be flushed or later replaced needs it. A symbolic link (on Windows any
// reparse point) is left as it is, with success: the change could reach
// whatever it points at, which may lie anywhere.
bool make_owner_writable(const fs::path& path, std::error_code& ec);

// The names (last elements only) of the entries directly in `dir`, "." and
// ".." excluded, in no particular order.
bool list_directory(const fs::path& dir, std::vector<fs::path>& names, std::error_code& ec);

}  // namespace updater
