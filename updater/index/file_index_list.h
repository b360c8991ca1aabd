// Entries of a file index kept for later, compactly: the files a scan found
// missing or damaged, which for an empty installation are every file of the
// build. Each entry's path sits in a few large blocks and its SHA-256 in
// its 32 bytes, about half of what a vector of FileIndexEntry takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "updater/common/text_arena.h"
#include "updater/documents/file_table.h"
#include "updater/index/file_index.h"

namespace updater {

class FileIndexList {
public:
    // Iteration gives each entry as a FileIndexEntry made for the step.
    class const_iterator {
    public:
        FileIndexEntry operator*() const { return (*list_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        friend class FileIndexList;
        const_iterator(const FileIndexList* list, std::size_t index) : list_(list), index_(index) {}
        const FileIndexList* list_;
        std::size_t index_;
    };

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    // Paths that `table` holds are not copied: the list keeps the table (a
    // copy that shares its storage, which no copy changes in place) and
    // points into it. Looked up with one cursor, for entries pushed in path
    // order as the index gives them.
    void share_paths(const FileTable& table);

    // `entry` as the index reader gives it (its SHA-256 in 64 lower-case
    // hexadecimal digits); false for another form of digest.
    bool push_back(const FileIndexEntry& entry);
    FileIndexEntry operator[](std::size_t index) const;
    std::string_view path(std::size_t index) const { return {item(index).path, item(index).path_size}; }
    std::uint32_t crc(std::size_t index) const { return item(index).crc; }
    std::uint64_t offset(std::size_t index) const { return item(index).offset; }
    std::uint64_t stored_size(std::size_t index) const { return item(index).stored_size; }

private:
    struct Item {
        const char* path = nullptr;    // in text_
        std::uint32_t path_size : 24;  // paths are far shorter (kMaxIndexLine)
        std::uint32_t method : 8;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint64_t stored_size = 0;
        std::array<unsigned char, 32> sha256{};
    };
    // Items sit in chunks of a fixed count, so that the list never holds
    // twice its size while a vector would grow.
    static constexpr std::size_t kChunkItems = 1024;
    const Item& item(std::size_t index) const { return chunks_[index / kChunkItems][index % kChunkItems]; }

    TextArena text_;
    FileTable shared_;
    std::size_t shared_at_ = 0;  // shared_'s entries before it are below the paths to come
    std::vector<std::unique_ptr<Item[]>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace updater
