// The search goes round by round, round k holding the cheapest way to each
// file in exactly k steps, for at most max_steps rounds: bounded whatever
// the history holds, and a loop can never be the cheapest way anywhere
// since every delta costs at least one byte. The path found is still
// walked for a repeated file before it is believed.
#include "updater/client/delta_chain.h"

#include <set>

#include "updater/common/saturating.h"

namespace updater {
namespace {

std::string node_key(const std::string& sha256, std::uint64_t size) {
    return sha256 + ":" + std::to_string(size);
}

struct Reached {
    std::uint64_t bytes = 0;
    std::size_t delta = 0;  // the step that reached it
};

}  // namespace

void build_chain_graph(const DeltaHistory& history, const std::vector<bool>& usable, ChainGraph& graph) {
    graph = ChainGraph();
    graph.history = &history;
    for (std::size_t i = 0; i < history.deltas.size(); ++i) {
        if (!usable.empty() && (i >= usable.size() || !usable[i])) continue;
        const HistoryDelta& delta = history.deltas[i];
        graph.from[node_key(delta.base_sha256, delta.base_size)].push_back(i);
        graph.results[node_key(delta.sha256, delta.size)] = true;
        graph.base_sizes[delta.base_size] = true;
    }
}

bool chain_may_exist(const ChainGraph& graph, const FileIndexEntry& entry, std::uint64_t installed_size) {
    return graph.base_sizes.count(installed_size) > 0 &&
           graph.results.count(node_key(entry.sha256, entry.size)) > 0;
}

bool find_delta_chain(const ChainGraph& graph, const std::string& from_sha256, std::uint64_t from_size,
                      const std::string& to_sha256, std::uint64_t to_size, unsigned max_steps,
                      DeltaChain& chain) {
    chain = DeltaChain();
    if (graph.history == nullptr) return false;
    const std::vector<HistoryDelta>& deltas = graph.history->deltas;
    const std::string start = node_key(from_sha256, from_size);
    const std::string goal = node_key(to_sha256, to_size);
    if (start == goal) return false;
    std::vector<std::unordered_map<std::string, Reached>> rounds(1);
    rounds[0][start] = Reached();
    std::size_t best_round = 0;
    std::uint64_t best_bytes = UINT64_MAX;
    for (unsigned k = 1; k <= max_steps && !rounds.back().empty(); ++k) {
        std::unordered_map<std::string, Reached> next;
        for (const auto& at : rounds.back()) {
            const auto out = graph.from.find(at.first);
            if (out == graph.from.end()) continue;
            for (std::size_t index : out->second) {
                const HistoryDelta& delta = deltas[index];
                const std::string result = node_key(delta.sha256, delta.size);
                // Back to the start is never part of a way forward.
                if (result == start) continue;
                const std::uint64_t bytes = saturating_add(at.second.bytes, delta.stored_size);
                const auto known = next.find(result);
                if (known == next.end() || bytes < known->second.bytes) next[result] = Reached{bytes, index};
            }
        }
        const auto reached = next.find(goal);
        if (reached != next.end() && reached->second.bytes < best_bytes) {
            best_bytes = reached->second.bytes;
            best_round = k;
        }
        rounds.push_back(std::move(next));
    }
    if (best_round == 0) return false;

    std::vector<std::size_t> steps(best_round);
    std::set<std::string> passed{goal};
    std::string node = goal;
    for (std::size_t k = best_round; k > 0; --k) {
        const auto at = rounds[k].find(node);
        if (at == rounds[k].end()) return false;
        const HistoryDelta& delta = deltas[at->second.delta];
        steps[k - 1] = at->second.delta;
        node = node_key(delta.base_sha256, delta.base_size);
        if (!passed.insert(node).second) return false;
    }
    if (node != start) return false;
    chain.steps = std::move(steps);
    chain.bytes = best_bytes;
    return true;
}

}  // namespace updater
