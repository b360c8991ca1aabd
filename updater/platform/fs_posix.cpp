// POSIX side of the file operations, over std::filesystem in its error_code
// form. Errors are re-labelled into os_category() so that callers see the
// same category on both systems.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "updater/platform/fault_point.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {
namespace {

// The numeric value is kept and just the category changes, since error codes compare equal only
// when both match. True means no error, so a caller can return the result directly.
bool relabel(std::error_code& ec) {
    if (ec) ec.assign(ec.value(), os_category());
    return !ec;
}

// A path below a regular file ("a.txt/x") cannot exist; the system says "Not
// a directory" where the type query says absent, and Windows says not found.
// For removals that is absence, and absence is success.
bool relabel_removal(std::error_code& ec) {
    // ENOTDIR has to be cleared before relabel() runs, or removing "a.txt/x" would be reported as
    // a failure.
    if (ec.value() == ENOTDIR) ec.clear();
    return relabel(ec);
}

// The process's file-creation mask, read once; all bits set when it cannot
// be read, so that the mode is always set explicitly.
mode_t creation_mask() {
    // The value comes from /proc because umask() can tell the mask only by setting a new one,
    // which would affect other threads for a moment. The static is initialised once, even when
    // several threads arrive together.
    static const mode_t mask = [] {
        mode_t value = 07777;
        if (std::FILE* file = std::fopen("/proc/self/status", "r")) {
            char line[128];
            unsigned long parsed = 0;
            while (std::fgets(line, sizeof line, file))
                if (std::sscanf(line, "Umask: %lo", &parsed) == 1) {
                    value = static_cast<mode_t>(parsed & 07777);
                    break;
                }
            std::fclose(file);
        }
        return value;
    }();
    return mask;
}

constexpr off_t kCopyBlock = 1 << 20;

// A copy to a name that does not exist yet: the case of every install,
// whose temporary name was removed just before. The library's copy asks
// about both names before it opens them and sets the mode afterwards, two
// system calls per file more. False, with nothing reported, when the
// destination exists or the kernel cannot send between the two files: the
// library's copy is then to be used, which also refuses a file onto itself.
// True when this copy was made or failed, the failure in `ec`. With
// `progress`, the data goes in blocks of kCopyBlock, each reported and each
// passing its fault point, and a failed copy is removed.
bool copy_to_new_file(const fs::path& from, const fs::path& to, const CopyProgress* progress,
                      std::error_code& ec) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ec.assign(errno, os_category());
        return true;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0) ec.assign(errno, os_category());
    else if (!S_ISREG(st.st_mode)) ec.assign(EINVAL, os_category());
    if (ec) {
        ::close(in);
        return true;
    }
    const mode_t mode = st.st_mode & 07777;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        if (code == EEXIST) return false;
        ec.assign(code, os_category());
        return true;
    }
    bool handled = true;
    if ((mode & ~creation_mask()) != mode && ::fchmod(out, mode) != 0) ec.assign(errno, os_category());
    for (off_t left = st.st_size; !ec && left > 0;) {
        if (progress != nullptr && fault_point(FsOp::copy_block, ec)) break;
        const off_t block = progress != nullptr && left > kCopyBlock ? kCopyBlock : left;
        const ssize_t sent = ::sendfile(out, in, nullptr, static_cast<size_t>(block));
        if (sent > 0) {
            left -= sent;
            if (progress != nullptr && *progress)
                (*progress)(static_cast<std::uint64_t>(st.st_size - left),
                            static_cast<std::uint64_t>(st.st_size));
        } else if (sent == 0) {
            break;  // the file shrank meanwhile
        } else if (errno == EINTR) {
            continue;
        } else if (left == st.st_size && (errno == EINVAL || errno == ENOSYS)) {
            handled = false;
            break;
        } else {
            ec.assign(errno, os_category());
        }
    }
    ::close(in);
    if (::close(out) != 0 && !ec) ec.assign(errno, os_category());
    if (ec && progress != nullptr) ::unlink(to.c_str());
    return handled || ec;
}

}  // namespace

FileKind file_kind(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // The fault point is asked before the system is: when it returns true the operation is not
    // attempted and `ec` goes back as it was left. The other operations that ask it follow the
    // same order.
    if (fault_point(FsOp::kind, ec)) return FileKind::other;
    const fs::file_status status = fs::status(path, ec);
    if (ec) {
        // The library sets `ec` even for a plain missing name, so the type is looked at before the
        // error is believed. Links are followed, hence a dangling link is reported as missing.
        if (status.type() == fs::file_type::not_found) {
            ec.clear();
            return FileKind::missing;
        }
        relabel(ec);
        return FileKind::other;
    }
    switch (status.type()) {
        case fs::file_type::not_found:
            return FileKind::missing;
        case fs::file_type::regular:
            return FileKind::regular;
        case fs::file_type::directory:
            return FileKind::directory;
        default:
            return FileKind::other;
    }
}

