// The file table's blocks and sorted entries, and the builder that sorts
// entries read in any order once.
#include "updater/documents/file_table.h"

#include <algorithm>
#include <numeric>

namespace updater {

// Keeps path and checksum pairs as sorted entries that point into blocks of text, the storage
// being shared between copies until one of them gets new entries. Adding goes through own(), which
// first gives the table storage that no copy sees, and lookups search the sorted entries by
// halves. The builder takes entries in arrival order, or only counts them while they match an
// expected table. Its finish() then sorts them where needed, drops replaced and hidden ones and
// hands the table over.
FileTable::FileTable(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) assign(entry.first, entry.second);
}

FileTable::FileTable(const std::map<std::string, std::string>& entries) {
    for (const auto& entry : entries) assign(entry.first, entry.second);
}

void FileTable::Entries::push_back(const Entry& entry) {
    if (blocks_.empty() || blocks_.back().size() == kPerBlock) {
        blocks_.emplace_back();
        // A table past its first block is a large one: the later blocks are
        // whole from the start.
        if (blocks_.size() > 1) blocks_.back().reserve(kPerBlock);
    }
    std::vector<Entry>& block = blocks_.back();
    if (block.size() == block.capacity())
        block.reserve(std::min(kPerBlock, std::max<std::size_t>(8, 2 * block.size())));
    block.push_back(entry);
    ++size_;
}

void FileTable::Entries::insert(std::size_t index, const Entry& entry) {
    push_back(entry);
    for (std::size_t i = size_ - 1; i > index; --i) (*this)[i] = (*this)[i - 1];
    (*this)[index] = entry;
}

void FileTable::Entries::truncate(std::size_t size) {
    if (size >= size_) return;
    blocks_.resize((size + kPerBlock - 1) / kPerBlock);
    if (!blocks_.empty()) blocks_.back().resize(size - (blocks_.size() - 1) * kPerBlock);
    size_ = size;
}

void FileTable::Entries::shrink_to_fit() {
    if (!blocks_.empty()) blocks_.back().shrink_to_fit();
}

std::size_t FileTable::Entries::lower_bound(std::string_view path) const {
    auto less = [](const Entry& entry, std::string_view key) {
        return std::string_view(entry.text, entry.path_size) < key;
    };
    // The block that holds the answer is the first whose last path is not
    // less; within it, the first such entry.
    const auto block =
        std::partition_point(blocks_.begin(), blocks_.end(),
                             [&](const std::vector<Entry>& entries) { return less(entries.back(), path); });
    if (block == blocks_.end()) return size_;
    const auto at = std::lower_bound(block->begin(), block->end(), path, less);
    return static_cast<std::size_t>(block - blocks_.begin()) * kPerBlock +
           static_cast<std::size_t>(at - block->begin());
}

FileTable::FileTable(const FileTable& other) = default;
FileTable& FileTable::operator=(const FileTable& other) = default;

FileTable::Storage& FileTable::own() {
    if (!storage_) {
        storage_ = std::make_shared<Storage>();
    } else if (storage_.use_count() > 1) {
        auto copy = std::make_shared<Storage>();
        for (std::size_t i = 0; i < size(); ++i) copy->entries.push_back(store(*copy, path(i), checksum(i)));
        storage_ = std::move(copy);
    }
    return *storage_;
}

// Lets go of this table's share only; copies keep their entries.
void FileTable::clear() { storage_.reset(); }

std::string_view FileTable::path(std::size_t index) const {
    const Entry& entry = storage_->entries[index];
    return {entry.text, entry.path_size};
}

std::string_view FileTable::checksum(std::size_t index) const {
    const Entry& entry = storage_->entries[index];
    // The checksum starts where the path ends: with a path of 7 bytes it begins at text + 7. No
    // terminator lies between them, so both sizes are needed.
    return {entry.text + entry.path_size, entry.checksum_size};
}

FileTable::Entry FileTable::store(Storage& storage, std::string_view path, std::string_view checksum) {
    return {storage.text.store(path, checksum), static_cast<std::uint32_t>(path.size()),
            static_cast<std::uint32_t>(checksum.size())};
}

std::size_t FileTable::lower_bound(std::string_view path) const {
    return storage_ ? storage_->entries.lower_bound(path) : 0;
}

FileTable::const_iterator FileTable::find(std::string_view key) const {
    const std::size_t index = lower_bound(key);
    // With entries "a" and "c", looking for "b" gives index 1, where "c" stands, so the comparison
    // is what tells a hit from the place to insert.
    if (index < size() && path(index) == key) return {this, index};
    return end();
}

