// Windows console queries: the C runtime's descriptor table for the terminal
// test, the console screen buffer for its width and modes.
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
