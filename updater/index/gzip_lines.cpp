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

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kGzipWindowBits = MAX_WBITS + 16;

}  // namespace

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

bool read_gzip_lines(const GzipSource& source, std::size_t max_line, const std::string& what,
                     const LineVisitor& visit, std::string& error) {
    z_stream stream{};
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) {
        error = what + ": cannot start inflate";
        return false;
    }
    struct End {
        z_stream* stream;
        ~End() { inflateEnd(stream); }
    } end{&stream};
    std::vector<char> in(kChunk);
    std::vector<char> out(kChunk);
    std::string line;
    bool ended = false;
    for (;;) {
        std::size_t got = 0;
        if (!source(in.data(), in.size(), got, error)) return false;
        if (got == 0) break;
        if (ended) {
            error = what + ": data after the end of its gzip stream";
            return false;
        }
        stream.next_in = reinterpret_cast<Bytef*>(in.data());
        stream.avail_in = static_cast<uInt>(got);
        while (stream.avail_in > 0 && !ended) {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                error =
                    what + ": not a valid gzip stream (" + (stream.msg ? stream.msg : "inflate failed") + ")";
                return false;
            }
            const char* at = out.data();
            const char* stop = at + (out.size() - stream.avail_out);
            while (at < stop) {
                const char* newline =
                    static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)));
                const std::size_t take = static_cast<std::size_t>((newline ? newline : stop) - at);
                if (line.size() + take > max_line) {
                    error = what + ": line longer than " + std::to_string(max_line) + " bytes";
                    return false;
                }
                line.append(at, take);
                at += take;
                if (!newline) break;
                ++at;
                if (!visit(line, error)) return false;
                line.clear();
            }
            if (result == Z_STREAM_END) {
                ended = true;
                if (stream.avail_in > 0) {
                    error = what + ": data after the end of its gzip stream";
                    return false;
                }
            }
        }
    }
    if (!ended) {
        error = what + ": gzip stream cut short";
        return false;
    }
    if (!line.empty()) {
        error = what + ": last line has no line end";
        return false;
    }
    return true;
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
    const GzipSource source = [&](char* buffer, std::size_t capacity, std::size_t& got,
                                  std::string& read_error) {
        errno = 0;
        got = std::fread(buffer, 1, capacity, file.get());
        if (got == 0 && std::ferror(file.get())) {
            const int code = errno;
            read_error = "cannot read " + what + ": " + path_text(path) + " (" +
                         (code ? std::strerror(code) : "read failed") + ")";
            return false;
        }
        return true;
    };
    return read_gzip_lines(source, max_line, what, visit, error);
}

bool read_gzip_lines_bytes(const void* data, std::size_t size, std::size_t max_line, const std::string& what,
                           const LineVisitor& visit, std::string& error) {
    std::size_t position = 0;
    const GzipSource source = [&](char* buffer, std::size_t capacity, std::size_t& got, std::string&) {
        got = std::min(capacity, size - position);
        if (got) std::memcpy(buffer, static_cast<const char*>(data) + position, got);
        position += got;
        return true;
    };
    return read_gzip_lines(source, max_line, what, visit, error);
}

}  // namespace updater
