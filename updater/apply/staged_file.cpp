// One staged file into the installation, and the CRC-32 texts that check it.
#include "updater/apply/staged_file.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "updater/common/crc32.h"
#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// A backup left by an earlier attempt; one left read-only (by a run before
// targets were made writable) is made writable only when it resists, so the
// common case costs no extra query. Failures are ignored: the move onto its
// name reports them.
void remove_leftover(const fs::path& path) {
    std::error_code ignored;
    if (remove_path(path, ignored)) return;
    make_owner_writable(path, ignored);
    remove_path(path, ignored);
}

// make_directories, telling which directories it made: a new directory's
// entry lives in its parent, which a power cut can lose like any other
// name, so the parent of each one made goes into `new_directories`. The
// common case, a directory already there, costs one query.
bool make_target_directories(const fs::path& dir, std::vector<fs::path>& new_directories,
                             std::error_code& ec) {
    std::error_code query;
    if (file_kind(dir, query) == FileKind::directory) return true;
    std::vector<fs::path> missing;
    for (fs::path current = dir;;) {
        if (file_kind(current, query) != FileKind::missing || query) break;
        missing.push_back(current);
        const fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) break;
        current = parent;
    }
    if (!make_directories(dir, ec)) return false;
    for (const fs::path& made : missing) new_directories.push_back(made.parent_path());
    return true;
}

// The copy to the temporary name, reported block by block when there is a
// sink. One record for the whole copy: a block's report allocates nothing.
bool copy_reporting(const fs::path& staged, const fs::path& temp, const ProgressSink& progress,
                    ProgressRecord& record, std::error_code& ec) {
    if (!progress) return copy_file_replace(staged, temp, ec);
    record.stage = "install";
    record.bytes = true;
    return copy_file_replace(
        staged, temp,
        [&progress, &record](std::uint64_t done, std::uint64_t total) {
            record.done = done;
            record.total = total;
            record.percent =
                total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
            progress(record);
        },
        ec);
}

}  // namespace

std::string file_crc32_text(const fs::path& file) {
    std::unique_ptr<std::FILE, FileCloser> stream(open_file(file, "rb"));
    if (!stream) return std::string();
    // Every read asks for a whole buffer, so the stream's own buffer would
    // only stand between (on POSIX it also costs a status query to size it).
    std::setvbuf(stream.get(), nullptr, _IONBF, 0);

    constexpr std::size_t buffer_size = 65536;
    // On the heap: the helper's main thread should not carry 64 KiB of stack.
    // Not zeroed: every byte used is read first.
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    std::uint32_t crc = kCrc32Initial;
    while (!std::ferror(stream.get()) && !std::feof(stream.get())) {
        const std::size_t got = std::fread(buffer.get(), 1, buffer_size, stream.get());
        if (got > 0) crc = crc32_update(crc, buffer.get(), got);
        if (got < buffer_size) break;
    }
    return crc32_text(crc);
}

bool verify_file_checksum(const fs::path& file, const std::string& expected, std::string& error) {
    if (expected.empty()) return true;
    const std::string computed = file_crc32_text(file);
    if (computed.empty()) {
        error = "cannot calculate checksum for " + path_text(file);
        return false;
    }
    if (ascii_lower(computed) == ascii_lower(expected)) return true;
    error = "checksum mismatch for " + path_text(file) + ": got " + computed + ", expected " + expected;
    return false;
}

fs::path staged_copy_path(const fs::path& target) { return with_suffix(target, ".updating"); }

bool prepare_staged_copy(const fs::path& staged, const fs::path& target, const std::string& expected,
                         std::vector<fs::path>& new_directories, std::string& error,
                         const ProgressSink& progress, const std::string& name) {
    std::error_code ec;
    if (!make_target_directories(target.parent_path(), new_directories, ec)) {
        error = "cannot create target directory: " + ec.message();
        return false;
    }

    const fs::path temp = staged_copy_path(target);
    std::error_code ignored;
    // Clears a partial copy of an interrupted earlier attempt.
    remove_path(temp, ignored);
    // The bytes of the install move here.
    ProgressRecord record;
    record.name = name;
    if (!copy_reporting(staged, temp, progress, record, ec)) {
        error = "cannot copy staged file to temp: " + ec.message();
        return false;
    }
    if (!verify_file_checksum(temp, expected, error)) {
        remove_path(temp, ignored);
        return false;
    }
    return true;
}

