// The running SHA-256 through OpenSSL's libcrypto, which picks the
// processor's SHA or vector instructions at run time.
#include <openssl/evp.h>

#include "updater/hash/sha256.h"

namespace updater {

// The first start allocates the OpenSSL context and later starts reuse it. A failure in any step
// sets the stream's flag, after which add does nothing and finish returns an empty text, so
// callers need to check only the final result.
struct Sha256Context {
    EVP_MD_CTX* md = nullptr;
};

void Sha256ContextDelete::operator()(Sha256Context* context) const {
    EVP_MD_CTX_free(context->md);
    delete context;
}

void sha256_start(Sha256Stream& stream) {
    stream.failed = false;
    if (!stream.context) {
        stream.context.reset(new Sha256Context);
        stream.context->md = EVP_MD_CTX_new();
    }
    if (stream.context->md == nullptr || EVP_DigestInit_ex(stream.context->md, EVP_sha256(), nullptr) != 1)
        stream.failed = true;
}

void sha256_add(Sha256Stream& stream, const void* data, std::size_t size) {
    if (stream.failed || !stream.context || size == 0) return;
    if (EVP_DigestUpdate(stream.context->md, data, size) != 1) stream.failed = true;
}

std::string sha256_finish_hex(Sha256Stream& stream) {
    if (stream.failed || !stream.context) return std::string();
    unsigned char digest[32];
    unsigned int length = 0;
    // Set before finalizing, so the stream is closed to further adds whether or not the digest
    // succeeds; only sha256_start clears it.
    stream.failed = true;  // until started again
    if (EVP_DigestFinal_ex(stream.context->md, digest, &length) != 1 || length != sizeof digest)
        return std::string();
    return hex_text(digest, sizeof digest);
}

}  // namespace updater
