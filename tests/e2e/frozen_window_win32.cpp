// The negative control of the window's tests: a window like the helper's
// before it had a worker thread, painted once and then never serviced while
// the thread sleeps for the milliseconds given as argument 1. A probe that
// cannot tell this window from an answering one proves nothing.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <cstdlib>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR command_line, int) {
    const int width = 280;
    const int height = 72;
    HWND window = CreateWindowExW(
        WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"STATIC", L"Updating, please wait...",
        WS_POPUP | WS_VISIBLE | WS_BORDER | SS_CENTER | SS_CENTERIMAGE,
        (GetSystemMetrics(SM_CXSCREEN) - width) / 2, (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width,
        height, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 2;
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    Sleep(static_cast<DWORD>(std::atoi(command_line)));
    return 0;
}
