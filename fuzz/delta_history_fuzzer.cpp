// Fuzz target for the delta history a client reads before it looks for
// chains: what a broken pack or a hostile signer could hand it. The input is
// read as the gzip file itself and as text gzipped here, so that the line
// checks are reached by inputs that are not valid gzip. A history the reader
// lets through must keep the promises the chain search builds on, and every
// chain found in it must be one: each step's base the step before's result,
// no file passed twice, within the bound, the bytes its deltas' sum.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/gzip_input.h"
#include "updater/client/delta_chain.h"
#include "updater/index/delta_history.h"

namespace {

void check_chains(const updater::DeltaHistory& history) {
    updater::ChainGraph graph;
    updater::build_chain_graph(history, {}, graph);
    const std::size_t tries = std::min<std::size_t>(history.deltas.size(), 16);
    for (std::size_t from = 0; from < tries; ++from) {
        for (std::size_t to = 0; to < tries; ++to) {
            const updater::HistoryDelta& start = history.deltas[from];
            const updater::HistoryDelta& goal = history.deltas[to];
            updater::DeltaChain chain;
            const unsigned bound = 4;
            if (!updater::find_delta_chain(graph, start.base_sha256, start.base_size, goal.sha256, goal.size,
                                           bound, chain))
                continue;
            if (chain.steps.empty() || chain.steps.size() > bound) std::abort();
            std::set<std::string> passed{start.base_sha256 + ":" + std::to_string(start.base_size)};
            std::string at_sha = start.base_sha256;
            std::uint64_t at_size = start.base_size;
            std::uint64_t bytes = 0;
            for (std::size_t index : chain.steps) {
                const updater::HistoryDelta& step = history.deltas.at(index);
                if (step.base_sha256 != at_sha || step.base_size != at_size) std::abort();
                if (!passed.insert(step.sha256 + ":" + std::to_string(step.size)).second) std::abort();
                at_sha = step.sha256;
                at_size = step.size;
                bytes += step.stored_size;
            }
            if (at_sha != goal.sha256 || at_size != goal.size || bytes != chain.bytes) std::abort();
        }
    }
}

void read(const std::string& bytes) {
    updater::DeltaHistory history;
    std::string error;
    if (!updater::read_delta_history_bytes(bytes.data(), bytes.size(), history, error)) {
        if (error.empty()) std::abort();
        return;
    }
    if (history.build <= 0) std::abort();
    for (std::size_t i = 0; i < history.bundles.size(); ++i) {
        const updater::HistoryBundle& bundle = history.bundles[i];
        if (bundle.from_build >= bundle.to_build || bundle.to_build > history.build) std::abort();
        if (i > 0 && history.bundles[i - 1].to_build >= bundle.to_build) std::abort();
        std::string why;
        if (!updater::check_history_location(bundle.location, why)) std::abort();
    }
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < history.deltas.size(); ++i) {
        const updater::HistoryDelta& delta = history.deltas[i];
        if (delta.bundle >= history.bundles.size() || delta.base_sha256 == delta.sha256 ||
            delta.stored_size == 0)
            std::abort();
        if (i > 0 && history.deltas[i - 1].bundle == delta.bundle && delta.offset < end) std::abort();
        if (delta.offset + delta.stored_size > history.bundles[delta.bundle].size) std::abort();
        end = delta.offset + delta.stored_size;
    }
    check_chains(history);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read(std::string(reinterpret_cast<const char*>(data), size));
    read(gzip_input(data, size));
    return 0;
}
