// SHA-256 of buffers and files over the platform's running hash
// (sha256_posix.cpp, sha256_win32.cpp).
#include "updater/hash/sha256.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/common/bounded_read.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// A unique_ptr calls its deleter only for a non-null pointer, so fclose never sees a failed open.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string hex_text(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    // Each byte gives two digits, high half first: 0xAF becomes "af" (10, then 15).
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

std::string sha256_hex(const void* data, std::size_t size) {
    Sha256Stream stream;
    // No step is checked here because the stream itself remembers a failure; the finish then gives
    // an empty text.
    sha256_start(stream);
    sha256_add(stream, data, size);
    return sha256_finish_hex(stream);
}

bool file_sha256_hex(const fs::path& file, std::string& hex, std::string& error) {
    // Reads go toward the size the file has now: most files hashed are far
    // smaller than the buffer.
    std::uint64_t expected = 0;
    std::error_code ec;
    // An unknown size is no failure yet: the other overload tries to open the file and reports the
    // reason if it cannot.
    if (!file_size(file, expected, ec)) expected = UINT64_MAX;
    return file_sha256_hex(file, expected, hex, error);
}

bool file_sha256_hex(const fs::path& file, std::uint64_t expected, std::string& hex, std::string& error) {
    // Cleared so that a failed open that sets no errno is reported as "cannot open", not with the
    // code of some earlier call.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> in(open_file(file, "rb"));
    if (!in) {
        const int code = errno;
        error = "cannot read file for sha256: " + path_text(file) + " (" +
                (code != 0 ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    // The reads below are large already, so stdio's own buffer would only add a copy. This must
    // come before the first read.
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    constexpr std::size_t buffer_size = 256 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    Sha256Stream stream;
    sha256_start(stream);
    for (std::uint64_t done = 0;;) {
        const std::size_t want = next_read_size(buffer_size, expected, done);
        const std::size_t got = std::fread(buffer.get(), 1, want, in.get());
        if (got > 0) sha256_add(stream, buffer.get(), got);
        done += got;
        // A short read means the end of the file or an error, and the loop does not tell them
        // apart. It relies on next_read_size giving between 1 and buffer_size.
        if (got < want) break;
    }
    // Without this check, a read that broke off midway would yield the digest of only part of the
    // file.
    if (std::ferror(in.get())) {
        const int code = errno;
        error = "cannot read file for sha256: " + path_text(file) + " (" +
                (code != 0 ? std::strerror(code) : "read error") + ")";
        return false;
    }
    hex = sha256_finish_hex(stream);
    if (hex.empty()) {
        error = "cannot compute sha256: " + path_text(file) + " (the system's SHA-256 failed)";
        return false;
    }
    return true;
}

bool is_sha256_hex(const std::string& text) {
    // The empty text of a failed hash is refused here. Upper case passes, so an accepted text may
    // still differ from hex_text's spelling of the same digest.
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

}  // namespace updater
