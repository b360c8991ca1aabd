// The deltas of all chains are fetched first, bundle by bundle, since they
// are small next to the files they rebuild and one fetch per bundle lets
// the range planner merge neighbours; then the files are rebuilt one at a
// time. A delta is written to its own file as it arrives and hashed on the
// way, so that no bytes the history does not vouch for reach librsync.
#include "updater/client/chain_staging.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "updater/common/path_text.h"
#include "updater/common/saturating.h"
#include "updater/delta/delta_rebuild.h"
#include "updater/hash/sha256.h"
#include "updater/index/entry_output.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The outcome for one delta, keyed in the maps below by its index in history.deltas. It starts as
// not usable, and `ok` is set only once the file is closed and its size and SHA-256 have matched.
struct FetchedDelta {
    fs::path path;
    bool ok = false;
    std::string why;  // when not ok
};

// The name comes from the delta's index in the history, not its place in a bundle, so deltas of
// different bundles share the work directory without clashing: index 7 becomes "7.delta".
fs::path delta_file(const fs::path& work_dir, std::size_t index) {
    return work_dir / (std::to_string(index) + ".delta");
}

// One delta's bytes into its file, hashed as they come.
struct DeltaOutput {
    // Closes the file on any path that leaves it open, such as a fetch cut off in the middle of a
    // span.
    FilePointer file{nullptr, &std::fclose};
    Sha256Stream sha256;
    std::uint64_t written = 0;
    bool failed = false;
};

// Fetches the deltas `wanted` from one bundle in a single request and records an outcome for each
// in `fetched`. It returns nothing, since a failure concerns only the chains that need these
// deltas; rebuild_chain reads the outcome and its reason later.
void fetch_bundle_deltas(const DeltaHistory& history, std::size_t bundle,
                         const std::vector<std::size_t>& wanted, const fs::path& work_dir,
                         const ChainFetcher& fetch, std::map<std::size_t, FetchedDelta>& fetched,
                         ChainStaging& staging) {
    const HistoryBundle& source = history.bundles[bundle];
    RangeFetch request;
    request.file_size = source.size;
    request.progress_name = source.location;
    // Spans go in the order of `wanted`, so the span number handed to the sink is also the
    // position in `wanted`. Changing one order without the other would write bytes under the wrong
    // delta.
    for (std::size_t index : wanted)
        request.spans.push_back({history.deltas[index].offset, history.deltas[index].stored_size});
    std::map<std::size_t, DeltaOutput> open;
    RangeSink sink;
    // Each span has its own file, hash and byte count, so a delta may arrive in pieces of any
    // size. The file is opened and the hash started at the span's first piece; false is kept for
    // local write trouble.
    sink.data = [&](std::size_t span, const char* data, std::size_t size, std::string& sink_error) {
        const std::size_t index = wanted[span];
        DeltaOutput& output = open[span];
        if (output.failed) return true;
        if (!output.file) {
            output.file.reset(open_file(delta_file(work_dir, index), "wb"));
            if (!output.file) {
                sink_error = "cannot write delta: " + path_text(delta_file(work_dir, index));
                return false;
            }
            sha256_start(output.sha256);
        }
        if (std::fwrite(data, 1, size, output.file.get()) != size) {
            sink_error = "cannot write delta: " + path_text(delta_file(work_dir, index));
            return false;
        }
        sha256_add(output.sha256, data, size);
        output.written += size;
        return true;
    };
    sink.done = [&](std::size_t span, std::string& sink_error) {
        const std::size_t index = wanted[span];
        const HistoryDelta& delta = history.deltas[index];
        DeltaOutput& output = open[span];
        FetchedDelta& result = fetched[index];
        result.path = delta_file(work_dir, index);
        // The file exists only if the data callback ran for this span, so without it there is
        // nothing to close or compare.
        if (!output.file) {
            sink_error = "cannot write delta: no bytes came for " + source.location;
            return false;
        }
        // Closing flushes what stdio still buffers, so a full disk may show only here. release()
        // gives up ownership first, or the deleter would close the same file a second time.
        const bool closed = std::fclose(output.file.release()) == 0;
        if (!closed) {
            sink_error = "cannot write delta: " + path_text(result.path);
            return false;
        }
        // A damaged or replaced bundle on the server: this delta is not
        // used, the others of the bundle may still be.
        if (output.written != delta.stored_size || sha256_finish_hex(output.sha256) != delta.delta_sha256) {
            // True lets the fetch go on to the other spans, while `ok` stays false and turns away
            // the chains that use this delta.
            result.why = "a delta in " + source.location + " does not match its sha256";
            return true;
        }
        result.ok = true;
        return true;
    };
    RangeFetchResult result;
    std::string fetch_error;
    const bool ok = fetch(source, request, sink, result, fetch_error);
    // Added whether or not the fetch succeeded, so the totals include what a failed request
    // reports as received.
    staging.fetched += result.fetched;
    staging.requests += result.requests;
    // Gives every wanted delta an entry, including those whose span never finished.
    for (std::size_t index : wanted) {
        FetchedDelta& delta = fetched[index];
        delta.path = delta_file(work_dir, index);
        if (!ok && delta.ok) continue;  // complete and checked before the fetch failed
        if (!ok) delta.why = "cannot fetch deltas from " + source.location + ": " + fetch_error;
    }
}

