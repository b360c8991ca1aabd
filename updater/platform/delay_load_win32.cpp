// Windows only: what a program linking the module does when a system DLL it
// loads on first call (crypt32, winhttp, user32, gdi32: see
// cmake/delay_import.cmake) cannot be loaded, or lacks a function. The
// runtime's delay-load helper would raise an exception that nothing
// handles, and the process would end with no word of the cause (after the
// system's crash dialog, or under Wine its debugger, which waits for someone
// to close it). This hook, the runtime's __pfnDliFailureHook2 (which the
// library's link options have the linker take from here), writes one line
// naming the DLL and the system's reason to standard error and to the
// debugger, and ends the process at once with the code that exception
// carries: 0xC06D007E (DLL not loaded) or 0xC06D007F (function not found).
// A client that defines __pfnDliFailureHook2 in its own objects keeps its own.
#include <string>

#include "updater/common/path_text.h"
#include "updater/platform/process.h"
#include "updater/platform/text.h"
#include "updater/platform/win32.h"

// After windows.h, whose types it uses.
#include <delayimp.h>

namespace updater {
namespace {

void write_report(const std::string& line) {
    DWORD written = 0;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    OutputDebugStringA(line.c_str());
}

FARPROC WINAPI report_delay_load_failure(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliFailLoadLib && notification != dliFailGetProc) return nullptr;
    const std::string dll = info->szDll != nullptr ? info->szDll : "a DLL";
    std::string line = path_to_utf8(current_executable_path().filename());
    if (notification == dliFailLoadLib) {
        line += ": cannot load " + dll;
    } else {
        const std::string function = info->dlp.fImportByName ? std::string(info->dlp.szProcName)
                                                             : "#" + std::to_string(info->dlp.dwOrdinal);
        line += ": " + dll + " has no function " + function;
    }
    line += ": " + system_error_text(static_cast<int>(info->dwLastError)) + "\n";
    write_report(line);
    // Ended here rather than by the exception, which nothing handles and
    // nothing could go on from without the function asked for; and with no
    // destructors or exit handlers run, in the middle of someone's call.
    const DWORD code = notification == dliFailLoadLib ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND;
    TerminateProcess(GetCurrentProcess(), VcppException(ERROR_SEVERITY_ERROR, code));
    return nullptr;
}

}  // namespace
}  // namespace updater

// Replaces the runtime's own definition (null: no hook), declared by delayimp.h.
extern "C" {
PfnDliHook __pfnDliFailureHook2 = updater::report_delay_load_failure;
}
