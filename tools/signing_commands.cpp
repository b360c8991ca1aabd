// kovrel-update-tool keygen and sign: the studio's key pair and detached
// signatures in the minisign formats, and the key loading that pack --sign
// shares.
#include <cstdlib>

#include "tools/commands.h"
#include "updater/common/path_text.h"
#include "updater/json/text_file.h"
#include "updater/paths/relative_path.h"
#include "updater/platform/fs.h"
#include "updater/platform/secrets.h"
#include "updater/signing/manifest_trust.h"

namespace updater {

const char kSigningUsage[] =
    "  keygen <secret_key_file> <public_key_file>\n"
    "                                       make an Ed25519 key pair (minisign formats); the\n"
    "                                       secret key is written unencrypted, owner-only,\n"
    "                                       and never over an existing file\n"
    "  sign <file> --key <secret_key_file>  write <file>.minisig (password from\n"
    "                                       KOVREL_SIGNING_PASSWORD or asked on the terminal)\n";

namespace {

// Control characters would end the trusted comment's line early.
std::string comment_safe(const std::string& text) {
    std::string safe = text;
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return safe;
}

// True in `same` when `a` and `b` are one path once made full and
// normalised, with ASCII letters compared without case: Windows names "K"
// and "k" as one file, and a key pair made on one system is kept on others.
bool name_one_path(const fs::path& a, const fs::path& b, bool& same, std::string& error) {
    PathKeys a_keys;
    PathKeys b_keys;
    bool b_in_a = false;
    bool a_in_b = false;
    if (!resolve_path_keys(a, a_keys, error) || !resolve_path_keys(b, b_keys, error) ||
        !check_keys_within(a_keys, b_keys, b_in_a, error) ||
        !check_keys_within(b_keys, a_keys, a_in_b, error))
        return false;
    same = b_in_a && a_in_b;
    return true;
}

}  // namespace

bool load_signing_key(const fs::path& path, SecretKey& key, std::string& error) {
    const PasswordSource password = [](std::string& text, std::string& message) {
        // Empty counts as unset, as on Windows, where "NAME=" removes a variable.
        const char* value = std::getenv("KOVREL_SIGNING_PASSWORD");
        if (value != nullptr && *value != '\0') {
            text = value;
            return true;
        }
        const char* hint =
            "secret key is password-protected: set KOVREL_SIGNING_PASSWORD or run on a terminal";
        if (!stdin_is_terminal()) {
            message = hint;
            return false;
        }
        if (read_password_from_terminal("Password for the secret key: ", text, message)) return true;
        // A console that cannot turn its echo off (a redirected one) says so too.
        message = std::string(hint) + " (" + message + ")";
        return false;
    };
    return read_secret_key_file(path, password, key, error);
}

std::string signing_comment(const fs::path& file, const std::string& extra) {
    return "timestamp:" + std::to_string(current_utc_seconds()) +
           "\tfile:" + comment_safe(path_to_utf8(file.filename())) + extra;
}

bool sign_file_beside(const fs::path& file, const SecretKey& key, const std::string& trusted_comment,
                      fs::path& signature_path, std::string& error) {
    // Signed from memory: a file past the bound is refused with its size
    // rather than as unreadable.
    std::error_code ec;
    std::uint64_t size = 0;
    if (file_kind(file, ec) == FileKind::regular && file_size(file, size, ec) && size > kMaxTextFileSize) {
        error = "file to sign is too large: " + path_to_utf8(file) + " (" + std::to_string(size) +
                " bytes, at most " + std::to_string(kMaxTextFileSize) + ")";
        return false;
    }
    std::string data;
    if (!read_text_file(file, data)) {
        error = "cannot read file to sign: " + path_to_utf8(file);
        return false;
    }
    std::string signature;
    if (!sign_data(key, data, trusted_comment, signature, error)) return false;
    signature_path = file;
    signature_path += ".minisig";
    return write_text_file(signature_path, signature, error);
}

int run_keygen(ToolOutput& out, const std::vector<std::string>& args) {
    if (args.size() != 2)
        return tool_usage_error(out, "keygen takes <secret_key_file> <public_key_file>", kSigningUsage);
    const fs::path secret_path = path_from_utf8(args[0]);
    const fs::path public_path = path_from_utf8(args[1]);
    const std::string same_file =
        "secret and public key paths name the same file: " + path_to_utf8(public_path);
    std::string error;
    // Checked before anything is written, so that a refusal leaves no half
    // pair. One file named twice would take the secret key and then the
    // public key over it: the secret lost and the pair reported made.
    bool same = false;
    if (!name_one_path(secret_path, public_path, same, error)) return tool_failed(out, error);
    if (same) return tool_failed(out, same_file);
    std::error_code ec;
    if (file_kind(public_path, ec) != FileKind::missing || ec)
        return tool_failed(out, "public key file already exists: " + path_to_utf8(public_path));
    SecretKey secret;
    PublicKey public_key;
    if (!generate_key_pair(secret, public_key, error)) return tool_failed(out, error);
    std::string text = compose_secret_key(secret);
    const bool wrote = write_new_private_file(secret_path, text, error);
    std::fill(text.begin(), text.end(), '\0');
    if (!wrote) return tool_failed(out, "secret key " + error);
    // A spelling the names do not show (a linked directory, a Windows short
    // name) can still lead to the file just written.
    if (is_same_file(secret_path, public_path, ec)) {
        remove_path(secret_path, ec);
        return tool_failed(out, same_file);
    }
    if (!write_text_file(public_path, compose_public_key(public_key), error)) {
        remove_path(secret_path, ec);
        return tool_failed(out, error);
    }
    out.result.signer = key_id_text(public_key.key_id);
    tool_say(out, "key id " + key_id_text(public_key.key_id));
    tool_say(out, "secret key " + path_to_utf8(secret_path) + " (keep it secret, owner-only)");
    tool_say(out, "public key " + path_to_utf8(public_path));
    return kToolExitOk;
}

int run_sign(ToolOutput& out, const std::vector<std::string>& args) {
    ToolArguments parsed;
    std::string message;
    if (!split_tool_arguments(args, {"--key"}, {}, parsed, message))
        return tool_usage_error(out, message, kSigningUsage);
    const std::string* key_path = parsed.find("--key");
    if (parsed.positional.size() != 1 || key_path == nullptr)
        return tool_usage_error(out, "sign takes <file> --key <secret_key_file>", kSigningUsage);
    const fs::path file = path_from_utf8(parsed.positional[0]);
    SecretKey key;
    std::string error;
    if (!load_signing_key(path_from_utf8(*key_path), key, error)) return tool_failed(out, error);
    fs::path signature_path;
    if (!sign_file_beside(file, key, signing_comment(file, ""), signature_path, error))
        return tool_failed(out, error);
    out.result.signer = key_id_text(key.key_id);
    tool_say(out, "signed " + path_to_utf8(file) + " with key " + key_id_text(key.key_id) + ": " +
                      path_to_utf8(signature_path));
    return kToolExitOk;
}

}  // namespace updater
