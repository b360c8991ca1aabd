// Bundle extraction: entries streamed one by one through a single buffer into
// the staging directory, each name passing the path policy first. Opening is
// retried because a freshly downloaded bundle may still be held by the
// downloader or a virus scanner for a moment.
#include "updater/zip/zip_extract.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "updater/apply/staged_verify.h"
#include "updater/apply/updater.h"
#include "updater/common/clock.h"
#include "updater/common/held_file_retry.h"
#include "updater/common/path_text.h"
#include "updater/paths/protected_paths.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/text.h"
#include "updater/zip/zip_entry_reader.h"

namespace updater {
namespace {

// The open shares the budget of the module's other waits for a held file.
constexpr int kOpenAttempts = kHeldFileAttempts;
constexpr std::int64_t kOpenPauseMs = kHeldFilePauseMs;
constexpr std::size_t kCopyBufferSize = 262144;

// Frees the error object of one opening attempt on every return path.
struct ZipErrorScope {
    zip_error_t error;
    ZipErrorScope() { zip_error_init(&error); }
    ~ZipErrorScope() { zip_error_fini(&error); }
};

// The archive and the entry being copied, closed on every return path: the
// entry before the archive, and the archive's result only where it counts.
struct ArchiveScope {
    zip* archive;
    ~ArchiveScope() {
        if (archive) zip_close(archive);
    }
    // Closes for real; false when libzip reports a failure.
    bool close() {
        zip* closing = archive;
        archive = nullptr;
        return zip_close(closing) >= 0;
    }
};

// The entry, its output file and that file's temporary name, which is
// removed on every return path that has not renamed it into place.
struct EntryScope {
    ZipEntryReader entry;
    std::FILE* out = nullptr;
    fs::path temporary;
    ~EntryScope() {
        close_zip_entry(entry);
        if (out) std::fclose(out);
        std::error_code ignored;
        if (!temporary.empty()) remove_path(temporary, ignored);
    }
};

bool is_directory_entry(const std::string& name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// What the bundle says it will write: the declared sizes of the entries that
// are extracted (protected and unnamed ones are skipped). An entry that
// cannot be examined here is left to the extraction loop, which reports it.
// Saturates instead of wrapping, so that absurd sizes cannot add up to little.
std::uint64_t declared_total(zip* archive, zip_int64_t count) {
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
        const std::string name = stat.name ? stat.name : "";
        if (name.empty() || is_directory_entry(name) || is_protected_path(name)) continue;
        if ((stat.valid & ZIP_STAT_SIZE) == 0) continue;
        const std::uint64_t size = stat.size;
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
    return total;
}

// The names are checked lexically, but files are reached by name, so a link
// already in the staging tree could carry an entry outside it. Every
// directory that an entry passes through must be a real one, and so must the
// place of a directory entry, through which later entries pass. (A file
// entry's own place needs no check: the file is written under a temporary
// name and renamed over whatever is there, a link included.) The staging
// directory itself may be a link: where it lies is the caller's choice.
//
// Directories this extraction has already checked and made are in `known`
// and are not asked again: a bundle of many small files otherwise spends a
// good part of its time on the same few directories. `chain` receives the
// directories of this entry, and `all_known` whether every one was known.
using KnownDirs = std::unordered_set<fs::path::string_type>;

bool passes_no_link(const fs::path& staging_dir, const fs::path& relative, const std::string& name,
                    const KnownDirs& known, std::vector<fs::path>& chain, bool& all_known,
                    std::string& error) {
    std::vector<fs::path> parts;
    for (const fs::path& part : relative.lexically_normal()) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    if (!is_directory_entry(name) && !parts.empty()) parts.pop_back();
    chain.clear();
    all_known = true;
    fs::path current = staging_dir;
    for (const fs::path& part : parts) {
        current /= part;
        chain.push_back(current);
        if (known.count(current.native()) != 0) continue;
        all_known = false;
        std::error_code ec;
        const bool link = is_link(current, ec);
        if (ec) {
            error = "cannot create staging parent directory: " + ec.message();
            return false;
        }
        if (link) {
            error = "zip entry escapes staging directory: " + name;
            return false;
        }
    }
    return true;
}

void remember_dirs(const std::vector<fs::path>& chain, KnownDirs& known) {
    for (const fs::path& dir : chain) known.insert(dir.native());
}

}  // namespace

std::string zip_error_text(zip_error* error) {
    if (error == nullptr) return "none";
    const char* text = zip_error_strerror(error);
    return text ? std::string(text) : std::string("unknown");
}

std::string file_magic_text(const fs::path& path) {
    std::FILE* file = open_file(path, "rb");
    if (file == nullptr) return "unavailable";
    unsigned char bytes[4];
    const std::size_t count = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    if (count == 0) return "empty";
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) text += ' ';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::string describe_zip_open_failure(const fs::path& zip_path, const std::string& libzip_text,
                                      const std::string& system_text) {
    std::error_code ec;
    const bool exists = path_exists(zip_path, ec) && !ec;
    std::uint64_t size = 0;
    if (exists && !file_size(zip_path, size, ec)) size = 0;
    std::string line = path_to_utf8(zip_path);
    line += "; exists=";
    line += exists ? "true" : "false";
    line += "; size=" + std::to_string(size);
    line += "; magic=" + file_magic_text(zip_path);
    line += "; libzip=" + (libzip_text.empty() ? std::string("none") : libzip_text);
    line += "; system=" + (system_text.empty() ? std::string("none") : system_text);
    return line;
}

zip* open_zip_bundle(const fs::path& zip_path, std::string& diagnostic) {
    ZipErrorScope scope;
    clear_last_error();
    std::FILE* file = open_file(zip_path, "rb");
    if (file == nullptr) {
        const std::string system_text = last_error_text();
        diagnostic = describe_zip_open_failure(zip_path, "cannot open file with _wfopen", system_text);
        return nullptr;
    }
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &scope.error);
    if (source == nullptr) {
        const std::string system_text = last_error_text();
        std::fclose(file);
        diagnostic = describe_zip_open_failure(zip_path, zip_error_text(&scope.error), system_text);
        return nullptr;
    }
    zip* archive = zip_open_from_source(source, ZIP_RDONLY, &scope.error);
    if (archive == nullptr) {
        const std::string system_text = last_error_text();
        const std::string libzip_text = zip_error_text(&scope.error);
        zip_source_free(source);
        diagnostic = describe_zip_open_failure(zip_path, libzip_text, system_text);
        return nullptr;
    }
    diagnostic.clear();
    return archive;
}

bool Updater::extract_bundle_to_staging(const fs::path& zip_path, const fs::path& staging_dir,
                                        std::string& error, const std::atomic<bool>* cancel) {
    std::string diagnostic;
    ArchiveScope archive{nullptr};
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        archive.archive = open_zip_bundle(zip_path, diagnostic);
        if (archive.archive) break;
        if (attempt == 1) log("[Updater] Zip open attempt failed; retrying: " + diagnostic);
        if (attempt < kOpenAttempts) pause_for(kOpenPauseMs);
    }
    if (!archive.archive) {
        error = "cannot open zip bundle after " + std::to_string(kOpenAttempts) + " attempts: " + diagnostic;
        return false;
    }

