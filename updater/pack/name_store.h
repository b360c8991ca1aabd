// The names of a build's files held in a few large blocks rather than one
// allocation each: a build of a hundred thousand files would otherwise spend
// more on the allocator's overhead than on the names themselves.
#pragma once

#include <string_view>

#include "updater/common/text_arena.h"

namespace updater {

using NameStore = TextArena;

// A copy of `name` in `store`, followed by a NUL (for libzip, which takes C
// strings). The view stays valid while the store lives, moves included.
inline std::string_view store_name(NameStore& store, std::string_view name) {
    return {store.store(name, std::string_view("", 1)), name.size()};
}

}  // namespace updater
