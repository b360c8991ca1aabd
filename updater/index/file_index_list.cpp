// The list's entries packed and unpacked.
#include "updater/index/file_index_list.h"

#include "updater/hash/sha256.h"
#include "updater/index/install_record.h"

namespace updater {

// Packs index entries into compact items and builds them back on reading. share_paths comes before
// the pushes it is to serve: push_back walks one cursor forward through the table, points at a
// path found there and stores others in the arena. operator[] makes a fresh entry from the item
// each time.
void FileIndexList::share_paths(const FileTable& table) {
    shared_ = table;
    shared_at_ = 0;
}

bool FileIndexList::push_back(const FileIndexEntry& entry) {
    Item item;
    if (!sha256_from_hex(entry.sha256, item.sha256) || entry.path.size() >= (1u << 24) || entry.method < 0 ||
        entry.method > 255)
        return false;
    while (shared_at_ < shared_.size() && shared_.path(shared_at_) < entry.path) ++shared_at_;
    // A path pushed out of order lies behind the cursor and is copied instead, which costs memory
    // but stays correct.
    item.path = shared_at_ < shared_.size() && shared_.path(shared_at_) == entry.path
                    ? shared_.path(shared_at_).data()
                    : text_.store(entry.path);
    item.path_size = static_cast<std::uint32_t>(entry.path.size()) & 0xffffffu;
    item.crc = entry.crc;
    item.size = entry.size;
    item.offset = entry.offset;
    item.stored_size = entry.stored_size;
    item.method = static_cast<std::uint32_t>(entry.method) & 0xffu;
    // Due at sizes 0, 1024, 2048: the entry with index 1024 goes to slot 0 of the second chunk.
    if (size_ % kChunkItems == 0) chunks_.push_back(std::make_unique<Item[]>(kChunkItems));
    chunks_.back()[size_ % kChunkItems] = item;
    ++size_;
    return true;
}

FileIndexEntry FileIndexList::operator[](std::size_t index) const {
    const Item& item = this->item(index);
    FileIndexEntry entry;
    entry.path.assign(item.path, item.path_size);
    entry.size = item.size;
    entry.sha256 = hex_text(item.sha256.data(), item.sha256.size());
    entry.crc = item.crc;
    entry.method = item.method;
    entry.offset = item.offset;
    entry.stored_size = item.stored_size;
    return entry;
}

}  // namespace updater
