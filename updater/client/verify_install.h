// Checking an installation against its build's signed file index, and
// mending what the check finds, as a client offers them to a player:
// "verify" and "repair".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/apply/updater.h"
#include "updater/client/client_update.h"
#include "updater/documents/update_manifest.h"
#include "updater/index/install_scan.h"

namespace updater {

namespace fs = std::filesystem;

struct VerifyRequest {
    fs::path install_dir;
    fs::path downloads_dir;  // holds the manifest's file index
    bool full = false;       // hash every file; else files whose size and time the record holds are not read
    bool require_sha256 = false;  // as ClientUpdateRequest's: a signed manifest's index must give a SHA-256
    // Called with each file of the build that is missing, differs or is not
    // a file (may be empty).
    std::function<void(const FileIndexEntry& entry, InstalledFileState state)> on_finding;
    const std::atomic<bool>* cancel = nullptr;  // as ScanOptions::cancel
    // The installation's updater directory when the caller has prepared it
    // already (one job looks for it once); empty: looked up here.
    fs::path updater_dir;
};

struct InstallVerification {
    std::int32_t installed_build = 0;  // from state.json; 0 when unknown
    bool record_used = false;          // the quick check had a record of the installed build
    InstallScan scan;                  // counts and bytes; `needed` lists what is not intact
};

// Compares the installation with the manifest's file index (checked against
// the manifest's size and SHA-256 first), progress over the build's bytes
// (stage "check"). When the installation is of the manifest's build, the
// record is brought up to date with what was seen (the files found intact
// with their stamps; the others stay the updater's, to be hashed again).
// True when the check ran, whatever it found. Fails with "verify needs a
// manifest with a file index", "installation directory not found: <path>",
// the index's and the scan's messages.
bool verify_installation(Updater& updater, const UpdateManifest& manifest, const VerifyRequest& request,
                         InstallVerification& verification, std::string& error);

// prepare_client_update with `repair` set: every file hashed, the missing
// and damaged ones staged for an apply of the installed build, which must be
// the manifest's.
bool repair_installation(Updater& updater, const UpdateManifest& manifest, ClientUpdateRequest request,
                         ClientUpdate& update, std::string& error);

}  // namespace updater