    std::error_code ec;
    if (!make_directories(staging_dir, ec)) {
        error = "cannot create staging directory: " + ec.message();
        return false;
    }

    // A full disk is the commonest reason an update fails on a player's
    // machine: better to say so before the first entry than half-way.
    const zip_int64_t count = zip_get_num_entries(archive.archive, 0);
    const std::uint64_t declared = declared_total(archive.archive, count);
    std::uint64_t available = 0;
    if (declared > 0 && available_space(staging_dir, available, ec) && declared > available) {
        error = "not enough free space for zip bundle: " + std::to_string(declared) + " bytes declared, " +
                std::to_string(available) + " bytes free in the staging directory's volume";
        return false;
    }

    // A full bundle can take minutes to extract: its bytes are shown, and a
    // cancel is seen before each chunk rather than after the last entry.
    ProgressReporter reporter;
    reporter.sink = &progress;
    reporter.stage = "extract";
    reporter.bytes = true;
    reporter.total = declared;
    report_progress(reporter, "", 0, true);
    std::uint64_t extracted = 0;

    std::vector<char> buffer(kCopyBufferSize);
    // Each file's data go to this name beside it until they are complete:
    // short, so that it fits wherever the file's own name fits.
    const std::string temporary_name = ".kovrel-" + std::to_string(current_process_id()) + ".part";
    // As with is_path_within, a staging directory that cannot be resolved
    // holds nothing.
    PathKeys staging_keys;
    std::string unresolved;
    const bool staging_resolved = resolve_path_keys(staging_dir, staging_keys, unresolved);
    KnownDirs known_dirs;
    std::vector<fs::path> chain;
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.archive, index, 0, &stat) != 0) {
            error = "cannot stat zip entry";
            return false;
        }
        const std::string name = stat.name ? stat.name : "";
        if (name.empty()) continue;
        if (is_protected_path(name)) {
            log("[Updater] Skipping protected zip entry: " + name);
            continue;
        }
        fs::path relative;
        if (!to_safe_relative_path(name, relative, error)) return false;
        const fs::path destination = (staging_dir / relative).lexically_normal();
        if (!staging_resolved || !is_path_within(staging_keys, destination)) {
            error = "zip entry escapes staging directory: " + name;
            return false;
        }
        bool all_known = false;
        if (!passes_no_link(staging_dir, relative, name, known_dirs, chain, all_known, error)) return false;
        if (is_directory_entry(name)) {
            if (!all_known && !make_directories(destination, ec)) {
                error = "cannot create staging subdirectory: " + ec.message();
                return false;
            }
            if (!all_known) remember_dirs(chain, known_dirs);
            continue;
        }
        if (!all_known && !make_directories(destination.parent_path(), ec)) {
            error = "cannot create staging parent directory: " + ec.message();
            return false;
        }
        if (!all_known) remember_dirs(chain, known_dirs);

        EntryScope entry;
        if (!open_zip_entry(archive.archive, index, stat, entry.entry)) {
            error = "cannot open zip entry: " + name;
            return false;
        }
        entry.temporary = destination.parent_path() / temporary_name;
        entry.out = open_file(entry.temporary, "wb");
        if (entry.out == nullptr) {
            entry.temporary.clear();  // nothing of ours is there
            error = "cannot open staging file: " + path_text(destination);
            return false;
        }
        // The copy buffer is already large: stdio's own would only split
        // each chunk into more system calls.
        std::setvbuf(entry.out, nullptr, _IONBF, 0);
        // libzip yields what the data decompress to, whatever the headers
        // declare, so a small bundle could fill the disk. Asking for one byte
        // more than the entry may still hold shows an overlong entry before
        // any byte beyond its size is written or further decompressed.
        const bool size_known = (stat.valid & ZIP_STAT_SIZE) != 0;
        std::uint64_t room = stat.size;  // bytes the entry may still yield
        for (;;) {
            if (cancel && cancel->load()) {
                error = "cancelled";
                return false;
            }
            std::size_t want = buffer.size();
            if (size_known && room < want) want = static_cast<std::size_t>(room) + 1;
            const zip_int64_t read = read_zip_entry(entry.entry, buffer.data(), want);
            if (read < 0) {
                error = "cannot read zip entry: " + name;
                return false;
            }
            if (read == 0) break;
            const std::size_t size = static_cast<std::size_t>(read);
            if (size_known && size > room) {
                error = "zip entry is larger than its declared size of " + std::to_string(stat.size) +
                        " bytes: " + name;
                return false;
            }
            if (size_known) room -= size;
            if (std::fwrite(buffer.data(), 1, size, entry.out) != size || std::ferror(entry.out)) {
                error = "cannot write staging file: " + path_text(destination);
                return false;
            }
            extracted += size;
            report_progress(reporter, name, extracted, false);
        }
        close_zip_entry(entry.entry);
        // A full disk can surface only when the last buffered bytes are
        // flushed; a file cut short must not pass as extracted.
        std::FILE* out = entry.out;
        entry.out = nullptr;
        if (std::fclose(out) != 0) {
            error = "cannot write staging file: " + path_text(destination);
            return false;
        }
        // The rename replaces a link in the entry's place instead of writing
        // through it, and keeps a file cut short from standing under the
        // entry's name.
        if (!rename_replace(entry.temporary, destination, ec)) {
            error = "cannot open staging file: " + path_text(destination);
            return false;
        }
        entry.temporary.clear();
    }
    if (!archive.close()) {
        error = "cannot close zip bundle";
        return false;
    }
    report_progress(reporter, "", extracted, true);
    return true;
}

}  // namespace updater