// False has two meanings, absent or unknown; `ec` tells them apart.
bool path_exists(const fs::path& path, std::error_code& ec) {
    const FileKind kind = file_kind(path, ec);
    return !ec && kind != FileKind::missing;
}

// The library's own result is ignored because it is false for a name that was already absent. A
// directory goes too if it is empty; remove_tree() is for the others.
bool remove_path(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::remove, ec)) return false;
    fs::remove(path, ec);
    return relabel_removal(ec);
}

bool remove_tree(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::remove, ec)) return false;
    fs::remove_all(path, ec);
    return relabel_removal(ec);
}

bool copy_file_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::copy, ec)) return false;
    if (copy_to_new_file(from, to, nullptr, ec)) return !ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return relabel(ec);
}

bool copy_file_replace(const fs::path& from, const fs::path& to, const CopyProgress& progress,
                       std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::copy, ec)) return false;
    if (copy_to_new_file(from, to, &progress, ec)) return !ec;
    // An existing destination, or files the kernel cannot send between: one
    // report at the end.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!relabel(ec)) return false;
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(to, size_ec);
    if (progress && !size_ec) progress(size, size);
    return true;
}

bool rename_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::rename, ec)) return false;
    fs::rename(from, to, ec);
    return relabel(ec);
}

bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::rename, ec)) return false;
    // The flag makes the kernel check and rename in one step, so a destination created by another
    // process at the last moment is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, os_category());
        return false;
    }
    // Some file systems refuse the flag; link() never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

bool make_directories(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::create_directories, ec)) return false;
    if (path.empty()) {
        ec.assign(ENOENT, os_category());
        return false;
    }
    // create_directories() returns false when the whole path already existed. The outcome is
    // therefore taken from `ec`, which makes an existing directory a success.
    fs::create_directories(path, ec);
    return relabel(ec);
}

bool is_link(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // symlink_status() looks at the name itself, so a dangling link still counts as a link. A
    // missing name gives false without an error.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) {
        if (status.type() == fs::file_type::not_found) {
            ec.clear();
            return false;
        }
        relabel(ec);
        return false;
    }
    return status.type() == fs::file_type::symlink;
}

bool available_space(const fs::path& path, std::uint64_t& bytes, std::error_code& ec) {
    ec.clear();
    struct statvfs info;
    if (::statvfs(path.c_str(), &info) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Both are widened before multiplying so that the product is not cut
    // to a narrower type.
    bytes = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    return true;
}

bool is_same_file(const fs::path& a, const fs::path& b, std::error_code& ec) {
    ec.clear();
    struct stat first;
    struct stat second;
    // The second stat() is skipped when the first fails, so errno belongs to the call that failed.
    // A missing file on either side means "not the same", without an error.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) ec.assign(errno, os_category());
        return false;
    }
    // An inode number is unique only within its device, so both must agree. Hard links to one
    // file, and links followed to it, compare equal.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool file_size(const fs::path& path, std::uint64_t& size, std::error_code& ec) {
    ec.clear();
    const std::uintmax_t value = fs::file_size(path, ec);
    // On failure the library returns the largest value of its type, so `size` is assigned only
    // after the check and keeps its old value otherwise.
    if (!relabel(ec)) return false;
    size = value;
    return true;
}

bool file_stamp(const fs::path& path, FileStamp& stamp, std::error_code& ec) {
    ec.clear();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        ec.assign(EISDIR, os_category());
        return false;
    }
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.modified_nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    return true;
}

bool last_write_time_100ns(const fs::path& path, std::int64_t& time, std::error_code& ec) {
    ec.clear();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    // The unit is 100 ns since 1970: 1 s and 500 ns become 10000000 + 5 = 10000005. The division
    // drops what is below 100 ns, so file_stamp() can tell apart times that are equal here.
    time = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 10000000 + info.st_mtim.tv_nsec / 100;
    return true;
}

bool touch_file(const fs::path& path, std::error_code& ec) {
    ec.clear();
    // A null time array sets both the access and the modification time to the current time.
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
    ec.assign(errno, os_category());
    return false;
}

std::int64_t current_time_100ns() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

bool absolute_path(const fs::path& path, fs::path& result, std::error_code& ec) {
    ec.clear();
    // An empty path stays empty instead of turning into the current directory.
    if (path.empty()) {
        result.clear();
        return true;
    }
    fs::path absolute = fs::absolute(path, ec);
    if (!relabel(ec)) return false;
    // Normalising is done on the text alone: "/a/b/../c" becomes "/a/c" even if "b" is a link.
    // resolve_links() is the one that asks the file system.
    result = absolute.lexically_normal();
    return true;
}

