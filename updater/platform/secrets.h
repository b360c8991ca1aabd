// What signing needs from the system: a password read from the terminal
// without echo, and a secret file that only its owner can read.
#pragma once

#include <filesystem>
#include <string>

namespace updater {

namespace fs = std::filesystem;

// True when standard input is an interactive terminal (a console on Windows).
bool stdin_is_terminal();

// Shows `prompt` on standard error and reads one line from the terminal with
// echo off (restored afterwards, also on failure); the line break is not
// kept. False with a message when there is no terminal or reading fails.
bool read_password_from_terminal(const std::string& prompt, std::string& password, std::string& error);

// Creates `path` holding `contents`, readable and writable by its owner only
// (POSIX mode 0600; Windows: a protected DACL granting the owner full
// access, nobody else anything). Fails, creating nothing, when anything
// already has that name: "already exists: <path>"; or "cannot write secret
// file: <path> (<reason>)". A file left half-written is removed.
bool write_new_private_file(const fs::path& path, const std::string& contents, std::string& error);

}  // namespace updater
