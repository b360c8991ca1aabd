// Appending names to large blocks. A name never straddles two blocks, so a
// block's unused tail is at most one name long.
#include "updater/pack/name_store.h"

#include <algorithm>
#include <cstring>

namespace updater {
namespace {

constexpr std::size_t kBlockSize = 256 * 1024;

}  // namespace

std::string_view store_name(NameStore& store, std::string_view name) {
    const std::size_t need = name.size() + 1;
    if (store.blocks.empty() || store.size - store.used < need) {
        store.size = std::max(kBlockSize, need);
        store.blocks.push_back(std::make_unique<char[]>(store.size));
        store.used = 0;
    }
    char* at = store.blocks.back().get() + store.used;
    if (!name.empty()) std::memcpy(at, name.data(), name.size());
    at[name.size()] = '\0';
    store.used += need;
    return std::string_view(at, name.size());
}

}  // namespace updater