void FileTable::assign(std::string_view key, std::string_view checksum) {
    Storage& storage = own();
    Entries& entries = storage.entries;
    if (entries.empty() || path(entries.size() - 1) < key) {
        entries.push_back(store(storage, key, checksum));
        return;
    }
    const std::size_t index = lower_bound(key);
    // The replaced pair's bytes stay in their block: replacing is rare.
    const Entry entry = store(storage, key, checksum);
    if (index < entries.size() && path(index) == key)
        entries[index] = entry;
    else
        entries.insert(index, entry);
}

bool FileTable::operator==(const FileTable& other) const {
    if (size() != other.size()) return false;
    // Copies that still share storage, or two tables without any, are equal without a walk over
    // the entries.
    if (storage_ == other.storage_) return true;
    // Both sides are sorted with no path twice, so equal tables have equal pairs at each index.
    for (std::size_t i = 0; i < size(); ++i)
        if (path(i) != other.path(i) || checksum(i) != other.checksum(i)) return false;
    return true;
}

bool operator==(const FileTable& table, const std::map<std::string, std::string>& map) {
    if (table.size() != map.size()) return false;
    std::size_t i = 0;
    // std::map with its default order sorts strings byte-wise as the table does, which lets the
    // two be compared in step.
    for (const auto& entry : map) {
        if (table.path(i) != entry.first || table.checksum(i) != entry.second) return false;
        ++i;
    }
    return true;
}

bool operator==(const std::map<std::string, std::string>& map, const FileTable& table) {
    return table == map;
}
bool operator!=(const FileTable& table, const std::map<std::string, std::string>& map) {
    return !(table == map);
}
bool operator!=(const std::map<std::string, std::string>& map, const FileTable& table) {
    return !(table == map);
}

void FileTableBuilder::expect(const FileTable& table) {
    // Has an effect only before the first entry is stored, and a second call while still expecting
    // is ignored, as matched_ counts entries of the table given first.
    if (!table_.empty() || expecting_) return;
    likely_ = table;
    expecting_ = true;
    matched_ = 0;
}

void FileTableBuilder::unexpected() {
    if (!expecting_) return;
    expecting_ = false;
    if (matched_ > 0) {
        FileTable::Storage& storage = table_.own();
        for (std::size_t i = 0; i < matched_; ++i)
            storage.entries.push_back(FileTable::store(storage, likely_.path(i), likely_.checksum(i)));
    }
    likely_ = FileTable();
    matched_ = 0;
}

void FileTableBuilder::add(std::string_view path, std::string_view checksum) {
    if (expecting_) {
        if (matched_ < likely_.size() && likely_.path(matched_) == path &&
            likely_.checksum(matched_) == checksum) {
            ++matched_;
            return;
        }
        unexpected();
    }
    FileTable::Storage& storage = table_.own();
    if (in_order_ && !storage.entries.empty() && !(table_.path(storage.entries.size() - 1) < path))
        in_order_ = false;
    storage.entries.push_back(FileTable::store(storage, path, checksum));
}

void FileTableBuilder::hide(std::string_view path) {
    unexpected();
    FileTable::Storage& storage = table_.own();
    hidden_.push_back(storage.entries.size());
    storage.entries.push_back(FileTable::store(storage, path, {}));
    in_order_ = false;
}

FileTable FileTableBuilder::finish() {
    if (expecting_ && matched_ == likely_.size()) {
        FileTable same = std::move(likely_);
        likely_ = FileTable();
        expecting_ = false;
        matched_ = 0;
        return same;
    }
    unexpected();
    if (table_.storage_) {
        FileTable::Entries& entries = table_.storage_->entries;
        if (!in_order_) {
            // Sorted by path with ties kept in arrival order, so that the last
            // entry of each run of one path is the one that stands. Paths
            // that the writers put in order never come here.
            std::vector<std::size_t> order(entries.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return table_.path(a) < table_.path(b); });
            std::vector<FileTable::Entry> sorted;
            for (std::size_t i = 0; i < order.size(); ++i) {
                const bool last_of_run =
                    i + 1 == order.size() || table_.path(order[i]) != table_.path(order[i + 1]);
                if (last_of_run && !std::binary_search(hidden_.begin(), hidden_.end(), order[i]))
                    sorted.push_back(entries[order[i]]);
            }
            for (std::size_t i = 0; i < sorted.size(); ++i) entries[i] = sorted[i];
            entries.truncate(sorted.size());
        }
        // What the last block grew by while it was filled is given back.
        entries.shrink_to_fit();
    }
    hidden_ = {};
    in_order_ = true;
    FileTable table = std::move(table_);
    table_ = FileTable();
    return table;
}

}  // namespace updater
