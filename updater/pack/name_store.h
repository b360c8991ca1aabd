// The names of a build's files held in a few large blocks rather than one
// allocation each: a build of a hundred thousand files would otherwise spend
// more on the allocator's overhead than on the names themselves.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace updater {

struct NameStore {
    std::vector<std::unique_ptr<char[]>> blocks;  // never moved once made: views point into them
    std::size_t used = 0;                         // bytes taken in blocks.back()
    std::size_t size = 0;                         // size of blocks.back()
};

// A copy of `name` in `store`, followed by a NUL (for libzip, which takes C
// strings). The view stays valid while the store lives, moves included.
std::string_view store_name(NameStore& store, std::string_view name);

}  // namespace updater
