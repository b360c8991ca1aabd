// The client's side of a patch bundle's deltas: after the bundle is extracted
// into staging, rebuild each file it ships as a delta from the installed
// base, so that the staging verification and the helper see whole files as
// with any other bundle.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/apply/updater.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

// Why the deltas could not be used with this installation: a base file that
// is not the one they were made against (modded, damaged or missing). Empty
// when they were used.
struct DeltaFallback {
    std::string path;  // the file, as the manifest names it
    std::string why;   // check_delta_base's reason
};

// Checks every record of `deltas` against the policy (the file's path is a
// safe relative path, not protected and listed in `bundle`'s files, once; the
// entry is a safe name in the delta folder; the hashes are SHA-256 texts),
// then every base's kind and size in `install_dir`, then the free space in
// `staging_dir` for the rebuilt files, and rebuilds them from the entries of
// `zip_path` into `staging_dir`, progress over the bytes rebuilt through the
// Updater's `progress`. A base of another kind or size stops before anything
// is rebuilt; one of the right size whose rebuild fails has its SHA-256
// read, and when that differs the rebuild stops there. Either way the result
// is true with `fallback` set (staging then holds partial results that the
// caller clears). Messages: "delta entry refused:
// <reason>", "not enough free space to rebuild deltas: need <n> bytes, <m>
// available", "delta entry missing from the bundle: <name>", "delta entry
// size mismatch: <name>", "cannot open zip bundle: <diagnostic>", and
// rebuild_from_delta's. The caller clears the staging directory on failure.
// `cancel`, set by another thread, stops the rebuild between chunks of a
// delta with "cancelled" (the file being rebuilt is left unfinished in the
// staging directory, which the caller clears).
bool rebuild_bundle_deltas(Updater& updater, const fs::path& zip_path, const fs::path& install_dir,
                           const fs::path& staging_dir, const PlanBundle& bundle,
                           const std::vector<FileDelta>& deltas, DeltaFallback& fallback, std::string& error,
                           const std::atomic<bool>* cancel = nullptr);

// Fails with "full bundle holds a delta entry: <name>" when a bundle meant
// to hold whole files only has an entry in the delta folder, and with
// "cannot open zip bundle: <diagnostic>" when it does not open.
bool check_no_delta_entries(const fs::path& zip_path, std::string& error);

}  // namespace updater
