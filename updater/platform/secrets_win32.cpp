// Windows bodies: the console's echo mode for the silent prompt, and a
// secret file created new with a protected DACL for the current user alone.
#include <io.h>

#include <cstdio>
#include <memory>

#include "updater/common/path_text.h"
#include "updater/platform/secrets.h"
#include "updater/platform/text.h"
#include "updater/platform/win32.h"
// After <windows.h>, whose declarations it needs.
#include <sddl.h>

namespace updater {
namespace {

// Reads a password from the console with echo off and creates a secret file whose access list
// names only the current user. For the file, owner_only_descriptor turns the process token's user
// into a security descriptor, which must stay alive until CreateFileW has used it; this deleter
// then frees it with LocalFree, as the system allocated it. The prompt restores the saved console
// mode before it converts the typed line to UTF-8.
struct LocalMemory {
    void operator()(void* memory) const { LocalFree(memory); }
};

// "D:P(A;;FA;;;<user SID>)": no inherited entries, full access for the
// process's user and nothing for anyone else.
bool owner_only_descriptor(std::unique_ptr<void, LocalMemory>& descriptor, DWORD& code) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        code = GetLastError();
        return false;
    }
    DWORD size = 0;
    // The first call is expected to fail and only reports the size needed; the second fills the
    // buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size ? size : 1]);
    const BOOL got = GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
    // Read before CloseHandle, which could replace the last error.
    code = got ? 0 : GetLastError();
    CloseHandle(token);
    if (!got) return false;
    wchar_t* sid_text = nullptr;
    // The SID points into `buffer`, so the buffer must outlive this conversion.
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text)) {
        code = GetLastError();
        return false;
    }
    const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid_text) + L")";
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made,
                                                              nullptr)) {
        code = GetLastError();
        return false;
    }
    // Ownership passes to the caller's unique_ptr; on the failure paths the descriptor is left
    // untouched.
    descriptor.reset(made);
    return true;
}

}  // namespace

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

bool read_password_from_terminal(const std::string& prompt, std::string& password, std::string& error) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    // GetConsoleMode succeeds only for a console, so redirected input is refused here. It is
    // stricter than _isatty, which also accepts other character devices such as NUL.
    if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &saved)) {
        error = "no terminal to ask for the password on";
        return false;
    }
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // Line input is forced on so that the console handles Backspace itself and hands over the line
    // only after Enter.
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    std::wstring line;
    bool ok = true;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        // A failed or empty read after some characters keeps them; with none it counts as no
        // password. A bare Enter succeeds with an empty one.
        if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) {
            ok = !line.empty();
            break;
        }
        if (c == L'\r' || c == L'\n') break;
        line.push_back(c);
    }
    SetConsoleMode(in, saved);
    // With echo off the Enter key moves no cursor, so the line break is written here.
    std::fputs("\n", stderr);
    password.clear();
    if (ok && !line.empty()) {
        // The explicit length means no terminator is counted, so `size` is exactly the password's
        // UTF-8 length: "é" is one wide character and gives 2 bytes.
        const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                             0, nullptr, nullptr);
        password.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &password[0], size,
                                nullptr, nullptr);
    }
    // Overwrites the wide copy before its memory is released; SecureZeroMemory is not optimised
    // away as a plain memset could be. The UTF-8 copy belongs to the caller.
    SecureZeroMemory(&line[0], line.size() * sizeof(wchar_t));
    if (!ok) error = "no password entered";
    return ok;
}

bool write_new_private_file(const fs::path& path, const std::string& contents, std::string& error) {
    std::unique_ptr<void, LocalMemory> descriptor;
    DWORD code = 0;
    if (!owner_only_descriptor(descriptor, code)) {
        error = "cannot write secret file: " + path_to_utf8(path) + " (" +
                system_error_text(static_cast<int>(code)) + ")";
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        error = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
                    ? "already exists: " + path_to_utf8(path)
                    : "cannot write secret file: " + path_to_utf8(path) + " (" +
                          system_error_text(static_cast<int>(code)) + ")";
        return false;
    }
    DWORD wrote = 0;
    BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &wrote, nullptr) &&
              wrote == contents.size();
    if (ok) ok = FlushFileBuffers(file);
    // Taken before CloseHandle and DeleteFileW, which may change the last error.
    code = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok) {
        // Must follow CloseHandle: the handle shares no delete access, so deletion would fail
        // while it is open. The file is the one created above, since an existing one returned
        // earlier.
        DeleteFileW(path.c_str());
        error = "cannot write secret file: " + path_to_utf8(path) + " (" +
                system_error_text(static_cast<int>(code)) + ")";
        return false;
    }
    return true;
}

}  // namespace updater
