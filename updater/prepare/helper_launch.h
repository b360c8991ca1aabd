// The hand-off from the client to the helper: the helper's file name, the
// session token that ties the helper to this plan, and (as an Updater
// operation) writing the plan and starting the helper.
#pragma once

#include <string>

namespace updater {

// "KOVRELUpdateApply.exe", the helper's name in the updater directory.
std::string helper_file_name();

// 32 lower-case hexadecimal digits, all 128 bits drawn from the system's
// secure random source (std::random_device: rand_s on Windows, getrandom or
// /dev/urandom on Linux). Empty only when that source is unavailable, which
// launch_helper treats as a failure rather than fall back to a guessable
// token.
std::string generate_session_token();

}  // namespace updater
