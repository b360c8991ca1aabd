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
#include <memory>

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

struct EntrySource {
    const BuildFile* file = nullptr;
    PackProgress* progress = nullptr;
    SpoolReaders* spool = nullptr;
    bool from_spool = false;  // the deflated stream is in the spool
    std::FILE* in = nullptr;  // the build file, or a spool file (not owned)
    std::uint64_t read = 0;
    std::uint32_t crc = 0;
    bool changed = false;
    zip_error_t error;
    EntrySource() { zip_error_init(&error); }
    ~EntrySource() {
        if (in && !from_spool) std::fclose(in);
        zip_error_fini(&error);
    }
};

zip_int64_t fail(EntrySource& source, int zip_code, int system_code) {
    zip_error_set(&source.error, zip_code, system_code);
    return -1;
}

zip_int64_t entry_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    EntrySource& source = *static_cast<EntrySource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            errno = 0;
            source.in = source.from_spool ? source.spool->at(source.file->spool, source.file->spool_offset)
                                          : open_file(source.file->path, "rb");
            if (source.in == nullptr) return fail(source, ZIP_ER_OPEN, errno);
            source.read = 0;
            source.crc = kCrc32Initial;
            return 0;
        case ZIP_SOURCE_READ: {
            if (source.from_spool) {
                const std::uint64_t left = source.file->deflated_size - source.read;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
                const std::size_t got = want == 0 ? 0 : std::fread(data, 1, want, source.in);
                if (got < want) return fail(source, ZIP_ER_READ, std::ferror(source.in) ? errno : 0);
                source.read += got;
                if (got > 0 && source.read == source.file->deflated_size) {
                    source.progress->done += source.file->size;
                    report_progress(source.progress->reporter, source.file->name, source.progress->done,
                                    false);
                }
                return static_cast<zip_int64_t>(got);
            }
            const std::size_t got = std::fread(data, 1, static_cast<std::size_t>(length), source.in);
            if (got == 0 && std::ferror(source.in)) return fail(source, ZIP_ER_READ, errno);
            source.crc = crc32_update(source.crc, data, got);
            source.read += got;
            if (got == 0 && (source.read != source.file->size || source.crc != source.file->crc)) {
                source.changed = true;
                return fail(source, ZIP_ER_INCONS, 0);
            }
            source.progress->done += got;
            report_progress(source.progress->reporter, source.file->name, source.progress->done, false);
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE:
            if (source.in && !source.from_spool) std::fclose(source.in);
            source.in = nullptr;
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = source.file->size;
            stat->valid |= ZIP_STAT_SIZE;
            if (source.from_spool) {
                // Already deflated, with its checksum known: libzip copies the
                // stream and compresses nothing.
                stat->comp_size = source.file->deflated_size;
                stat->comp_method = ZIP_CM_DEFLATE;
                stat->crc = source.file->crc;
                stat->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            }
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source.error, data, length);
        case ZIP_SOURCE_FREE:
            // The writer owns the state; libzip only lends it.
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            return fail(source, ZIP_ER_OPNOTSUPP, 0);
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
    std::vector<std::unique_ptr<EntrySource>> sources;
    for (const BuildFile* file : files) {
        sources.push_back(std::make_unique<EntrySource>());
        EntrySource& source = *sources.back();
        source.file = file;
        source.progress = &progress;
        source.spool = &readers;
        source.from_spool = file->deflate && file->spool >= 0 && spool != nullptr;
        zip_source_t* zs = zip_source_function(archive, entry_callback, &source);
        const zip_int64_t index =
            zs == nullptr ? -1 : zip_file_add(archive, file->name.c_str(), zs, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            error = "cannot add bundle entry: " + file->name + " (" + archive_error(archive) + ")";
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
            error = "cannot add bundle entry: " + file->name + " (" + archive_error(archive) + ")";
            zip_discard(archive);
            return false;
        }
    }
    if (zip_close(archive) != 0) {
        error = "cannot write bundle: " + path_text(zip_path) + " (" + archive_error(archive) + ")";
        for (const auto& source : sources)
            if (source->changed) error = "build file changed while packing: " + source->file->name;
        zip_discard(archive);
        remove_path(zip_path, ec);
        return false;
    }
    return true;
}

}  // namespace updater
