// Bundle writing through libzip. Every entry reads through a source of our
// own, opened only while libzip copies that entry, so that a build of any
// number of files never holds more than a few open files and one buffer. An
// entry deflated by the compression stage hands libzip its stream from the
// spool, declared as already deflated, which libzip then copies as it is; a
// stored entry reads its file, and the same source checks that the bytes are
// still those the manifest will name.
#include "updater/pack/bundle_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// 2000-01-01 00:00:00 in MS-DOS form. A fixed time keeps the bytes of a
// bundle independent of when and where it was packed (libzip would convert
// a time_t through the local time zone).
constexpr zip_uint16_t kDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Regular file, rw-r--r--: the same on every packing system.
constexpr zip_uint32_t kExternalAttributes = 0100644u << 16;

// The end-of-central-directory record alone: an archive with no entries.
// libzip writes nothing at all for an empty archive, but a patch that only
// removes files still needs a bundle the client can open.
const unsigned char kEmptyZip[22] = {0x50, 0x4B, 0x05, 0x06};

// The spool files of one bundle's writing, each opened once, at the first
// entry that needs it: libzip copies one entry at a time.
struct SpoolReaders {
    const CompressionSpool* spool = nullptr;
    std::vector<std::FILE*> files;
    ~SpoolReaders() {
        for (std::FILE* file : files)
            if (file) std::fclose(file);
    }
    std::FILE* at(int index, std::uint64_t offset) {
        if (spool == nullptr || index < 0 || static_cast<std::size_t>(index) >= spool->files.size())
            return nullptr;
        if (files.size() < spool->files.size()) files.resize(spool->files.size(), nullptr);
        std::FILE*& file = files[static_cast<std::size_t>(index)];
        if (file == nullptr) {
            file = open_file(spool->files[static_cast<std::size_t>(index)], "rb");
            if (file == nullptr) return nullptr;
        }
        return seek_file(file, offset) ? file : nullptr;
    }
};

// What libzip copies one entry at a time: the entry being read. One for the
// whole bundle, as libzip opens, reads and closes each entry's source before
// it opens the next.
struct Copying {
    PackProgress* progress = nullptr;
    SpoolReaders* spool = nullptr;
    std::FILE* in = nullptr;  // the build file, or a spool file (not owned)
    bool in_spool = false;    // `in` is a spool file
    std::uint64_t read = 0;
    std::uint32_t crc = 0;
    const BuildFile* changed = nullptr;  // the file whose bytes were no longer those measured
    zip_error_t error;
    Copying() { zip_error_init(&error); }
    ~Copying() {
        if (in && !in_spool) std::fclose(in);
        zip_error_fini(&error);
    }
    Copying(const Copying&) = delete;
    Copying& operator=(const Copying&) = delete;
};

// An entry's source state: two pointers, so that a bundle of a hundred
// thousand entries holds little beyond what libzip keeps for each.
struct EntrySource {
    Copying* copying = nullptr;
    const BuildFile* file = nullptr;
};

// The entry's deflated stream is in the spool.
bool from_spool(const EntrySource& source) {
    return source.file->deflate && source.file->spool >= 0 && source.copying->spool->spool != nullptr;
}

zip_int64_t fail(Copying& copying, int zip_code, int system_code) {
    zip_error_set(&copying.error, zip_code, system_code);
    return -1;
}

