// SHA-256 of buffers, streams and files: the strong checksum of bundles,
// downloads and delta bases, where a CRC-32 would find damage but not
// tampering. Client side only; the helper does not link it. The running hash
// is the platform's (OpenSSL's libcrypto natively, the Windows CNG on
// Windows): both use the processor's SHA instructions where it has them,
// which makes hashing a multi-GiB download or delta base several times
// faster than a portable implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// The platform's running hash, kept opaque so that no public header needs
// the platform's.
struct Sha256Context;
struct Sha256ContextDelete {
    void operator()(Sha256Context* context) const;
};

// A running SHA-256. Should the platform fail to provide one (out of memory,
// no provider), the stream remembers it and its finish gives an empty text,
// which matches no expected digest.
struct Sha256Stream {
    std::unique_ptr<Sha256Context, Sha256ContextDelete> context;
    bool failed = false;
};

void sha256_start(Sha256Stream& stream);
void sha256_add(Sha256Stream& stream, const void* data, std::size_t size);
// 64 lower-case hexadecimal digits, or an empty text if the platform's hash
// failed. The stream must be started again before it is used after this.
std::string sha256_finish_hex(Sha256Stream& stream);

// 64 lower-case hexadecimal digits of the bytes (empty if the platform's
// hash failed).
std::string sha256_hex(const void* data, std::size_t size);

// The file's SHA-256 as 64 lower-case hexadecimal digits. Fails with
// "cannot read file for sha256: <path> (<reason>)".
bool file_sha256_hex(const fs::path& file, std::string& hex, std::string& error);
// The same for a file expected to hold `expected_size` bytes (its stamp's),
// which saves asking the system for its size: the reads go toward it (see
// bounded_read.h), and a file of another size is still hashed whole.
bool file_sha256_hex(const fs::path& file, std::uint64_t expected_size, std::string& hex, std::string& error);

// Lower-case hexadecimal digits of the bytes.
std::string hex_text(const unsigned char* bytes, std::size_t size);

// True for exactly 64 hexadecimal digits (either case).
bool is_sha256_hex(const std::string& text);

}  // namespace updater
