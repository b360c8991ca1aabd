// Counting an apply run's progress over the whole plan.
#include "updater/apply/apply_progress.h"

#include <memory>
#include <utility>

#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"

namespace updater {
namespace {

struct RunCounts {
    ProgressSink sink;
    ProgressRecord out;  // reused: a block's report allocates nothing
    std::uint64_t entries_total = 0;
    std::uint64_t entries_started = 0;
    std::uint64_t deletes_total = 0;
    std::uint64_t deletes_started = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t bytes_finished = 0;  // of the files before the current one
    std::uint64_t current_done = 0;    // bytes of the current file so far
};

// One size query per staged file, before anything is installed: the bar's
// whole length must be known from its start. Paths that the path policy
// refuses are left out here; the pass itself reports them.
std::uint64_t staged_bytes(const ApplyPlan& plan) {
    std::uint64_t total = 0;
    for (const PlanBundle& bundle : plan.bundles) {
        for (const auto& entry : bundle.files) {
            fs::path relative;
            std::string ignored;
            if (!to_safe_relative_path(entry.first, relative, ignored)) continue;
            std::uint64_t size = 0;
            std::error_code ec;
            if (file_size(plan.staging_dir / relative, size, ec)) total += size;
        }
    }
    return total;
}

double percent_of(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 100.0;
    return done >= total ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
}

void pass_on(RunCounts& counts, const ProgressRecord& in) {
    ProgressRecord& out = counts.out;
    if (out.name != in.name) out.name = in.name;
    out.stage = in.stage;
    out.bytes = in.bytes;
    if (in.stage == "install" && in.bytes) {
        counts.current_done = in.done;
        out.done = counts.bytes_finished + in.done;
        if (counts.bytes_total < out.done) counts.bytes_total = out.done;
        out.total = counts.bytes_total;
    } else if (in.stage == "install") {
        counts.bytes_finished += counts.current_done;
        counts.current_done = 0;
        out.done = ++counts.entries_started;
        out.total = counts.entries_total;
    } else if (in.stage == "delete") {
        out.done = ++counts.deletes_started;
        out.total = counts.deletes_total;
    } else {
        out.done = in.done;
        out.total = in.total;
    }
    out.percent = in.stage == "install"
                      ? percent_of(counts.bytes_finished + counts.current_done, counts.bytes_total)
                      : percent_of(out.done, out.total);
    counts.sink(out);
}

}  // namespace

ProgressSink whole_run_progress(const ApplyPlan& plan, ProgressSink sink) {
    auto counts = std::make_shared<RunCounts>();
    counts->sink = std::move(sink);
    for (const PlanBundle& bundle : plan.bundles) {
        counts->entries_total += bundle.files.size();
        counts->deletes_total += bundle.removed.size();
    }
    counts->bytes_total = staged_bytes(plan);
    return [counts](const ProgressRecord& record) { pass_on(*counts, record); };
}

}  // namespace updater
