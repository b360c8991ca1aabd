// The file table: a bundle's or a build's files (relative path -> checksum
// text) held compactly, for builds of a hundred thousand files and more.
// Every path and its checksum sit side by side in a few large blocks, and the
// entries that point at them are one sorted sequence in blocks too, instead
// of a tree node and two strings per file. It reads like the map it
// replaces: find, count, iteration in byte-wise path order, size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/common/text_arena.h"

namespace updater {

class FileTable {
public:
    // An entry as the map it replaces gave it; iteration makes one per step,
    // so loops over large tables that only read use path()/checksum().
    using value_type = std::pair<std::string, std::string>;

    class const_iterator {
    public:
        const_iterator() = default;
        value_type operator*() const { return {std::string(path()), std::string(checksum())}; }
        std::string_view path() const { return table_->path(index_); }
        std::string_view checksum() const { return table_->checksum(index_); }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        friend class FileTable;
        const_iterator(const FileTable* table, std::size_t index) : table_(table), index_(index) {}
        const FileTable* table_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;

    FileTable() = default;
    FileTable(std::initializer_list<value_type> entries);
    FileTable(const std::map<std::string, std::string>& entries);  // NOLINT: reads as the map it replaces
    FileTable(const FileTable& other);
    FileTable& operator=(const FileTable& other);
    FileTable(FileTable&& other) noexcept = default;
    FileTable& operator=(FileTable&& other) noexcept = default;
    ~FileTable() = default;

    std::size_t size() const { return storage_ ? storage_->entries.size() : 0; }
    bool empty() const { return size() == 0; }
    void clear();

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // The entry of exactly `path`, else end().
    const_iterator find(std::string_view path) const;
    std::size_t count(std::string_view path) const { return find(path) == end() ? 0 : 1; }

    // The `index`th entry in path order (index < size()).
    std::string_view path(std::size_t index) const;
    std::string_view checksum(std::size_t index) const;

    // Adds `path` or gives it a new checksum, as map[path] = checksum did.
    // Paths that arrive in increasing order are appended; others are put in
    // place, which moves the entries after them (for many paths out of
    // order, use FileTableBuilder).
    void assign(std::string_view path, std::string_view checksum);

    // The same entries, whatever the blocks they sit in.
    bool operator==(const FileTable& other) const;
    bool operator!=(const FileTable& other) const { return !(*this == other); }

private:
    friend class FileTableBuilder;
    struct Entry {
        const char* text = nullptr;  // the path's bytes, then the checksum's, in storage's text
        std::uint32_t path_size = 0;
        std::uint32_t checksum_size = 0;
    };
    // The entries in blocks of a fixed number, so that a table filled one
    // entry at a time never moves them: a single array, at each doubling,
    // held its old and new copies at once, and giving back its spare room
    // at the end copied it again. Only the first block grows, up to the
    // fixed number, so that a small table stays small.
    class Entries {
    public:
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        const Entry& operator[](std::size_t index) const {
            return blocks_[index / kPerBlock][index % kPerBlock];
        }
        Entry& operator[](std::size_t index) { return blocks_[index / kPerBlock][index % kPerBlock]; }
        void push_back(const Entry& entry);
        // Puts `entry` before the one at `index`, moving those after it.
        void insert(std::size_t index, const Entry& entry);
        // Keeps the first `size` entries.
        void truncate(std::size_t size);
        // Gives back the last block's room beyond its entries.
        void shrink_to_fit();
        // The first index whose path is not less than `path`, when the paths
        // increase.
        std::size_t lower_bound(std::string_view path) const;

    private:
        static constexpr std::size_t kPerBlock = 4096;  // 64 KiB of entries in the 64-bit build
        std::vector<std::vector<Entry>> blocks_;        // all but the last hold kPerBlock
        std::size_t size_ = 0;
    };
    struct Storage {
        TextArena text;
        Entries entries;  // byte-wise increasing paths, no two alike
    };
    // The storage, made this table's own first when copies share it.
    Storage& own();
    // Copies path and checksum into the storage's text.
    static Entry store(Storage& storage, std::string_view path, std::string_view checksum);
    std::size_t lower_bound(std::string_view path) const;

    // Shared by copies until one of them changes: the manifest's table of
    // every file, its full bundle's (the same files) and the plan's copies
    // are held once.
    std::shared_ptr<Storage> storage_;
};

bool operator==(const FileTable& table, const std::map<std::string, std::string>& map);
bool operator==(const std::map<std::string, std::string>& map, const FileTable& table);
bool operator!=(const FileTable& table, const std::map<std::string, std::string>& map);
bool operator!=(const std::map<std::string, std::string>& map, const FileTable& table);

// Collects entries in any order, duplicates included, and sorts them once:
// how a document reader fills a table. A later entry of a path replaces an
// earlier one, and hide() records a later value that is not text, which
// leaves the path out (as an object read into a map of its String members
// does). Entries that arrive in increasing path order, as the writers put
// them, become the table where they were first stored, without a copy.
class FileTableBuilder {
public:
    // The table is likely to be `table`, entry for entry (a manifest lists
    // every file of the build for itself and for its full bundle): while the
    // entries match it, nothing is stored, and a table that ends up equal
    // shares its storage.
    void expect(const FileTable& table);
    void add(std::string_view path, std::string_view checksum);
    void hide(std::string_view path);
    // The table; the builder is empty afterwards.
    FileTable finish();

private:
    // The entries matched so far become the table's own.
    void unexpected();

    FileTable table_;                  // entries in arrival order until finish()
    std::vector<std::size_t> hidden_;  // increasing indexes of table_'s entries that hide() added
    bool in_order_ = true;             // every path so far greater than the one before
    FileTable likely_;                 // while expecting: the table the entries match so far
    bool expecting_ = false;
    std::size_t matched_ = 0;  // entries of likely_ matched, not stored in table_
};

}  // namespace updater
