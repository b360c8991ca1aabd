// The hand-off from the client to the helper: the helper's file name, the
// session token that ties the helper to this plan, and (as an Updater
// operation) writing the plan and starting the helper.
#pragma once

#include <filesystem>
#include <string>

#include "updater/apply/updater.h"
#include "updater/platform/text.h"

namespace updater {

namespace fs = std::filesystem;

// "KOVRELUpdateApply.exe", the helper's name in the updater directory.
std::string helper_file_name();

// 32 lower-case hexadecimal digits, all 128 bits drawn from the system's
// secure random source (std::random_device: rand_s on Windows, getrandom or
// /dev/urandom on Linux). Empty only when that source is unavailable, which
// launch_helper treats as a failure rather than fall back to a guessable
// token.
std::string generate_session_token();

// What a started helper needs, made ready without starting it.
struct HelperHandOff {
    fs::path helper_exe;        // the helper in the updater directory
    fs::path plan_file;         // "apply_plan.json" there, written with the session token
    fs::path working_dir;       // the installation, the helper's current directory
    NativeString command_line;  // the helper's whole command line, program path first
};

// launch_helper's steps up to the process start: the updater directory, the
// session token, the helper in place (prebuilt, else the game's copy), the
// plan written, the command line composed with this process as the parent.
// launch_helper starts the helper with it; a client that starts processes
// itself starts `helper_exe` with `command_line` in `working_dir` and then
// exits, as after launch_helper. Failures and log lines as launch_helper's
// up to its launching line.
bool prepare_helper_hand_off(Updater& updater, const ApplyPlan& plan, HelperHandOff& hand_off,
                             std::string& error);

}  // namespace updater
