// Windows side of the end-to-end test harness: CreateProcessW, process
// handles, and the helper's message box found among the top-level windows.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <thread>

#include "tests/e2e/child_process.h"
#include "updater/common/command_line.h"
#include "updater/common/path_text.h"

namespace updater_test {
namespace {

std::wstring wide(const std::string& utf8) { return updater::path_from_utf8(utf8).native(); }

std::string narrow(const std::wstring& text) { return updater::path_to_utf8(fs::path(text)); }

bool plain_argument(const std::string& arg) {
    if (arg.empty()) return false;
    for (const char c : arg)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

struct MessageSearch {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_message_box(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<MessageSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t title[64] = {0};
    GetWindowTextW(window, title, 64);
    if (owner == search->pid && std::wstring(title) == L"Kovrel Saga") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK collect_static_text(HWND window, LPARAM param) {
    wchar_t class_name[32] = {0};
    GetClassNameW(window, class_name, 32);
    if (lstrcmpiW(class_name, L"Static") == 0) {
        wchar_t text[512] = {0};
        GetWindowTextW(window, text, 512);
        if (text[0] != 0) reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(text);
    }
    return TRUE;
}

}  // namespace

fs::path built_program(const std::string& build_path) {
    // Under Wine the build tree's Unix path is reached through drive Z:.
    if (!build_path.empty() && build_path[0] == '/')
        return fs::path(L"Z:" + wide(build_path)).make_preferred();
    return fs::path(wide(build_path)).make_preferred();
}

bool start_child(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                 ChildProcess& child, const fs::path& stderr_path, const fs::path& stdout_path) {
    std::wstring command_line = updater::quote_command_argument(program.native());
    for (const std::string& arg : args)
        command_line += L" " + (plain_argument(arg) ? wide(arg) : updater::quote_command_argument(wide(arg)));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // Standard error (and output) to a file, as on POSIX, so that tests can
    // read the tool's messages; the handles are the only ones the child
    // inherits.
    const auto open_inherited = [](const fs::path& path) {
        if (path.empty()) return INVALID_HANDLE_VALUE;
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE error_file = open_inherited(stderr_path);
    HANDLE output_file = open_inherited(stdout_path);
    if (error_file != INVALID_HANDLE_VALUE || output_file != INVALID_HANDLE_VALUE) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput =
            output_file != INVALID_HANDLE_VALUE ? output_file : GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = error_file != INVALID_HANDLE_VALUE ? error_file : GetStdHandle(STD_ERROR_HANDLE);
    }
    struct CloseLater {
        HANDLE handle;
        ~CloseLater() {
            if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        }
    } close_error{error_file}, close_output{output_file};
    // Under a loaded Wine a start has failed now and then right after a burst
    // of short-lived children (seen once in the tool tests); a test is about
    // the child, not about the start, so try a few times and say why.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr,
                           (startup.dwFlags & STARTF_USESTDHANDLES) != 0 ? TRUE : FALSE, 0, nullptr,
                           cwd.c_str(), &startup, &info))
            break;
        const DWORD code = GetLastError();
        std::fprintf(stderr, "start_child: CreateProcessW failed with %lu (attempt %d)\n",
                     static_cast<unsigned long>(code), attempt);
        if (attempt == 3) return false;
        Sleep(500);
    }
    CloseHandle(info.hThread);
    child.native = reinterpret_cast<std::uintptr_t>(info.hProcess);
    child.pid = info.dwProcessId;
    return true;
}

bool wait_child(ChildProcess& child, int timeout_ms, int& exit_code) {
    HANDLE process = reinterpret_cast<HANDLE>(child.native);
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exit_code = static_cast<int>(code);
    CloseHandle(process);
    child.native = 0;
    return true;
}

void kill_child(ChildProcess& child) {
    if (child.native == 0) return;
    HANDLE process = reinterpret_cast<HANDLE>(child.native);
    TerminateProcess(process, 99);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    child.native = 0;
}

int terminated_exit_code() { return 0; }

std::string log_line_break() { return "\r\n"; }

std::vector<std::string> expected_close_records() {
    return {"WM_CLOSE hidden", "WM_CLOSE main", "WM_CLOSE tools"};
}

bool take_information_message(ChildProcess& child, const fs::path&, std::string& text) {
    MessageSearch search = {child.pid, nullptr};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (search.found == nullptr) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EnumWindows(find_message_box, reinterpret_cast<LPARAM>(&search));
    }
    std::vector<std::wstring> texts;
    EnumChildWindows(search.found, collect_static_text, reinterpret_cast<LPARAM>(&texts));
    text.clear();
    for (const std::wstring& t : texts) text += narrow(t);
    PostMessageW(search.found, WM_COMMAND, IDOK, 0);
    return true;
}

