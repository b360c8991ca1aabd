// Reading the data of one zip entry for extraction. libzip checks the CRC-32
// of every whole entry that it hands out with zlib's crc32, the largest cost
// of extracting a stored bundle of large files; so stored entries of 64 KiB
// and more are read raw and checked here with the module's CRC-32 against the
// central directory's value. All other entries go through libzip, which
// decompresses and checks them.
#pragma once

#include <zip.h>

#include <cstdint>

namespace updater {

// One open entry. Closed by its destructor on every return path.
struct ZipEntryReader {
    zip_file_t* file = nullptr;     // libzip's own reader, or
    zip_source_t* range = nullptr;  // the raw range of a stored entry being read
    zip* archive = nullptr;
    zip_uint64_t index = 0;
    zip_uint64_t size = 0;       // raw: the entry's size from the central directory
    zip_uint64_t delivered = 0;  // raw: bytes handed out so far
    zip_uint64_t range_end = 0;  // raw: where the open range ends
    std::uint32_t expected_crc = 0;
    std::uint32_t crc = 0;
    bool raw = false;

    ZipEntryReader() = default;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    ~ZipEntryReader();
};

// Opens entry `index`, which `stat` (from zip_stat_index) describes. False
// when it cannot be opened.
bool open_zip_entry(zip* archive, zip_uint64_t index, const zip_stat_t& stat, ZipEntryReader& reader);

// Up to `capacity` bytes into `buffer`. 0 at the end of an intact entry; a
// negative result for a read error, and for data whose size or CRC-32 differs
// from the entry's (found at the end, after all the bytes were handed out,
// as libzip reports it).
zip_int64_t read_zip_entry(ZipEntryReader& reader, void* buffer, zip_uint64_t capacity);

// Releases the entry; safe to repeat.
void close_zip_entry(ZipEntryReader& reader);

}  // namespace updater