bool resolve_links(const fs::path& path, fs::path& result, std::error_code& ec) {
    ec.clear();
    if (path.empty()) {
        result.clear();
        return true;
    }
    // Not lexically normal: "link/.." is the parent of the link's target.
    fs::path prefix = fs::absolute(path, ec);
    if (!relabel(ec)) return false;
    fs::path rest;
    // Each round tries the longest prefix left and moves one name from its end to the front of
    // `rest`. For "/opt/new/x" with only "/opt" present, `rest` grows to "x", then "new/x", and is
    // joined to whatever "/opt" resolves to.
    for (;;) {
        if (char* resolved = ::realpath(prefix.c_str(), nullptr)) {
            fs::path full(resolved);
            std::free(resolved);
            result = rest.empty() ? full : (full / rest).lexically_normal();
            return true;
        }
        // A missing name, or one below a file, is not there yet; a dangling
        // link stays a name.
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR) {
            ec.assign(error, os_category());
            return false;
        }
        const fs::path parent = prefix.parent_path();
        // The root is its own parent, which is what ends the loop when no prefix could be
        // resolved.
        if (parent == prefix || parent.empty()) {
            result = (prefix / rest).lexically_normal();
            return true;
        }
        // A path ending in a slash has an empty filename; adding it to `rest` would leave a stray
        // separator.
        if (!prefix.filename().empty()) rest = rest.empty() ? prefix.filename() : prefix.filename() / rest;
        prefix = parent;
    }
}

bool is_absolute_path(const fs::path& path) { return path.is_absolute(); }

bool is_file_system_root(const fs::path& path) {
    // Normalising first makes "/a/.." a root as well. A relative or empty path has no root
    // directory and gives false.
    return path.has_root_directory() && path.lexically_normal().relative_path().empty();
}

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool read_file_bytes(std::FILE* file, char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::read, ec)) return false;
    errno = 0;
    if (std::fread(buffer, 1, size, file) == size) return true;
    if (std::ferror(file) != 0) ec.assign(errno != 0 ? errno : EIO, os_category());
    return false;
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// fflush() must come first: it hands the stream's buffer to the kernel, and fsync() writes out
// only what the kernel already has.
bool flush_to_disk(std::FILE* file) { return std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0; }

bool flush_file_to_disk(const fs::path& path, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::flush, ec)) return false;
    // Read access is enough for fsync() here, so files without write permission, and directories,
    // can be flushed too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, os_category());
        return false;
    }
    if (::fsync(fd) != 0) ec.assign(errno, os_category());
    ::close(fd);
    return !ec;
}

bool flush_files_to_disk(const std::vector<fs::path>& files, fs::path& failed, std::error_code& ec) {
    ec.clear();
    // Writeback of every file is started first: each fsync then mostly
    // waits for writes already under way, and the journal commits that
    // allocate their blocks are shared instead of one per file. A start
    // that fails is only a missed head start; the fsync reports.
    for (const fs::path& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    for (const fs::path& file : files) {
        if (fault_point(FsOp::flush, ec)) {
            failed = file;
            return false;
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ec.assign(errno, os_category());
            failed = file;
            return false;
        }
        if (::fsync(fd) != 0) ec.assign(errno, os_category());
        ::close(fd);
        if (ec) {
            failed = file;
            return false;
        }
    }
    return true;
}

bool flush_directory(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (fault_point(FsOp::flush_directory, ec)) return false;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, os_category());
        return false;
    }
    // Some file systems (and some FUSE ones) have no directory fsync; their
    // names are then as durable as the system makes them.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ec.assign(errno, os_category());
    ::close(fd);
    return !ec;
}

bool make_owner_writable(const fs::path& path, std::error_code& ec) {
    ec.clear();
    struct stat info {};
    // lstat() is used so that a link is recognised: chmod() would follow it and change the
    // target's mode, so links are left as they are and count as success.
    if (::lstat(path.c_str(), &info) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    if (S_ISLNK(info.st_mode) || (info.st_mode & S_IWUSR) != 0) return true;
    if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IWUSR) != 0) {
        ec.assign(errno, os_category());
        return false;
    }
    return true;
}

bool list_directory(const fs::path& dir, std::vector<fs::path>& names, std::error_code& ec) {
    ec.clear();
    names.clear();
    // readdir, not std::filesystem's iterator: libstdc++ 12's ends the
    // process when an allocation inside it fails (seen here), where this
    // raises std::bad_alloc to the operation's boundary.
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        ec.assign(errno, os_category());
        return false;
    }
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.push_back(fs::path(name));
    }
    if (errno != 0) {
        ec.assign(errno, os_category());
        names.clear();
        return false;
    }
    return true;
}

}  // namespace updater
