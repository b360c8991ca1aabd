// The writer side of the update manifest, for the studio's packing: every
// field that parse_update_manifest reads, in a form it reads back whole.
#pragma once

#include <filesystem>
#include <string>

#include "updater/documents/update_manifest.h"

namespace updater {

// The manifest as JSON: one top-level member per line, bundles in the plan
// writer's form. "mapcache_full" and "mapcache_patch" appear only when their
// has_ flags are set and "error" only when has_error is, so that reading the
// text back gives the same record.
std::string compose_update_manifest(const UpdateManifest& manifest);

// compose_update_manifest written with write_text_file; its messages.
bool write_update_manifest(const fs::path& path, const UpdateManifest& manifest, std::string& error);

}  // namespace updater
