// Windows side of the helper's user interface: MessageBoxW and a bare STATIC
// control as a top-level window.
#include "updater/platform/text.h"
#include "updater/platform/ui.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

constexpr int kProgressWidth = 280;
constexpr int kProgressHeight = 72;

std::wstring wide(const std::string& utf8) {
    NativeString out;
    if (!native_from_utf8(utf8, out)) out.assign(utf8.begin(), utf8.end());
    return out;
}

}  // namespace

void show_information_message(const std::string& caption, const std::string& text) {
    MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

bool create_progress_window(const std::string& text, ProgressWindow& window) {
    const int x = (GetSystemMetrics(SM_CXSCREEN) - kProgressWidth) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - kProgressHeight) / 2;
    // The predefined STATIC class needs no window procedure of ours, which is
    // what lets the helper run without a message loop.
    HWND hwnd =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"STATIC", wide(text).c_str(),
                        WS_POPUP | WS_VISIBLE | WS_BORDER | SS_CENTER | SS_CENTERIMAGE, x, y, kProgressWidth,
                        kProgressHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) return false;
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    if (font != nullptr) SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd);
    window.handle = hwnd;
    return true;
}

void destroy_progress_window(ProgressWindow& window) {
    if (window.handle != nullptr) DestroyWindow(static_cast<HWND>(window.handle));
    window.handle = nullptr;
}

namespace {

LRESULT CALLBACK client_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        // Quit without destroying the window: tearing a visible window down
        // takes about a second on a display without a window manager.
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void wait_until_close_requested(const std::string& title) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = client_window_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KovrelClientWindow";
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&window_class);
    HWND hwnd = CreateWindowExW(0, L"KovrelClientWindow", wide(title).c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                CW_USEDEFAULT, CW_USEDEFAULT, 360, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (hwnd == nullptr) {
        // No display: nothing can ask a window to close; the helper will
        // terminate this process instead.
        for (;;) Sleep(INFINITE);
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace updater
