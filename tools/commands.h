// The commands of kovrel-update-tool that live in files of their own, and
// what they share with the rest of the tool.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_output.h"
#include "updater/apply/updater.h"
#include "updater/signing/minisign.h"

namespace updater {

constexpr int kToolExitOk = 0;
constexpr int kToolExitFailed = 1;
constexpr int kToolExitUsage = 2;

// Reports "kovrel-update-tool: <message>" (tool_error); for a usage error
// on a console the command's usage lines follow.
int tool_usage_error(ToolOutput& out, const std::string& message, const char* usage);
int tool_failed(ToolOutput& out, const std::string& error);

// Splits `args` into positional arguments and "--name value" / "--flag"
// options; `valued` names the options that take a value. False (with a
// message) for an unknown option or a missing value.
struct ToolArguments {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // in command-line order
    const std::string* find(const std::string& name) const;
};
bool split_tool_arguments(const std::vector<std::string>& args, const std::vector<std::string>& valued,
                          const std::vector<std::string>& flags, ToolArguments& out, std::string& message);

// A whole number in 1..2147483647 written in plain decimal.
bool parse_build_number(const std::string& text, std::int32_t& number);

int run_pack(ToolOutput& out, const std::vector<std::string>& args);
int run_update(ToolOutput& out, const std::vector<std::string>& args);
int run_repair(ToolOutput& out, const std::vector<std::string>& args);
int run_verify_install(ToolOutput& out, const std::vector<std::string>& args);
int run_check(ToolOutput& out, const std::vector<std::string>& args);
int run_replace_helper(ToolOutput& out, const std::vector<std::string>& args);
int run_keygen(ToolOutput& out, const std::vector<std::string>& args);
int run_sign(ToolOutput& out, const std::vector<std::string>& args);

// Reads a secret key file; a protected key's password comes from
// KOVREL_SIGNING_PASSWORD (empty counts as unset), else from a silent
// prompt on a terminal.
bool load_signing_key(const fs::path& path, SecretKey& key, std::string& error);

// "timestamp:<seconds>\tfile:<file name>" followed by `extra`, control
// characters of the name shown as "?".
std::string signing_comment(const fs::path& file, const std::string& extra);

// Signs the file's bytes into "<file>.minisig" (replacing an older one).
bool sign_file_beside(const fs::path& file, const SecretKey& key, const std::string& trusted_comment,
                      fs::path& signature_path, std::string& error);

extern const char kPackUsage[];
extern const char kUpdateUsage[];
extern const char kRepairUsage[];
extern const char kReplaceHelperUsage[];
extern const char kSigningUsage[];

}  // namespace updater
