// From a studio's build to what the client downloads: the bundles of an
// update and the manifest that describes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

struct PackRequest {
    fs::path new_build_dir;
    fs::path out_dir;
    std::int32_t build_number = 0;  // > 0
    fs::path previous_build_dir;    // empty: no patch bundle
    std::int32_t from_build =
        0;  // the previous build's number; > 0 and != build_number with a previous build
    std::string base_url = "./";  // the manifest's "url"
    std::string expires;          // the manifest's "expires" (UTC, RFC 3339); empty: none
    fs::path helper_exe;          // shipped as the manifest's "helper"; empty: none
    unsigned jobs = 0;            // threads that read and compress; 0: one per core
    fs::path signing_key;         // never packed under any name (a link, a hard link, a copy); empty: none
    // The output folders of earlier builds, for the delta history (see
    // pack_history.h); empty: none is written.
    fs::path history_dir;
    unsigned history_builds = 8;  // patch bundles the history lists, the new build's own among them
    // List every file in the manifest as well as in the index (the full
    // bundle's and the root's tables, under the keys clients that read only
    // those know), for players whose client predates manifests without them.
    bool manifest_tables = false;
};

struct PackSummary {
    std::uint64_t files_added = 0;  // all files of the build when there is no previous one
    std::uint64_t files_changed = 0;
    std::uint64_t files_removed = 0;
    std::uint64_t files_unchanged = 0;
    std::uint64_t patch_bytes = 0;        // the changed files whole, deltas counted as their files
    std::uint64_t patch_zip_bytes = 0;    // the patch bundle's size
    std::uint64_t delta_files = 0;        // changed files that went as deltas
    std::uint64_t delta_whole_bytes = 0;  // what those files would have taken in the bundle whole
    std::uint64_t delta_bytes = 0;        // what their deltas take
    std::uint64_t full_bytes = 0;
    std::uint64_t full_zip_bytes = 0;
    std::vector<std::string> protected_names;  // left out of the bundles
    std::vector<std::string> history_bundles;  // patch bundles the delta history relies on (locations)
    std::uint64_t history_deltas = 0;          // deltas it lists
    UpdateManifest manifest;                   // as written
    fs::path manifest_path;
};

// The name a pack run gives each bundle in the output directory and the
// manifest: "build-<to>-from-<from>.zip" for the patch, "build-<to>-full.zip"
// for the full bundle.
std::string patch_bundle_name(std::int32_t from_build, std::int32_t to_build);
std::string full_bundle_name(std::int32_t to_build);

// Packs the new build (and the difference from the previous one) into
// `out_dir`: the bundles (with SHA-256 checksums), the helper when one is
// given (under helper_file_name(), with its SHA-256 and version), then
// "manifest.json". The bundles are written as "<name>.partial" and take
// their names only once everything else has passed, just before the
// manifest; a run that fails removes them, and the file index and delta
// history it wrote, so no bundle is left that looks complete without its
// manifest. Every name of both builds is judged before anything is
// written, so a refused build leaves the output directory as it was; each
// file is then read and deflated once, on `request.jobs` threads, into a
// work directory "pack.partial" in `out_dir` that both bundles copy from and
// that is removed whatever happens (as is `out_dir` itself when this run made
// it and a failure leaves it empty). The bytes written never depend on the
// number of jobs. Progress goes to the Updater's `progress` in two rounds of
// bytes of file data, the reading and then the bundles' writing; refusals and
// left-out paths go to its `log`. A build file that is `signing_key` (the
// same file through a link or a hard link, or a copy of its bytes) fails the
// run before anything is written. A changed file of at least
// kMinDeltaFileSize bytes goes into the patch bundle as a delta against the
// previous build's file when that is under kMaxDeltaPercent of the whole
// file's entry (see pack_deltas.h); the manifest's patch entry lists the
// deltas, made in "deltas.partial" in `out_dir` and removed afterwards.
bool pack_update(Updater& updater, const PackRequest& request, PackSummary& summary, std::string& error);

}  // namespace updater
