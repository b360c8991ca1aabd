// The client's side of an update in one call: from the server's manifest and
// the downloaded bundles to an apply plan whose files are staged and
// verified, ready for launch_helper.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/apply/updater.h"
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
};

struct ClientUpdate {
    std::int32_t installed_build = 0;  // from state.json; 0 when unknown
    bool up_to_date = false;           // the installation already holds the manifest's build
    bool full = false;                 // the full bundle was chosen
    ApplyPlan plan;                    // complete unless up_to_date
};

// The bundle for an installation of `installed_build`: the patch bundle when
// it updates from exactly that build, the full bundle otherwise. Fails with
// "manifest offers no bundle for build <N>" when the chosen one has no file.
bool choose_update_bundle(const UpdateManifest& manifest, std::int32_t installed_build, PlanBundle& bundle,
                          bool& full, std::string& error);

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
bool prepare_client_update(Updater& updater, const UpdateManifest& manifest,
                           const ClientUpdateRequest& request, ClientUpdate& update, std::string& error);

}  // namespace updater
