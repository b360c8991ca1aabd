// The container of the index files: gzip around lines of text, written
// deterministically and read as a stream, one line at a time, in memory
// bounded by the longest line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// Supplies the next bytes of a gzip file: up to `capacity` bytes into
// `buffer`, the count in `got` (0 at the end). False with an error stops the
// reading.
using GzipSource =
    std::function<bool(char* buffer, std::size_t capacity, std::size_t& got, std::string& error)>;

// Called with each line, without its line end; false with an error stops.
using LineVisitor = std::function<bool(const std::string& line, std::string& error)>;

// Reads one gzip member from `source` a line at a time, as its caller asks
// for them: how a file is walked beside another (the index beside the
// record), where a visitor cannot drive both.
class GzipLineReader {
public:
    GzipLineReader(GzipSource source, std::size_t max_line, std::string what);
    ~GzipLineReader();
    GzipLineReader(const GzipLineReader&) = delete;
    GzipLineReader& operator=(const GzipLineReader&) = delete;

    // The next line, without its line end, into `line`; `ended` true instead
    // once the stream has ended whole. Fails with read_gzip_lines' messages.
    bool next(std::string& line, bool& ended, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A source reading `file` (not owned); "cannot read <what>: <path>
// (<reason>)" when a read fails.
GzipSource gzip_file_source(std::FILE* file, const fs::path& path, const std::string& what);

// Inflates one gzip member from `source` and calls `visit` with each line.
// Fails with "<what>: not a valid gzip stream (<zlib>)", "<what>: gzip
// stream cut short", "<what>: data after the end of its gzip stream",
// "<what>: line longer than <max_line> bytes", "<what>: last line has no
// line end", or the source's or visitor's error.
bool read_gzip_lines(const GzipSource& source, std::size_t max_line, const std::string& what,
                     const LineVisitor& visit, std::string& error);

// read_gzip_lines over a file; "cannot read <what>: <path> (<reason>)" when
// it cannot be opened or read.
bool read_gzip_lines_file(const fs::path& path, std::size_t max_line, const std::string& what,
                          const LineVisitor& visit, std::string& error);

// read_gzip_lines over bytes in memory.
bool read_gzip_lines_bytes(const void* data, std::size_t size, std::size_t max_line, const std::string& what,
                           const LineVisitor& visit, std::string& error);

// Text in, gzip out, with no time, name or system in the header, so that the
// same text gives the same bytes on every machine. Level 9: these files are
// small, written once, and their digests do not compress, so every other
// byte saved counts.
struct GzipWriterState;
struct GzipWriterStateDelete {
    void operator()(GzipWriterState* state) const;
};
struct GzipWriter {
    std::unique_ptr<GzipWriterState, GzipWriterStateDelete> state;
    std::string out;  // the gzip bytes so far
};

// Each fails with "gzip: <zlib's reason>" (out of memory, mostly).
bool gzip_start(GzipWriter& writer, std::string& error);
bool gzip_add(GzipWriter& writer, const std::string& text, std::string& error);
bool gzip_finish(GzipWriter& writer, std::string& error);

}  // namespace updater
