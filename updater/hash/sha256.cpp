// SHA-256 through libsodium's crypto_hash_sha256.
#include "updater/hash/sha256.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(Sha256Stream::state),
              "Sha256Stream too small for libsodium's state");

crypto_hash_sha256_state* state_of(Sha256Stream& stream) {
    return reinterpret_cast<crypto_hash_sha256_state*>(stream.state);
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void sha256_start(Sha256Stream& stream) { crypto_hash_sha256_init(state_of(stream)); }

void sha256_add(Sha256Stream& stream, const void* data, std::size_t size) {
    crypto_hash_sha256_update(state_of(stream), static_cast<const unsigned char*>(data), size);
}

std::string sha256_finish_hex(Sha256Stream& stream) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(state_of(stream), digest);
    return hex_of(digest, sizeof digest);
}

std::string sha256_hex(const void* data, std::size_t size) {
    Sha256Stream stream;
    sha256_start(stream);
    sha256_add(stream, data, size);
    return sha256_finish_hex(stream);
}

bool file_sha256_hex(const fs::path& file, std::string& hex, std::string& error) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> in(open_file(file, "rb"));
    if (!in) {
        const int code = errno;
        error = "cannot read file for sha256: " + path_text(file) + " (" +
                (code != 0 ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    constexpr std::size_t buffer_size = 256 * 1024;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    Sha256Stream stream;
    sha256_start(stream);
    for (;;) {
        const std::size_t got = std::fread(buffer.get(), 1, buffer_size, in.get());
        if (got > 0) sha256_add(stream, buffer.get(), got);
        if (got < buffer_size) break;
    }
    if (std::ferror(in.get())) {
        const int code = errno;
        error = "cannot read file for sha256: " + path_text(file) + " (" +
                (code != 0 ? std::strerror(code) : "read error") + ")";
        return false;
    }
    hex = sha256_finish_hex(stream);
    return true;
}

bool is_sha256_hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return false;
    }
    return true;
}

}  // namespace updater
