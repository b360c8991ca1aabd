// Requests run together, so spans arrive interleaved across requests: one
// output per span being written, opened on its first bytes and closed on
// its last, never more than the requests in flight.
#include "updater/client/entry_staging.h"

#include <map>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/index/entry_output.h"

namespace updater {

bool stage_entries(const FileIndexList& entries, const std::set<std::string>* leave_out,
                   const fs::path& staging_dir, const RangeFetch& base, const RangeFetcher& fetch,
                   EntryStaging& staging, std::string& error) {
    staging = EntryStaging();
    // Positions in `entries`: a list of a hundred thousand entries is not
    // copied.
    std::vector<std::uint32_t> wanted;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (leave_out && !leave_out->empty() && leave_out->count(std::string(entries.path(i)))) continue;
        const FileIndexEntry entry = entries[i];
        const fs::path target = staging_dir / path_from_utf8(entry.path);
        if (staged_entry_is_intact(target, entry)) {
            ++staging.kept;
            continue;
        }
        if (entry.stored_size == 0) {
            // Nothing to fetch: an empty stored file is written as it is.
            EntryOutput output;
            if (!entry_output_start(output, entry, target, error) || !entry_output_finish(output, error))
                return false;
            ++staging.staged;
            continue;
        }
        wanted.push_back(static_cast<std::uint32_t>(i));
    }
    if (wanted.empty()) return true;

    RangeFetch request = base;
    request.spans.clear();
    request.spans.reserve(wanted.size());
    for (const std::uint32_t at : wanted)
        request.spans.push_back({entries.offset(at), entries.stored_size(at)});
    std::map<std::size_t, std::unique_ptr<EntryOutput>> open;
    RangeSink sink;
    sink.data = [&](std::size_t span, const char* data, std::size_t size, std::string& sink_error) {
        auto at = open.find(span);
        if (at == open.end()) {
            std::unique_ptr<EntryOutput> output(new EntryOutput());
            const FileIndexEntry entry = entries[wanted[span]];
            if (!entry_output_start(*output, entry, staging_dir / path_from_utf8(entry.path), sink_error))
                return false;
            at = open.emplace(span, std::move(output)).first;
        }
        return entry_output_add(*at->second, data, size, sink_error);
    };
    sink.done = [&](std::size_t span, std::string& sink_error) {
        const auto at = open.find(span);
        if (at == open.end()) {
            sink_error = "cannot stage " + std::string(entries.path(wanted[span])) + ": no bytes came";
            return false;
        }
        const bool finished = entry_output_finish(*at->second, sink_error);
        open.erase(at);
        if (finished) ++staging.staged;
        return finished;
    };
    const bool ok = fetch(request, sink, staging.fetch, error);
    for (auto& output : open) entry_output_abandon(*output.second);
    return ok;
}

}  // namespace updater
