// The client's preparation of an update, step by step through the module's
// own operations, so that a client linking the module and the command-line
// tool take the same path.
#include "updater/client/client_update.h"

#include <algorithm>
#include <set>

#include "updater/apply/apply_lock.h"
#include "updater/common/crc32.h"
#include "updater/common/guarded.h"
#include "updater/common/path_text.h"
#include "updater/delta/bundle_deltas.h"
#include "updater/documents/updater_state.h"
#include "updater/download/download.h"
#include "updater/download/download_check.h"
#include "updater/download/url_reference.h"
#include "updater/index/install_record.h"
#include "updater/index/install_scan.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/prepare/updater_dir.h"

namespace updater {
namespace {

bool locate_downloaded_bundle(const PlanBundle& bundle, const fs::path& downloads_dir, bool require_sha256,
                              fs::path& bundle_path, std::string& error) {
    return locate_download(bundle, "bundle", downloads_dir, require_sha256, bundle_path, error);
}

// Clears the staging directory when the preparation fails after staging
// began, on every return path: a failed preparation leaves nothing that a
// launch could take for the update, and no rebuilt multi-GiB files that
// would sit on the player's disk until the next run. `keep` is set once the
// staged update is complete.
struct StagingCleanup {
    fs::path staging_dir;
    fs::path entries_dir;  // set once the staging holds the fetched entries
    const std::atomic<bool>* cancel = nullptr;
    bool keep = false;
    ~StagingCleanup() {
        if (keep) return;
        clear_unlaunched_staging(staging_dir, entries_dir, cancel && cancel->load());
    }
};

// How long a launched helper may take to start and see its parent exit
// (up to 8 s of the parent's shutdown, the rest for a slow start) before it
// writes its apply lock.
constexpr std::int64_t kHandOffLimit100ns = 120LL * 10000000LL;

// A helper started by an earlier run reads the staging directory once its
// parent has exited, but shows itself (the apply lock) only then: until it
// does, its plan is the sign that it is coming. A plan older than the limit,
// or one that an apply lock or a failed marker has followed since, is not.
bool helper_still_starting(const fs::path& updater_dir, std::int64_t& age_seconds) {
    std::error_code ec;
    std::int64_t written = 0;
    const fs::path plan = updater_dir / "apply_plan.json";
    if (file_kind(plan, ec) != FileKind::regular || !last_write_time_100ns(plan, written, ec)) return false;
    const std::int64_t age = current_time_100ns() - written;
    if (age < 0 || age >= kHandOffLimit100ns) return false;
    for (const char* lock : {"apply.lock", "apply.failed.lock"}) {
        std::int64_t lock_written = 0;
        if (file_kind(updater_dir / lock, ec) == FileKind::regular &&
            last_write_time_100ns(updater_dir / lock, lock_written, ec) && lock_written >= written)
            return false;
    }
    age_seconds = age / 10000000LL;
    return true;
}

// The plan's table of the files the scan found wanting, read back from the
// index (paths and CRC-32s); the list is let go. When that is exactly
// `files` (an empty installation needs every file of the build) the plan
// shares that table instead of a copy of a hundred thousand paths. When
// every file of the index is wanting, the list goes first and the index is
// read whole: the list and the table (7 MB for 100,000 files in the 32-bit
// build) are then not held together.
bool needed_files_table(InstallScan& scan, const FileTable& files, FileTable& table, std::string& error) {
    const std::size_t wanting = scan.needed.size();
    const bool every_file = wanting == scan.file_count;
    ListedEntries walk;
    FileIndexReader whole;
    if (every_file) {
        scan.needed = FileIndexList();
        if (!whole.open(scan.index_path, error)) return false;
    } else if (!walk.open(scan.index_path, scan.needed, error)) {
        return false;
    }
    const std::string changed = "file index changed while in use: " + path_text(scan.index_path);
    FileTable own;
    bool same = wanting == files.size();
    for (std::size_t at = 0;; ++at) {
        std::size_t listed = 0;
        bool ended = false;
        FileIndexEntry entry;
        if (!(every_file ? whole.next(entry, ended, error) : walk.next(listed, entry, ended, error)))
            return false;
        if (every_file && (ended ? at != scan.file_count : at >= scan.file_count)) {
            error = changed;
            return false;
        }
        if (ended) break;
        const std::string crc = crc32_text(entry.crc);
        if (same && (entry.path != files.path(at) || crc != files.checksum(at))) {
            same = false;
            for (std::size_t i = 0; i < at; ++i) own.assign(files.path(i), files.checksum(i));
        }
        if (!same) own.assign(entry.path, crc);
    }
    table = same ? files : std::move(own);
    scan.needed = FileIndexList();
    return true;
}

bool is_cancelled(const ClientUpdateRequest& request, std::string& error) {
    if (!request.cancel || !request.cancel->load()) return false;
    error = "cancelled";
    return true;
}

// A fetch of spans that stops at the next bytes once the request is
// cancelled; whatever the fetcher made of the stop, it ends as "cancelled".
RangeFetcher cancellable_fetch(const RangeFetcher& fetch, const std::atomic<bool>* cancel) {
    if (!cancel) return fetch;
    return [fetch, cancel](const RangeFetch& spans, const RangeSink& sink, RangeFetchResult& result,
                           std::string& error) {
        RangeSink checked = sink;
        checked.data = [&sink, cancel](std::size_t span, const char* data, std::size_t size,
                                       std::string& data_error) {
            if (cancel->load()) {
                data_error = "cancelled";
                return false;
            }
            return sink.data(span, data, size, data_error);
        };
        const bool ok = fetch(spans, checked, result, error);
        if (!ok && cancel->load()) error = "cancelled";
        return ok;
    };
}

bool same_artifact(const DownloadArtifact& a, const DownloadArtifact& b) {
    return a.file == b.file && a.checksum == b.checksum && a.hash_algorithm == b.hash_algorithm &&
           a.size_bytes == b.size_bytes;
}

// Every file the index (or change list) at `index_path` lists, with its
// CRC-32, as a bundle's table of files.
bool index_files_table(const fs::path& index_path, FileTable& table, std::string& error) {
    FileIndexHeader header;
    table = FileTable();
    return read_file_index_file(
        index_path, header,
        [&table](const FileIndexEntry& entry, std::string&) {
            table.assign(entry.path, crc32_text(entry.crc));
            return true;
        },
        error);
}

// The full bundle with its table of files, which a caller that left the
// tables out of the manifest has read again for it. A manifest that lists
// the files in its index alone gets the table from the index the scan read:
// for a change list, the files it names (the others are as recorded).
bool full_bundle_with_files(const UpdateManifest& manifest, const ClientUpdateRequest& request,
                            const InstallScan* scan, PlanBundle& bundle, std::string& error) {
    bundle = manifest.full_archive_update;
    if (manifest.files_in_index) {
        if (!scan || scan->index_path.empty()) {
            error =
                "the full bundle's files are listed only in its file index, which is not in the downloads: " +
                manifest.file_index.file;
            return false;
        }
        return index_files_table(scan->index_path, bundle.files, error);
    }
    if (!request.read_file_tables) return true;
    UpdateManifest again;
    if (!request.read_file_tables(again, error)) return false;
    // Whatever was checked and fetched was checked against the first
    // reading: the second must describe the same build and bundles.
    if (again.build_number != manifest.build_number ||
        !same_artifact(again.full_archive_update, manifest.full_archive_update) ||
        again.full_archive_update.removed != manifest.full_archive_update.removed ||
        !same_artifact(again.archive_update, manifest.archive_update) ||
        !same_artifact(again.file_index, manifest.file_index)) {
        error = "manifest changed while in use: build " + std::to_string(again.build_number) +
                ", full bundle " + again.full_archive_update.file;
        return false;
    }
    bundle.files = std::move(again.full_archive_update.files);
    return true;
}

// The change list since the installed build, in the downloads directory
// and checked like a bundle, and the installation compared with it and
// with its record. False with `decisive` false (and the reason in `error`)
// when the whole index must decide instead: no list there, no record of
// that build, a recorded file not as recorded, a list that does not
// describe the manifest's build. `decisive` says a failure is the update's
// (a cancel, a file that cannot be read).
bool scan_change_list(Updater& updater, const UpdateManifest& manifest, const ChangeListRef& change,
                      const ClientUpdateRequest& request, const fs::path& updater_dir,
                      const fs::path& install_dir, const fs::path& downloads_dir,
                      std::int32_t installed_build, InstallScan& scan, bool& decisive, std::string& error) {
    decisive = false;
    PlanBundle list;
    static_cast<DownloadArtifact&>(list) = change.artifact;
    fs::path list_path;
    if (!locate_downloaded_bundle(list, downloads_dir, request.require_sha256, list_path, error))
        return false;
    RecordFile record;
    std::string why;
    if (!adopt_install_record(updater_dir, installed_build, record, why)) {
        error = why.empty() ? "no install record of build " + std::to_string(installed_build) : why;
        return false;
    }
    ScanOptions options;
    options.record = &record;
    options.cancel = request.cancel;
    if (!scan_installation(updater, list_path, install_dir, options, scan, error)) {
        // A cancel or an unreadable file ends the update as the whole index
        // would; what only the whole index can settle sends it there.
        decisive = scan.not_as_recorded.empty() &&
                   error.find("needs the install record") == std::string::npos &&
                   error.compare(0, 10, "file index") != 0;
        return false;
    }
    if (scan.header.since != installed_build || scan.header.build != manifest.build_number ||
        scan.header.bundle_file != manifest.full_archive_update.file ||
        scan.header.bundle_size != manifest.full_archive_update.size_bytes) {
        error = "change list does not describe the manifest's build: build " +
                std::to_string(scan.header.build) + " since " + std::to_string(scan.header.since) +
                ", bundle " + scan.header.bundle_file;
        return false;
    }
    return true;
}

// The manifest's index in the downloads directory, checked like a bundle,
// and the installation compared with it.
bool scan_for_update(Updater& updater, const UpdateManifest& manifest, const ClientUpdateRequest& request,
                     const fs::path& updater_dir, const fs::path& install_dir, const fs::path& downloads_dir,
                     std::int32_t installed_build, InstallScan& scan, std::string& error) {
    PlanBundle index;
    static_cast<DownloadArtifact&>(index) = manifest.file_index;
    fs::path index_path;
    if (!locate_downloaded_bundle(index, downloads_dir, request.require_sha256, index_path, error))
        return false;
    RecordFile record;
    std::string why;
    const bool has_record = adopt_install_record(updater_dir, installed_build, record, why);
    if (!has_record && !why.empty())
        updater.log("[Updater] Install record not used (" + why + "); every file of the build is hashed");
    ScanOptions options;
    options.record = has_record ? &record : nullptr;
    options.hash_all = request.repair;
    options.cancel = request.cancel;
    if (!scan_installation(updater, index_path, install_dir, options, scan, error)) return false;
    if (scan.header.build != manifest.build_number ||
        scan.header.bundle_file != manifest.full_archive_update.file ||
        scan.header.bundle_size != manifest.full_archive_update.size_bytes) {
        error = "file index does not describe the manifest's build: build " +
                std::to_string(scan.header.build) + ", bundle " + scan.header.bundle_file;
        return false;
    }
    return true;
}

// What chains of deltas bring, and how their bundles are read.
struct ChainSetup {
    DeltaHistory history;
    ChainGraph graph;
    std::vector<ChainedFile> files;
    ChainChoice choice;
    ChainFetcher fetch;
};

// The URL of a history's bundle: its location is relative to the folder of
// the manifest's build, and names a file there or in a folder beside it.
// The folder's name and the file's are each written as one path segment
// (escaped as a file name is), so a folder named with a blank or a "%"
// still reaches the server as named.
bool chain_bundle_url(const std::string& base_url, const std::string& location, std::string& url,
                      std::string& error) {
    const std::size_t slash = location.rfind('/');
    if (slash == std::string::npos) {
        url = artifact_url(base_url, location);
        return true;
    }
    // "../<folder>/<file>", as check_history_location allows only.
    std::string parent;
    if (!resolve_base_url(artifact_url(base_url, "manifest.json"), "../", parent, error)) return false;
    url = artifact_url(artifact_url(parent, location.substr(3, slash - 3)), location.substr(slash + 1));
    return true;
}

// Reads the manifest's delta history and finds the files worth a chain.
// Whatever is wrong with the history leaves every file to its entry, with
// one log line: chains only ever save bytes.
void plan_update_chains(Updater& updater, const UpdateManifest& manifest, const ClientUpdateRequest& request,
                        const fs::path& install_dir, const fs::path& downloads_dir, const InstallScan& scan,
                        ChainSetup& setup) {
    if (manifest.delta_history.file.empty() || scan.needed.empty()) return;
    if (request.fetch_entries && request.chain_base_url.empty()) return;
    fs::path path;
    std::string why;
    if (!locate_download(manifest.delta_history, "delta history", downloads_dir, request.require_sha256, path,
                         why) ||
        !read_delta_history_file(path, setup.history, why)) {
        updater.log("[Updater] No chains of deltas: " + why);
        return;
    }
    if (setup.history.build != manifest.build_number) {
        updater.log("[Updater] No chains of deltas: the delta history is of build " +
                    std::to_string(setup.history.build));
        return;
    }
    std::vector<bool> usable(setup.history.deltas.size(), true);
    if (request.fetch_entries) {
        const RangeFetcher fetch_entries = request.fetch_entries;
        const std::string base_url = request.chain_base_url;
        setup.fetch = [fetch_entries, base_url](const HistoryBundle& bundle, const RangeFetch& spans,
                                                const RangeSink& sink, RangeFetchResult& result,
                                                std::string& error) {
            RangeFetch fetch = spans;
            if (!chain_bundle_url(base_url, bundle.location, fetch.source, error)) return false;
            return fetch_entries(fetch, sink, result, error);
        };
    } else {
        // Bundles of earlier builds in the folders beside the manifest's:
        // only those there, whole, are used.
        std::vector<bool> present(setup.history.bundles.size(), false);
        for (std::size_t i = 0; i < present.size(); ++i) {
            std::error_code ec;
            std::uint64_t size = 0;
            const fs::path bundle = downloads_dir / path_from_utf8(setup.history.bundles[i].location);
            present[i] = file_kind(bundle, ec) == FileKind::regular && file_size(bundle, size, ec) &&
                         size == setup.history.bundles[i].size;
        }
        for (std::size_t i = 0; i < usable.size(); ++i) usable[i] = present[setup.history.deltas[i].bundle];
        setup.fetch = [&updater, downloads_dir](const HistoryBundle& bundle, const RangeFetch& spans,
                                                const RangeSink& sink, RangeFetchResult& result,
                                                std::string& error) {
            return read_ranges(updater, downloads_dir / path_from_utf8(bundle.location), spans, sink, result,
                               error);
        };
    }
    build_chain_graph(setup.history, usable, setup.graph);
    const unsigned steps =
        static_cast<unsigned>(std::min<std::size_t>(setup.history.bundles.size(), kMaxChainSteps));
    plan_chained_files(updater, setup.graph, scan.needed, scan.index_path, install_dir, steps, setup.files);
    for (const ChainedFile& file : setup.files) {
        setup.choice.paths.insert(file.entry.path);
        setup.choice.bytes += file.chain.bytes;
    }
}

// Stages the entries the scan found missing or differing into their own
// folder in the updater directory's downloads, then makes that folder the
// staging directory. False with `ranges_unsupported` set when the server
// does not serve ranges, or its ranges keep failing.
bool stage_needed_entries(Updater& updater, const UpdateManifest& manifest,
                          const ClientUpdateRequest& request, const fs::path& updater_dir,
                          const fs::path& downloads_dir, const fs::path& staging_dir, const InstallScan& scan,
                          const ChainSetup& chains, ClientUpdate& update, bool& ranges_unsupported,
                          std::string& error) {
    ranges_unsupported = false;
    const fs::path own_downloads = updater_dir / "downloads";
    const fs::path entries_dir = fetched_entries_dir(updater_dir, manifest);
    std::error_code ec;
    if (!make_directories(entries_dir, ec)) {
        error = "cannot create directory: " + path_text(entries_dir) + " (" + ec.message() + ")";
        return false;
    }
    // Entries folders of other builds are what cut runs left for builds
    // no longer offered.
    std::vector<fs::path> names;
    if (list_directory(own_downloads, names, ec)) {
        for (const fs::path& name : names) {
            const std::string text = path_to_utf8(name);
            if (name == entries_dir.filename() || text.size() < 8 ||
                text.compare(text.size() - 8, 8, ".entries") != 0)
                continue;
            std::error_code ignored;
            if (file_kind(own_downloads / name, ignored) == FileKind::directory)
                remove_tree(own_downloads / name, ignored);
        }
    }
    if (!check_free_space(own_downloads, scan.needed_bytes, "update", error)) return false;
    if (is_cancelled(request, error)) return false;
    RangeFetch base;
    base.file_size = manifest.full_archive_update.size_bytes;
    base.progress_name = manifest.full_archive_update.file;
    RangeFetcher fetch = request.fetch_entries;
    if (fetch) {
        base.source = request.full_bundle_url;
    } else {
        fs::path name;
        if (!to_safe_relative_path(manifest.full_archive_update.file, name, error)) return false;
        const fs::path bundle = downloads_dir / name.filename();
        fetch = [&updater, bundle](const RangeFetch& spans, const RangeSink& sink, RangeFetchResult& result,
                                   std::string& fetch_error) {
            return read_ranges(updater, bundle, spans, sink, result, fetch_error);
        };
    }
    fetch = cancellable_fetch(fetch, request.cancel);
    // The files whose chains staged them; the others come as entries.
    std::set<std::string> chained;
    if (!chains.files.empty()) {
        const fs::path work_dir = own_downloads / path_from_utf8(manifest.delta_history.file + ".chain");
        const ChainFetcher chain_fetch = chains.fetch;
        const std::atomic<bool>* cancel = request.cancel;
        const ChainFetcher checked =
            [chain_fetch, cancel](const HistoryBundle& bundle, const RangeFetch& spans, const RangeSink& sink,
                                  RangeFetchResult& result, std::string& fetch_error) {
                const RangeFetcher one = [&](const RangeFetch& f, const RangeSink& s, RangeFetchResult& r,
                                             std::string& e) { return chain_fetch(bundle, f, s, r, e); };
                return cancellable_fetch(one, cancel)(spans, sink, result, fetch_error);
            };
        if (!stage_chains(updater, chains.history, chains.files, entries_dir, work_dir, checked,
                          update.chains, error, request.cancel))
            return false;
        std::set<std::string> fell_back;
        for (const ChainFallback& fallback : update.chains.fallbacks) {
            updater.log("[Updater] Chain of deltas not used for " + fallback.entry.path + " (" +
                        fallback.why + "); fetching its entry from the full bundle");
            fell_back.insert(fallback.entry.path);
        }
        for (const std::string& path : chains.choice.paths)
            if (!fell_back.count(path)) chained.insert(path);
    }
    if (!stage_entries(scan.needed, scan.index_path, &chained, entries_dir, base, fetch, update.entries,
                       error)) {
        ranges_unsupported = update.entries.fetch.ranges_unsupported || update.entries.fetch.ranges_failing;
        return false;
    }
    if (!remove_tree(staging_dir, ec) || !rename_replace(entries_dir, staging_dir, ec)) {
        error = "cannot move the fetched files to the staging directory: " + path_text(staging_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    update.entries_dir = entries_dir;
    return true;
}

}  // namespace

fs::path fetched_entries_dir(const fs::path& updater_dir, const UpdateManifest& manifest) {
    return updater_dir / "downloads" / path_from_utf8(manifest.file_index.file + ".entries");
}

void clear_unlaunched_staging(const fs::path& staging_dir, const fs::path& entries_dir, bool cancelled) {
    std::error_code ec;
    // Nothing is written to the staging between the entries' move and the
    // launch, so what is there is exactly what was fetched and checked.
    if (cancelled && !entries_dir.empty() && file_kind(entries_dir, ec) == FileKind::missing && !ec &&
        rename_replace(staging_dir, entries_dir, ec))
        return;
    remove_tree(staging_dir, ec);
}

bool check_no_apply_running(const fs::path& updater_dir, std::string& error) {
    // A helper that is applying works from the staging directory that a
    // preparation would clear.
    if (is_apply_in_progress(updater_dir)) {
        error = "an update is being applied: " + path_text(apply_lock_path(updater_dir));
        return false;
    }
    std::int64_t starting_for = 0;
    if (helper_still_starting(updater_dir, starting_for)) {
        error = "an update helper was started " + std::to_string(starting_for) +
                " s ago and has not begun applying yet: " + path_text(updater_dir / "apply_plan.json");
        return false;
    }
    return true;
}

bool locate_download(const DownloadArtifact& artifact, const std::string& what, const fs::path& downloads_dir,
                     bool require_sha256, fs::path& path, std::string& error) {
    fs::path name;
    if (!to_safe_relative_path(artifact.file, name, error)) return false;
    if (name != name.filename()) {
        error = what + " name is not a plain file name: " + artifact.file;
        return false;
    }
    if (require_sha256 && ascii_lower(artifact.hash_algorithm) != "sha256") {
        error = artifact.file + ": checksum algorithm " + artifact.hash_algorithm +
                " refused for a signed update: sha256 needed";
        return false;
    }
    path = downloads_dir / name;
    return check_downloaded_bundle(path, artifact, error);
}

bool choose_update_bundle(const UpdateManifest& manifest, std::int32_t installed_build, PlanBundle& bundle,
                          bool& full, std::string& error) {
    const PlanBundle& patch = manifest.archive_update;
    full = !(installed_build > 0 && !patch.file.empty() && patch.from_build == installed_build);
    bundle = full ? manifest.full_archive_update : patch;
    if (bundle.file.empty()) {
        error = "manifest offers no bundle for build " + std::to_string(installed_build);
        return false;
    }
    return true;
}

const ChangeListRef* change_list_since(const UpdateManifest& manifest, std::int32_t installed_build) {
    if (installed_build <= 0 || manifest.file_index.file.empty()) return nullptr;
    for (const ChangeListRef& change : manifest.changes)
        if (change.since == installed_build) return &change;
    return nullptr;
}

bool has_install_record(const fs::path& updater_dir) {
    std::error_code ec;
    return file_kind(updater_dir / kInstallRecordName, ec) == FileKind::regular ||
           file_kind(updater_dir / kPendingInstallRecordName, ec) == FileKind::regular;
}

bool check_not_older(const UpdateManifest& manifest, std::int32_t installed_build, bool allow_downgrade,
                     std::string& error) {
    // A signed manifest of an older build is still the studio's: replaying it
    // would put back what a later build fixed.
    if (installed_build > 0 && manifest.build_number < installed_build && !allow_downgrade) {
        error = "manifest offers build " + std::to_string(manifest.build_number) +
                ", older than the installed build " + std::to_string(installed_build);
        return false;
    }
    return true;
}

static bool prepare_client_update_unguarded(Updater& updater, const UpdateManifest& manifest,
                                            const ClientUpdateRequest& request, ClientUpdate& update,
                                            std::string& error) {
    if (manifest.has_error) {
        error = "update server reports: " + manifest.error;
        return false;
    }
    std::error_code ec;
    fs::path install_dir;
    if (!absolute_path(request.install_dir, install_dir, ec)) {
        error = "cannot resolve installation directory: " + path_text(request.install_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    // Creating the updater directory would otherwise make an installation
    // out of a mistyped path.
    if (file_kind(install_dir, ec) != FileKind::directory) {
        error = "installation directory not found: " + path_text(install_dir);
        return false;
    }
    UpdaterDirs dirs;
    if (request.updater_dir.empty())
        dirs = prepare_updater_dir(install_dir, updater.log, true);
    else
        dirs.updater_dir = request.updater_dir;
    if (file_kind(dirs.updater_dir, ec) != FileKind::directory) {
        error = "cannot create updater directory: " + path_text(dirs.updater_dir);
        return false;
    }
    if (!check_no_apply_running(dirs.updater_dir, error)) return false;
    // A lock a helper left behind long ago is moved aside.
    if (!recover_stale_apply_lock(dirs.updater_dir, updater.log)) {
        error = "cannot move stale apply lock aside: " + path_text(apply_lock_path(dirs.updater_dir));
        return false;
    }
    const UpdaterState state = read_updater_state(dirs.updater_dir / "state.json");
    update.installed_build = state.valid ? state.installed_build : 0;
    if (request.repair) {
        if (manifest.file_index.file.empty()) {
            error = "repair needs a manifest with a file index";
            return false;
        }
        if (update.installed_build != manifest.build_number) {
            error = "repair needs the manifest of the installed build " +
                    (update.installed_build > 0 ? std::to_string(update.installed_build)
                                                : std::string("(unknown)")) +
                    "; it offers " + std::to_string(manifest.build_number);
            return false;
        }
    } else if (update.installed_build > 0 && update.installed_build == manifest.build_number) {
        update.up_to_date = true;
        return true;
    }
    if (!check_not_older(manifest, update.installed_build, request.allow_downgrade, error)) return false;

    fs::path downloads_dir;
    if (!absolute_path(request.downloads_dir, downloads_dir, ec)) {
        error = "cannot resolve downloads directory: " + path_text(request.downloads_dir) + " (" +
                ec.message() + ")";
        return false;
    }
    const fs::path staging_dir = dirs.updater_dir / "staging";
    PlanBundle bundle;
    std::vector<fs::path> downloaded;
    InstallScan scan;
    update.indexed = !manifest.file_index.file.empty();
    bool scanned = false;
    const ChangeListRef* change =
        request.repair ? nullptr : change_list_since(manifest, update.installed_build);
    if (update.indexed && change) {
        // What differs since the installed build, without the whole index,
        // when the installation is still what its record says.
        bool decisive = false;
        scanned = scan_change_list(updater, manifest, *change, request, dirs.updater_dir, install_dir,
                                   downloads_dir, update.installed_build, scan, decisive, error);
        if (!scanned) {
            if (decisive || is_cancelled(request, error)) return false;
            updater.log("[Updater] Change list since build " + std::to_string(update.installed_build) +
                        " not used (" + error + "); comparing with the whole file index");
            error.clear();
            scan = InstallScan();
            PlanBundle index;
            static_cast<DownloadArtifact&>(index) = manifest.file_index;
            fs::path index_path;
            std::string missing;
            if (request.fetch_bundle &&
                !locate_downloaded_bundle(index, downloads_dir, request.require_sha256, index_path,
                                          missing) &&
                !request.fetch_bundle(index, error))
                return false;
        }
        update.from_change_list = scanned;
    }
    if (update.indexed && !request.repair && !scanned) {
        // A client that downloads only the bundle it needs, as clients did
        // before builds had an index, still updates as it did; an index that
        // is there is checked before it is believed.
        fs::path index_name;
        std::string ignored;
        if (to_safe_relative_path(manifest.file_index.file, index_name, ignored) &&
            file_kind(downloads_dir / index_name, ec) == FileKind::missing) {
            updater.log("[Updater] No file index in the downloads (" + manifest.file_index.file +
                        "); choosing the bundle by the installed build");
            update.indexed = false;
        }
    }
    bool staged = false;
    if (update.indexed) {
        if (!scanned && !scan_for_update(updater, manifest, request, dirs.updater_dir, install_dir,
                                         downloads_dir, update.installed_build, scan, error))
            return false;
        if (scanned)
            updater.log("[Updater] Compared with the change list since build " +
                        std::to_string(update.installed_build) + ": " + std::to_string(scan.needed.size()) +
                        " of its " + std::to_string(scan.file_count) + " files needed, " +
                        std::to_string(scan.record_kept) + " other files as recorded");
        update.differing_files = scan.needed.size();
        update.obsolete_files = scan.obsolete.size();
        if (request.repair && scan.needed.empty()) {
            // What the scan saw is worth keeping: the next check need not
            // hash these files again.
            std::string ignored;
            write_record_after_scan(scan, dirs.updater_dir / kInstallRecordName, ignored);
            update.up_to_date = true;
            return true;
        }
        std::uint64_t full_size = 0;
        // Read in place only under a plain file name: the name comes from
        // the server.
        fs::path full_name;
        std::string unsafe;
        const bool plain_full = to_safe_relative_path(manifest.full_archive_update.file, full_name, unsafe) &&
                                full_name == full_name.filename();
        const fs::path local_full = downloads_dir / full_name;
        const bool entries_possible = static_cast<bool>(request.fetch_entries) ||
                                      (plain_full && file_size(local_full, full_size, ec) &&
                                       full_size == manifest.full_archive_update.size_bytes);
        ChainSetup chains;
        // An installation the change list found to be the patch's own base
        // takes the patch: its downloads left the delta history out.
        const bool patch_fits = update.from_change_list && !manifest.archive_update.file.empty() &&
                                manifest.archive_update.from_build == update.installed_build;
        if (!request.repair && entries_possible && !patch_fits)
            plan_update_chains(updater, manifest, request, install_dir, downloads_dir, scan, chains);
        if (!choose_update_route(manifest, request.repair ? 0 : update.installed_build, scan,
                                 entries_possible, update.route, error, &chains.choice))
            return false;
        if (request.repair && update.route.kind != UpdateRouteKind::entries)
            update.route.kind = UpdateRouteKind::full;
        updater.log("[Updater] Update through " + update.route.why);
        if (request.price_only) return true;
        if (update.route.kind == UpdateRouteKind::entries) {
            bool ranges_unsupported = false;
            if (stage_needed_entries(updater, manifest, request, dirs.updater_dir, downloads_dir, staging_dir,
                                     scan, chains, update, ranges_unsupported, error)) {
                staged = true;
                // The full bundle's own removed files stay: with them it brings
                // any installation of the previous build to this one.
                bundle = manifest.full_archive_update;
                FileTable files;
                if (!needed_files_table(scan, bundle.files, files, error)) {
                    std::error_code ignored;
                    remove_tree(staging_dir, ignored);
                    return false;
                }
                bundle.files = std::move(files);
                bundle.mode = "full";
                bundle.from_build = update.installed_build;
                bundle.to_build = manifest.build_number;
                update.full = true;
            } else if (ranges_unsupported) {
                updater.log("[Updater] Using the whole full bundle: " + error);
                update.route.kind = UpdateRouteKind::full;
                update.route.bytes = manifest.full_archive_update.size_bytes;
                update.route.why =
                    "the full bundle: " + byte_count_text(update.route.bytes) +
                    (update.entries.fetch.ranges_failing ? " (range requests keep failing there)"
                                                         : " (the server does not serve ranges)");
                error.clear();
            } else {
                return false;
            }
        }
    }
    if (request.price_only) {
        // Without an index only the bundle the installed build takes is a
        // choice; what it costs is what is not yet downloaded. Returned
        // before the staging directory is touched.
        if (!choose_update_bundle(manifest, update.installed_build, bundle, update.full, error)) return false;
        update.route.kind = update.full ? UpdateRouteKind::full : UpdateRouteKind::patch;
        update.route.bytes = download_bytes_missing(downloads_dir, bundle);
        update.route.full_bytes = manifest.full_archive_update.size_bytes;
        update.route.why = std::string(update.full ? "the full bundle: " : "the patch bundle: ") +
                           byte_count_text(bundle.size_bytes) + " (chosen by the installed build)";
        return true;
    }
    StagingCleanup cleanup{staging_dir, update.entries_dir, request.cancel};
    if (!staged) {
        if (update.indexed) {
            update.full = update.route.kind != UpdateRouteKind::patch;
            bundle = update.full ? manifest.full_archive_update : manifest.archive_update;
            if (bundle.file.empty()) {
                error = "manifest offers no bundle for build " + std::to_string(update.installed_build);
                return false;
            }
        } else if (!choose_update_bundle(manifest, update.installed_build, bundle, update.full, error)) {
            return false;
        }
        if (update.full &&
            !full_bundle_with_files(manifest, request, update.indexed ? &scan : nullptr, bundle, error))
            return false;
        fs::path bundle_path;
        // A client that downloads fetches the bundle the route chose only now.
        std::string why;
        if (!locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path, why)) {
            if (!update.indexed || !request.fetch_bundle) {
                error = why;
                return false;
            }
            if (!request.fetch_bundle(bundle, error) ||
                !locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path, error))
                return false;
        }
        downloaded.push_back(bundle_path);

        // Files left by an earlier, interrupted preparation are not part of this
        // bundle and must not be mistaken for it.
        if (!remove_tree(staging_dir, ec)) {
            error = "cannot clear staging directory: " + path_text(staging_dir) + " (" + ec.message() + ")";
            return false;
        }
        if (update.full && !check_no_delta_entries(bundle_path, error)) return false;
        if (is_cancelled(request, error)) return false;
        if (!updater.extract_bundle_to_staging(bundle_path, staging_dir, error, request.cancel)) return false;
        if (is_cancelled(request, error)) return false;
        if (!update.full) {
            DeltaFallback fallback;
            if (!rebuild_bundle_deltas(updater, bundle_path, install_dir, staging_dir, bundle,
                                       manifest.archive_update_deltas, fallback, error, request.cancel))
                return false;
            if (!fallback.path.empty()) {
                // The installation is not the build the patch was made from;
                // the full bundle brings any installation to the new build.
                updater.log("[Updater] Using the full bundle: " + fallback.path +
                            " is not the file the patch was made from (" + fallback.why + ")");
                if (!full_bundle_with_files(manifest, request, update.indexed ? &scan : nullptr, bundle,
                                            error))
                    return false;
                update.full = true;
                std::string why;
                if (bundle.file.empty())
                    why = "the manifest offers none";
                else if (locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path,
                                                  why))
                    why.clear();
                else if (request.fetch_bundle && request.fetch_bundle(bundle, why) &&
                         locate_downloaded_bundle(bundle, downloads_dir, request.require_sha256, bundle_path,
                                                  why))
                    why.clear();
                if (!why.empty()) {
                    error = "full bundle needed (" + fallback.path + ": " + fallback.why +
                            ") but unusable: " + why;
                    return false;
                }
                downloaded.push_back(bundle_path);
                if (!remove_tree(staging_dir, ec)) {
                    error = "cannot clear staging directory: " + path_text(staging_dir) + " (" +
                            ec.message() + ")";
                    return false;
                }
                if (!check_no_delta_entries(bundle_path, error)) return false;
                if (!updater.extract_bundle_to_staging(bundle_path, staging_dir, error, request.cancel))
                    return false;
            }
        }
    }
    if (request.repair) {
        // A repair puts back the build's files and touches nothing else.
        bundle.removed.clear();
    } else if (update.indexed) {
        // The files earlier builds installed that this one lacks: the
        // updater's own, so no one else will remove them.
        for (const std::string& path : scan.obsolete)
            if (std::find(bundle.removed.begin(), bundle.removed.end(), path) == bundle.removed.end())
                bundle.removed.push_back(path);
    }
    if (is_cancelled(request, error)) return false;
    if (!updater.verify_staged_bundle(staging_dir, bundle, error, request.cancel)) return false;
    if (is_cancelled(request, error)) return false;

    ApplyPlan& plan = update.plan;
    plan.install_dir = install_dir;
    plan.updater_dir = dirs.updater_dir;
    plan.staging_dir = staging_dir;
    if (!request.target_exe.empty() && !absolute_path(request.target_exe, plan.target_exe, ec)) {
        error =
            "cannot resolve game executable: " + path_text(request.target_exe) + " (" + ec.message() + ")";
        return false;
    }
    // Only bundles in the updater directory's own downloads are the module's
    // to consume: a file the caller handed over from elsewhere (pack's
    // output, a copy on a share) stays where it is after the apply. After a
    // fall-back to the full bundle both bundles are listed.
    std::error_code same_ec;
    const bool own_download = is_same_file(downloads_dir, dirs.updater_dir / "downloads", same_ec);
    plan.downloaded_bundles.clear();
    if (own_download) plan.downloaded_bundles = downloaded;
    plan.bundles = {bundle};
    plan.build_number = manifest.build_number;
    plan.platform = request.platform;
    plan.mapcache_content_id = manifest.mapcache_content_id;
    plan.restart = request.restart;
    if (update.indexed && !write_record_after_scan(scan, dirs.updater_dir / kPendingInstallRecordName, error))
        return false;
    cleanup.keep = true;
    return true;
}

bool prepare_client_update(Updater& updater, const UpdateManifest& manifest,
                           const ClientUpdateRequest& request, ClientUpdate& update, std::string& error) {
    return run_guarded("preparing the update", error, [&](std::string& inner_error) {
        return prepare_client_update_unguarded(updater, manifest, request, update, inner_error);
    });
}

}  // namespace updater
