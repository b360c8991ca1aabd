// Pieces are handed out in order by the parallel runner; a finished piece
// waits in memory until every piece before it is in the spool, and whoever
// finishes the next one writes all that are ready. A job does not start a
// piece too far ahead of the spool, so memory stays bounded by the number of
// jobs, not by the file.
#include "updater/pack/piece_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "updater/common/crc32.h"
#include "updater/common/parallel_files.h"
#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Deflate's window: the most a match can reach back.
constexpr std::size_t kDictionary = 32 * 1024;

struct Piece {
    std::size_t file = 0;  // index into the files
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool last = false;  // the file's last piece: ends the stream
};

struct Deflated {
    std::vector<unsigned char> bytes;
    std::uint32_t crc = 0;  // of the piece's input
};

// What one job keeps between its pieces.
struct Worker {
    z_stream streams[2]{};  // [0] stores (level 0), [1] deflates at the bundles' level
    bool stream_ready[2] = {false, false};
    libdeflate_compressor* probe = nullptr;
    std::vector<unsigned char> probe_output;
    std::FILE* in = nullptr;
    std::size_t in_file = 0;
    std::vector<unsigned char> input;
    ~Worker() {
        for (int i = 0; i < 2; ++i)
            if (stream_ready[i]) deflateEnd(&streams[i]);
        if (probe) libdeflate_free_compressor(probe);
        if (in) std::fclose(in);
    }
};

// Samples that a fast deflate cannot shrink by 1% mark a piece of
// already-compressed data (video, audio, compressed textures), which zlib
// would spend most of a game build's packing time on for nothing: it is
// stored instead. Eight samples spread over the piece, all of which must
// fail, keep a piece that is only partly compressed data deflated. The
// verdict depends only on the bytes, so the bundles stay deterministic.
constexpr std::size_t kProbeSamples = 8;
constexpr std::size_t kProbeSample = 8 * 1024;

bool incompressible(Worker& worker, const unsigned char* data, std::size_t length) {
    if (length < kProbeSamples * kProbeSample * 4) return false;
    if (worker.probe == nullptr) {
        worker.probe = libdeflate_alloc_compressor(1);
        if (worker.probe == nullptr) return false;
    }
    const std::size_t room = kProbeSample * 99 / 100;
    worker.probe_output.resize(room);
    const std::size_t step = (length - kProbeSample) / (kProbeSamples - 1);
    for (std::size_t i = 0; i < kProbeSamples; ++i) {
        // 0: the deflated sample would not fit in 99% of its size.
        if (libdeflate_deflate_compress(worker.probe, data + i * step, kProbeSample,
                                        worker.probe_output.data(), room) != 0)
            return false;
    }
    return true;
}

// What the spool has been given so far, per file.
struct FileStream {
    std::uint64_t start = 0;
    std::uint64_t produced = 0;
    std::uint32_t crc = kCrc32Initial;
};

bool deflate_piece(const BuildFile& file, const Piece& piece, Worker& worker, Deflated& out,
                   std::string& error) {
    if (worker.in == nullptr || worker.in_file != piece.file) {
        if (worker.in) std::fclose(worker.in);
        worker.in = open_file(build_file_path(file), "rb");
        worker.in_file = piece.file;
        if (worker.in == nullptr) {
            error = "cannot read build file: " + path_text(build_file_path(file));
            return false;
        }
        std::setvbuf(worker.in, nullptr, _IONBF, 0);
    }
    const std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(piece.offset, kDictionary));
    if (worker.input.size() < before + piece.length + 1) worker.input.resize(before + kDeflatePiece + 1);
    if (!seek_file(worker.in, piece.offset - before)) {
        error = "cannot read build file: " + path_text(build_file_path(file));
        return false;
    }
    // The last piece reads one byte more, to find a file that has grown.
    const std::size_t want = before + piece.length + (piece.last ? 1 : 0);
    const std::size_t got = std::fread(worker.input.data(), 1, want, worker.in);
    if (std::ferror(worker.in)) {
        error = "cannot read build file: " + path_text(build_file_path(file));
        return false;
    }
    if (got != before + piece.length) {
        error = "build file changed while packing: " + std::string(file.name);
        return false;
    }
    const unsigned char* data = worker.input.data() + before;
    out.crc = crc32_update(kCrc32Initial, data, piece.length);

    // Raw deflate with the level, window and memory level of the bundles'
    // other streams, or zlib's stored blocks for data that does not shrink.
    const int kind = incompressible(worker, data, piece.length) ? 0 : 1;
    z_stream& stream = worker.streams[kind];
    if (!worker.stream_ready[kind]) {
        if (deflateInit2(&stream, kind == 0 ? 0 : kDeflateLevel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            error = "cannot deflate " + path_text(build_file_path(file));
            return false;
        }
        worker.stream_ready[kind] = true;
    } else if (deflateReset(&stream) != Z_OK) {
        error = "cannot deflate " + path_text(build_file_path(file));
        return false;
    }
    if (kind == 1 && before > 0 &&
        deflateSetDictionary(&stream, worker.input.data(), static_cast<uInt>(before)) != Z_OK) {
        error = "cannot deflate " + path_text(build_file_path(file));
        return false;
    }
    // Room for the worst case and the flush's marker; grown if ever short.
    out.bytes.resize(deflateBound(&stream, static_cast<uLong>(piece.length)) + 16);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(piece.length);
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    for (;;) {
        stream.next_out = out.bytes.data() + produced;
        stream.avail_out = static_cast<uInt>(out.bytes.size() - produced);
        const int result = deflate(&stream, flush);
        produced = out.bytes.size() - stream.avail_out;
        if (result == Z_STREAM_ERROR) {
            error = "cannot deflate " + path_text(build_file_path(file));
            return false;
        }
        const bool done = piece.last ? result == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0;
        if (done) break;
        out.bytes.resize(out.bytes.size() * 2);
    }
    out.bytes.resize(produced);
    return true;
}

}  // namespace

