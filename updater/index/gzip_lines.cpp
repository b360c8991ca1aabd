// gzip through zlib, split into lines as it inflates.
#include "updater/index/gzip_lines.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

// Turns text into gzip bytes and gzip bytes back into lines, both through zlib in steps of 64 KiB.
// Writing is gzip_start, then gzip_add as often as needed, then gzip_finish, with the bytes
// gathering in the writer's `out`. Reading rests on GzipLineReader::next, which pulls input from a
// source, inflates it and cuts it at line ends; read_gzip_lines drives it for a visitor, and the
// file and memory variants supply the source. Lines reach the caller before the stream's end is
// checked, so they count as a whole file only once the reading has ended without an error.
constexpr std::size_t kChunk = 64 * 1024;
// MAX_WBITS is zlib's largest window, and 16 added to it selects the gzip wrapper: deflate writes
// it, and inflate refuses a stream without it.
constexpr int kGzipWindowBits = MAX_WBITS + 16;

}  // namespace

// Stream and header stay at one place on the heap: zlib keeps pointers to both, so neither may
// move between calls.
struct GzipWriterState {
    z_stream stream{};
    gz_header header{};
};

void GzipWriterStateDelete::operator()(GzipWriterState* state) const {
    deflateEnd(&state->stream);
    delete state;
}

bool gzip_start(GzipWriter& writer, std::string& error) {
    std::unique_ptr<GzipWriterState> state(new GzipWriterState());
    if (deflateInit2(&state->stream, 9, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "gzip: cannot start deflate";
        return false;
    }
    // From here the deleter owns the stream and calls deflateEnd, which is due only after
    // deflateInit2 succeeded; until then a plain delete is enough.
    writer.state.reset(state.release());
    writer.out.clear();
    writer.state->header.os = 255;  // unknown: the same bytes whatever system wrote them
    if (deflateSetHeader(&writer.state->stream, &writer.state->header) != Z_OK) {
        error = "gzip: header refused";
        return false;
    }
    return true;
}

static bool gzip_run(GzipWriter& writer, const std::string& text, int flush, std::string& error) {
    z_stream& stream = writer.state->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    char buffer[kChunk];
    int result = Z_OK;
    // Without a flush, one call suffices unless it filled the buffer, as more output may then wait
    // inside zlib. Z_FINISH is repeated until Z_STREAM_END. Z_BUF_ERROR only means no progress,
    // for instance with empty text, so it is not taken as a failure.
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = deflate(&stream, flush);
        if (result == Z_STREAM_ERROR) {
            error = "gzip: deflate failed";
            return false;
        }
        writer.out.append(buffer, sizeof buffer - stream.avail_out);
    } while (flush == Z_FINISH ? result != Z_STREAM_END : stream.avail_out == 0);
    return true;
}

bool gzip_add(GzipWriter& writer, const std::string& text, std::string& error) {
    return gzip_run(writer, text, Z_NO_FLUSH, error);
}

bool gzip_finish(GzipWriter& writer, std::string& error) {
    return gzip_run(writer, std::string(), Z_FINISH, error);
}

struct GzipLineReader::State {
    GzipSource source;
    std::size_t max_line = 0;
    std::string what;
    z_stream stream{};
    bool inflating = false;   // inflateInit2 succeeded: inflateEnd is due
    bool stream_end = false;  // inflate has seen the member's end
    bool out_full = false;    // the last inflate filled `out`: more may be pending
    bool done = false;        // the end was reported
    std::vector<char> in = std::vector<char>(kChunk);
    std::vector<char> out = std::vector<char>(kChunk);
    std::size_t out_at = 0;   // next byte of `out` not yet given out
    std::size_t out_end = 0;  // bytes of `out` that inflate filled
    std::string partial;      // the line so far

    bool fail(const std::string& text, std::string& error) const {
        error = what + ": " + text;
        return false;
    }
};

GzipLineReader::GzipLineReader(GzipSource source, std::size_t max_line, std::string what)
    : state_(new State()) {
    state_->source = std::move(source);
    state_->max_line = max_line;
    state_->what = std::move(what);
}

GzipLineReader::~GzipLineReader() {
    if (state_->inflating) inflateEnd(&state_->stream);
}

