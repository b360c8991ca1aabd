// The client's side of an update in one call: from the server's manifest and
// the downloaded bundles to an apply plan whose files are staged and
// verified, ready for launch_helper.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/apply/updater.h"
#include "updater/client/chain_staging.h"
#include "updater/client/entry_staging.h"
#include "updater/client/update_route.h"
#include "updater/documents/update_manifest.h"

namespace updater {

namespace fs = std::filesystem;

struct ClientUpdateRequest {
    fs::path install_dir;
    fs::path downloads_dir;          // holds the bundles under the names the manifest gives
    fs::path target_exe;             // the game; also the helper's fallback copy source
    bool restart = false;            // start target_exe again after the apply
    std::string platform = "win32";  // recorded in state.json, which needs it non-empty
    bool allow_downgrade = false;    // accept a manifest older than the installed build
    bool require_sha256 = false;     // refuse a bundle whose checksum is not "sha256" (signed updates)
    // Called for the full bundle when a patch falls back to it and it is not
    // in downloads_dir: a client that downloads puts it there (true) or says
    // why it cannot (false, with an error). Empty: the fall-back then fails.
    std::function<bool(const PlanBundle& bundle, std::string& error)> fetch_bundle;
    // With a manifest that names a file index: reads spans of the full
    // bundle (by range from the server: fetch_ranges), with `full_bundle_url`
    // as the fetch's source. Empty: the full bundle in downloads_dir is read
    // when it is there, and otherwise the files that differ cannot be
    // fetched alone.
    RangeFetcher fetch_entries;
    std::string full_bundle_url;
    // With fetch_entries and a manifest that names a delta history: the
    // URL of the folder the manifest's files are in (its resolved base
    // URL), against which the history's bundle locations are resolved.
    // Empty: no chains of deltas over the network. Without fetch_entries
    // the bundles are read from the folders beside downloads_dir.
    std::string chain_base_url;
    // For a manifest read without the full bundle's table of files
    // (ManifestTables::patch or none: 4 MB for 100,000 files in the 32-bit
    // build, which the scan and the downloads would otherwise hold): reads
    // the same manifest again with every table, for the preparation's last
    // steps when they install the whole full bundle. It must be the same
    // manifest, else "manifest changed while in use". Empty: `manifest`
    // holds its tables.
    std::function<bool(UpdateManifest& manifest, std::string& error)> read_file_tables;
    // Bring the installation back to the build it has: every file hashed,
    // the missing and damaged ones staged from the full bundle for an apply
    // of the same build. Needs the manifest's build to be the installed one
    // and a file index.
    bool repair = false;
    // Stop at the route: the installation compared with the index and the
    // route priced (`route`, with a manifest that names a file index; else
    // the bundle chosen by the installed build), nothing staged and no plan.
    // What a check of a server reports before any update.
    bool price_only = false;
    // Set by another thread: the preparation stops at its next check (between
    // files of the scan and of the staging, between steps) with "cancelled",
    // leaving the staging directory cleared and the fetched entries for the
    // next run. The downloads' own flag is DownloadOptions::cancel.
    const std::atomic<bool>* cancel = nullptr;
    // The installation's updater directory when the caller has prepared it
    // already (locate_updater_dir: one job looks for it and logs so once);
    // empty: prepared here.
    fs::path updater_dir;
};

struct ClientUpdate {
    std::int32_t installed_build = 0;  // from state.json; 0 when unknown
    bool up_to_date = false;           // the installation already holds the manifest's build (repair: intact)
    bool full = false;                 // the full bundle was chosen
    ApplyPlan plan;                    // complete unless up_to_date
    // With a manifest that names a file index:
    bool indexed = false;
    UpdateRoute route;                  // how the update was fetched, and why
    std::uint64_t differing_files = 0;  // files of the build missing or differing here
    std::uint64_t obsolete_files = 0;   // files earlier builds installed that this one lacks
    EntryStaging entries;               // with UpdateRouteKind::entries
    fs::path entries_dir;               // ... the folder they were fetched into; empty otherwise
    ChainStaging chains;                // the files that came through chains of deltas
    // The installation was compared with the change list since its build
    // (and its record), not with the whole index.
    bool from_change_list = false;
};

// The change list the manifest names from `installed_build`, or null (also
// for an unknown build).
const ChangeListRef* change_list_since(const UpdateManifest& manifest, std::int32_t installed_build);

// Whether the updater directory holds a record of what was installed (the
// record or one waiting for its apply): without one a change list is of no
// use, since nothing says the installation is the build it starts from.
bool has_install_record(const fs::path& updater_dir);

// The bundle for an installation of `installed_build`: the patch bundle when
// it updates from exactly that build, the full bundle otherwise. Fails with
// "manifest offers no bundle for build <N>" when the chosen one has no file.
bool choose_update_bundle(const UpdateManifest& manifest, std::int32_t installed_build, PlanBundle& bundle,
                          bool& full, std::string& error);

// The file of a download the manifest names (a bundle, the file index) in
// `downloads_dir`, checked against the manifest's record of it. The name
// comes from the server: one plain file name, nothing that could reach
// outside the downloads directory ("<what> name is not a plain file name:
// <file>"); with `require_sha256`, "<file>: checksum algorithm <name>
// refused for a signed update: sha256 needed"; then
// check_downloaded_bundle's messages.
bool locate_download(const DownloadArtifact& artifact, const std::string& what, const fs::path& downloads_dir,
                     bool require_sha256, fs::path& path, std::string& error);

// "downloads/<index file>.entries" in the updater directory: where the
// entries of the files that differ are fetched, and where what a cut run
// verified waits for the next one.
fs::path fetched_entries_dir(const fs::path& updater_dir, const UpdateManifest& manifest);

// Removes a staged update that will not be launched. After a cancel, staging
// that holds fetched entries (`entries_dir` given) is moved back to that
// folder instead, so that the next run does not fetch them again; if it
// cannot be moved, it is removed like any other.
void clear_unlaunched_staging(const fs::path& staging_dir, const fs::path& entries_dir, bool cancelled);

// Fails with "an update is being applied: <lock>" while a fresh apply lock
// says a helper is applying, and with "an update helper was started <N> s
// ago and has not begun applying yet: <plan>" while a plan launched moments
// ago waits for its helper. The preparation's own first check, for a caller
// that holds the installation's lock to refuse before it downloads anything.
bool check_no_apply_running(const fs::path& updater_dir, std::string& error);

// Fails with "manifest offers build <N>, older than the installed build <M>"
// for a manifest older than a known installed build, unless `allow_downgrade`.
bool check_not_older(const UpdateManifest& manifest, std::int32_t installed_build, bool allow_downgrade,
                     std::string& error);

// Locates (and creates, migrating the legacy directory) the updater
// directory, refuses while a fresh apply lock says a helper is applying
// ("an update is being applied: <lock>") and moves a stale one aside, reads
// the installed build, chooses and checks the bundle,
// extracts it into a fresh "staging" directory in the updater directory,
// rebuilds the files a patch bundle ships as deltas (rebuild_bundle_deltas),
// verifies it (progress through the Updater's `progress`) and composes the
// plan. Any failure once the staging directory was cleared for this bundle
// leaves it cleared. A full bundle holding delta
// entries is refused. When an installed file is not the base a delta was
// made from, one log line says which and why, and the full bundle, which
// must then be in the downloads directory too, is checked and used instead
// ("full bundle needed (<file>: <why>) but unusable: <reason>" otherwise).
// A manifest older than the installed build fails with "manifest offers
// build <N>, older than the installed build <M>" unless allow_downgrade; with
// require_sha256 a bundle checked otherwise fails with "<file>: checksum
// algorithm <name> refused for a signed update: sha256 needed". A manifest carrying the server's "error"
// fails with "update server reports: <error>", and a missing installation with "installation directory not
// found: <path>". Nothing is launched; on failure no plan is written.
//
// A manifest that names a file index (its file in downloads_dir, checked
// against the manifest's size and SHA-256 like a bundle) changes the
// choice: the installation is compared with the index (scan_installation,
// with the record of what the updater installed, adopt_install_record), and
// the cheapest of the patch bundle, the entries of the files that differ
// (fetch_entries, or the full bundle in downloads_dir read in place) and the
// full bundle is taken (choose_update_route; one log line says which and
// why). Entries are fetched into "downloads/<index file>.entries" in the
// updater directory, where what a cut run verified waits for the next one,
// and become the staging directory once all are there. A server without
// range support falls back to the full bundle (one log line). Whatever the
// route, the files the record says earlier builds installed and this build
// lacks are added to the bundle's removed files, and the record of the new
// build is written as pending (kPendingInstallRecordName) for the run after
// the apply. Further messages: "not enough free space for the update: need
// <n> bytes, <m> available in <dir>", "repair needs the manifest of the installed build
// <N>; it offers <M>", "repair needs a manifest with a file index", and those
// of the index, the scan and the staging.
//
// A manifest that also names a delta history (its file in downloads_dir,
// checked like the index) lets a large file that differs come through a
// chain of earlier builds' deltas (plan_chained_files) when that costs fewer
// bytes than its entry; the route's line says how many. A chain that cannot
// be used (a bundle gone, a delta damaged, a result that does not match, no
// room) falls back to the file's entry, with one log line saying why; a
// history that cannot be used leaves every file to its entry, with one line.
bool prepare_client_update(Updater& updater, const UpdateManifest& manifest,
                           const ClientUpdateRequest& request, ClientUpdate& update, std::string& error);

}  // namespace updater