bool make_symbolic_link(const fs::path& target, const fs::path& link, bool directory, std::string& why) {
    std::error_code ec;
    if (directory) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    if (!ec) return true;
    why = ec.message();
    // Wine's own export: the Unix name of a Windows path, allocated on the
    // process heap. Absent on Windows itself.
    using UnixName = char*(CDECL*)(LPCWSTR);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (proc == nullptr) return false;
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(proc));
    // Wine cannot report the exit code of a Unix program, so the shell
    // leaves a marker file once the link is made.
    const fs::path marker = link.parent_path() / (link.filename().native() + L".made");
    std::string names[3];
    const fs::path* paths[3] = {&target, &link, &marker};
    for (int i = 0; i < 3; ++i) {
        char* name = unix_name(paths[i]->c_str());
        if (name == nullptr) {
            why += "; no Unix name for " + narrow(paths[i]->native());
            return false;
        }
        names[i] = name;
        HeapFree(GetProcessHeap(), 0, name);
    }
    ChildProcess shell;
    if (!start_child(fs::path(L"Z:\\bin\\sh"),
                     {"-c", "ln -s \"$1\" \"$2\" && touch \"$3\"", "sh", names[0], names[1], names[2]},
                     link.parent_path(), shell)) {
        why += "; cannot start the Unix shell";
        return false;
    }
    bool made = false;
    for (int waited = 0; waited < 10000 && !made; waited += 20) {
        std::error_code ec;
        made = fs::exists(marker, ec);
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The shell has ended or will; only the handle is released.
    if (shell.native != 0) CloseHandle(reinterpret_cast<HANDLE>(shell.native));
    std::error_code ignored;
    fs::remove(marker, ignored);
    if (!made) why += "; ln -s on the Unix side failed too";
    return made;
}

bool run_host_shell(const std::string& script, const std::vector<fs::path>& paths, const fs::path& cwd,
                    std::string& why) {
    using UnixName = char*(CDECL*)(LPCWSTR);
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    if (proc == nullptr) {
        why = "not under Wine: no host shell";
        return false;
    }
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(proc));
    // Wine cannot report a Unix program's exit code: the script leaves a
    // marker file when it succeeds.
    const fs::path marker = cwd / L"host-shell.done";
    std::error_code ignored;
    fs::remove(marker, ignored);
    std::vector<fs::path> all = paths;
    all.push_back(marker);
    std::vector<std::string> args = {
        "-c", "set -e; marker=\"${" + std::to_string(all.size()) + "}\"; " + script + "; touch \"$marker\"",
        "sh"};
    for (const fs::path& path : all) {
        char* name = unix_name(path.c_str());
        if (name == nullptr) {
            why = "no Unix name for " + narrow(path.native());
            return false;
        }
        args.push_back(name);
        HeapFree(GetProcessHeap(), 0, name);
    }
    ChildProcess shell;
    if (!start_child(fs::path(L"Z:\\bin\\sh"), args, cwd, shell)) {
        why = "cannot start the host shell";
        return false;
    }
    bool made = false;
    for (int waited = 0; waited < 60000 && !made; waited += 20) {
        std::error_code ec;
        made = fs::exists(marker, ec);
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (shell.native != 0) CloseHandle(reinterpret_cast<HANDLE>(shell.native));
    fs::remove(marker, ignored);
    if (!made) why = "the host shell's script failed: " + script;
    return made;
}

bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void set_environment_variable(const std::string& name, const std::string& value) {
    // The C runtime's copy and the process's own, which libraries that call
    // GetEnvironmentVariable read.
    _putenv_s(name.c_str(), value.c_str());
    SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
}

bool set_system_proxy(const std::string& proxies, const std::string& bypass) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = ERROR_SUCCESS;
    if (proxies.empty()) {
        result = RegDeleteValueW(key, L"DefaultConnectionSettings");
        if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
    } else {
        // The settings as Windows stores them: version, change counter,
        // flags (direct connections allowed, a fixed proxy), then the
        // proxy list, the bypass list and the script address (none), each
        // as a length and its characters, then reserved space.
        std::string blob;
        const auto add_dword = [&blob](std::uint32_t value) {
            for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xFF);
        };
        add_dword(0x46);
        add_dword(1);
        add_dword(1 | 2);
        add_dword(static_cast<std::uint32_t>(proxies.size()));
        blob += proxies;
        add_dword(static_cast<std::uint32_t>(bypass.size()));
        blob += bypass;
        add_dword(0);
        blob.append(32, '\0');
        result = RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
    }
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

}  // namespace updater_test
