// The compression stage of pack. Files above the whole-buffer limit are
// deflated first, in pieces shared by every job (piece_deflate.cpp); then a
// job deflates one file at a time: a file that fits the limit is read into
// memory in one piece and deflated by libdeflate (faster than zlib, and no
// larger); one that grew past the limit since it was listed streams through
// zlib with the window and memory level libzip itself would use. Either way
// the stream is a raw deflate stream, as a zip entry holds it, and depends
// only on the file's bytes, so the bundles are the same whatever the number
// of jobs.
#include "updater/pack/file_compression.h"

#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/common/bounded_read.h"
#include "updater/common/crc32.h"
#include "updater/common/parallel_files.h"
#include "updater/common/path_text.h"
#include "updater/hash/sha256.h"
#include "updater/pack/piece_deflate.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// libdeflate's level 7: its level 6 came out up to 9% larger than zlib's
// level 6 (zip -6, libzip's default) on repetitive text, level 7 no larger on
// any data tried, and still faster than zlib's level 6.
constexpr int kLibdeflateLevel = 7;
constexpr std::size_t kStreamBuffer = 256 * 1024;

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// What one job owns: its spool file, its write position and its buffers,
// grown to the largest file it has met (never beyond the limit's bound).
struct Job {
    fs::path spool_path;
    FilePtr spool;
    std::uint64_t spool_end = 0;
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    // Left uninitialised: a job of a build of small files touches only as
    // much of it as its largest file, where a zero-filled vector made every
    // job hold the whole limit in memory.
    std::unique_ptr<unsigned char[]> input;
    std::size_t input_size = 0;
    std::vector<unsigned char> output;
};

bool spool_write(Job& job, const unsigned char* data, std::size_t size, std::string& error) {
    if (size == 0) return true;
    if (std::fwrite(data, 1, size, job.spool.get()) != size) {
        const int code = errno;
        error = "cannot write compressed data: " + path_text(job.spool_path) + " (" +
                (code ? std::strerror(code) : "write failed") + ")";
        return false;
    }
    return true;
}

bool read_whole(std::FILE* in, BuildFile& file, Job& job, std::size_t& size, std::string& error) {
    // One byte more than the limit: a file that grew past it since it was
    // listed is found here rather than cut short.
    if (job.input_size < kWholeDeflateLimit + 1) {
        job.input_size = kWholeDeflateLimit + 1;
        job.input.reset(new unsigned char[job.input_size]);
    }
    // Asked for in steps toward the listed size (see bounded_read.h): a
    // job's buffer is as large as the limit, and most files are small.
    size = 0;
    for (;;) {
        const std::size_t want = next_read_size(job.input_size - size, file.stamp.size, size);
        const std::size_t got = std::fread(job.input.get() + size, 1, want, in);
        if (std::ferror(in)) {
            error = "cannot read build file: " + path_text(build_file_path(file));
            return false;
        }
        size += got;
        if (got < want || size == job.input_size) return true;
    }
}

bool deflate_whole(BuildFile& file, Job& job, const unsigned char* data, std::size_t size,
                   std::string& error) {
    if (!job.compressor) {
        job.compressor.reset(libdeflate_alloc_compressor(kLibdeflateLevel));
        if (!job.compressor) {
            error = "cannot deflate " + path_text(build_file_path(file));
            return false;
        }
    }
    // Only a stream smaller than the file is of use: libdeflate reports 0
    // when the output would not fit in size - 1 bytes.
    std::size_t produced = 0;
    if (size > 1) {
        if (job.output.size() < size - 1) job.output.resize(size - 1);
        produced = libdeflate_deflate_compress(job.compressor.get(), data, size, job.output.data(), size - 1);
    }
    file.deflated_size = produced == 0 ? file.size : produced;
    if (produced == 0) return true;
    if (!spool_write(job, job.output.data(), produced, error)) return false;
    file.deflate = true;
    file.spool_offset = job.spool_end;
    job.spool_end += produced;
    return true;
}

// zlib's streaming deflate over the whole file: the first `first_size` bytes
// already in job.input (counted), then the rest, read here. A stream that
// ends no smaller than the file stays in the spool unused: a 32-bit build
// cannot seek its stream back reliably, and the space is freed with the
// spool at the end of the run.
bool deflate_stream(std::FILE* in, BuildFile& file, Job& job, std::size_t first_size,
                    std::atomic<std::uint64_t>* read_bytes, std::uint32_t& crc, Sha256Stream& sha256,
                    std::uint64_t& size, std::string& error) {
    z_stream stream{};
    // Raw deflate (as a zip entry holds it) with libzip's own window and
    // memory level.
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        error = "cannot deflate " + path_text(build_file_path(file));
        return false;
    }
    struct End {
        z_stream* stream;
        ~End() { deflateEnd(stream); }
    } end{&stream};
    if (job.output.size() < kStreamBuffer) job.output.resize(kStreamBuffer);
    const std::uint64_t start = job.spool_end;
    std::uint64_t produced = 0;
    std::size_t have = first_size;
    for (;;) {
        const int flush = have == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = job.input.get();
        stream.avail_in = static_cast<uInt>(have);
        int result = Z_OK;
        do {
            stream.next_out = job.output.data();
            stream.avail_out = static_cast<uInt>(kStreamBuffer);
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) {
                error = "cannot deflate " + path_text(build_file_path(file));
                return false;
            }
            const std::size_t out = kStreamBuffer - stream.avail_out;
            if (!spool_write(job, job.output.data(), out, error)) return false;
            produced += out;
        } while (flush == Z_FINISH ? result != Z_STREAM_END : stream.avail_out == 0);
        if (flush == Z_FINISH) break;
        have = std::fread(job.input.get(), 1, job.input_size, in);
        if (std::ferror(in)) {
            error = "cannot read build file: " + path_text(build_file_path(file));
            return false;
        }
        crc = crc32_update(crc, job.input.get(), have);
        sha256_add(sha256, job.input.get(), have);
        size += have;
        if (read_bytes) *read_bytes += have;
    }
    job.spool_end += produced;
    file.deflated_size = produced;
    if (produced >= size) return true;
    file.deflate = true;
    file.spool_offset = start;
    return true;
}

