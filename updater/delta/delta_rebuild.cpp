// Rebuilding a file from its base and a delta. Three stages in one loop,
// each with a fixed buffer: zstd decompresses the delta (its window capped
// at 8 MiB, so a delta asking for more is refused rather than allocated),
// librsync's patch turns the delta commands into output, copying from the
// base through copy_from_base, and the output is written with a cap at the
// declared size, so a hostile delta cannot fill the disk, and hashed on a
// thread of its own.
#include "updater/delta/delta_rebuild.h"

#include <librsync.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "updater/common/path_text.h"
#include "updater/delta/delta_make.h"
#include "updater/delta/delta_scopes.h"
#include "updater/delta/rsync_quiet.h"
#include "updater/hash/sha256_pipeline.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

constexpr std::size_t kBufferSize = 1 << 16;
constexpr std::size_t kOutputBlock = 256 * 1024;

// The base as librsync's patch reads it: positioned reads with 64-bit
// offsets, checked against the base's size, so that a copy command reaching
// past the end is a damaged delta and never a read of something else.
struct BaseReader {
    std::FILE* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;  // where the stream stands; seeks only when a copy starts elsewhere
    bool read_failed = false;
    bool out_of_range = false;
};

rs_result copy_from_base(void* opaque, rs_long_t pos, std::size_t* len, void** buf) {
    BaseReader& base = *static_cast<BaseReader*>(opaque);
    if (pos < 0 || static_cast<std::uint64_t>(pos) >= base.size || *len == 0) {
        base.out_of_range = true;
        return RS_CORRUPT;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(pos);
    if (*len > base.size - offset) {
        base.out_of_range = true;
        return RS_CORRUPT;
    }
    if (offset != base.position && !seek_file(base.file, offset)) {
        base.read_failed = true;
        return RS_IO_ERROR;
    }
    const std::size_t got = std::fread(*buf, 1, *len, base.file);
    base.position = offset + got;
    if (got != *len) {
        // The base was checked to be this long: it changed under us.
        base.read_failed = true;
        return RS_IO_ERROR;
    }
    return RS_DONE;
}

struct DecompressorScope {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ~DecompressorScope() { ZSTD_freeDCtx(context); }
};

// The output file: removed again unless the rebuild completes.
struct OutputScope {
    fs::path path;
    std::FILE* file = nullptr;
    bool keep = false;
    ~OutputScope() {
        if (file) std::fclose(file);
        std::error_code ec;
        if (!keep) remove_path(path, ec);
    }
};

}  // namespace

bool check_delta_base_shape(const DeltaTarget& target, bool& matches, std::string& why, std::string& error) {
    matches = false;
    std::error_code ec;
    const FileKind kind = file_kind(target.base, ec);
    if (ec) {
        error = "cannot read file for sha256: " + path_text(target.base) + " (" + ec.message() + ")";
        return false;
    }
    if (kind == FileKind::missing) {
        why = "missing";
        return true;
    }
    if (kind != FileKind::regular) {
        why = "not a regular file";
        return true;
    }
    std::uint64_t size = 0;
    if (!file_size(target.base, size, ec)) {
        error = "cannot read file for sha256: " + path_text(target.base) + " (" + ec.message() + ")";
        return false;
    }
    if (size != target.base_size) {
        why = "size " + std::to_string(size) + ", expected " + std::to_string(target.base_size);
        return true;
    }
    matches = true;
    return true;
}

bool check_delta_base(const DeltaTarget& target, bool& matches, std::string& why, std::string& error) {
    if (!check_delta_base_shape(target, matches, why, error)) return false;
    if (!matches) return true;
    matches = false;
    std::string sha256;
    if (!file_sha256_hex(target.base, sha256, error)) return false;
    if (sha256 != ascii_lower(target.base_sha256)) {
        why = "sha256 differs";
        return true;
    }
    matches = true;
    return true;
}

