// Windows side of the text helpers: UTF-8 and ANSI code page conversions of
// UTF-16 paths, and the system's FormatMessage texts for error codes.
#include <cerrno>
#include <cstring>

#include "updater/platform/text.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

// Converts text between UTF-16 and a byte code page, and turns Win32 or errno codes into messages.
// The public conversions choose a code page and flags and go through two shared helpers, which
// size the result with one system call, fill it with a second and replace the caller's string on
// success alone. System messages pass through one formatter that cuts trailing white space. The
// last-error functions share the thread's errno and Win32 error, so clearing must come before the
// call whose failure is to be described.
std::string trim_trailing_space(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

// FormatMessageA of a system code; empty when the system has no message.
std::string format_system_message(DWORD code, DWORD language) {
    char* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system writes the address of its own buffer through
    // this argument, hence the cast and the LocalFree below. FORMAT_MESSAGE_IGNORE_INSERTS keeps
    // placeholders such as %1 as text, since no arguments are passed for them.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        code, language, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    return trim_trailing_space(text);
}

// Keeps the default error condition of the base class: these are Win32 codes, which must not be
// read as errno values of the same number.
class OsCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "os"; }
    std::string message(int code) const override { return system_error_text(code); }
};

bool multi_byte_to_wide(UINT code_page, DWORD flags, const std::string& in, NativeString& out) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    // The length is passed explicitly, so the count has no terminator: the three UTF-8 bytes of
    // "aé" give 2. A zero length is an error to the system call, which is why empty input returned
    // earlier.
    const int size = MultiByteToWideChar(code_page, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (size <= 0) return false;
    NativeString result(static_cast<size_t>(size), L'\0');
    if (MultiByteToWideChar(code_page, flags, in.data(), static_cast<int>(in.size()), &result[0], size) != size)
        return false;
    out.swap(result);
    return true;
}

bool wide_to_multi_byte(UINT code_page, DWORD flags, const NativeString& in, std::string& out,
                        bool reject_default) {
    if (in.empty()) {
        out.clear();
        return true;
    }
    BOOL used_default = FALSE;
    // Stays null unless substitution must be refused, because the system rejects this pointer for
    // CP_UTF8.
    BOOL* used_default_ptr = reject_default ? &used_default : nullptr;
    const int size = WideCharToMultiByte(code_page, flags, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                         nullptr, used_default_ptr);
    if (size <= 0 || used_default) return false;
    std::string result(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(code_page, flags, in.data(), static_cast<int>(in.size()), &result[0], size, nullptr,
                            used_default_ptr) != size ||
        used_default)
        return false;
    out.swap(result);
    return true;
}

}  // namespace

bool native_from_utf8(const std::string& utf8, NativeString& out) {
    return multi_byte_to_wide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, out);
}

bool native_from_acp(const std::string& bytes, NativeString& out) {
    return multi_byte_to_wide(CP_ACP, 0, bytes, out) && (bytes.empty() || !out.empty());
}

bool native_to_utf8(const NativeString& text, std::string& out) {
    return wide_to_multi_byte(CP_UTF8, WC_ERR_INVALID_CHARS, text, out, false);
}

// The flag stops look-alike replacements and the last argument turns any use of the default
// character into failure, so success means an exact form.
bool native_to_acp(const NativeString& text, std::string& out) {
    return wide_to_multi_byte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, out, true);
}

bool native_to_acp_lossy(const NativeString& text, std::string& out) {
    return wide_to_multi_byte(CP_ACP, 0, text, out, false);
}

std::string native_to_display(const NativeString& text) {
    std::string out;
    if (wide_to_multi_byte(CP_ACP, 0, text, out, false)) return out;
    // Only a malformed UTF-16 string gets here; show it character by character.
    out.clear();
    for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

std::string system_error_text(int code) {
    std::string text = format_system_message(static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT));
    return text.empty() ? "unknown error" : text;
}

const std::error_category& os_category() {
    static const OsCategory category;
    return category;
}

std::string last_error_text() {
    // Both values are saved before any other call can overwrite them. A nonzero errno wins, so a
    // stale one would hide the Win32 error.
    const int saved_errno = errno;
    const DWORD saved_last_error = GetLastError();
    if (saved_errno != 0) return std::strerror(saved_errno);
    if (saved_last_error != 0) {
        std::string text = format_system_message(saved_last_error, LANG_USER_DEFAULT);
        if (!text.empty()) return text;
        return "windows error " + std::to_string(static_cast<unsigned long>(saved_last_error));
    }
    return "none";
}

void clear_last_error() {
    errno = 0;
    SetLastError(0);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

}  // namespace updater
