// The studio's side of a delta: sign the old file, index the signature,
// stream the new file through librsync's delta and its output through zstd.
// Both files are read once each; their SHA-256 is taken in the same pass.
#include "updater/delta/delta_make.h"

#include <librsync.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "updater/common/crc32.h"
#include "updater/common/path_text.h"
#include "updater/delta/delta_scopes.h"
#include "updater/delta/rsync_quiet.h"
#include "updater/hash/sha256.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Turns an old and a new build file into a compressed delta in three librsync steps: the base is
// read into a signature in memory, the signature is loaded and indexed, and the new file is
// streamed against it into one zstd frame on disk. Each step needs the result of the one before.
// Both file passes go through one loop that hashes and counts what it reads, so the reported sizes
// and SHA-256 describe the bytes actually used.
constexpr std::size_t kBufferSize = 1 << 16;
// A middle level: most of zstd's ratio on the literal data of a delta at a
// speed that keeps a wholly rewritten multi-GiB file packable.
constexpr int kDeltaLevel = 9;

// Stays null until the load job allocates the signature. The delta job reads from it, so it has to
// outlive that job.
struct SignatureScope {
    rs_signature_t* signature = nullptr;
    ~SignatureScope() {
        if (signature) rs_free_sumset(signature);
    }
};

// Creation can give null, which make_file_delta checks before use; freeing null does nothing.
struct CompressorScope {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ~CompressorScope() { ZSTD_freeCCtx(context); }
};

// Runs `job` over the whole of `in` (a file, hashed on the way), handing
// every output block to `sink`. False with `reason` on a read error or a
// librsync failure, or when `sink` fails.
template <typename Sink>
bool run_file_job(rs_job_t* job, std::FILE* in, Sha256Stream& hash, std::uint64_t& read_bytes,
                  std::atomic<std::uint64_t>* progress, Sink&& sink, std::string& reason) {
    std::vector<char> input(kBufferSize);
    std::vector<char> output(kBufferSize);
    rs_buffers_t buffers{};
    std::size_t held = 0;  // unread input at the start of `input`
    bool eof = false;
    for (;;) {
        // Skipped when librsync left the buffer full: fread asked for zero bytes returns 0, which
        // would be taken for the end of the file.
        if (!eof && held < input.size()) {
            const std::size_t got = std::fread(input.data() + held, 1, input.size() - held, in);
            if (got == 0) {
                if (std::ferror(in)) {
                    reason = "read error";
                    return false;
                }
                eof = true;
            }
            // Only the fresh bytes are hashed and counted; the `held` ones before them were added
            // in an earlier round.
            sha256_add(hash, input.data() + held, got);
            read_bytes += got;
            if (progress) *progress += got;
            held += got;
        }
        buffers.next_in = input.data();
        buffers.avail_in = held;
        buffers.eof_in = eof ? 1 : 0;
        buffers.next_out = output.data();
        buffers.avail_out = output.size();
        const rs_result result = rs_job_iter(job, &buffers);
        // RS_BLOCKED is the normal result between rounds: the job wants more input or more output
        // room.
        if (result != RS_DONE && result != RS_BLOCKED) {
            reason = rs_strerror(result);
            return false;
        }
        const std::size_t produced = output.size() - buffers.avail_out;
        // `reason` is left to the sink, which knows why it failed.
        if (produced > 0 && !sink(output.data(), produced)) return false;
        const std::size_t consumed = held - buffers.avail_in;
        // Moves the unread tail to the front. With 65536 held and 1000 left over, 64536 were
        // consumed, the last 1000 move to offset 0 and the next read has room for 64536.
        if (consumed > 0 && buffers.avail_in > 0)
            std::copy(input.begin() + consumed, input.begin() + held, input.begin());
        held = buffers.avail_in;
        // Checked after the sink has run, so the job's last output is not lost.
        if (result == RS_DONE) return true;
    }
}

}  // namespace

// Doubles the block until the base has at most 2^19 blocks, which bounds the signature. Up to 512
// MiB the block stays at 1024; 4 GiB gives 8192. At 65536 the doubling stops, so beyond 32 GiB the
// block count grows again.
std::size_t delta_block_length(std::uint64_t base_size) {
    std::size_t block = 1024;
    while (block < 65536 && base_size / block > (std::uint64_t{1} << 19)) block *= 2;
    return block;
}