bool compress_one(BuildFile& file, Job& job, std::atomic<std::uint64_t>* read_bytes, std::string& error) {
    errno = 0;
    FilePtr in(open_file(build_file_path(file), "rb"));
    if (!in) {
        error = "cannot read build file: " + path_text(build_file_path(file));
        return false;
    }
    std::setvbuf(in.get(), nullptr, _IONBF, 0);
    std::size_t first = 0;
    if (!read_whole(in.get(), file, job, first, error)) return false;
    std::uint32_t crc = crc32_update(kCrc32Initial, job.input.get(), first);
    Sha256Stream sha256;
    sha256_start(sha256);
    sha256_add(sha256, job.input.get(), first);
    std::uint64_t size = first;
    if (read_bytes) *read_bytes += first;
    file.deflate = false;
    if (first <= kWholeDeflateLimit) {
        file.size = size;
        file.crc = crc;
        set_build_file_sha256(file, sha256_finish_hex(sha256));
        return deflate_whole(file, job, job.input.get(), first, error);
    }
    if (!deflate_stream(in.get(), file, job, first, read_bytes, crc, sha256, size, error)) return false;
    file.size = size;
    file.crc = crc;
    set_build_file_sha256(file, sha256_finish_hex(sha256));
    if (file.deflated_size >= size) file.deflated_size = size;
    return true;
}

}  // namespace

bool compress_build_files(std::vector<BuildFile>& files, const fs::path& dir, unsigned jobs,
                          CompressionSpool& spool, std::uint64_t* read_bytes,
                          const std::function<void()>& tick, std::string& error) {
    if (jobs == 0) jobs = default_pack_jobs();
    std::error_code ec;
    if (!make_directories(dir, ec)) {
        error = "cannot write compressed data: " + path_text(dir) + " (" + ec.message() + ")";
        return false;
    }
    spool.dir = dir;
    std::vector<Job> job_states(jobs);
    for (unsigned i = 0; i < jobs; ++i) {
        Job& job = job_states[i];
        job.spool_path = dir / ("spool-" + std::to_string(i));
        errno = 0;
        job.spool.reset(open_file(job.spool_path, "wb"));
        if (!job.spool) {
            const int code = errno;
            error = "cannot write compressed data: " + path_text(job.spool_path) + " (" +
                    (code ? std::strerror(code) : "cannot create") + ")";
            return false;
        }
        spool.files.push_back(job.spool_path);
    }
    // Files above the whole-buffer limit go in pieces on every core, into a
    // spool of their own; the others one per job, as they come.
    std::vector<BuildFile*> large;
    std::vector<std::size_t> whole;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].stamp.size > kWholeDeflateLimit) {
            files[i].size = files[i].stamp.size;
            large.push_back(&files[i]);
        } else {
            whole.push_back(i);
        }
    }
    PieceSpool pieces;
    FilePtr pieces_file;
    std::atomic<std::uint64_t> counted{0};
    const auto progress = [&]() {
        if (read_bytes) *read_bytes = counted.load();
        if (tick) tick();
    };
    if (!large.empty()) {
        pieces.path = dir / "spool-pieces";
        pieces.index = static_cast<int>(spool.files.size());
        errno = 0;
        pieces_file.reset(open_file(pieces.path, "wb"));
        if (!pieces_file) {
            const int code = errno;
            error = "cannot write compressed data: " + path_text(pieces.path) + " (" +
                    (code ? std::strerror(code) : "cannot create") + ")";
            return false;
        }
        pieces.file = pieces_file.get();
        spool.files.push_back(pieces.path);
        if (!deflate_in_pieces(large, jobs, pieces, &counted, progress, error)) return false;
        // The pieces are read out of order, so their SHA-256 (for the file
        // index) takes a read of its own, one file per job.
        // NEEDSWORK: hashing each piece's input as the spool writes it in
        // order would spare this read, at the cost of holding the input of
        // the pieces that wait for their turn.
        const auto hash = [&](std::size_t index, unsigned, std::string& task_error) {
            std::string hex;
            if (!file_sha256_hex(build_file_path(*large[index]), hex, task_error)) return false;
            set_build_file_sha256(*large[index], hex);
            return true;
        };
        if (!for_each_file_in_parallel(large.size(), jobs, hash, progress, error)) return false;
    }
    const auto task = [&](std::size_t index, unsigned worker, std::string& task_error) {
        BuildFile& file = files[whole[index]];
        file.spool = static_cast<int>(worker);
        return compress_one(file, job_states[worker], &counted, task_error);
    };
    if (!for_each_file_in_parallel(whole.size(), jobs, task, progress, error)) return false;
    for (Job& job : job_states) {
        if (std::fclose(job.spool.release()) != 0) {
            error = "cannot write compressed data: " + path_text(job.spool_path);
            return false;
        }
    }
    if (pieces_file && std::fclose(pieces_file.release()) != 0) {
        error = "cannot write compressed data: " + path_text(pieces.path);
        return false;
    }
    return true;
}

}  // namespace updater
