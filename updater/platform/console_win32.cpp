// Windows console queries: the C runtime's descriptor table for the terminal
// test, the console screen buffer for its width and modes; the console's
// control handler for interrupts.
#include <io.h>

#include <cstdio>

#include "updater/platform/console.h"
#include "updater/platform/win32.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004  // older mingw headers lack it
#endif

namespace updater {

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool enable_terminal_sequences() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // Consoles older than Windows 10 reject the flag with an error.
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace updater

namespace updater {
namespace {

std::atomic<std::atomic<bool>*> g_cancel{nullptr};
std::atomic<bool> g_done{false};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD type) {
    std::atomic<bool>* cancel = g_cancel.load();
    if (cancel == nullptr) return FALSE;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            cancel->store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns, or 5 s after the event,
            // whichever comes first: the job gets what it can of that.
            cancel->store(true);
            for (int i = 0; i < 45 && !g_done.load(); ++i) Sleep(100);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void watch_interrupts(std::atomic<bool>* cancel) {
    g_cancel.store(cancel);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void interrupts_done() { g_done.store(true); }

}  // namespace updater