// The largest space one file's rebuild needs at a time: each step's output,
// with the step's base while it is an intermediate file.
std::uint64_t rebuild_space(const DeltaHistory& history, const DeltaChain& chain) {
    std::uint64_t most = 0;
    for (std::size_t k = 0; k < chain.steps.size(); ++k) {
        // With step outputs of 100, 300 and 50 bytes the needs are 100, 100 + 300 = 400 and 300 +
        // 50 = 350, so the result is 400. The first step counts no base, because that is the
        // installed file, already on disk.
        std::uint64_t need = history.deltas[chain.steps[k]].size;
        if (k > 0) need = saturating_add(need, history.deltas[chain.steps[k - 1]].size);
        most = std::max(most, need);
    }
    return most;
}

// Rebuilds one file through its chain; false with the reason in `why`.
bool rebuild_chain(Updater& updater, const DeltaHistory& history, const ChainedFile& file,
                   const std::map<std::size_t, FetchedDelta>& fetched, const fs::path& target,
                   const fs::path& work_dir, ChainStaging& staging, std::string& why) {
    // The whole chain is checked before any work is done, since one missing delta makes the
    // earlier steps useless. It also guarantees that the fetched.at() calls below find their
    // entries.
    for (std::size_t index : file.chain.steps) {
        const auto at = fetched.find(index);
        if (at == fetched.end() || !at->second.ok) {
            why = at == fetched.end() || at->second.why.empty() ? "a delta was not fetched" : at->second.why;
            return false;
        }
    }
    std::error_code ec;
    std::uint64_t available = 0;
    const std::uint64_t need = rebuild_space(history, file.chain);
    if (!available_space(work_dir, available, ec) || available < need) {
        why = "not enough free space to rebuild: need " + std::to_string(need) + " bytes, " +
              std::to_string(available) + " available";
        return false;
    }
    if (!make_directories(target.parent_path(), ec)) {
        why = "cannot create staging parent directory: " + ec.message();
        return false;
    }
    DeltaProgress progress;
    progress.reporter.sink = &updater.progress;
    progress.reporter.stage = "rebuild";
    progress.reporter.bytes = true;
    // The total is the output of all steps, not the size of the final file: steps producing 100
    // and 300 bytes give 400. One DeltaProgress is passed through every step, so the count runs
    // across the chain.
    for (std::size_t index : file.chain.steps) progress.reporter.total += history.deltas[index].size;
    report_progress(progress.reporter, file.entry.path, 0, true);

    // Two intermediate names taken in turn: a step's output never
    // overwrites its own base.
    const fs::path intermediate[2] = {work_dir / "step-a", work_dir / "step-b"};
    // The first base is the user's installed file. The flag below must stay false while `base`
    // points to it, because a true flag lets the loop delete the base.
    fs::path base = file.installed;
    bool base_is_intermediate = false;
    for (std::size_t k = 0; k < file.chain.steps.size(); ++k) {
        const HistoryDelta& delta = history.deltas[file.chain.steps[k]];
        const bool last = k + 1 == file.chain.steps.size();
        DeltaTarget step;
        step.name = file.entry.path;
        step.base = base;
        step.base_size = delta.base_size;
        step.base_sha256 = delta.base_sha256;
        // In a chain of three, step 1 writes step-a, step 2 reads step-a and writes step-b, and
        // step 3 reads step-b and writes the target. A chain of one goes straight from the
        // installed file to the target.
        step.output = last ? target : intermediate[k % 2];
        step.size = delta.size;
        step.sha256 = delta.sha256;
        bool matches = false;
        std::string shape_why;
        // Two different refusals: a false return has already put its reason in `why`, while a base
        // that was examined but does not match gives its reason in `shape_why`.
        if (!check_delta_base_shape(step, matches, shape_why, why)) return false;
        if (!matches) {
            why = "step " + std::to_string(k + 1) + "'s base: " + shape_why;
            return false;
        }
        FilePointer input(open_file(fetched.at(file.chain.steps[k]).path, "rb"), &std::fclose);
        if (!input) {
            why = "cannot read delta: " + path_text(fetched.at(file.chain.steps[k]).path);
            return false;
        }
        std::FILE* stream = input.get();
        // Returns the byte count, 0 at the end of the file and -1 on a read error. Bytes read
        // before an error are still handed over. The raw pointer stays valid because `input` lives
        // until the end of this step.
        const DeltaReader read = [stream](void* buffer, std::size_t capacity) -> std::int64_t {
            const std::size_t got = std::fread(buffer, 1, capacity, stream);
            if (got == 0 && std::ferror(stream)) return -1;
            return static_cast<std::int64_t>(got);
        };
        // rebuild_from_delta checks the output's size and SHA-256 before it
        // keeps it: a step's result is proven before it is the next base.
        if (!rebuild_from_delta(step, read, progress, why)) {
            why = "step " + std::to_string(k + 1) + " of " + std::to_string(file.chain.steps.size()) + ": " +
                  why;
            if (base_is_intermediate) remove_path(base, ec);
            return false;
        }
        ++staging.steps;
        // The old base goes only after the step has succeeded and before `base` moves on. This
        // frees its space and its name, which the step after next uses again.
        if (base_is_intermediate) remove_path(base, ec);
        base = step.output;
        base_is_intermediate = !last;
    }
    report_progress(progress.reporter, file.entry.path, progress.done, true);
    return true;
}

}  // namespace