bool place_staged_copy(const fs::path& target, const LogSink& log, bool& backed_up, std::string& error,
                       const ProgressSink& progress, const std::string& name) {
    const fs::path temp = staged_copy_path(target);
    const fs::path backup = with_suffix(target, ".backup");
    std::error_code ec;
    std::error_code ignored;
    backed_up = false;

    // One query answers both whether there is a target and whether it is a
    // directory, which the renames below must never move aside.
    std::error_code query_ec;
    const FileKind target_kind = file_kind(target, query_ec);
    if (query_ec || target_kind == FileKind::directory) {
        remove_path(temp, ignored);
        error = query_ec ? "cannot inspect target file: " + query_ec.message()
                         : "cannot replace directory with file: " + path_text(target);
        return false;
    }
    const bool target_existed = target_kind != FileKind::missing;

    remove_leftover(backup);
    // A read-only target (installed from a disc, say) can be moved aside, but
    // its backup then could not be removed, and the next update of the file
    // could neither clear nor replace that backup. Not clearing it is no error
    // of its own. The old target therefore comes back writable if restored.
    if (target_existed) make_owner_writable(target, ignored);
    if (target_existed && !rename_replace_when_free(target, backup, log, ec)) {
        remove_path(temp, ignored);
        error = "cannot move current file to backup: " + path_text(target) + " (" + ec.message() + ")";
        return false;
    }

    if (!rename_replace_when_free(temp, target, log, ec)) {
        remove_path(temp, ignored);
        if (target_existed && progress) {
            ProgressRecord record;
            record.name = name;
            record.stage = "restore";
            progress(record);
        }
        if (target_existed && !rename_replace_when_free(backup, target, log, ignored)) {
            error = "cannot replace target and restore failed: " + path_text(target);
            return false;
        }
        error = "cannot replace target file: " + path_text(target) + " (" + ec.message() + ")";
        return false;
    }
    backed_up = target_existed;
    return true;
}

void remove_staged_backup(const fs::path& target) {
    std::error_code ignored;
    remove_path(with_suffix(target, ".backup"), ignored);
}

bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         std::string& error) {
    return install_staged_file(staged, target, expected, LogSink(), error);
}

bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         const LogSink& log, std::string& error) {
    return install_staged_file(staged, target, expected, log, ProgressSink(), std::string(), error);
}

bool install_staged_file(const fs::path& staged, const fs::path& target, const std::string& expected,
                         const LogSink& log, const ProgressSink& progress, const std::string& name,
                         std::string& error) {
    std::vector<fs::path> directories;
    if (!prepare_staged_copy(staged, target, expected, directories, error, progress, name)) return false;

    const fs::path temp = staged_copy_path(target);
    fs::path failed;
    std::error_code ec;
    if (!flush_files_to_disk({temp}, failed, ec)) {
        std::error_code ignored;
        remove_path(temp, ignored);
        error = "cannot flush file to disk: " + path_text(temp) + " (" + ec.message() + ")";
        return false;
    }
    bool backed_up = false;
    if (!place_staged_copy(target, log, backed_up, error, progress, name)) return false;

    // The backup stays until the new name is durable.
    directories.push_back(target.parent_path());
    for (const fs::path& dir : directories) {
        if (!flush_directory(dir, ec)) {
            error = "cannot flush directory to disk: " + path_text(dir) + " (" + ec.message() + ")";
            return false;
        }
    }
    if (backed_up) remove_staged_backup(target);
    return true;
}

}  // namespace updater
