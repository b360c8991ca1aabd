// Where deltas live in a patch bundle: a folder under the protected
// "_updater" name, which the path policy keeps out of every installation
// (extraction skips it, the apply never installs it) and which no build file
// can use (the packer leaves protected names out), so a delta entry can
// neither collide with a game file nor reach a player's game directory.
#pragma once

#include <string>

namespace updater {

// Entry names of deltas begin with this; the rest is the delta's own name.
constexpr const char kDeltaFolder[] = "_updater/deltas/";

// True for a bundle entry name inside the delta folder, in either case and
// with either separator, as the client's path tests read names.
bool is_delta_entry_name(const std::string& name);

}  // namespace updater