// `made` is complete only when this returns true; a failure can leave some fields filled. An
// existing file at `delta_path` survives failures up to the zstd setup and is removed after that.
bool make_file_delta(const fs::path& base, const fs::path& target, const fs::path& delta_path,
                     MadeDelta& made, std::atomic<std::uint64_t>* read_bytes, std::string& error) {
    quiet_librsync();
    made = MadeDelta();
    FileScope old_file{open_file(base, "rb")};
    FileScope new_file{open_file(target, "rb")};
    if (old_file.file == nullptr || new_file.file == nullptr) {
        error = "cannot read build file: " + path_text(old_file.file == nullptr ? base : target);
        return false;
    }
    std::error_code ec;
    std::uint64_t base_size = 0;
    if (!file_size(base, base_size, ec)) {
        error = "cannot read build file: " + path_text(base) + " (" + ec.message() + ")";
        return false;
    }

    // The signature of the old file, in memory: a few tens of MiB at most
    // (see delta_block_length).
    rs_magic_number magic = RS_RK_BLAKE2_SIG_MAGIC;
    std::size_t block = delta_block_length(base_size);
    std::size_t strong = 0;  // the strongest the magic allows
    if (rs_sig_args(static_cast<rs_long_t>(base_size), &magic, &block, &strong) != RS_DONE) {
        error = "cannot make delta for " + path_text(target) + ": signature arguments refused";
        return false;
    }
    std::string signature_bytes;
    std::string reason;
    Sha256Stream base_hash;
    sha256_start(base_hash);
    {
        JobScope sign{rs_sig_begin(block, strong, magic)};
        const bool signed_ok = run_file_job(
            sign.job, old_file.file, base_hash, made.base_size, read_bytes,
            [&](const char* data, std::size_t size) {
                signature_bytes.append(data, size);
                return true;
            },
            reason);
        if (!signed_ok) {
            error = "cannot make delta for " + path_text(target) + ": signing the base: " + reason;
            return false;
        }
    }
    made.base_sha256 = sha256_finish_hex(base_hash);

    SignatureScope signature;
    {
        JobScope load{rs_loadsig_begin(&signature.signature)};
        rs_buffers_t buffers{};
        buffers.next_in = signature_bytes.empty() ? nullptr : &signature_bytes[0];
        buffers.avail_in = signature_bytes.size();
        buffers.eof_in = 1;
        char none[1];
        buffers.next_out = none;
        buffers.avail_out = 0;
        // The whole signature is in memory with eof_in set, so one call must finish; RS_BLOCKED
        // here counts as a failure too.
        rs_result result = rs_job_iter(load.job, &buffers);
        // The delta job looks up blocks through this table, so it is built before rs_delta_begin.
        if (result == RS_DONE) result = rs_build_hash_table(signature.signature);
        if (result != RS_DONE) {
            error = "cannot make delta for " + path_text(target) +
                    ": loading the signature: " + rs_strerror(result);
            return false;
        }
    }
    // Swapping gives the memory back before the long pass; clear() would keep the capacity.
    std::string().swap(signature_bytes);

    CompressorScope zstd;
    if (zstd.context == nullptr ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zstd.context, ZSTD_c_compressionLevel, kDeltaLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zstd.context, ZSTD_c_windowLog, kDeltaWindowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(zstd.context, ZSTD_c_checksumFlag, 1))) {
        error = "cannot make delta for " + path_text(target) + ": cannot set up zstd";
        return false;
    }
    if (!remove_path(delta_path, ec)) {
        error = "cannot write delta: " + path_text(delta_path) + " (" + ec.message() + ")";
        return false;
    }
    FileScope out{open_file(delta_path, "wb")};
    if (out.file == nullptr) {
        error = "cannot write delta: " + path_text(delta_path);
        return false;
    }
    std::vector<char> packed(ZSTD_CStreamOutSize());
    bool write_failed = false;
    std::uint32_t crc = kCrc32Initial;
    // Size and CRC are taken from the compressed bytes, so they describe the delta file and not
    // librsync's output.
    auto compress = [&](const char* data, std::size_t size, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, size, 0};
        for (;;) {
            ZSTD_outBuffer zout{packed.data(), packed.size(), 0};
            const std::size_t left = ZSTD_compressStream2(zstd.context, &zout, &in, mode);
            if (ZSTD_isError(left)) {
                reason = std::string("zstd: ") + ZSTD_getErrorName(left);
                return false;
            }
            if (zout.pos > 0) {
                if (std::fwrite(packed.data(), 1, zout.pos, out.file) != zout.pos) {
                    write_failed = true;
                    reason = "write error";
                    return false;
                }
                crc = crc32_update(crc, packed.data(), zout.pos);
                made.size += zout.pos;
            }
            // While continuing, it is enough that zstd took all the input, as it may keep some
            // back. At the end only 0 means the frame is fully flushed; stopping sooner would cut
            // it short.
            const bool drained = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (drained) return true;
        }
    };

    Sha256Stream new_hash;
    sha256_start(new_hash);
    bool ok = false;
    {
        JobScope delta{rs_delta_begin(signature.signature)};
        // The frame is ended only after the delta job succeeded.
        ok = run_file_job(
                 delta.job, new_file.file, new_hash, made.target_size, read_bytes,
                 [&](const char* data, std::size_t size) { return compress(data, size, ZSTD_e_continue); },
                 reason) &&
             compress(nullptr, 0, ZSTD_e_end);
    }
    // fclose writes out what stdio still buffers, so a full disk may show only here. It also comes
    // before the removal below, since Windows refuses to delete a file opened without delete
    // sharing.
    const bool closed = std::fclose(out.file) == 0;
    out.file = nullptr;
    if (!ok || !closed) {
        remove_path(delta_path, ec);
        error = write_failed || !closed ? "cannot write delta: " + path_text(delta_path)
                                        : "cannot make delta for " + path_text(target) + ": " + reason;
        return false;
    }
    made.crc = crc;
    made.sha256 = sha256_finish_hex(new_hash);
    return true;
}

}  // namespace updater
