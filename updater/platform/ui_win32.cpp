// Windows side of the helper's user interface: MessageBoxW, and the progress
// window: a window class of our own with static texts and a bar, pumped on
// the calling thread while the work runs on a worker thread.
#include <process.h>

#include <algorithm>

#include "updater/platform/text.h"
#include "updater/platform/ui.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

// The bar's messages, as the system's progress bar numbers them, so that a
// probe reads ours the same way; ours needs no common-controls DLL.
constexpr UINT kBarSetPos = WM_USER + 2;    // PBM_SETPOS
constexpr UINT kBarGetRange = WM_USER + 7;  // PBM_GETRANGE
constexpr UINT kBarGetPos = WM_USER + 8;    // PBM_GETPOS
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMs = 100;
const wchar_t kWindowClass[] = L"KovrelProgressWindow";
const wchar_t kBarClass[] = L"KovrelProgressBar";

std::wstring wide(const std::string& utf8) {
    NativeString out;
    if (!native_from_utf8(utf8, out)) out.assign(utf8.begin(), utf8.end());
    return out;
}

// What the window shows now, so that a tick changes only what moved (a text
// set again would flicker).
struct WindowState {
    ProgressBoard* board = nullptr;
    HWND window = nullptr;
    HFONT font = nullptr;
    std::uint32_t text_serial = 0xffffffffu;
    std::uint32_t file_index = 0xffffffffu;
    std::uint32_t file_count = 0xffffffffu;
    int bar = -1;
};

// Layout in pixels for one DPI: measured from the font, so that larger text
// gets larger rows instead of being cut.
struct Layout {
    int margin = 0;
    int gap = 0;
    int line = 0;
    int bar = 0;
    int width = 0;   // client area
    int height = 0;  // client area
};

int scaled(int pixels_at_96, int dpi) { return MulDiv(pixels_at_96, dpi, 96); }

int system_dpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen != nullptr) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

// The system's message font, its height set here from 9 points at `dpi`, so
// that it follows the DPI whatever height the system's metrics carry.
HFONT make_font(int dpi) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    LOGFONTW font = {};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font = metrics.lfMessageFont;
    else
        lstrcpynW(font.lfFaceName, L"Tahoma", LF_FACESIZE);
    font.lfHeight = -MulDiv(9, dpi, 72);
    font.lfWidth = 0;
    HFONT made = CreateFontIndirectW(&font);
    return made != nullptr ? made : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

int text_width(HDC dc, const std::wstring& text) {
    SIZE size = {};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

Layout measure(HFONT font, int dpi, const std::wstring& title) {
    Layout layout;
    layout.margin = scaled(12, dpi);
    layout.gap = scaled(6, dpi);
    layout.bar = scaled(14, dpi);
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, font);
    TEXTMETRICW metrics = {};
    GetTextMetricsW(screen, &metrics);
    layout.line = metrics.tmHeight + metrics.tmExternalLeading;
    // Wide enough for the title and a long phase at any DPI.
    const int widest =
        std::max(text_width(screen, title), text_width(screen, L"Restoring a file after a failure..."));
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    layout.width = std::max(scaled(400, dpi), widest + 2 * layout.margin);
    layout.height = 2 * layout.margin + 4 * layout.line + layout.bar + 4 * layout.gap;
    return layout;
}

// `text` cut in its middle with "..." until it fits `width` in `dc`'s font,
// so that both the folder it starts with and the file name it ends with show.
std::wstring shortened(HDC dc, const std::wstring& text, int width) {
    if (text_width(dc, text) <= width) return text;
    std::size_t keep = text.size();
    while (keep > 0) {
        --keep;
        const std::size_t tail = (keep + 1) / 2;
        const std::wstring candidate = text.substr(0, keep - tail) + L"..." + text.substr(text.size() - tail);
        if (text_width(dc, candidate) <= width) return candidate;
    }
    return L"...";
}

void set_text_if_changed(HWND control, const std::wstring& text) {
    wchar_t current[512] = {0};
    GetWindowTextW(control, current, 512);
    if (text != current) SetWindowTextW(control, text.c_str());
}

void show_file_name(const WindowState& state, const std::string& name) {
    HWND control = GetDlgItem(state.window, progress_file_id);
    RECT rect = {};
    GetClientRect(control, &rect);
    std::wstring text = wide(name);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, state.font);
    text = shortened(dc, text, rect.right - rect.left);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    set_text_if_changed(control, text);
}

void refresh(WindowState& state) {
    ProgressBoard& board = *state.board;
    if (board.text_serial.load(std::memory_order_acquire) != state.text_serial) {
        std::string phase;
        std::string name;
        state.text_serial = read_board_texts(board, phase, name);
        set_text_if_changed(GetDlgItem(state.window, progress_phase_id), wide(phase));
        show_file_name(state, name);
    }
    const std::uint32_t index = board.file_index.load(std::memory_order_relaxed);
    const std::uint32_t count = board.file_count.load(std::memory_order_relaxed);
    if (index != state.file_index || count != state.file_count) {
        state.file_index = index;
        state.file_count = count;
        const std::wstring text = count == 0
                                      ? std::wstring()
                                      : L"File " + std::to_wstring(index) + L" of " + std::to_wstring(count);
        set_text_if_changed(GetDlgItem(state.window, progress_count_id), text);
    }
    const std::uint64_t done = board.bytes_done.load(std::memory_order_relaxed);
    const std::uint64_t total = board.bytes_total.load(std::memory_order_relaxed);
    const int bar =
        total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(done, total) * kProgressBarRange / total);
    if (bar != state.bar) {
        state.bar = bar;
        SendMessageW(GetDlgItem(state.window, progress_bar_id), kBarSetPos, static_cast<WPARAM>(bar), 0);
    }
}

