// The file table's blocks and sorted entries, and the builder that sorts
// entries read in any order once.
#include "updater/documents/file_table.h"

#include <algorithm>
#include <numeric>

namespace updater {

FileTable::FileTable(std::initializer_list<value_type> entries) {
    for (const value_type& entry : entries) assign(entry.first, entry.second);
}

FileTable::FileTable(const std::map<std::string, std::string>& entries) {
    for (const auto& entry : entries) assign(entry.first, entry.second);
}

FileTable::FileTable(const FileTable& other) {
    entries_.reserve(other.entries_.size());
    for (std::size_t i = 0; i < other.size(); ++i)
        entries_.push_back(store(other.path(i), other.checksum(i)));
}

FileTable& FileTable::operator=(const FileTable& other) {
    if (this != &other) {
        FileTable copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void FileTable::clear() {
    entries_.clear();
    text_.clear();
}

std::string_view FileTable::path(std::size_t index) const {
    const Entry& entry = entries_[index];
    return {entry.text, entry.path_size};
}

std::string_view FileTable::checksum(std::size_t index) const {
    const Entry& entry = entries_[index];
    return {entry.text + entry.path_size, entry.checksum_size};
}

FileTable::Entry FileTable::store(std::string_view path, std::string_view checksum) {
    return {text_.store(path, checksum), path.size(), checksum.size()};
}

std::size_t FileTable::lower_bound(std::string_view path) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), path,
                                     [](const Entry& entry, std::string_view key) {
                                         return std::string_view(entry.text, entry.path_size) < key;
                                     });
    return static_cast<std::size_t>(at - entries_.begin());
}

FileTable::const_iterator FileTable::find(std::string_view key) const {
    const std::size_t index = lower_bound(key);
    if (index < entries_.size() && path(index) == key) return {this, index};
    return end();
}

void FileTable::assign(std::string_view key, std::string_view checksum) {
    if (entries_.empty() || path(entries_.size() - 1) < key) {
        entries_.push_back(store(key, checksum));
        return;
    }
    const std::size_t index = lower_bound(key);
    // The replaced pair's bytes stay in their block: replacing is rare.
    const Entry entry = store(key, checksum);
    if (index < entries_.size() && path(index) == key)
        entries_[index] = entry;
    else
        entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), entry);
}

bool FileTable::operator==(const FileTable& other) const {
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < size(); ++i)
        if (path(i) != other.path(i) || checksum(i) != other.checksum(i)) return false;
    return true;
}

bool operator==(const FileTable& table, const std::map<std::string, std::string>& map) {
    if (table.size() != map.size()) return false;
    std::size_t i = 0;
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

void FileTableBuilder::add(std::string_view path, std::string_view checksum) {
    std::vector<FileTable::Entry>& entries = table_.entries_;
    if (in_order_ && !entries.empty() && !(table_.path(entries.size() - 1) < path)) in_order_ = false;
    entries.push_back(table_.store(path, checksum));
    hidden_.push_back(false);
}

void FileTableBuilder::hide(std::string_view path) {
    table_.entries_.push_back(table_.store(path, {}));
    hidden_.push_back(true);
    in_order_ = false;
}

FileTable FileTableBuilder::finish() {
    std::vector<FileTable::Entry>& entries = table_.entries_;
    if (!in_order_) {
        // Sorted by path with ties kept in arrival order, so that the last
        // entry of each run of one path is the one that stands.
        std::vector<std::size_t> order(entries.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return table_.path(a) < table_.path(b); });
        std::vector<FileTable::Entry> sorted;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const bool last_of_run =
                i + 1 == order.size() || table_.path(order[i]) != table_.path(order[i + 1]);
            if (last_of_run && !hidden_[order[i]]) sorted.push_back(entries[order[i]]);
        }
        sorted.shrink_to_fit();
        entries = std::move(sorted);
    }
    hidden_ = {};
    in_order_ = true;
    FileTable table = std::move(table_);
    table_ = FileTable();
    return table;
}

}  // namespace updater
