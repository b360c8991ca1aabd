// read_text_file and write_text_file over the platform layer's open_file and
// file operations.
#include "updater/json/text_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"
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

// The writer's process id in a temporary name of `target` ("<name>.<pid>-<n>.tmp"),
// or false when `name` is not one.
bool temporary_writer(const fs::path& target, const fs::path& name, std::uint32_t& pid) {
    const NativeString prefix = target.filename().native() + NativeString(1, '.');
    const NativeString suffix = fs::path(".tmp").native();
    const NativeString& text = name.native();
    if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const NativeString tag = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    const std::size_t dash = tag.find('-');
    // Ten digits hold every 32-bit id; more cannot be one of ours.
    auto all_digits = [](const NativeString& part) {
        if (part.empty() || part.size() > 10) return false;
        for (const auto c : part)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (dash == NativeString::npos || !all_digits(tag.substr(0, dash)) || !all_digits(tag.substr(dash + 1)))
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < dash; ++i) value = value * 10 + static_cast<std::uint64_t>(tag[i] - '0');
    if (value > 0xffffffffULL) return false;
    pid = static_cast<std::uint32_t>(value);
    return true;
}

// A writer killed between writing its temporary file and renaming it leaves
// the file behind, and nothing else ever would remove it. Only files of
// writers that have ended go: a live writer (this process included) still
// needs its own.
void remove_dead_writers_temporaries(const fs::path& target) {
    const fs::path parent = target.parent_path();
    std::vector<fs::path> names;
    std::error_code ec;
    if (!list_directory(parent.empty() ? fs::path(".") : parent, names, ec)) return;
    for (const fs::path& name : names) {
        std::uint32_t pid = 0;
        if (!temporary_writer(target, name, pid) || pid == current_process_id() || !has_process_ended(pid))
            continue;
        discard(parent / name);
    }
}

bool write_file_parts(const fs::path& path,
                      const std::function<bool(const TextPart& put, std::string& error)>& produce,
                      const LogSink& log, std::string& error) {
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

    remove_dead_writers_temporaries(path);
    const fs::path temporary = temporary_sibling(path);
    std::FILE* file = open_file(temporary, "wb");
    if (file == nullptr) {
        error = "cannot open file for writing: " + path_text(path);
        return false;
    }
    // An exception from `produce` or the log (a failed allocation) must
    // leave neither the temporary file nor its handle: the next write of
    // the same target by this live process would never remove it.
    struct Pending {
        std::FILE*& file;
        const fs::path& temporary;
        bool renamed = false;
        ~Pending() {
            if (file) std::fclose(file);
            if (!renamed) discard(temporary);
        }
    } pending{file, temporary};
    bool written = true;
    const TextPart put = [&](const char* data, std::size_t size) {
        written = written && std::fwrite(data, 1, size, file) == size;
        return written;
    };
    std::string produce_error;
    if (!produce(put, produce_error) && written) {
        std::fclose(file);
        file = nullptr;
        discard(temporary);
        error = produce_error;
        return false;
    }
    // On the disk before the rename, so that a power loss cannot leave an
    // empty or partial file under the target's name.
    if (!flush_to_disk(file) || std::ferror(file) != 0) written = false;
    // Close errors count too: a deferred write error may only surface here.
    if (std::fclose(file) != 0) written = false;
    file = nullptr;
    if (!written) {
        discard(temporary);
        error = "cannot write file: " + path_text(path);
        return false;
    }

    if (!rename_replace_when_free(temporary, path, log, ec)) {
        discard(temporary);
        // The target could not be replaced (held open, access denied): the
        // same condition that made opening it in place fail.
        error = "cannot open file for writing: " + path_text(path);
        return false;
    }
    pending.renamed = true;
    // The new name is durable only once its directory is: until then a
    // power cut can bring the old document back (or none).
    if (!flush_directory(parent, ec)) {
        error = "cannot write file: " + path_text(path);
        return false;
    }
    return true;
}

// Opens `path` for reading and finds its size, refusing a directory, a file
// that cannot be opened or measured, and one larger than kMaxTextFileSize;
// the stream is at the start. Null when refused.
std::FILE* open_for_reading(const fs::path& path, unsigned long& size) {
    // fopen of a directory succeeds on POSIX and reports a nonsense size;
    // refuse it before opening.
    std::error_code ec;
    if (file_kind(path, ec) == FileKind::directory) return nullptr;

    FileCloser file{open_file(path, "rb")};
    if (file.file == nullptr) return nullptr;
    if (std::fseek(file.file, 0, SEEK_END) != 0) return nullptr;
    const long end = std::ftell(file.file);
    if (end < 0) return nullptr;
    size = static_cast<unsigned long>(end);
    if (size > kMaxTextFileSize) return nullptr;
    if (std::fseek(file.file, 0, SEEK_SET) != 0) return nullptr;
    std::FILE* opened = file.file;
    file.file = nullptr;
    return opened;
}

}  // namespace

bool read_text_file(const fs::path& path, std::string& contents) {
    unsigned long size = 0;
    FileCloser file{open_for_reading(path, size)};
    if (file.file == nullptr) return false;
    // Memory may still run short; that fails too rather than raising.
    try {
        contents.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    std::error_code ec;
    return size == 0 || read_file_bytes(file.file, &contents[0], contents.size(), ec);
}

TextFileInput::~TextFileInput() {
    if (file_ != nullptr) std::fclose(file_);
}

bool TextFileInput::open(const fs::path& path, std::string& error) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = open_for_reading(path, remaining_);
    if (file_ == nullptr) {
        error = failure_;
        return false;
    }
    return true;
}

bool TextFileInput::read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) {
    size = 0;
    if (file_ == nullptr) {
        error = failure_;
        return false;
    }
    const std::size_t want = remaining_ < capacity ? static_cast<std::size_t>(remaining_) : capacity;
    std::error_code ec;
    if (want > 0 && !read_file_bytes(file_, buffer, want, ec)) {
        error = failure_;
        return false;
    }
    remaining_ -= static_cast<unsigned long>(want);
    size = want;
    return true;
}

bool write_text_file(const fs::path& path, const std::string& contents, std::string& error) {
    return write_text_file(path, contents, LogSink(), error);
}

bool write_text_file(const fs::path& path, const std::string& contents, const LogSink& log,
                     std::string& error) {
    return write_file_parts(
        path,
        [&contents](const TextPart& put, std::string&) {
            return contents.empty() || put(contents.data(), contents.size());
        },
        log, error);
}

bool write_text_file_in_parts(const fs::path& path,
                              const std::function<bool(const TextPart& put, std::string& error)>& produce,
                              std::string& error) {
    return write_file_parts(path, produce, LogSink(), error);
}

}  // namespace updater
