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

}  // namespace updater
