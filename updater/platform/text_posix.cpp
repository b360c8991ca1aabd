// POSIX side of the text helpers: paths are UTF-8 bytes already, so the
// conversions are the identity; error texts come from errno and strerror.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/platform/text.h"

namespace updater {
namespace {

std::string trim_trailing_space(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
        text.pop_back();
    return text;
}

class OsCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "os"; }
    std::string message(int code) const override { return system_error_text(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::generic_category().default_error_condition(code);
    }
};

}  // namespace

bool native_from_utf8(const std::string& utf8, NativeString& out) {
    out = utf8;
    return true;
}

bool native_from_acp(const std::string& bytes, NativeString& out) {
    out = bytes;
    return true;
}

bool native_to_utf8(const NativeString& text, std::string& out) {
    out = text;
    return true;
}

bool native_to_acp(const NativeString& text, std::string& out) {
    out = text;
    return true;
}

bool native_to_acp_lossy(const NativeString& text, std::string& out) {
    out = text;
    return true;
}

std::string native_to_display(const NativeString& text) { return text; }

std::string system_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string result = trim_trailing_space(text ? text : "");
    return result.empty() ? "unknown error" : result;
}

const std::error_category& os_category() {
    static const OsCategory category;
    return category;
}

std::string last_error_text() {
    const int saved = errno;
    if (saved != 0) return system_error_text(saved);
    return "none";
}

void clear_last_error() { errno = 0; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace updater
