// The routes are priced in the bytes each fetches; the time to apply is
// about the same for all three, since the helper installs whole files
// either way.
#include "updater/client/update_route.h"

#include <cstdio>

namespace updater {

// Compares the byte counts of the possible downloads and fills one UpdateRoute with the cheapest
// and a sentence explaining it. choose_update_route first rules out a patch that does not fit,
// then prices the differing files by the range requests planned for them, and last tests entries,
// patch and full in that order. entry_spans builds the spans for that plan when some entries must
// be left out, and reads the index only when there are paths to exclude. byte_count_text serves
// the wording alone; the comparisons use exact bytes.
bool entry_spans(const FileIndexList& entries, const fs::path& index_path,
                 const std::set<std::string>* leave_out, std::vector<ByteSpan>& spans, std::string& error) {
    spans.clear();
    spans.reserve(entries.size());
    if (!leave_out || leave_out->empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries.stored_size(i) > 0) spans.push_back({entries.offset(i), entries.stored_size(i)});
        return true;
    }
    // The paths are in the index.
    return visit_listed_entries(
        index_path, entries,
        [&](std::size_t, const FileIndexEntry& entry, std::string&) {
            if (entry.stored_size > 0 && !leave_out->count(entry.path))
                spans.push_back({entry.offset, entry.stored_size});
            return true;
        },
        error);
}

// Divides by 1024 until the value drops below 1024, then prints about three digits: 1536 gives
// "1.50 KiB", 20480 gives "20.0 KiB" and 314572800 gives "300 MiB".
std::string byte_count_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // The bound on unit keeps the index inside the four names, so larger amounts stay in TiB: 2
    // PiB reads "2048 TiB".
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text,
                  value < 10    ? "%.2f %s"
                  : value < 100 ? "%.1f %s"
                                : "%.0f %s",
                  value, units[unit]);
    return text;
}

bool choose_update_route(const UpdateManifest& manifest, std::int32_t installed_build,
                         const InstallScan& scan, bool entries_possible, UpdateRoute& route,
                         std::string& error, const ChainChoice* chains) {
    const PlanBundle& patch = manifest.archive_update;
    const PlanBundle& full = manifest.full_archive_update;
    route = UpdateRoute();
    route.full_bytes = full.size_bytes;

    // An unknown build (0) is refused before the comparison, so it cannot match a from_build that
    // is 0 too.
    bool patch_fits = installed_build > 0 && !patch.file.empty() && patch.from_build == installed_build;
    std::string patch_misfit;
    if (patch_fits && !scan.needed.empty()) {
        const auto brought = [&](std::size_t, const FileIndexEntry& entry, std::string&) {
            // Only the first path the patch lacks is kept, for the message at the end; an empty
            // patch_misfit means that none was found.
            if (patch_misfit.empty() && !patch.files.count(entry.path)) patch_misfit = entry.path;
            return true;
        };
        if (!visit_listed_entries(scan.index_path, scan.needed, brought, error)) return false;
        patch_fits = patch_misfit.empty();
    }
    std::uint64_t entries_bytes = 0;
    if (entries_possible) {
        std::vector<ByteSpan> spans;
        std::vector<RangeRequest> requests;
        // Without chains or empty files every entry is priced as the list
        // holds it: lent rather than copied (1.6 MB for 100,000 files).
        const FileIndexList& needed = scan.needed;
        bool copy = chains && !chains->paths.empty();
        // The lent form passes entries on as they are, so one empty file is enough to need the
        // copy, where entry_spans drops it.
        for (std::size_t i = 0; i < needed.size() && !copy; ++i) copy = needed.stored_size(i) == 0;
        if (copy && !entry_spans(needed, scan.index_path, chains ? &chains->paths : nullptr, spans, error))
            return false;
        const SpanSource lent(needed.size(), [&needed](std::size_t i) {
            return ByteSpan{needed.offset(i), needed.stored_size(i)};
        });
        if (!plan_range_requests(copy ? SpanSource(spans) : lent, requests, error)) return false;
        // The price is the length of the requests, not the sum of the spans, so bytes a request
        // covers beyond the files' data count too.
        for (const RangeRequest& request : requests) entries_bytes += request.length;
        // Files in chains were left out of the spans above, so they are counted once: requests of
        // 700000 bytes and chains of 50000 make 750000.
        if (chains) entries_bytes += chains->bytes;
    }
    const bool chained = entries_possible && chains && !chains->paths.empty();
    const std::string chain_text =
        chained
            ? " (" + std::to_string(chains->paths.size()) + (chains->paths.size() == 1 ? " file" : " files") +
                  " through chains of deltas: " + byte_count_text(chains->bytes) + ")"
            : std::string();

    const std::string files =
        std::to_string(scan.needed.size()) + (scan.needed.size() == 1 ? " file" : " files");
    // A patch that does not fit, or a full bundle without a file, sets no limit here. With entries
    // and patch both at 40 MiB and full at 900 MiB, the entries win.
    if (entries_possible && (!patch_fits || entries_bytes <= patch.size_bytes) &&
        (full.file.empty() || entries_bytes <= full.size_bytes)) {
        route.kind = UpdateRouteKind::entries;
        route.bytes = entries_bytes;
        route.why = "the " + files + " that differ, by range from the full bundle" + chain_text + ": " +
                    byte_count_text(entries_bytes);
        if (patch_fits)
            route.why += " against " + byte_count_text(patch.size_bytes) + " for the patch and " +
                         byte_count_text(full.size_bytes) + " for the full bundle";
        else
            route.why += " against " + byte_count_text(full.size_bytes) + " for the full bundle";
        return true;
    }
    // The entries need no second comparison: if they lost to the full bundle alone, the patch
    // costs at least as much as they do and fails this test as well.
    if (patch_fits && (full.file.empty() || patch.size_bytes <= full.size_bytes)) {
        route.kind = UpdateRouteKind::patch;
        route.bytes = patch.size_bytes;
        route.why = "the patch bundle from build " + std::to_string(installed_build) + ": " +
                    byte_count_text(patch.size_bytes) + " against " + byte_count_text(full.size_bytes) +
                    " for the full bundle";
        if (entries_possible) route.why += " and " + byte_count_text(entries_bytes) + " by range";
        return true;
    }
    route.kind = UpdateRouteKind::full;
    route.bytes = full.size_bytes;
    route.why = "the full bundle: " + byte_count_text(full.size_bytes);
    if (entries_possible)
        route.why += " against " + byte_count_text(entries_bytes) + " by range";
    else
        route.why += " (the " + files + " that differ cannot be fetched alone)";
    // Set only when the base build matched, so this explains why a patch for the right build was
    // passed over.
    if (!patch_misfit.empty())
        route.why += "; the patch does not bring " + patch_misfit + ", which differs here";
    return true;
}

}  // namespace updater
