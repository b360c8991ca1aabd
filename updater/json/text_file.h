// Whole-file reading and writing of the small documents (plan, state, lock),
// and reading in chunks for a document too large to hold whole beside what
// is read from it. Writing goes through a sibling temporary file renamed
// over the target, so a failure or a crash part-way never leaves a truncated
// document behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "updater/common/sinks.h"
#include "updater/json/json_events.h"

namespace updater {

namespace fs = std::filesystem;

// Largest file read_text_file accepts. The documents are a few kilobytes;
// the bound keeps a damaged or hostile file from making the process try to
// allocate more than it can (the 32-bit build has 2 GiB of address space).
constexpr unsigned long kMaxTextFileSize = 256ul * 1024 * 1024;

// Reads the whole file at `path` into `contents`, bytes as they are (no
// line-end translation, no byte-order mark removed). False, with no message,
// when the file is missing, a directory, unreadable, larger than
// kMaxTextFileSize, or too big for the memory at hand. Queries the file's kind once through file_kind().
bool read_text_file(const fs::path& path, std::string& contents);

// A file read in chunks as read_text_file reads it whole: open() refuses
// what read_text_file refuses before reading, and the reads give the bytes
// up to the size the file had then, failing when fewer are there (the file
// shrank) or the system reports an error. Every failure has `failure` as
// its message.
class TextFileInput : public JsonInput {
public:
    explicit TextFileInput(std::string failure) : failure_(std::move(failure)) {}
    ~TextFileInput() override;
    TextFileInput(const TextFileInput&) = delete;
    TextFileInput& operator=(const TextFileInput&) = delete;

    bool open(const fs::path& path, std::string& error);
    bool read(char* buffer, std::size_t capacity, std::size_t& size, std::string& error) override;

private:
    std::string failure_;
    std::FILE* file_ = nullptr;
    unsigned long remaining_ = 0;  // of the size found by open(), bytes not yet read
};

// Makes the file at `path` consist of exactly `contents`, creating missing
// parent directories. The bytes go to a temporary file beside the target
// (target name + "." + unique tag + ".tmp"), which is flushed, closed and
// then renamed over the target with rename_replace(), and the directory is
// flushed (flush_directory), so that the new document is durable when this
// returns; on a failure before the rename the temporary file is removed and
// a previous file at `path` is left as it was.
// Messages: "cannot create directory: " + system message; "cannot open file
// for writing: " + path (also when `path` is a directory, or the target cannot
// be replaced); "cannot write file: " + path (also when the directory cannot
// be flushed: the new content is then in place but not known durable).
bool write_text_file(const fs::path& path, const std::string& contents, std::string& error);

// The same, logging through `log` (may be empty). The final rename waits out a
// target that another process holds for a moment (rename_replace_when_free),
// and temporary files of the same target that writers which have ended left
// behind are removed first.
bool write_text_file(const fs::path& path, const std::string& contents, const LogSink& log,
                     std::string& error);

// Takes the next part of a file being written; false when it cannot be
// written (the file is then abandoned).
using TextPart = std::function<bool(const char* data, std::size_t size)>;

// write_text_file for a file too large to hold whole: `produce` gives the
// bytes in parts through `put`, and may fail with its own error, which is
// passed on (the temporary file removed, the target left as it was).
bool write_text_file_in_parts(const fs::path& path,
                              const std::function<bool(const TextPart& put, std::string& error)>& produce,
                              std::string& error);

}  // namespace updater
