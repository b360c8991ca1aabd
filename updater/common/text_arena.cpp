// The arena's blocks.
#include "updater/common/text_arena.h"

#include <algorithm>
#include <cstring>

namespace updater {
namespace {

// Large enough that a block's bookkeeping is lost in its bytes (about 700
// paths with a SHA-256 each), small enough that a table of a few files
// wastes little.
constexpr std::size_t kBlockSize = 64 * 1024;

}  // namespace

const char* TextArena::store(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    if (blocks_.empty() || block_size_ - block_used_ < size) {
        // Text larger than a block gets a block of its own size.
        block_size_ = std::max(kBlockSize, size);
        blocks_.push_back(std::make_unique<char[]>(block_size_));
        block_used_ = 0;
    }
    char* text = blocks_.back().get() + block_used_;
    if (!first.empty()) std::memcpy(text, first.data(), first.size());
    if (!second.empty()) std::memcpy(text + first.size(), second.data(), second.size());
    block_used_ += size;
    return text;
}

void TextArena::clear() {
    blocks_.clear();
    block_used_ = 0;
    block_size_ = 0;
}

}  // namespace updater