// Goes through the needed entries in the index and puts the cheap tests first: file type, size,
// and whether the graph has any delta that fits. Only the files that pass are read in full for
// their hash, which the exact chain search needs.
void plan_chained_files(Updater& updater, const ChainGraph& graph, const FileIndexList& needed,
                        const fs::path& index_path, const fs::path& install_dir, unsigned max_steps,
                        std::vector<ChainedFile>& files) {
    files.clear();
    ListedEntries walk;
    std::string walk_error;
    if (!walk.open(index_path, needed, walk_error)) {
        updater.log("[Updater] No chains of deltas: " + walk_error);
        return;
    }
    for (;;) {
        std::size_t at = 0;
        bool ended = false;
        FileIndexEntry entry;
        if (!walk.next(at, entry, ended, walk_error)) {
            // Staging reads the same index next and fails on it with this
            // error; no chain is planned from a part of it.
            updater.log("[Updater] No chains of deltas: " + walk_error);
            files.clear();
            return;
        }
        if (ended) break;
        const fs::path installed = install_dir / path_from_utf8(entry.path);
        std::error_code ec;
        std::uint64_t size = 0;
        if (file_kind(installed, ec) != FileKind::regular || !file_size(installed, size, ec) ||
            !chain_may_exist(graph, entry, size))
            continue;
        std::string sha256;
        std::string error;
        if (!file_sha256_hex(installed, sha256, error)) {
            updater.log("[Updater] No chain of deltas for " + entry.path + ": " + error);
            continue;
        }
        ChainedFile file;
        // A chain must cost strictly less than the entry: 900 bytes against a stored size of 1000
        // is taken, 1000 against 1000 is not.
        if (!find_delta_chain(graph, sha256, size, entry.sha256, entry.size, max_steps, file.chain) ||
            file.chain.bytes >= entry.stored_size)
            continue;
        file.entry = entry;
        file.installed = installed;
        file.installed_sha256 = sha256;
        file.installed_size = size;
        files.push_back(std::move(file));
    }
}