bool GzipLineReader::next(std::string& line, bool& ended, std::string& error) {
    State& s = *state_;
    ended = false;
    // Started here and not in the constructor, which has no way to return an error.
    if (!s.inflating) {
        if (inflateInit2(&s.stream, kGzipWindowBits) != Z_OK) return s.fail("cannot start inflate", error);
        s.inflating = true;
    }
    for (;;) {
        if (s.out_at < s.out_end) {
            const char* at = s.out.data() + s.out_at;
            const std::size_t left = s.out_end - s.out_at;
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', left));
            const std::size_t take = newline ? static_cast<std::size_t>(newline - at) : left;
            // Checked before the append, so `partial` never grows past the limit: with 32768
            // allowed and 32000 held, 768 more bytes pass and 769 fail.
            if (s.partial.size() + take > s.max_line)
                return s.fail("line longer than " + std::to_string(s.max_line) + " bytes", error);
            s.partial.append(at, take);
            s.out_at += take;
            if (!newline) continue;
            ++s.out_at;
            line.swap(s.partial);
            s.partial.clear();
            return true;
        }
        if (s.done) {
            ended = true;
            return true;
        }
        if (s.stream_end) {
            // Nothing may follow the member: not in the input at hand, not
            // in what the source still has.
            std::size_t got = 0;
            if (s.stream.avail_in > 0) return s.fail("data after the end of its gzip stream", error);
            if (!s.source(s.in.data(), s.in.size(), got, error)) return false;
            if (got > 0) return s.fail("data after the end of its gzip stream", error);
            if (!s.partial.empty()) return s.fail("last line has no line end", error);
            s.done = true;
            continue;
        }
        // After a full output buffer, inflate may have more to give without new input. Reading the
        // source first could meet its end and report a whole stream as cut short.
        if (s.stream.avail_in == 0 && !s.out_full) {
            std::size_t got = 0;
            if (!s.source(s.in.data(), s.in.size(), got, error)) return false;
            if (got == 0) return s.fail("gzip stream cut short", error);
            s.stream.next_in = reinterpret_cast<Bytef*>(s.in.data());
            s.stream.avail_in = static_cast<uInt>(got);
        }
        s.stream.next_out = reinterpret_cast<Bytef*>(s.out.data());
        s.stream.avail_out = static_cast<uInt>(s.out.size());
        const int result = inflate(&s.stream, Z_NO_FLUSH);
        // If the last call filled `out` exactly and nothing was pending, this one makes no
        // progress and gives Z_BUF_ERROR; out_end and out_full then become 0 and false, and the
        // next round reads more input.
        if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && s.out_full))
            return s.fail(std::string("not a valid gzip stream (") +
                              (s.stream.msg ? s.stream.msg : "inflate failed") + ")",
                          error);
        s.out_at = 0;
        s.out_end = s.out.size() - s.stream.avail_out;
        s.out_full = s.stream.avail_out == 0;
        if (result == Z_STREAM_END) s.stream_end = true;
    }
}

GzipSource gzip_file_source(std::FILE* file, const fs::path& path, const std::string& what) {
    // The lambda holds the bare FILE pointer, so the file must stay open as long as the source is
    // used; `path` and `what` are copies.
    return [file, path, what](char* buffer, std::size_t capacity, std::size_t& got, std::string& read_error) {
        errno = 0;
        got = std::fread(buffer, 1, capacity, file);
        // A read that got some bytes before failing passes them on first; the error is reported by
        // a call that gets none.
        if (got == 0 && std::ferror(file)) {
            const int code = errno;
            read_error = "cannot read " + what + ": " + path_text(path) + " (" +
                         (code ? std::strerror(code) : "read failed") + ")";
            return false;
        }
        return true;
    };
}

bool read_gzip_lines(const GzipSource& source, std::size_t max_line, const std::string& what,
                     const LineVisitor& visit, std::string& error) {
    GzipLineReader reader(source, max_line, what);
    std::string line;
    for (;;) {
        bool ended = false;
        if (!reader.next(line, ended, error)) return false;
        if (ended) return true;
        if (!visit(line, error)) return false;
    }
}

bool read_gzip_lines_file(const fs::path& path, std::size_t max_line, const std::string& what,
                          const LineVisitor& visit, std::string& error) {
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(open_file(path, "rb"), &std::fclose);
    if (!file) {
        const int code = errno;
        error = "cannot read " + what + ": " + path_text(path) + " (" +
                (code ? std::strerror(code) : "cannot open") + ")";
        return false;
    }
    return read_gzip_lines(gzip_file_source(file.get(), path, what), max_line, what, visit, error);
}

bool read_gzip_lines_bytes(const void* data, std::size_t size, std::size_t max_line, const std::string& what,
                           const LineVisitor& visit, std::string& error) {
    std::size_t position = 0;
    const GzipSource source = [&](char* buffer, std::size_t capacity, std::size_t& got, std::string&) {
        // An empty range gives 0 at once, which the reader reports as a stream cut short; memcpy
        // is skipped, as `data` may then be null.
        got = std::min(capacity, size - position);
        if (got) std::memcpy(buffer, static_cast<const char*>(data) + position, got);
        position += got;
        return true;
    };
    return read_gzip_lines(source, max_line, what, visit, error);
}

}  // namespace updater
