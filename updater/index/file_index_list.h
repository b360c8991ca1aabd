// Entries of a file index kept for later, compactly: the files a scan found
// missing or damaged, which for an empty installation are every file of the
// build. Only what pricing and fetching look at is kept, 24 bytes an entry:
// no path, size, CRC-32 or SHA-256, which ListedEntries reads back from the
// index where they are needed (the paths alone were 2.2 MB for 100,000
// files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "updater/index/file_index.h"

namespace updater {

class FileIndexList {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // `entry` as the index reader gives it, the `ordinal`th entry of its
    // index (counting from 0); entries are pushed in the index's order.
    void push_back(const FileIndexEntry& entry, std::uint32_t ordinal);
    std::uint64_t offset(std::size_t index) const { return item(index).offset; }
    std::uint64_t stored_size(std::size_t index) const { return item(index).stored_size; }
    std::uint32_t ordinal(std::size_t index) const { return item(index).ordinal; }
    // entry_check of the entry, so that an index read again can be told
    // from the one the list was made from.
    std::uint32_t check(std::size_t index) const { return item(index).check; }

    // A hash of an entry's path, CRC-32 and method.
    static std::uint32_t entry_check(const FileIndexEntry& entry);

private:
    struct Item {
        std::uint64_t offset = 0;
        std::uint64_t stored_size = 0;
        std::uint32_t ordinal = 0;  // the entry's place in its index
        std::uint32_t check = 0;
    };
    // Items sit in chunks of a fixed count, so that the list never holds
    // twice its size while a vector would grow.
    static constexpr std::size_t kChunkItems = 1024;
    const Item& item(std::size_t index) const { return chunks_[index / kChunkItems][index % kChunkItems]; }

    std::vector<std::unique_ptr<Item[]>> chunks_;
    std::size_t size_ = 0;
};

// The whole entries of a list, read back from its index in the list's
// order: each list item's entry, which must still be the one the list was
// made from (path, CRC-32, method and place in the bundle), else "file index
// changed while in use: <the path read there>" (the index's own path when
// it ends early). The index's own faults fail as its reader says.
class ListedEntries {
public:
    bool open(const fs::path& index_path, const FileIndexList& list, std::string& error);
    // The next item's position in the list and its entry; `ended` true after
    // the last.
    bool next(std::size_t& at, FileIndexEntry& entry, bool& ended, std::string& error);

private:
    FileIndexReader reader_;
    fs::path index_path_;
    const FileIndexList* list_ = nullptr;
    std::size_t next_ = 0;       // the list item to give next
    std::uint64_t ordinal_ = 0;  // entries of the index read so far
};

// Walks the whole entries of `list` as ListedEntries gives them: `visit`
// with each one's position in the list, and false with an error stops the
// walk with that error.
bool visit_listed_entries(
    const fs::path& index_path, const FileIndexList& list,
    const std::function<bool(std::size_t at, FileIndexEntry& entry, std::string& error)>& visit,
    std::string& error);

}  // namespace updater
