// The list's entries packed, and read back whole from their index.
#include "updater/index/file_index_list.h"

#include "updater/common/path_text.h"

namespace updater {

std::uint32_t FileIndexList::entry_check(const FileIndexEntry& entry) {
    // FNV-1a: a check against accidents (an index rewritten meanwhile), not
    // against an attacker, who could as well write the installation.
    std::uint32_t hash = 2166136261u;
    const auto add = [&hash](const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    };
    add(entry.path.data(), entry.path.size());
    add(&entry.crc, sizeof entry.crc);
    add(&entry.method, sizeof entry.method);
    return hash;
}

void FileIndexList::push_back(const FileIndexEntry& entry, std::uint32_t ordinal) {
    Item item;
    item.check = entry_check(entry);
    item.ordinal = ordinal;
    item.offset = entry.offset;
    item.stored_size = entry.stored_size;
    if (size_ % kChunkItems == 0) chunks_.push_back(std::make_unique<Item[]>(kChunkItems));
    chunks_.back()[size_ % kChunkItems] = item;
    ++size_;
}

bool ListedEntries::open(const fs::path& index_path, const FileIndexList& list, std::string& error) {
    list_ = &list;
    index_path_ = index_path;
    next_ = 0;
    ordinal_ = 0;
    return reader_.open(index_path, error);
}

bool ListedEntries::next(std::size_t& at, FileIndexEntry& entry, bool& ended, std::string& error) {
    ended = next_ >= list_->size();
    if (ended) return true;
    const std::size_t i = next_;
    for (;;) {
        bool index_ended = false;
        if (!reader_.next(entry, index_ended, error)) return false;
        // An index that ends before the list's entries is not the one the
        // list was made from.
        if (index_ended) {
            error = "file index changed while in use: " + path_text(index_path_);
            return false;
        }
        if (ordinal_++ == list_->ordinal(i)) break;
    }
    // The index was checked against the manifest before the scan; read
    // again, it must still say what the list kept of it.
    if (FileIndexList::entry_check(entry) != list_->check(i) || entry.offset != list_->offset(i) ||
        entry.stored_size != list_->stored_size(i)) {
        error = "file index changed while in use: " + entry.path;
        return false;
    }
    at = next_++;
    return true;
}

bool visit_listed_entries(
    const fs::path& index_path, const FileIndexList& list,
    const std::function<bool(std::size_t at, FileIndexEntry& entry, std::string& error)>& visit,
    std::string& error) {
    ListedEntries walk;
    if (!walk.open(index_path, list, error)) return false;
    for (;;) {
        std::size_t at = 0;
        bool ended = false;
        FileIndexEntry entry;
        if (!walk.next(at, entry, ended, error)) return false;
        if (ended) return true;
        if (!visit(at, entry, error)) return false;
    }
}

}  // namespace updater
