// Reading a zip's record layout. libzip reads entries but does not say where
// their data lies; the records that do are small and fixed, and pack reads
// back only bundles it wrote itself, so every oddity is an error here.
#include "updater/pack/bundle_layout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Signatures as little-endian numbers: 0x06054b50 lies in the file as the bytes 50 4B 05 06.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// The fixed part of each record; names, extra fields and comments of variable length follow it.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Built byte by byte, so it works at any alignment and on any byte order. Each byte is widened
// before the shift, since 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Borrows the file; visit_bundle_layout closes it. A short read counts as failure, so a buffer is
// used only when it was filled completely.
struct Reader {
    std::FILE* file;
    bool read_at(std::uint64_t offset, void* buffer, std::size_t size) {
        return seek_file(file, offset) && std::fread(buffer, 1, size, file) == size;
    }
};

}  // namespace

// Goes from the end record to the central directory, then to each entry's local header. The
// visitor may have received entries before a later record fails, and zip_size is set before the
// zip's records are looked at.
bool visit_bundle_layout(const fs::path& zip_path, const BundleEntryVisitor& visit, std::uint64_t& zip_size,
                         std::string& error) {
    const auto fail = [&](const std::string& what) {
        error = "cannot read bundle layout: " + path_text(zip_path) + " (" + what + ")";
        return false;
    };
    std::error_code ec;
    if (!file_size(zip_path, zip_size, ec)) return fail(ec.message());
    // Cleared so that an old error code is not reported when opening fails without setting one.
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_file(zip_path, "rb"), &std::fclose);
    if (!file) return fail(errno ? std::strerror(errno) : "cannot open");
    Reader reader{file.get()};
    // Pack writes no archive comment, so the end record is the last 22 bytes.
    unsigned char end[kEndSize];
    // The size is tested first because the subtraction is unsigned and would wrap for a file
    // shorter than 22 bytes.
    if (zip_size < kEndSize || !reader.read_at(zip_size - kEndSize, end, kEndSize) ||
        le32(end) != kEndSignature)
        return fail("no end of central directory record");
    if (le16(end + 4) != 0 || le16(end + 6) != 0) return fail("more than one disk");
    std::uint64_t count = le16(end + 10);
    std::uint64_t directory_size = le32(end + 12);
    std::uint64_t directory_offset = le32(end + 16);
    // A field of all ones means the real value is in the zip64 end record, found through the
    // locator just before the end record. That record has all three values in full, so all three
    // are taken from it.
    if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        unsigned char locator[kLocatorSize];
        if (zip_size < kEndSize + kLocatorSize ||
            !reader.read_at(zip_size - kEndSize - kLocatorSize, locator, kLocatorSize) ||
            le32(locator) != kEnd64LocatorSignature)
            return fail("no zip64 end record locator");
        unsigned char end64[56];
        if (!reader.read_at(le64(locator + 8), end64, sizeof end64) || le32(end64) != kEnd64Signature)
            return fail("no zip64 end record");
        count = le64(end64 + 32);
        directory_size = le64(end64 + 40);
        directory_offset = le64(end64 + 48);
    }
    // The offset is tested first so that the subtraction cannot wrap. The tests also keep the
    // allocation below within the file's size, and the count within reason: a directory of 100
    // bytes has room for at most 2 records of 46.
    if (directory_offset > zip_size || directory_size > zip_size - directory_offset ||
        count > directory_size / kCentralSize)
        return fail("central directory outside the file");
    std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
    if (directory_size && !reader.read_at(directory_offset, directory.data(), directory.size()))
        return fail("cannot read central directory");
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // `at` never passes the end of the directory, so the subtraction cannot wrap, and the size
        // test guards the signature read.
        if (directory.size() - at < kCentralSize || le32(&directory[at]) != kCentralSignature)
            return fail("bad central directory record " + std::to_string(i));
        const unsigned char* record = &directory[at];
        BundleEntryPlace place;
        place.method = le16(record + 10);
        place.crc = le32(record + 16);
        place.stored_size = le32(record + 20);
        place.size = le32(record + 24);
        const std::size_t name_length = le16(record + 28);
        const std::size_t extra_length = le16(record + 30);
        const std::size_t comment_length = le16(record + 32);
        std::uint64_t local_offset = le32(record + 42);
        // Tested before the name or the extra field is touched. Each length is at most 65535, so
        // their sum cannot overflow.
        if (directory.size() - at - kCentralSize < name_length + extra_length + comment_length)
            return fail("bad central directory record " + std::to_string(i));
        place.name.assign(reinterpret_cast<const char*>(record + kCentralSize), name_length);
        // The zip64 extra field holds, in this order, each of the three
        // values whose 32-bit field is all ones.
        const unsigned char* extra = record + kCentralSize + name_length;
        // Each turn moves on by at least the 4 bytes of id and length, so the loop ends even with
        // empty fields. Fewer than 4 bytes left over are ignored.
        for (std::size_t e = 0; e + 4 <= extra_length;) {
            const std::uint16_t id = le16(extra + e);
            const std::size_t length = le16(extra + e + 2);
            if (e + 4 + length > extra_length) return fail("bad extra field in " + place.name);
            if (id == 0x0001) {
                const unsigned char* value = extra + e + 4;
                std::size_t left = length;
                // The order of this list is the order in the field. If size and offset are all
                // ones but the stored size is 1000, the first 8 bytes go to the size and the next
                // 8 to the offset.
                for (std::uint64_t* field : {&place.size, &place.stored_size, &local_offset}) {
                    if (*field != 0xFFFFFFFF) continue;
                    if (left < 8) return fail("bad zip64 field in " + place.name);
                    *field = le64(value);
                    value += 8;
                    left -= 8;
                }
            }
            e += 4 + length;
        }
        std::vector<unsigned char> local(kLocalSize + name_length);
        if (!reader.read_at(local_offset, local.data(), local.size()) ||
            le32(local.data()) != kLocalSignature)
            return fail("no local header for " + place.name);
        // Compared with the central record so that an offset leading to another entry's header is
        // caught.
        if (le16(&local[26]) != name_length || le16(&local[8]) != place.method ||
            (name_length && std::memcmp(&local[kLocalSize], place.name.data(), name_length) != 0))
            return fail("local header disagrees for " + place.name);
        // Uses the local header's own extra length, which may differ from the central one. A
        // header at 0 with a 5-byte name and no extra field puts the data at 35.
        place.data_offset = local_offset + kLocalSize + name_length + le16(&local[28]);
        // Data has to end at or before the start of the central directory. The first test keeps
        // the subtraction from wrapping.
        if (place.data_offset > directory_offset || place.stored_size > directory_offset - place.data_offset)
            return fail("entry data outside the file: " + place.name);
        // The visitor's error is passed on as it is, without the prefix that `fail` adds.
        if (!visit(place, error)) return false;
        at += kCentralSize + name_length + extra_length + comment_length;
    }
    return true;
}

bool read_bundle_layout(const fs::path& zip_path, std::vector<BundleEntryPlace>& entries,
                        std::uint64_t& zip_size, std::string& error) {
    // Collected apart and swapped in at the end, because a record can fail after earlier entries
    // were already visited. zip_size has no such protection and may change on failure.
    std::vector<BundleEntryPlace> places;
    const auto collect = [&](const BundleEntryPlace& place, std::string&) {
        places.push_back(place);
        return true;
    };
    if (!visit_bundle_layout(zip_path, collect, zip_size, error)) return false;
    entries.swap(places);
    return true;
}

}  // namespace updater