// Works in three passes: sort out what is already staged, fetch the deltas the rest need, then
// rebuild file by file. A file that cannot be rebuilt goes to `fallbacks` and does not fail the
// call.
bool stage_chains(Updater& updater, const DeltaHistory& history, const std::vector<ChainedFile>& files,
                  const fs::path& staging_dir, const fs::path& work_dir, const ChainFetcher& fetch,
                  ChainStaging& staging, std::string& error, const std::atomic<bool>* cancel) {
    staging = ChainStaging();
    std::error_code ec;
    if (!remove_tree(work_dir, ec) || !make_directories(work_dir, ec)) {
        error = "cannot create directory: " + path_text(work_dir) + " (" + ec.message() + ")";
        return false;
    }
    // Removes the work directory on every return from here on, including a cancel. Rebuilt files
    // are outside its care, since they lie in the staging directory.
    struct WorkScope {
        fs::path path;
        ~WorkScope() {
            std::error_code ignored;
            remove_tree(path, ignored);
        }
    } scope{work_dir};

    // Points into `files`, which must stay unchanged until the call returns.
    std::vector<const ChainedFile*> pending;
    // A set, so a delta shared by several chains is fetched and counted once: chains {4, 7} and
    // {7, 9} need 4, 7 and 9.
    std::set<std::size_t> needed;
    std::uint64_t delta_bytes = 0;
    for (const ChainedFile& file : files) {
        if (staged_entry_is_intact(staging_dir / path_from_utf8(file.entry.path), file.entry)) {
            ++staging.kept;
            continue;
        }
        pending.push_back(&file);
        for (std::size_t index : file.chain.steps)
            if (needed.insert(index).second)
                delta_bytes = saturating_add(delta_bytes, history.deltas[index].stored_size);
    }
    std::map<std::size_t, FetchedDelta> fetched;
    std::uint64_t available = 0;
    // One reason for all pending files. When it is set, nothing is fetched and each file falls
    // back with this text.
    std::string space_why;
    if (!available_space(work_dir, available, ec))
        space_why = "cannot read free space: " + path_text(work_dir) + " (" + ec.message() + ")";
    else if (available < delta_bytes)
        space_why = "not enough free space for the deltas: need " + std::to_string(delta_bytes) + " bytes, " +
                    std::to_string(available) + " available";
    if (space_why.empty()) {
        // The history lists deltas by bundle and offset: the set's order.
        std::map<std::size_t, std::vector<std::size_t>> by_bundle;
        // The set yields ascending indexes, so each bundle's list comes out ascending too.
        for (std::size_t index : needed) by_bundle[history.deltas[index].bundle].push_back(index);
        for (const auto& bundle : by_bundle)
            fetch_bundle_deltas(history, bundle.first, bundle.second, work_dir, fetch, fetched, staging);
    }
    for (const ChainedFile* file : pending) {
        // Looked at before each file, so a rebuild that has begun runs to its end.
        if (cancel && cancel->load()) {
            error = "cancelled";
            return false;
        }
        std::string why = space_why;
        const fs::path target = staging_dir / path_from_utf8(file->entry.path);
        if (why.empty() && rebuild_chain(updater, history, *file, fetched, target, work_dir, staging, why)) {
            ++staging.rebuilt;
        } else {
            // Whatever lies under the target's name was not found intact, so it is removed before
            // the file is handed back for staging from its entry.
            remove_path(target, ec);
            staging.fallbacks.push_back({file->entry, why});
        }
    }
    // True even when every file fell back, so the caller has to stage what is in `fallbacks`.
    return true;
}

}  // namespace updater