bool deflate_in_pieces(const std::vector<BuildFile*>& files, unsigned jobs, PieceSpool& spool,
                       std::atomic<std::uint64_t>* read_bytes, const std::function<void()>& tick,
                       std::string& error) {
    if (jobs == 0) jobs = default_pack_jobs();
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::uint64_t size = files[i]->size;
        std::uint64_t offset = 0;
        do {
            Piece piece;
            piece.file = i;
            piece.offset = offset;
            piece.length = static_cast<std::size_t>(std::min<std::uint64_t>(kDeflatePiece, size - offset));
            piece.last = size - offset <= kDeflatePiece;
            pieces.push_back(piece);
            offset += kDeflatePiece;
        } while (offset < size);
    }
    std::vector<FileStream> streams(files.size());
    std::vector<Worker> workers(jobs);
    const std::size_t ahead = 2 * static_cast<std::size_t>(jobs);

    std::mutex mutex;
    std::condition_variable written;
    std::map<std::size_t, Deflated> ready;  // guarded by mutex
    std::size_t next_write = 0;             // guarded by mutex
    bool stopped = false;                   // guarded by mutex

    // Writes every finished piece that is next in order. Called with the lock
    // held, by the job that finished one.
    const auto write_ready = [&](std::string& task_error) {
        for (auto at = ready.find(next_write); at != ready.end(); at = ready.find(next_write)) {
            const Piece& piece = pieces[next_write];
            FileStream& stream = streams[piece.file];
            if (piece.offset == 0) stream.start = spool.end;
            const std::vector<unsigned char>& bytes = at->second.bytes;
            if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), spool.file) != bytes.size()) {
                const int code = errno;
                task_error = "cannot write compressed data: " + path_text(spool.path) + " (" +
                             (code ? std::strerror(code) : "write failed") + ")";
                return false;
            }
            spool.end += bytes.size();
            stream.produced += bytes.size();
            stream.crc = static_cast<std::uint32_t>(
                crc32_combine(stream.crc, at->second.crc, static_cast<z_off_t>(piece.length)));
            ready.erase(at);
            ++next_write;
        }
        return true;
    };

    const auto task = [&](std::size_t index, unsigned worker, std::string& task_error) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            written.wait(lock, [&] { return stopped || index < next_write + ahead; });
            if (stopped) {
                task_error = "stopped";
                return false;
            }
        }
        const Piece& piece = pieces[index];
        Deflated out;
        bool ok = deflate_piece(*files[piece.file], piece, workers[worker], out, task_error);
        if (ok && read_bytes) *read_bytes += piece.length;
        const std::lock_guard<std::mutex> lock(mutex);
        if (ok) {
            ready.emplace(index, std::move(out));
            ok = write_ready(task_error);
        }
        if (!ok) stopped = true;
        written.notify_all();
        return ok;
    };
    if (!for_each_file_in_parallel(pieces.size(), jobs, task, tick, error)) return false;

    for (std::size_t i = 0; i < files.size(); ++i) {
        BuildFile& file = *files[i];
        const FileStream& stream = streams[i];
        file.crc = stream.crc;
        file.deflate = stream.produced < file.size;
        file.deflated_size = file.deflate ? stream.produced : file.size;
        file.spool = spool.index;
        file.spool_offset = stream.start;
    }
    return true;
}

}  // namespace updater
