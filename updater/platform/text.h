// Text conversions and error texts that depend on the operating system: the
// code-page conversions behind the path helpers, the system's message for an
// error code, and the text of the failure that just happened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace updater {

using NativeString = std::filesystem::path::string_type;

// Strict UTF-8 to the native path encoding. Windows: UTF-16, failing on any
// malformed sequence. POSIX: paths are UTF-8 bytes already; the bytes are
// taken over unchanged and this always succeeds.
bool native_from_utf8(const std::string& utf8, NativeString& out);

// The active ANSI code page to the native path encoding (Windows
// MultiByteToWideChar with CP_ACP); the identity on POSIX.
bool native_from_acp(const std::string& bytes, NativeString& out);

// Native path text to strict UTF-8 (an unpaired surrogate fails on Windows);
// the identity on POSIX.
bool native_to_utf8(const NativeString& text, std::string& out);

// Native path text to the active ANSI code page without best-fit
// substitution: fails when a character has no exact form there. The identity
// on POSIX.
bool native_to_acp(const NativeString& text, std::string& out);

// The same conversion with substitution: a character the code page cannot
// hold (an unpaired surrogate included) becomes its default character, "?".
// Fails only when the system's conversion fails. The identity on POSIX.
bool native_to_acp_lossy(const NativeString& text, std::string& out);

// Native path text in the active code page for messages: never fails; a
// character the code page cannot hold is shown as "?".
std::string native_to_display(const NativeString& text);

// The system's message for `code` with trailing white space removed, or
// "unknown error". Windows: FormatMessage of a Win32 code; POSIX: strerror.
std::string system_error_text(int code);

// The category whose codes the platform's file and process operations report:
// Win32 codes rendered with FormatMessage on Windows, errno values on POSIX.
const std::error_category& os_category();

// The failure that just happened: strerror(errno) when errno is set, else on
// Windows the FormatMessageA text of GetLastError() ("windows error N" when the
// system has none), else "none". Take it right after the failing call.
std::string last_error_text();

// Clears errno (and the thread's last error on Windows) before a call whose
// failure is read with last_error_text().
void clear_last_error();

std::uint32_t current_process_id();

}  // namespace updater
