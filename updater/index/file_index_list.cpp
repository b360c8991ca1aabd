// The list's entries packed, and read back whole from their index.
#include "updater/index/file_index_list.h"

namespace updater {

void FileIndexList::share_paths(const FileTable& table) {
    shared_ = table;
    shared_at_ = 0;
}

bool FileIndexList::push_back(const FileIndexEntry& entry, std::uint32_t ordinal) {
    Item item;
    if (entry.path.size() >= (1u << 24) || entry.method < 0 || entry.method > 255) return false;
    while (shared_at_ < shared_.size() && shared_.path(shared_at_) < entry.path) ++shared_at_;
    item.path = shared_at_ < shared_.size() && shared_.path(shared_at_) == entry.path
                    ? shared_.path(shared_at_).data()
                    : text_.store(entry.path);
    item.path_size = static_cast<std::uint32_t>(entry.path.size()) & 0xffffffu;
    item.method = static_cast<std::uint32_t>(entry.method) & 0xffu;
    item.crc = entry.crc;
    item.ordinal = ordinal;
    item.offset = entry.offset;
    item.stored_size = entry.stored_size;
    if (size_ % kChunkItems == 0) chunks_.push_back(std::make_unique<Item[]>(kChunkItems));
    chunks_.back()[size_ % kChunkItems] = item;
    ++size_;
    return true;
}

bool ListedEntries::open(const fs::path& index_path, const FileIndexList& list, std::string& error) {
    list_ = &list;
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
            error = "file index changed while in use: " + std::string(list_->path(i));
            return false;
        }
        if (ordinal_++ == list_->ordinal(i)) break;
    }
    // The index was checked against the manifest before the scan; read
    // again, it must still say what the list kept of it.
    if (entry.path != list_->path(i) || entry.crc != list_->crc(i) || entry.method != list_->method(i) ||
        entry.offset != list_->offset(i) || entry.stored_size != list_->stored_size(i)) {
        error = "file index changed while in use: " + std::string(list_->path(i));
        return false;
    }
    at = next_++;
    return true;
}

}  // namespace updater
