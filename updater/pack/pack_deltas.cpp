// Choosing and making the deltas of a patch bundle. Entry names are numbered
// in the order of the files' names, so that the same builds give the same
// bundle; the delta files stay in the work directory until the bundle writer
// has copied them.
#include "updater/pack/pack_deltas.h"

#include "updater/common/crc32.h"
#include "updater/common/parallel_files.h"
#include "updater/common/path_text.h"
#include "updater/delta/delta_folder.h"
#include "updater/delta/delta_make.h"
#include "updater/platform/fs.h"

namespace updater {

std::uint64_t bundle_entry_bytes(const BuildFile& file) {
    return file.deflate ? file.deflated_size : file.size;
}

std::uint64_t pack_delta_read_bytes(const std::vector<DeltaCandidate>& candidates) {
    std::uint64_t total = 0;
    for (const DeltaCandidate& candidate : candidates)
        if (candidate.target->size >= kMinDeltaFileSize)
            total += candidate.base->size + candidate.target->size;
    return total;
}

bool make_pack_deltas(const std::vector<DeltaCandidate>& candidates, const fs::path& work_dir, unsigned jobs,
                      PackDeltas& deltas, std::atomic<std::uint64_t>* read_bytes,
                      const std::function<void()>& tick, std::string& error) {
    // The candidates worth a try, numbered in name order whichever thread
    // makes which delta, so that entry names never depend on the jobs.
    std::vector<const DeltaCandidate*> tried;
    for (const DeltaCandidate& candidate : candidates)
        if (candidate.target->size >= kMinDeltaFileSize) tried.push_back(&candidate);
    std::vector<MadeDelta> made(tried.size());
    // Each delta is made where its entry's name puts it below the work
    // directory, so that the bundle writer finds it as it finds a build file.
    deltas.root = std::make_unique<fs::path>(work_dir);
    const auto entry_name = [&](std::size_t index) {
        return std::string(kDeltaFolder) + std::to_string(index + 1) + ".delta";
    };
    const auto delta_path = [&](std::size_t index) { return work_dir / path_from_utf8(entry_name(index)); };
    if (!tried.empty()) {
        std::error_code ec;
        const fs::path folder = work_dir / path_from_utf8(kDeltaFolder);
        if (!make_directories(folder, ec)) {
            error = "cannot create delta work directory: " + path_text(folder) + " (" + ec.message() + ")";
            return false;
        }
    }
    const auto task = [&](std::size_t index, unsigned, std::string& task_error) {
        const DeltaCandidate& candidate = *tried[index];
        if (!make_file_delta(build_file_path(*candidate.base), build_file_path(*candidate.target),
                             delta_path(index), made[index], read_bytes, task_error))
            return false;
        if (made[index].target_size != candidate.target->size ||
            made[index].base_size != candidate.base->size) {
            task_error = "build file changed while packing: " + std::string(candidate.target->name);
            return false;
        }
        return true;
    };
    if (!for_each_file_in_parallel(tried.size(), jobs == 0 ? default_pack_jobs() : jobs, task, tick, error))
        return false;

    for (std::size_t index = 0; index < tried.size(); ++index) {
        const BuildFile& target = *tried[index]->target;
        const MadeDelta& delta = made[index];
        const std::uint64_t whole = bundle_entry_bytes(target);
        if (delta.size * 100 >= whole * kMaxDeltaPercent) {
            std::error_code ec;
            remove_path(delta_path(index), ec);
            continue;
        }
        BuildFile entry;
        entry.name = store_name(deltas.names, entry_name(index));
        entry.root = deltas.root.get();
        entry.size = delta.size;
        entry.crc = delta.crc;
        entry.deflate = false;  // zstd already
        FileDelta record;
        record.path = std::string(target.name);
        record.base_sha256 = delta.base_sha256;
        record.base_size = delta.base_size;
        record.sha256 = delta.sha256;
        record.size = delta.target_size;
        record.delta = std::string(entry.name);
        record.delta_size = delta.size;
        deltas.whole_bytes += whole;
        deltas.delta_bytes += delta.size;
        deltas.entries.push_back(std::move(entry));
        deltas.deltas.push_back(std::move(record));
    }
    return true;
}

}  // namespace updater