bool rebuild_from_delta(const DeltaTarget& target, const DeltaReader& read, DeltaProgress& progress,
                        std::string& error) {
    quiet_librsync();
    const std::string damaged = "delta for " + target.name + " is damaged (";
    FileScope base_file{open_file(target.base, "rb")};
    if (base_file.file == nullptr) {
        error = "base of " + target.name + " changed while rebuilding";
        return false;
    }
    BaseReader base;
    base.file = base_file.file;
    base.size = target.base_size;

    DecompressorScope zstd;
    if (zstd.context == nullptr ||
        ZSTD_isError(ZSTD_DCtx_setParameter(zstd.context, ZSTD_d_windowLogMax, kDeltaWindowLog))) {
        error = damaged + "cannot set up zstd)";
        return false;
    }
    JobScope patch{rs_patch_begin(copy_from_base, &base)};

    OutputScope output;
    output.path = target.output;
    output.file = open_file(target.output, "wb");
    if (output.file == nullptr) {
        error = "cannot write rebuilt file: " + path_text(target.output);
        return false;
    }

    std::vector<char> packed(kBufferSize);              // compressed delta from the reader
    std::vector<char> commands(ZSTD_DStreamOutSize());  // decompressed delta for librsync
    ZSTD_inBuffer zin{packed.data(), 0, 0};
    std::size_t commands_start = 0;
    std::size_t commands_end = 0;
    bool reader_done = false;
    bool frame_done = false;
    std::uint64_t written = 0;
    // librsync's output goes straight into the hash pipeline's blocks, each
    // written to the file when full, then hashed on the other thread.
    Sha256Pipeline hash;
    sha256_pipeline_start(hash, kOutputBlock, 4);
    std::size_t filled = 0;

    for (;;) {
        // Keep the command buffer topped up: librsync takes what it can and
        // holds a partial command in its own buffer.
        if (commands_start > 0) {
            std::memmove(commands.data(), commands.data() + commands_start, commands_end - commands_start);
            commands_end -= commands_start;
            commands_start = 0;
        }
        if (!frame_done && commands_end < commands.size()) {
            if (zin.pos == zin.size && !reader_done) {
                const std::int64_t got = read(packed.data(), packed.size());
                if (got < 0) {
                    error = "cannot read delta for " + target.name;
                    return false;
                }
                zin.size = static_cast<std::size_t>(got);
                zin.pos = 0;
                reader_done = got == 0;
            }
            ZSTD_outBuffer zout{commands.data() + commands_end, commands.size() - commands_end, 0};
            const std::size_t left = ZSTD_decompressStream(zstd.context, &zout, &zin);
            if (ZSTD_isError(left)) {
                error = damaged + "zstd: " + ZSTD_getErrorName(left) + ")";
                return false;
            }
            commands_end += zout.pos;
            // 0: the frame is complete and every byte of it handed out.
            frame_done = left == 0;
            if (!frame_done && reader_done && zin.pos == zin.size && zout.pos == 0) {
                error = "delta for " + target.name + " is truncated";
                return false;
            }
        }
        rs_buffers_t buffers{};
        buffers.next_in = commands.data() + commands_start;
        buffers.avail_in = commands_end - commands_start;
        buffers.eof_in = frame_done ? 1 : 0;
        const std::size_t offered = buffers.avail_in;
        buffers.next_out = reinterpret_cast<char*>(sha256_pipeline_block(hash)) + filled;
        buffers.avail_out = kOutputBlock - filled;
        const rs_result result = rs_job_iter(patch.job, &buffers);
        commands_start = commands_end - buffers.avail_in;
        const std::size_t produced = kOutputBlock - filled - buffers.avail_out;
        if (produced > target.size - written) {
            error = "delta for " + target.name + " writes more than its declared " +
                    std::to_string(target.size) + " bytes";
            return false;
        }
        filled += produced;
        written += produced;
        if (filled == kOutputBlock || (result == RS_DONE && filled > 0)) {
            if (std::fwrite(sha256_pipeline_block(hash), 1, filled, output.file) != filled) {
                error = "cannot write rebuilt file: " + path_text(target.output);
                return false;
            }
            sha256_pipeline_submit(hash, filled);
            filled = 0;
        }
        if (produced > 0) {
            progress.done += produced;
            report_progress(progress.reporter, target.name, progress.done, false);
        }
        if (base.read_failed) {
            error = "base of " + target.name + " changed while rebuilding";
            return false;
        }
        if (result == RS_DONE) break;
        if (result != RS_BLOCKED) {
            if (base.out_of_range) {
                error = damaged + "copies from outside the base)";
            } else if (result == RS_INPUT_ENDED) {
                error = "delta for " + target.name + " is truncated";
            } else {
                error = damaged + rs_strerror(result) + ")";
            }
            return false;
        }
        // Blocked with nothing left to give and nothing produced: the
        // commands ended inside one. Blocked on a full buffer it did not
        // touch: it would never move again.
        if (produced == 0 && buffers.avail_in == offered) {
            if (buffers.eof_in) {
                error = "delta for " + target.name + " is truncated";
                return false;
            }
            if (offered == commands.size()) {
                error = damaged + "librsync stalled)";
                return false;
            }
        }
    }
    // Anything after the frame is not part of a delta we made.
    if (commands_start != commands_end) {
        error = damaged + "data after its end)";
        return false;
    }
    // librsync may meet the end command before zstd has read the frame's
    // last bytes (its checksum), when a read ended just before them: finish
    // the frame, which must hand out nothing more.
    while (!frame_done) {
        if (zin.pos == zin.size) {
            const std::int64_t got = reader_done ? 0 : read(packed.data(), packed.size());
            if (got < 0) {
                error = "cannot read delta for " + target.name;
                return false;
            }
            reader_done = got == 0;
            if (reader_done) {
                error = "delta for " + target.name + " is truncated";
                return false;
            }
            zin.size = static_cast<std::size_t>(got);
            zin.pos = 0;
        }
        ZSTD_outBuffer zout{commands.data(), commands.size(), 0};
        const std::size_t left = ZSTD_decompressStream(zstd.context, &zout, &zin);
        if (ZSTD_isError(left)) {
            error = damaged + "zstd: " + ZSTD_getErrorName(left) + ")";
            return false;
        }
        if (zout.pos != 0) {
            error = damaged + "data after its end)";
            return false;
        }
        frame_done = left == 0;
    }
    if (zin.pos != zin.size) {
        error = damaged + "data after its end)";
        return false;
    }
    if (!reader_done) {
        char extra[1];
        const std::int64_t got = read(extra, sizeof extra);
        if (got != 0) {
            error = got < 0 ? "cannot read delta for " + target.name : damaged + "data after its end)";
            return false;
        }
    }
    if (written != target.size) {
        error = "delta for " + target.name + " writes " + std::to_string(written) + " bytes, expected " +
                std::to_string(target.size);
        return false;
    }
    const std::string sha256 = sha256_pipeline_finish_hex(hash);
    if (sha256 != ascii_lower(target.sha256)) {
        error = "rebuilt " + target.name + " does not match its sha256 (got " + sha256 + ", expected " +
                target.sha256 + ")";
        return false;
    }
    const bool closed = std::fclose(output.file) == 0;
    output.file = nullptr;
    if (!closed) {
        error = "cannot write rebuilt file: " + path_text(target.output);
        return false;
    }
    output.keep = true;
    return true;
}

}  // namespace updater