LRESULT CALLBACK bar_procedure(HWND bar, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case kBarSetPos:
            SetWindowLongPtrW(bar, GWLP_USERDATA, static_cast<LONG_PTR>(wparam));
            InvalidateRect(bar, nullptr, FALSE);
            return 0;
        case kBarGetPos:
            return GetWindowLongPtrW(bar, GWLP_USERDATA);
        case kBarGetRange:
            return wparam ? 0 : kProgressBarRange;  // wparam true asks for the low end
        case WM_ERASEBKGND:
            return 1;  // WM_PAINT covers every pixel
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(bar, &paint);
            RECT rect;
            GetClientRect(bar, &rect);
            FrameRect(dc, &rect, GetSysColorBrush(COLOR_BTNSHADOW));
            InflateRect(&rect, -1, -1);
            const LONG_PTR pos = GetWindowLongPtrW(bar, GWLP_USERDATA);
            RECT filled = rect;
            filled.right = rect.left + static_cast<LONG>((rect.right - rect.left) * pos / kProgressBarRange);
            FillRect(dc, &filled, GetSysColorBrush(COLOR_HIGHLIGHT));
            RECT rest = rect;
            rest.left = filled.right;
            FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
            EndPaint(bar, &paint);
            return 0;
        }
        default:
            return DefWindowProcW(bar, message, wparam, lparam);
    }
}

LRESULT CALLBACK progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_TIMER:
            if (wparam == kRefreshTimer && state != nullptr) refresh(*state);
            return 0;
        case WM_CLOSE:
            // Closing would end the helper while it replaces files, leaving
            // the installation half updated; the window goes with the work.
            return 0;
        case WM_SYSCOMMAND:
            if ((wparam & 0xfff0) == SC_CLOSE) return 0;
            break;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;  // a click must not take the focus from the player's window
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool register_classes(HINSTANCE instance) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = progress_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    WNDCLASSW bar_class = {};
    bar_class.lpfnWndProc = bar_procedure;
    bar_class.hInstance = instance;
    bar_class.lpszClassName = kBarClass;
    bar_class.hCursor = window_class.hCursor;
    // Registered once per process; a second call finds the classes there.
    return (RegisterClassW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS) &&
           (RegisterClassW(&bar_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS);
}

void add_child(HWND parent, const wchar_t* class_name, DWORD style, int id, int x, int y, int width,
               int height, HFONT font, const std::wstring& text = std::wstring()) {
    HWND child = CreateWindowExW(0, class_name, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, width,
                                 height, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
    if (child != nullptr) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
}

HWND create_window(const std::wstring& title, WindowState& state) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!register_classes(instance)) return nullptr;
    const int dpi = system_dpi();
    state.font = make_font(dpi);
    const Layout layout = measure(state.font, dpi, title);
    const DWORD style = WS_POPUP | WS_BORDER;
    const DWORD ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    RECT frame = {0, 0, layout.width, layout.height};
    AdjustWindowRectEx(&frame, style, FALSE, ex_style);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND window = CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, x, y, width, height, nullptr,
                                  nullptr, instance, &state);
    if (window == nullptr) return nullptr;
    state.window = window;
    // SS_NOPREFIX: an "&" in a file name is a character, not a mnemonic.
    const DWORD text_style = SS_LEFT | SS_NOPREFIX;
    const int inner = layout.width - 2 * layout.margin;
    int y_at = layout.margin;
    add_child(window, L"STATIC", text_style, progress_title_id, layout.margin, y_at, inner, layout.line,
              state.font, title);
    y_at += layout.line + layout.gap;
    add_child(window, L"STATIC", text_style, progress_phase_id, layout.margin, y_at, inner, layout.line,
              state.font);
    y_at += layout.line + layout.gap;
    add_child(window, L"STATIC", text_style, progress_count_id, layout.margin, y_at, inner, layout.line,
              state.font);
    y_at += layout.line + layout.gap;
    add_child(window, kBarClass, 0, progress_bar_id, layout.margin, y_at, inner, layout.bar, state.font);
    y_at += layout.bar + layout.gap;
    add_child(window, L"STATIC", text_style, progress_file_id, layout.margin, y_at, inner, layout.line,
              state.font);
    refresh(state);
    SetTimer(window, kRefreshTimer, kRefreshMs, nullptr);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    UpdateWindow(window);
    return window;
}

unsigned __stdcall run_work(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

void show_information_message(const std::string& caption, const std::string& text) {
    MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), MB_OK | MB_ICONINFORMATION);
}

bool run_with_progress_window(const std::string& title, ProgressBoard& board,
                              const std::function<void()>& work) {
    WindowState state;
    state.board = &board;
    HWND window = create_window(wide(title), state);
    if (window == nullptr) {
        // No display: the work runs as it would have without a window.
        if (state.font != nullptr) DeleteObject(state.font);
        work();
        return false;
    }
    const auto thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, run_work, const_cast<std::function<void()>*>(&work), 0, nullptr));
    if (thread == nullptr) {
        // Still shown, though no longer serviced while the work runs.
        work();
    } else {
        for (;;) {
            const DWORD woke = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
            if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) break;
            MSG message;
            // A WM_QUIT posted to this thread ends nothing: the work decides.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        // After a failed wait too: the window must not go while the work runs.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    KillTimer(window, kRefreshTimer);
    DestroyWindow(window);
    DeleteObject(state.font);
    return true;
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
