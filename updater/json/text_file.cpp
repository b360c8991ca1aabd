// read_text_file and write_text_file over the platform layer's open_file and
// file operations.
#include "updater/json/text_file.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"

namespace updater {

namespace {

// Closes a stdio stream on every return path that has not closed it itself.
struct FileCloser {
    std::FILE* file;
    ~FileCloser() {
        if (file != nullptr) std::fclose(file);
    }
};

// A name beside `target` that no other writer uses at the same time: the
// process id tells processes apart, the counter calls within one process.
fs::path temporary_sibling(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    fs::path name = target.filename();
    name += "." + std::to_string(current_process_id()) + "-" + std::to_string(counter++) + ".tmp";
    return target.parent_path() / name;
}

void discard(const fs::path& temporary) {
    std::error_code ignored;
    remove_path(temporary, ignored);
}

}  // namespace

bool read_text_file(const fs::path& path, std::string& contents) {
    // fopen of a directory succeeds on POSIX and reports a nonsense size;
    // refuse it before opening.
    std::error_code ec;
    if (file_kind(path, ec) == FileKind::directory) return false;

    FileCloser file{open_file(path, "rb")};
    if (file.file == nullptr) return false;
    if (std::fseek(file.file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(file.file);
    if (end < 0) return false;
    const auto size = static_cast<unsigned long>(end);
    if (size > kMaxTextFileSize) return false;
    // Memory may still run short; that fails too rather than raising.
    try {
        contents.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    if (std::fseek(file.file, 0, SEEK_SET) != 0) return false;
    if (size > 0 && std::fread(&contents[0], 1, contents.size(), file.file) != contents.size()) {
        return false;
    }
    return true;
}

bool write_text_file(const fs::path& path, const std::string& contents, std::string& error) {
    const fs::path parent = path.parent_path();
    std::error_code ec;
    if (!parent.empty() && !make_directories(parent, ec)) {
        error = "cannot create directory: " + ec.message();
        return false;
    }

    // A directory in the target's place would only fail at the rename, after
    // a temporary file was written; refuse it up front.
    if (file_kind(path, ec) == FileKind::directory) {
        error = "cannot open file for writing: " + path_text(path);
        return false;
    }

    const fs::path temporary = temporary_sibling(path);
    std::FILE* file = open_file(temporary, "wb");
    if (file == nullptr) {
        error = "cannot open file for writing: " + path_text(path);
        return false;
    }
    bool written = true;
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), file) != contents.size()) {
        written = false;
    }
    // On the disk before the rename, so that a power loss cannot leave an
    // empty or partial file under the target's name.
    if (!flush_to_disk(file) || std::ferror(file) != 0) written = false;
    // Close errors count too: a deferred write error may only surface here.
    if (std::fclose(file) != 0) written = false;
    if (!written) {
        discard(temporary);
        error = "cannot write file: " + path_text(path);
        return false;
    }

    if (!rename_replace(temporary, path, ec)) {
        discard(temporary);
        // The target could not be replaced (held open, access denied): the
        // same condition that made opening it in place fail.
        error = "cannot open file for writing: " + path_text(path);
        return false;
    }
    return true;
}

}  // namespace updater
