// Entries are inflated with zlib as a raw deflate stream, as zip holds them;
// the output is bounded by the index's size before it reaches the disk, so a
// hostile stream cannot fill it.
#include "updater/index/entry_output.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {

// Turns one entry's stored bytes into a file that takes its target name only once it agrees with
// the index. entry_output_start opens a part file, entry_output_add takes the stored bytes in
// order in pieces of any size, and entry_output_finish judges the totals and the digest and
// renames. Deflated bytes go through inflate first; either way write_out bounds, writes, hashes
// and counts the result. The state between calls lives in EntryOutput, whose file pointer is set
// only while a part file is open.
struct EntryInflater {
    // Value-initialised because inflateInit2 reads the allocator fields: null ones select zlib's
    // own.
    z_stream stream{};
};

// Defined here, where EntryInflater is a complete type. zlib's internal state hangs off the
// stream, so inflateEnd has to free it before the struct goes.
void EntryInflaterDelete::operator()(EntryInflater* inflater) const {
    inflateEnd(&inflater->stream);
    delete inflater;
}

namespace {

bool mismatch(const EntryOutput& output, const std::string& why, std::string& error) {
    error = "entry of " + output.entry.path + " does not match the file index (" + why + ")";
    return false;
}

// File bytes pass here whether the entry is stored or deflated, so the hash, the count and the
// disk stay in step. `written` never exceeds entry.size, which keeps the subtraction from
// wrapping: with size 100 and 90 written, 10 more pass and 11 are refused before any reach the
// file.
bool write_out(EntryOutput& output, const unsigned char* data, std::size_t size, std::string& error) {
    if (size == 0) return true;
    if (size > output.entry.size - output.written) return mismatch(output, "longer than its size", error);
    errno = 0;
    if (std::fwrite(data, 1, size, output.file.get()) != size) {
        const int code = errno;
        error = "cannot stage " + output.entry.path + ": " + (code ? std::strerror(code) : "write failed");
        return false;
    }
    sha256_add(output.sha256, data, size);
    output.written += size;
    return true;
}

}  // namespace

bool entry_output_start(EntryOutput& output, const FileIndexEntry& entry, const fs::path& target,
                        std::string& error) {
    // Comes before the fields are overwritten: dropping an unfinished earlier file needs its old
    // part path.
    entry_output_abandon(output);
    output.entry = entry;
    output.target = target;
    output.part = target;
    output.part += ".part";
    output.stored_in = 0;
    output.written = 0;
    output.ended = false;
    std::error_code ec;
    if (!make_directories(target.parent_path(), ec)) {
        error = "cannot stage " + entry.path + ": " + ec.message();
        return false;
    }
    // Cleared first so that a failure which sets no errno gets the fallback text, not a stale
    // reason.
    errno = 0;
    output.file.reset(open_file(output.part, "wb"));
    if (!output.file) {
        const int code = errno;
        error = "cannot stage " + entry.path + ": " + (code ? std::strerror(code) : "cannot create");
        return false;
    }
    sha256_start(output.sha256);
    if (entry.method == kIndexMethodDeflate) {
        output.inflater.reset(new EntryInflater());
        // Negative window bits tell zlib to expect no zlib header or checksum trailer, with the
        // largest window.
        if (inflateInit2(&output.inflater->stream, -MAX_WBITS) != Z_OK) {
            output.inflater.reset();
            entry_output_abandon(output);
            error = "cannot stage " + entry.path + ": inflate cannot start";
            return false;
        }
    }
    return true;
}

