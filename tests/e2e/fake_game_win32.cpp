// A stand-in for the game client in the helper's end-to-end tests (Windows).
// Modes, chosen by argument 1:
//   exit-after MS RECORD   runs MS milliseconds, then exits 0
//   close-windows RECORD   three top-level windows (one hidden); each records
//                          its WM_CLOSE in RECORD; exits after the last one's
//   ignore-close RECORD    one window that records WM_CLOSE and stays
//   (no argument)          a restarted game: records its command line, argc,
//                          argv and working directory in "game_started.txt"
//                          in its working directory, then exits
// Each mode with a RECORD file writes "ready" there once it is set up.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _WIN32_WINNT 0x0601
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::wstring g_record;
int g_open_windows = 0;
bool g_ignore_close = false;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                        nullptr);
    return out;
}

void append_record(const std::wstring& path, const std::string& line) {
    FILE* file = _wfopen(path.c_str(), L"ab");
    if (file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        wchar_t title[64] = {0};
        GetWindowTextW(window, title, 64);
        append_record(g_record, "WM_CLOSE " + utf8(title));
        // The windows are left to the process exit: under Wine on a bare X
        // server, destroying a visible window takes about a second, which
        // would blur the helper's one-second close wait.
        if (!g_ignore_close && --g_open_windows == 0) PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window(const wchar_t* title, bool visible) {
    return CreateWindowExW(0, L"KovrelFakeGame", title, WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 10,
                           10, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

int run_windows(bool ignore_close) {
    g_ignore_close = ignore_close;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KovrelFakeGame";
    RegisterClassW(&wc);
    if (ignore_close) {
        if (make_window(L"stubborn", true) == nullptr) return 3;
        g_open_windows = 1;
    } else {
        if (make_window(L"main", true) == nullptr || make_window(L"tools", true) == nullptr ||
            make_window(L"hidden", false) == nullptr)
            return 3;
        g_open_windows = 3;
    }
    append_record(g_record, "ready " + std::to_string(GetCurrentProcessId()));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

int record_start(int argc, wchar_t** argv) {
    wchar_t cwd[MAX_PATH * 4] = {0};
    GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    const std::wstring file = std::wstring(cwd) + L"\\game_started.txt";
    std::string text = "cmdline=" + utf8(GetCommandLineW()) + "\n";
    text += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) text += "argv" + std::to_string(i) + "=" + utf8(argv[i]) + "\n";
    text += "cwd=" + utf8(cwd);
    append_record(file, text);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 2;
    if (argc < 2) return record_start(argc, argv);
    const std::wstring mode = argv[1];
    if (mode == L"exit-after" && argc >= 4) {
        g_record = argv[3];
        append_record(g_record, "ready");
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc < 3) return 2;
    g_record = argv[2];
    if (mode == L"close-windows") return run_windows(false);
    if (mode == L"ignore-close") return run_windows(true);
    return 2;
}
