// The running SHA-256 through the Windows CNG (bcrypt), which uses the
// processor's SHA instructions where it has them and ships with Windows.
#include "updater/platform/win32.h"

#include <bcrypt.h>

#include "updater/hash/sha256.h"

namespace updater {
namespace {

// The algorithm provider is opened once and shared by every stream: CNG's
// providers may be used from several threads at once.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE();
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void Sha256ContextDelete::operator()(Sha256Context* context) const {
    if (context->hash) BCryptDestroyHash(context->hash);
    delete context;
}

void sha256_start(Sha256Stream& stream) {
    stream.failed = false;
    if (!stream.context) stream.context.reset(new Sha256Context);
    if (stream.context->hash) {
        BCryptDestroyHash(stream.context->hash);
        stream.context->hash = nullptr;
    }
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (!provider || BCryptCreateHash(provider, &stream.context->hash, nullptr, 0, nullptr, 0, 0) < 0) {
        stream.context->hash = nullptr;
        stream.failed = true;
    }
}

void sha256_add(Sha256Stream& stream, const void* data, std::size_t size) {
    if (stream.failed || !stream.context) return;
    // BCryptHashData takes at most 4 GiB - 1 at a time.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (BCryptHashData(stream.context->hash, const_cast<PUCHAR>(bytes), part, 0) < 0) {
            stream.failed = true;
            return;
        }
        bytes += part;
        size -= part;
    }
}

std::string sha256_finish_hex(Sha256Stream& stream) {
    if (stream.failed || !stream.context) return std::string();
    unsigned char digest[32];
    stream.failed = true;  // until started again
    if (BCryptFinishHash(stream.context->hash, digest, sizeof digest, 0) < 0) return std::string();
    return hex_text(digest, sizeof digest);
}

}  // namespace updater