// A failure leaves the part file open; entry_output_abandon or the next entry_output_start drops
// it. Input may be split anywhere, even inside a deflate block, since the inflater keeps its place
// between calls.
bool entry_output_add(EntryOutput& output, const void* data, std::size_t size, std::string& error) {
    if (size > output.entry.stored_size - output.stored_in)
        return mismatch(output, "more bytes than its stored size", error);
    output.stored_in += size;
    if (!output.inflater) return write_out(output, static_cast<const unsigned char*>(data), size, error);
    z_stream& stream = output.inflater->stream;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    stream.avail_in = static_cast<uInt>(size);
    unsigned char buffer[64 * 1024];
    // Stops when the input is used up, which can happen while inflate still holds output that did
    // not fit the buffer. The next call or entry_output_finish collects it.
    while (stream.avail_in > 0) {
        // Reached with input left over after the end, from this piece or a later one.
        if (output.ended) return mismatch(output, "data after the end of its deflate stream", error);
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            return mismatch(
                output, std::string("not a deflate stream: ") + (stream.msg ? stream.msg : "inflate failed"),
                error);
        if (!write_out(output, buffer, sizeof buffer - stream.avail_out, error)) return false;
        if (result == Z_STREAM_END) output.ended = true;
    }
    return true;
}

bool entry_output_finish(EntryOutput& output, std::string& error) {
    const auto fail = [&](bool ok) {
        if (!ok) entry_output_abandon(output);
        return ok;
    };
    if (!output.file) {
        error = "cannot stage " + output.entry.path + ": not started";
        return false;
    }
    // Stored bytes all taken: a deflate stream with output still held back
    // gives it up now.
    if (output.inflater && !output.ended && output.stored_in == output.entry.stored_size) {
        z_stream& stream = output.inflater->stream;
        unsigned char buffer[64 * 1024];
        // A completely filled buffer may mean more is waiting, so the loop goes round again; a
        // partly filled one without the stream's end means nothing is left. An inflate error
        // leaves `ended` false and is reported below as a stream that does not end.
        for (;;) {
            stream.next_in = nullptr;
            stream.avail_in = 0;
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            const int result = inflate(&stream, Z_SYNC_FLUSH);
            if (!write_out(output, buffer, sizeof buffer - stream.avail_out, error)) return fail(false);
            if (result == Z_STREAM_END) {
                output.ended = true;
                break;
            }
            if (stream.avail_out != 0) break;
        }
    }
    if (output.stored_in != output.entry.stored_size)
        return fail(mismatch(output,
                             "cut short at " + std::to_string(output.stored_in) + " of " +
                                 std::to_string(output.entry.stored_size) + " bytes",
                             error));
    if (output.inflater && !output.ended) return fail(mismatch(output, "deflate stream does not end", error));
    if (output.written != output.entry.size)
        return fail(mismatch(
            output,
            std::to_string(output.written) + " bytes, the index says " + std::to_string(output.entry.size),
            error));
    const std::string digest = sha256_finish_hex(output.sha256);
    if (digest != output.entry.sha256)
        return fail(mismatch(output, "sha256 " + digest + ", the index says " + output.entry.sha256, error));
    // Released from the pointer because its deleter would discard fclose's result, and buffered
    // bytes may fail to reach the disk only at the close. A failed close skips the rename.
    std::FILE* file = output.file.release();
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (!closed || !rename_replace(output.part, output.target, ec)) {
        error = "cannot stage " + output.entry.path + ": " +
                (closed ? ec.message() : std::string("write failed"));
        return fail(false);
    }
    output.inflater.reset();
    return true;
}

void entry_output_abandon(EntryOutput& output) {
    output.inflater.reset();
    if (!output.file) return;
    // The file is closed before its path is removed, as Windows refuses to delete a file opened
    // without delete sharing.
    output.file.reset();
    std::error_code ec;
    remove_path(output.part, ec);
}

// Cheap checks come first, so a file of the wrong size is never hashed. A file that cannot be read
// counts as not intact and its error text is dropped.
bool staged_entry_is_intact(const fs::path& target, const FileIndexEntry& entry) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (file_kind(target, ec) != FileKind::regular || !file_size(target, size, ec) || size != entry.size)
        return false;
    std::string digest;
    std::string error;
    return file_sha256_hex(target, digest, error) && digest == entry.sha256;
}

}  // namespace updater
