// Entries of a file index kept for later, compactly: the files a scan found
// missing or damaged, which for an empty installation are every file of the
// build. Each entry's path sits in a few large blocks and its SHA-256 in
// its 32 bytes, about half of what a vector of FileIndexEntry takes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "updater/common/text_arena.h"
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

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, items_.size()}; }

    // `entry` as the index reader gives it (its SHA-256 in 64 lower-case
    // hexadecimal digits); false for another form of digest.
    bool push_back(const FileIndexEntry& entry);
    FileIndexEntry operator[](std::size_t index) const;
    std::string_view path(std::size_t index) const {
        return {items_[index].path, items_[index].path_size};
    }
    std::uint64_t offset(std::size_t index) const { return items_[index].offset; }
    std::uint64_t stored_size(std::size_t index) const { return items_[index].stored_size; }

private:
    struct Item {
        const char* path = nullptr;  // in text_
        std::uint32_t path_size = 0;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
        std::uint64_t stored_size = 0;
        std::array<unsigned char, 32> sha256{};
        std::uint8_t method = 0;
    };
    TextArena text_;
    std::vector<Item> items_;
};

}  // namespace updater
