// Windows side of the process operations: Win32 process handles, the
// top-level windows of a process and CreateProcessW.
#include <cstring>

#include "updater/common/command_line.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"
#include "updater/platform/win32.h"

// Version 2 names kernel32's K32GetProcessMemoryInfo: no psapi.dll needed.
#define PSAPI_VERSION 2
#include <psapi.h>

namespace updater {
namespace {

// Wraps Win32 process handles, window messages and process creation behind the portable interface.
// open_process stores a HANDLE as an integer in ProcessHandle, handle_of turns it back for the
// calls that wait, compare start times or terminate, and close_process must release it once the
// caller is done. Closing windows and has_process_ended work from a bare process id instead and
// need no opened handle. Both start functions end in one CreateProcessW call, and no state is kept
// between calls.
HANDLE handle_of(const ProcessHandle& process) { return reinterpret_cast<HANDLE>(process.native); }

// Sizes first, converts second. The -1 length makes both calls count the terminator, so "abc"
// gives size 4 and the final resize cuts the string to 3. A size of 0 (failure) and of 1 (empty
// text) both give an empty string.
std::string wide_to_utf8(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr) != size)
        return std::string();
    out.resize(static_cast<std::size_t>(size) - 1);
    return out;
}

}  // namespace

// EnumWindows callback: `param` carries the process id. It never stops the
// enumeration, so every top-level window of the process gets its own WM_CLOSE.
BOOL CALLBACK close_process_windows(HWND window, LPARAM param) {
    // Starts at 0 so that a window destroyed during the enumeration does not match a real process
    // id.
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == static_cast<DWORD>(param)) PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

fs::path current_executable_path() {
    // Long-path aware: grow the buffer while the name is cut.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A cut name is reported as a size equal to the buffer's, so only a smaller size proves
        // the name complete. The buffer doubles from 260 up to 33280, the first size past the
        // 32768 limit; a name still cut there gives an empty path.
        const DWORD size = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (size == 0) return fs::path();
        if (size < buffer.size()) return fs::path(buffer.substr(0, size));
        if (buffer.size() >= 32768) return fs::path();
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> command_line_arguments() {
    // split_command_line rather than CommandLineToArgvW, the one function
    // shell32 would be loaded for: a large DLL under Wine, loaded at start.
    const wchar_t* line = GetCommandLineW();
    std::vector<std::wstring> wide_args = split_command_line(std::wstring(line != nullptr ? line : L""));
    // As the system's reader does, an empty line gives the program's own name.
    if (wide_args.empty()) wide_args.push_back(current_executable_path().native());
    std::vector<std::string> args;
    args.reserve(wide_args.size());
    for (const std::wstring& arg : wide_args) args.push_back(wide_to_utf8(arg.c_str()));
    return args;
}

std::uint64_t own_peak_memory_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

void hide_console_window() {
    HWND console = GetConsoleWindow();
    if (console != nullptr) ShowWindow(console, SW_HIDE);
}

bool open_process(std::uint32_t pid, ProcessHandle& process, std::string& error) {
    clear_last_error();
    HANDLE handle =
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (handle == nullptr) {
        error = last_error_text();
        return false;
    }
    // Written only on success: a failed open leaves the caller's `process` as it was.
    process.native = reinterpret_cast<std::uintptr_t>(handle);
    return true;
}

bool started_after_current_process(const ProcessHandle& process) {
    // GetProcessTimes requires all four outputs, though only the creation times are compared.
    FILETIME created{}, exited{}, kernel{}, user{};
    FILETIME own_created{}, own_exited{}, own_kernel{}, own_user{};
    if (!GetProcessTimes(handle_of(process), &created, &exited, &kernel, &user) ||
        !GetProcessTimes(GetCurrentProcess(), &own_created, &own_exited, &own_kernel, &own_user))
        return false;
    // Strictly later: equal creation times count as not started after this process.
    return CompareFileTime(&created, &own_created) > 0;
}

bool wait_for_process(const ProcessHandle& process, std::uint32_t timeout_ms) {
    // A timeout and a failed wait both return false, so false does not prove that the process
    // still runs. A timeout of 0xFFFFFFFF is INFINITE.
    return WaitForSingleObject(handle_of(process), timeout_ms) == WAIT_OBJECT_0;
}

bool has_process_ended(std::uint32_t pid) {
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (handle == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    // An ended process can still be opened while someone holds a handle to it, so a successful
    // open is not enough; the zero timeout tests the signalled state without waiting.
    const bool ended = WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    CloseHandle(handle);
    return ended;
}

void request_process_close(std::uint32_t pid) {
    EnumWindows(close_process_windows, static_cast<LPARAM>(pid));
}

bool terminate_process(const ProcessHandle& process, std::string& error) {
    clear_last_error();
    // TerminateProcess only starts the termination; wait_for_process on the same handle tells when
    // the process is gone.
    if (!TerminateProcess(handle_of(process), 0)) {
        error = last_error_text();
        return false;
    }
    return true;
}

void close_process(ProcessHandle& process) {
    if (process.native != 0) CloseHandle(handle_of(process));
    // Zeroing makes a second call harmless for this object, but a copy of it would still hold the
    // closed handle value.
    process.native = 0;
}

bool start_process(const fs::path& program, const fs::path& working_dir, std::string& error) {
    std::uint32_t pid = 0;
    std::uint32_t code = 0;
    return start_process_with_command_line(program, quote_program_path(program.native()), working_dir, pid,
                                           error, code);
}

bool start_process_with_command_line(const fs::path& program, const std::wstring& command_line,
                                     const fs::path& working_dir, std::uint32_t& pid, std::string& error,
                                     std::uint32_t& code) {
    // CreateProcessW may write into the command line, so it gets a copy.
    std::wstring writable = command_line;
    writable.push_back(L'\0');
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    clear_last_error();
    // The program is passed apart from the command line, so Windows does not have to find it by
    // parsing that text. The child inherits no handles and gets this process's environment.
    if (!CreateProcessW(program.c_str(), &writable[0], nullptr, nullptr, FALSE, 0, nullptr,
                        working_dir.c_str(), &startup, &info)) {
        // The code first: composing the text may call into the system again.
        code = GetLastError();
        error = last_error_text();
        return false;
    }
    pid = info.dwProcessId;
    // Closing both handles does not end the child; it only gives up this process's references to
    // it.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace updater