zip_int64_t entry_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    const EntrySource& source = *static_cast<const EntrySource*>(state);
    Copying& copying = *source.copying;
    const BuildFile& file = *source.file;
    const bool spooled = from_spool(source);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            if (copying.in && !copying.in_spool) std::fclose(copying.in);
            errno = 0;
            copying.in_spool = spooled;
            copying.in = spooled ? copying.spool->at(file.spool, file.spool_offset)
                                 : open_file(build_file_path(file), "rb");
            if (copying.in == nullptr) return fail(copying, ZIP_ER_OPEN, errno);
            copying.read = 0;
            copying.crc = kCrc32Initial;
            return 0;
        case ZIP_SOURCE_READ: {
            if (spooled) {
                const std::uint64_t left = file.deflated_size - copying.read;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
                const std::size_t got = want == 0 ? 0 : std::fread(data, 1, want, copying.in);
                if (got < want) return fail(copying, ZIP_ER_READ, std::ferror(copying.in) ? errno : 0);
                copying.read += got;
                if (got > 0 && copying.read == file.deflated_size) {
                    copying.progress->done += file.size;
                    report_progress(copying.progress->reporter, std::string(file.name),
                                    copying.progress->done, false);
                }
                return static_cast<zip_int64_t>(got);
            }
            const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(length), copying.in);
            if (got == 0 && std::ferror(copying.in)) return fail(copying, ZIP_ER_READ, errno);
            copying.crc = crc32_update(copying.crc, data, got);
            copying.read += got;
            if (got == 0 && (copying.read != file.size || copying.crc != file.crc)) {
                copying.changed = &file;
                return fail(copying, ZIP_ER_INCONS, 0);
            }
            copying.progress->done += got;
            report_progress(copying.progress->reporter, std::string(file.name), copying.progress->done,
                            false);
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            if (copying.in && !copying.in_spool) std::fclose(copying.in);
            copying.in = nullptr;
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = file.size;
            stat->valid |= ZIP_STAT_SIZE;
            if (spooled) {
                // Already deflated, with its checksum known: libzip copies the
                // stream and compresses nothing.
                stat->comp_size = file.deflated_size;
                stat->comp_method = ZIP_CM_DEFLATE;
                stat->crc = file.crc;
                stat->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&copying.error, data, length);
        case ZIP_SOURCE_FREE:
            // The writer owns the state; libzip only lends it.
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return fail(copying, ZIP_ER_OPNOTSUPP, 0);
    }
}

std::string archive_error(zip_t* archive) {
    const char* text = zip_strerror(archive);
    return text ? text : "unknown";
}

bool write_empty_zip(const fs::path& zip_path, std::string& error) {
    std::FILE* out = open_file(zip_path, "wb");
    if (out == nullptr) {
        error = "cannot create bundle: " + path_text(zip_path);
        return false;
    }
    const bool wrote = std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, out) == sizeof kEmptyZip;
    const bool closed = std::fclose(out) == 0;
    if (wrote && closed) return true;
    std::error_code ec;
    remove_path(zip_path, ec);
    error = "cannot write bundle: " + path_text(zip_path);
    return false;
}

}  // namespace

bool write_bundle_zip(const fs::path& zip_path, const std::vector<const BuildFile*>& files,
                      const CompressionSpool* spool, PackProgress& progress, std::string& error) {
    std::error_code ec;
    // A previous bundle of that name must not survive as if it were this one.
    if (!remove_path(zip_path, ec)) {
        error = "cannot create bundle: " + path_text(zip_path) + " (" + ec.message() + ")";
        return false;
    }
    if (files.empty()) return write_empty_zip(zip_path, error);

    int open_error = 0;
    // libzip takes the name as UTF-8 on Windows and as bytes elsewhere.
    zip_t* archive = zip_open(path_to_utf8(zip_path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (archive == nullptr) {
        zip_error_t text;
        zip_error_init_with_code(&text, open_error);
        error = "cannot create bundle: " + path_text(zip_path) + " (" + zip_error_strerror(&text) + ")";
        zip_error_fini(&text);
        return false;
    }
    SpoolReaders readers;
    readers.spool = spool;
    Copying copying;
    copying.progress = &progress;
    copying.spool = &readers;
    // Reserved once: libzip keeps a pointer to each element.
    std::vector<EntrySource> sources;
    sources.reserve(files.size());
    for (const BuildFile* file : files) {
        sources.push_back({&copying, file});
        zip_source_t* zs = zip_source_function(archive, entry_callback, &sources.back());
        const zip_int64_t index =
            zs == nullptr ? -1 : zip_file_add(archive, file->name.data(), zs, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            error =
                "cannot add bundle entry: " + std::string(file->name) + " (" + archive_error(archive) + ")";
            if (zs) zip_source_free(zs);
            zip_discard(archive);
            return false;
        }
        const zip_uint64_t i = static_cast<zip_uint64_t>(index);
        const bool set =
            zip_set_file_compression(archive, i, file->deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                     file->deflate ? kDeflateLevel : 0) == 0 &&
            zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) == 0 &&
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kExternalAttributes) == 0;
        if (!set) {
            error =
                "cannot add bundle entry: " + std::string(file->name) + " (" + archive_error(archive) + ")";
            zip_discard(archive);
            return false;
        }
    }
    if (zip_close(archive) != 0) {
        error = "cannot write bundle: " + path_text(zip_path) + " (" + archive_error(archive) + ")";
        if (copying.changed)
            error = "build file changed while packing: " + std::string(copying.changed->name);
        zip_discard(archive);
        remove_path(zip_path, ec);
        return false;
    }
    return true;
}

}  // namespace updater
