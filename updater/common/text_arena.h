// Text kept in a few large blocks rather than one allocation per string:
// how tables of a hundred thousand paths stay small. What is stored stays
// where it is until the arena is cleared or destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace updater {

class TextArena {
public:
    // Copies `first` and then `second` side by side; the copy of `first`
    // starts at the pointer returned.
    const char* store(std::string_view first, std::string_view second = {});
    void clear();

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_used_ = 0;  // bytes taken in blocks_.back()
    std::size_t block_size_ = 0;  // size of blocks_.back()
};

}  // namespace updater
