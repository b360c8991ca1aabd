// Stored entries read raw and checked with the module's CRC-32; the rest
// through libzip's own reader.
#include "updater/zip/zip_entry_reader.h"

#include "updater/common/crc32.h"

namespace updater {
namespace {

// Below this size an entry is left to libzip: opening the second range reads
// the entry's local header again, which costs about what zlib's CRC of a few
// KiB does, so only larger entries gain.
constexpr zip_uint64_t kRawMinimumSize = 65536;

// Raw reading needs a stored, unencrypted entry whose sizes agree. libzip
// hands out a range short of the whole entry without its CRC check, so the
// data is read as two ranges: all but the last byte, then the last byte.
bool reads_raw(const zip_stat_t& stat) {
    const zip_uint64_t needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    return (stat.valid & needed) == needed && stat.comp_method == ZIP_CM_STORE &&
           stat.encryption_method == ZIP_EM_NONE && stat.comp_size == stat.size &&
           stat.size >= kRawMinimumSize;
}

void close_range(ZipEntryReader& reader) {
    if (reader.range == nullptr) return;
    zip_source_close(reader.range);
    zip_source_free(reader.range);
    reader.range = nullptr;
}

// Opens the entry's bytes [start, end) as a raw range.
bool open_range(ZipEntryReader& reader, zip_uint64_t start, zip_uint64_t end) {
    close_range(reader);
    zip_source_t* range = zip_source_zip(reader.archive, reader.archive, reader.index, 0, start,
                                         static_cast<zip_int64_t>(end - start));
    if (range == nullptr) return false;
    if (zip_source_open(range) < 0) {
        zip_source_free(range);
        return false;
    }
    reader.range = range;
    reader.range_end = end;
    return true;
}

}  // namespace

ZipEntryReader::~ZipEntryReader() { close_zip_entry(*this); }

bool open_zip_entry(zip* archive, zip_uint64_t index, const zip_stat_t& stat, ZipEntryReader& reader) {
    close_zip_entry(reader);
    reader.archive = archive;
    reader.index = index;
    reader.raw = reads_raw(stat);
    if (!reader.raw) {
        reader.file = zip_fopen_index(archive, index, 0);
        return reader.file != nullptr;
    }
    reader.size = stat.size;
    reader.delivered = 0;
    reader.expected_crc = stat.crc;
    reader.crc = kCrc32Initial;
    return open_range(reader, 0, stat.size - 1);
}

zip_int64_t read_zip_entry(ZipEntryReader& reader, void* buffer, zip_uint64_t capacity) {
    if (!reader.raw) return reader.file ? zip_fread(reader.file, buffer, capacity) : -1;
    if (reader.delivered == reader.size) {
        close_range(reader);
        return reader.crc == reader.expected_crc ? 0 : -1;
    }
    // Fills the buffer across the split, so that the last byte does not cost
    // the caller a write of its own.
    unsigned char* out = static_cast<unsigned char*>(buffer);
    zip_uint64_t filled = 0;
    while (filled < capacity && reader.delivered < reader.size) {
        if (reader.delivered == reader.range_end && !open_range(reader, reader.delivered, reader.size))
            return -1;
        if (reader.range == nullptr) return -1;
        const zip_uint64_t left = reader.range_end - reader.delivered;
        const zip_uint64_t want = capacity - filled < left ? capacity - filled : left;
        const zip_int64_t got = zip_source_read(reader.range, out + filled, want);
        // A range that ends early is an archive shorter than its directory
        // says.
        if (got <= 0) return -1;
        reader.crc = crc32_update(reader.crc, out + filled, static_cast<std::size_t>(got));
        reader.delivered += static_cast<zip_uint64_t>(got);
        filled += static_cast<zip_uint64_t>(got);
    }
    return static_cast<zip_int64_t>(filled);
}

void close_zip_entry(ZipEntryReader& reader) {
    if (reader.file) zip_fclose(reader.file);
    reader.file = nullptr;
    close_range(reader);
}

}  // namespace updater
