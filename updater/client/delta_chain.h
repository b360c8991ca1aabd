// Chains of deltas: for a large file that differs from the build, the
// shortest way in bytes from the installed file to the build's through the
// deltas the delta history lists, priced against the file's entry in the
// full bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "updater/index/delta_history.h"
#include "updater/index/file_index.h"

namespace updater {

// The most steps a chain may take, whatever the history lists: each step
// reads and writes the whole file once.
constexpr unsigned kMaxChainSteps = 64;

// The deltas of a history by the file each starts from, for repeated
// searches. `usable[i]` false leaves delta i out (its bundle cannot be
// reached); empty: every delta is usable.
struct ChainGraph {
    const DeltaHistory* history = nullptr;
    std::unordered_map<std::string, std::vector<std::size_t>> from;  // "<sha256>:<size>" -> deltas
    std::unordered_map<std::string, bool> results;                   // every "<sha256>:<size>" a delta gives
    std::unordered_map<std::uint64_t, bool> base_sizes;              // every base size
};

void build_chain_graph(const DeltaHistory& history, const std::vector<bool>& usable, ChainGraph& graph);

struct DeltaChain {
    std::vector<std::size_t> steps;  // indices into the history's deltas, base first
    std::uint64_t bytes = 0;         // the deltas' stored sizes together
};

// The chain of at most `max_steps` deltas from the file (from_sha256,
// from_size) to (to_sha256, to_size) whose deltas are fewest bytes together;
// false when there is none. Each step's base is the one before's result, no
// file is passed twice, and the first base is never the last result.
bool find_delta_chain(const ChainGraph& graph, const std::string& from_sha256, std::uint64_t from_size,
                      const std::string& to_sha256, std::uint64_t to_size, unsigned max_steps,
                      DeltaChain& chain);

// Whether any listed delta could end at `entry`'s file and start from a file
// of `installed_size` bytes: the test that decides whether the installed
// file is worth hashing for a chain.
bool chain_may_exist(const ChainGraph& graph, const FileIndexEntry& entry, std::uint64_t installed_size);

}  // namespace updater
