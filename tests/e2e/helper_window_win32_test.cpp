// Windows-only checks of the helper executable: its progress window probed
// from this process (answers, counts and a bar that move, repaint after being
// covered, a layout that fits at 96 and 144 DPI, close requests ignored), the
// same probe shown to catch a window that does not pump, and what the built
// file carries (PE header, imported DLLs, manifest, version record).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/helper_resources.h"
#include "tests/support/test_support.h"
#include "updater/apply/staged_file.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"
#include "updater/platform/ui.h"

namespace updater_test {
namespace {

using Clock = std::chrono::steady_clock;

const wchar_t kTitle[] = L"Updating, please wait...";
constexpr UINT kGetBarPos = WM_USER + 8;  // PBM_GETPOS

fs::path helper_program() { return built_program(KOVREL_HELPER_EXE); }

// Carries the process id into the enumeration callback and the window handle out of it, through
// the single LPARAM that EnumWindows passes on.
struct WindowSearch {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_progress_window(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t text[64] = {0};
    GetWindowTextW(window, text, 64);
    if (owner == search->pid && std::wstring(text) == kTitle) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND window_of(DWORD pid) {
    WindowSearch search = {pid, nullptr};
    EnumWindows(find_progress_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The window can be found while CreateWindowExW is still running in the
// child, before it is shown: wait until it is visible too.
HWND wait_for_window(DWORD pid, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        HWND found = window_of(pid);
        if ((found != nullptr && IsWindowVisible(found)) || Clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Messages of this process's own windows (the cover) while it waits.
void pump_for(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One look at the window from outside, the way the system judges it.
struct Sample {
    bool answered = false;  // WM_NULL answered within 500 ms
    bool hung = true;       // IsHungAppWindow
    int bar = -1;           // PBM_GETPOS of the bar; -1 when it did not answer
    std::wstring count;     // the "File N of M" text
    std::wstring phase;
    std::wstring file;   // the file name as shown
    int file_width = 0;  // of its control
};

std::wstring control_text(HWND window, int id) {
    HWND control = GetDlgItem(window, id);
    wchar_t text[256] = {0};
    DWORD_PTR ignored = 0;
    if (control == nullptr || !SendMessageTimeoutW(control, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text),
                                                   SMTO_ABORTIFHUNG, 500, &ignored))
        return std::wstring();
    return text;
}

Sample probe(HWND window) {
    Sample sample;
    DWORD_PTR result = 0;
    sample.answered = SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 500, &result) != 0;
    sample.hung = IsHungAppWindow(window) != FALSE;
    HWND bar = GetDlgItem(window, updater::progress_bar_id);
    DWORD_PTR pos = 0;
    if (bar != nullptr && SendMessageTimeoutW(bar, kGetBarPos, 0, 0, SMTO_ABORTIFHUNG, 500, &pos))
        sample.bar = static_cast<int>(pos);
    sample.count = control_text(window, updater::progress_count_id);
    sample.phase = control_text(window, updater::progress_phase_id);
    sample.file = control_text(window, updater::progress_file_id);
    RECT rect = {};
    GetClientRect(GetDlgItem(window, updater::progress_file_id), &rect);
    sample.file_width = rect.right;
    return sample;
}

// N of a "File N of M" text; 0 when there is none.
unsigned file_number(const std::wstring& count) {
    unsigned n = 0;
    return swscanf(count.c_str(), L"File %u of", &n) == 1 ? n : 0;
}

LRESULT CALLBACK cover_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
}

// Covers `window` with a red window of this process for a moment, takes it
// away, and counts the dark (text) pixels that the screen then shows inside
// `window`'s rectangle. A window that repaints shows its text again; one that
// does not keeps the cover's red or nothing.
int dark_pixels_after_cover(HWND window) {
    RECT rect;
    if (!GetWindowRect(window, &rect)) return -1;
    WNDCLASSW cover_class = {};
    cover_class.lpfnWndProc = cover_procedure;
    cover_class.hInstance = GetModuleHandleW(nullptr);
    cover_class.lpszClassName = L"KovrelTestCover";
    cover_class.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
    RegisterClassW(&cover_class);
    HWND cover =
        CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"KovrelTestCover", L"cover", WS_POPUP | WS_VISIBLE,
                        rect.left - 20, rect.top - 20, rect.right - rect.left + 40,
                        rect.bottom - rect.top + 40, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (cover == nullptr) return -1;
    pump_for(500);
    DestroyWindow(cover);
    pump_for(1000);

    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    GetDIBits(memory, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    DeleteObject(cover_class.hbrBackground);
    // Inside the border only: the window's face colour must fill most of it
    // (an unpainted area shows the cover or the screen's black), and dark
    // text pixels must stand on it.
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const std::uint32_t face_pixel = (GetRValue(face) << 16) | (GetGValue(face) << 8) | GetBValue(face);
    int dark = 0;
    int background = 0;
    int inside = 0;
    for (int y = 2; y < height - 2; ++y)
        for (int x = 2; x < width - 2; ++x) {
            const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x] & 0xffffff;
            ++inside;
            if (p == face_pixel) ++background;
            if (((p >> 16) & 0xff) < 80 && ((p >> 8) & 0xff) < 80 && (p & 0xff) < 80) ++dark;
        }
    return background * 2 > inside ? dark : 0;
}

constexpr int kTextPixels = 40;  // fewer dark pixels on the face than this: no text shown

// The staged files of a long apply: many small ones and two large ones, each
// of whose 1 MiB blocks the slow helper delays.
struct LongPlan {
    fs::path plan_file;
    fs::path install;
    std::vector<std::string> keys;
};

LongPlan write_long_plan(const fs::path& dir, int small_files, int large_mib) {
    LongPlan made;
    const fs::path updater_dir = dir / "updater";
    updater::ApplyPlan plan;
    plan.install_dir = made.install = dir / "install";
    plan.updater_dir = updater_dir;
    plan.staging_dir = updater_dir / "staging";
    plan.build_number = 7;
    fs::create_directories(plan.install_dir);
    updater::PlanBundle bundle;
    bundle.file = "bundle.zip";
    bundle.checksum = "00000000";
    for (int i = 0; i < small_files; ++i) {
        const std::string key = "data/small_" + std::to_string(100 + i) + ".txt";
        const std::string content = "small file " + std::to_string(i) + "\n";
        write_file(plan.staging_dir / key, content);
        bundle.files.assign(key, crc_of(content));
        made.keys.push_back(key);
    }
    // The first one's name is too long for the window.
    const std::string long_key = "maps/" + std::string(120, 'd') + "/large_a.pak";
    for (const std::string& key : {long_key, std::string("maps/large_b.pak")}) {
        std::string content(static_cast<std::size_t>(large_mib) << 20, 'x');
        content[12345] = key[key.size() - 5];
        write_file(plan.staging_dir / key, content);
        bundle.files.assign(key, crc_of(content));
        made.keys.push_back(key);
    }
    plan.bundles = {bundle};
    made.plan_file = updater_dir / "apply_plan.json";
    std::string error;
    EXPECT_OK(updater::write_apply_plan(made.plan_file, plan, error), error);
    return made;
}

class HelperWindow : public TempDirTest {};

SIZE text_size(const std::wstring& text, int dpi);

// Through an apply that lasts over ten seconds, sampled about every 700 ms:
// the window answers within 500 ms and is never hung; "file N of M" and the
// bar advance, the bar also while one large file is copied; covered and
// uncovered it shows its text; close requests leave it (and the apply) be.
TEST_F(HelperWindow, StaysAliveThroughALongApply) {
    const LongPlan plan = write_long_plan(dir, 20, 44);
    ChildProcess helper;
    ASSERT_TRUE(start_child(
        built_program(KOVREL_SLOW_HELPER_EXE),
        {"--kovrel-apply-update", "--plan-file", plan.plan_file.u8string(), "--test-block-delay-ms", "100"},
        dir, helper));
    const HWND window = wait_for_window(helper.pid, 20000);
    ASSERT_NE(window, nullptr);
    EXPECT_NE(GetForegroundWindow(), window);  // it takes no focus

    std::vector<Sample> samples;
    int dark = -1;
    bool close_asked = false;
    bool alive_after_close = false;
    const auto started = Clock::now();
    int exit_code = -1;
    bool exited = false;
    while (!(exited = wait_child(helper, 0, exit_code)) &&
           Clock::now() - started < std::chrono::seconds(60)) {
        samples.push_back(probe(window));
        if (samples.size() == 3) dark = dark_pixels_after_cover(window);
        if (samples.size() == 5) {
            PostMessageW(window, WM_CLOSE, 0, 0);
            PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
            close_asked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            alive_after_close = IsWindow(window) && IsWindowVisible(window);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(exited || wait_child(helper, 30000, exit_code));
    EXPECT_EQ(exit_code, 0);
    EXPECT_GE(seconds, 10.0) << "the apply must last for the probe to mean anything";
    ASSERT_GE(samples.size(), 8u);

    std::set<unsigned> numbers;
    std::set<int> bars;
    bool bar_moved_within_a_file = false;
    bool long_name_shortened = false;
    unsigned last_number = 0;  // the cleanup at the end shows no count
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        EXPECT_TRUE(s.answered) << "sample " << i;
        EXPECT_FALSE(s.hung) << "sample " << i;
        const unsigned number = file_number(s.count);
        if (number > 0) {
            numbers.insert(number);
            EXPECT_GE(number, last_number) << "sample " << i;
            last_number = number;
        }
        if (s.bar >= 0) bars.insert(s.bar);
        // The long name cut in its middle, its folder and file name kept.
        const std::wstring tail = L"\\large_a.pak";
        if (s.file.rfind(L"maps\\ddd", 0) == 0 && s.file.find(L"...") != std::wstring::npos &&
            s.file.size() > tail.size() &&
            s.file.compare(s.file.size() - tail.size(), tail.size(), tail) == 0) {
            long_name_shortened = true;
            HDC screen = GetDC(nullptr);
            const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
            ReleaseDC(nullptr, screen);
            EXPECT_LE(text_size(s.file, dpi).cx, s.file_width);
        }
        if (i > 0) {
            const Sample& before = samples[i - 1];
            EXPECT_GE(s.bar, before.bar) << "sample " << i;
            if (!s.count.empty() && s.count == before.count && s.bar > before.bar)
                bar_moved_within_a_file = true;
        }
    }
    EXPECT_GE(numbers.size(), 3u);
    EXPECT_GE(bars.size(), 4u);
    EXPECT_TRUE(bar_moved_within_a_file);
    EXPECT_TRUE(long_name_shortened);
    EXPECT_EQ(samples[2].phase, L"Installing the update...");
    EXPECT_NE(samples[2].count.find(L" of 22"), std::wstring::npos);
    EXPECT_GE(dark, kTextPixels) << "covered and uncovered, the window shows no text";
    EXPECT_TRUE(close_asked);
    EXPECT_TRUE(alive_after_close) << "a close request ended the window or the helper";

    // The apply went through in spite of the close requests.
    for (const std::string& key : plan.keys) EXPECT_TRUE(file_exists(plan.install / key)) << key;
    EXPECT_EQ(fs::file_size(plan.install / "maps/large_b.pak"), 44u << 20);
    EXPECT_EQ(window_of(helper.pid), nullptr);
}

// The negative control: the same probe on a window that is painted once and
// never serviced finds it hung or silent after five seconds, and without its
// text once covered.
TEST_F(HelperWindow, TheProbeCatchesAWindowThatDoesNotPump) {
    ChildProcess frozen;
    ASSERT_TRUE(start_child(built_program(KOVREL_FROZEN_WINDOW_EXE), {"9000"}, dir, frozen));
    const HWND window = wait_for_window(frozen.pid, 20000);
    ASSERT_NE(window, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    const Sample sample = probe(window);
    EXPECT_TRUE(!sample.answered || sample.hung);
    EXPECT_LT(dark_pixels_after_cover(window), kTextPixels);
    int exit_code = -1;
    EXPECT_TRUE(wait_child(frozen, 20000, exit_code));
}

// HKCU\Control Panel\Desktop LogPixels set for the children started while it
// lives, and put back as it was.
class LogPixels {
public:
    explicit LogPixels(DWORD dpi) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD size = sizeof old_;
        had_ = RegQueryValueExW(key_, L"LogPixels", nullptr, nullptr, reinterpret_cast<BYTE*>(&old_),
                                &size) == ERROR_SUCCESS;
        set_ = RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                              sizeof dpi) == ERROR_SUCCESS;
    }
    ~LogPixels() {
        if (key_ == nullptr) return;
        if (had_)
            RegSetValueExW(key_, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&old_),
                           sizeof old_);
        else
            RegDeleteValueW(key_, L"LogPixels");
        RegCloseKey(key_);
    }
    LogPixels(const LogPixels&) = delete;
    LogPixels& operator=(const LogPixels&) = delete;
    bool set() const { return set_; }

private:
    HKEY key_ = nullptr;
    DWORD old_ = 0;
    bool had_ = false;
    bool set_ = false;
};

// What the window's texts need at `dpi`: the helper's font (the system's
// message font at 9 points) made here again and measured.
SIZE text_size(const std::wstring& text, int dpi) {
    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof metrics;
    LOGFONTW font = {};
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font = metrics.lfMessageFont;
    font.lfHeight = -MulDiv(9, dpi, 72);
    font.lfWidth = 0;
    HFONT made = CreateFontIndirectW(&font);
    HDC screen = GetDC(nullptr);
    HGDIOBJ old = SelectObject(screen, made);
    SIZE size = {};
    GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &size);
    TEXTMETRICW tm = {};
    GetTextMetricsW(screen, &tm);
    size.cy = tm.tmHeight;
    SelectObject(screen, old);
    ReleaseDC(nullptr, screen);
    DeleteObject(made);
    return size;
}

struct DpiCase {
    const char* name;
    DWORD dpi;
};

// The product while its session waits for a parent that exits after 3 s, at
// 96 and at 144 DPI: centred, topmost, a tool window that never activates,
// every text inside its control and every control inside the window, and a
// window that grows with the DPI.
TEST_F(HelperWindow, FitsItsTextsAtEachDpi) {
    const DpiCase cases[] = {{"96 DPI", 96}, {"144 DPI", 144}};
    int height_at_96 = 0;
    for (const DpiCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path updater_dir = dir / c.name / "updater";
        updater::ApplyPlan plan;
        plan.install_dir = dir / c.name / "install";
        plan.updater_dir = updater_dir;
        plan.staging_dir = updater_dir / "staging";
        fs::create_directories(plan.install_dir);
        fs::create_directories(plan.staging_dir);
        std::string error;
        ASSERT_OK(updater::write_apply_plan(updater_dir / "apply_plan.json", plan, error), error);

        LogPixels log_pixels(c.dpi);
        ASSERT_TRUE(log_pixels.set());
        ChildProcess parent;
        ASSERT_TRUE(start_child(built_program(KOVREL_FAKE_GAME_EXE),
                                {"exit-after", "3000", (dir / c.name / "record.txt").u8string()}, dir,
                                parent));
        ChildProcess helper;
        ASSERT_TRUE(start_child(helper_program(),
                                {"--kovrel-apply-update", "--parent-pid", std::to_string(parent.pid),
                                 "--plan-file", (updater_dir / "apply_plan.json").u8string()},
                                dir, helper));
        const HWND window = wait_for_window(helper.pid, 20000);
        ASSERT_NE(window, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a timer tick or more

        RECT rect;
        ASSERT_TRUE(GetWindowRect(window, &rect));
        EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - (rect.right - rect.left)) / 2);
        EXPECT_EQ(rect.top, (GetSystemMetrics(SM_CYSCREEN) - (rect.bottom - rect.top)) / 2);
        const LONG ex_style = GetWindowLongW(window, GWL_EXSTYLE);
        const LONG wanted_ex = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
        EXPECT_EQ(ex_style & wanted_ex, wanted_ex);
        const LONG style = GetWindowLongW(window, GWL_STYLE);
        EXPECT_TRUE(style & WS_POPUP);
        EXPECT_TRUE(style & WS_BORDER);
        EXPECT_FALSE(style & WS_SYSMENU);
        EXPECT_NE(GetForegroundWindow(), window);

        RECT client;
        ASSERT_TRUE(GetClientRect(window, &client));
        if (c.dpi == 96)
            height_at_96 = client.bottom;
        else
            EXPECT_GE(client.bottom * 4, height_at_96 * 5) << "the window did not grow with the DPI";
        EXPECT_EQ(control_text(window, updater::progress_title_id), kTitle);
        EXPECT_EQ(control_text(window, updater::progress_phase_id), L"Waiting for the game to close...");
        const int ids[] = {updater::progress_title_id, updater::progress_phase_id, updater::progress_count_id,
                           updater::progress_bar_id, updater::progress_file_id};
        RECT previous = {0, 0, 0, 0};
        for (const int id : ids) {
            SCOPED_TRACE(id);
            HWND control = GetDlgItem(window, id);
            ASSERT_NE(control, nullptr);
            RECT r;
            GetWindowRect(control, &r);
            MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
            EXPECT_GE(r.left, 0);
            EXPECT_GE(r.top, previous.bottom);  // no overlap, top to bottom
            EXPECT_LE(r.right, client.right);
            EXPECT_LE(r.bottom, client.bottom);
            previous = r;
            if (id == updater::progress_bar_id) continue;
            // The longest texts each control shows.
            const std::wstring text = id == updater::progress_title_id ? std::wstring(kTitle)
                                      : id == updater::progress_phase_id
                                          ? L"Restoring a file after a failure..."
                                      : id == updater::progress_count_id ? L"File 888888 of 888888"
                                                                         : L"data\\...\\name.pak";
            const SIZE need = text_size(text, static_cast<int>(c.dpi));
            EXPECT_LE(need.cx, r.right - r.left) << "text cut at the right";
            EXPECT_LE(need.cy, r.bottom - r.top) << "text cut at the bottom";
        }

        int exit_code = -1;
        ASSERT_TRUE(wait_child(helper, 30000, exit_code));
        EXPECT_EQ(exit_code, 0);
        wait_child(parent, 5000, exit_code);
        EXPECT_EQ(window_of(helper.pid), nullptr);  // gone with the session
    }
}

// The file as a loader sees it, read without running it. This build's own
// machine: i386 in the product's 32-bit build, x86-64 in the 64-bit test build
// (the 32-bit file is checked natively by helper_pe_file_test there).
TEST(HelperExecutable, IsAGuiProgramForThisBuildsMachineNeedingOnlySystemDlls) {
    const std::string image = read_file(helper_program());
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    IMAGE_DOS_HEADER dos;
    // Copied out instead of cast, since the bytes of a string carry no alignment promise for these
    // structures.
    std::memcpy(&dos, image.data(), sizeof dos);
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    // This type has a 32-bit and a 64-bit layout, chosen by the test's own build. The fields read
    // from it therefore make sense only for a helper of the same width, which the machine and
    // magic checks confirm.
    IMAGE_NT_HEADERS nt;
    ASSERT_LE(static_cast<std::size_t>(dos.e_lfanew) + sizeof nt, image.size());
    std::memcpy(&nt, image.data() + dos.e_lfanew, sizeof nt);
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.FileHeader.Machine, sizeof(void*) == 4 ? IMAGE_FILE_MACHINE_I386 : IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // Imports: walk the import directory through the section table.
    const std::size_t sections_at = static_cast<std::size_t>(dos.e_lfanew) +
                                    offsetof(IMAGE_NT_HEADERS, OptionalHeader) +
                                    nt.FileHeader.SizeOfOptionalHeader;
    // Turns an address in the loaded image into a position in the file. For a section at 0x3000
    // with raw data at 0x1400, 0x3010 becomes 0x1410. Zero means that no section holds the
    // address, as position 0 belongs to the DOS header.
    auto file_offset = [&](DWORD rva) -> std::size_t {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            std::memcpy(&section, image.data() + sections_at + i * sizeof section, sizeof section);
            if (rva >= section.VirtualAddress && rva < section.VirtualAddress + section.Misc.VirtualSize)
                return rva - section.VirtualAddress + section.PointerToRawData;
        }
        return 0;
    };
    const DWORD import_rva = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    std::size_t at = file_offset(import_rva);
    ASSERT_NE(at, 0u);
    const std::set<std::string> system_dlls = {"kernel32.dll", "user32.dll",   "gdi32.dll", "shell32.dll",
                                               "msvcrt.dll",   "advapi32.dll", "bcrypt.dll"};
    std::set<std::string> imported;
    // The import table has no count and ends at an entry without a name. The bounds check on each
    // step makes a table lacking that end fail instead of reading past the file.
    for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR entry;
        ASSERT_LE(at + sizeof entry, image.size());
        std::memcpy(&entry, image.data() + at, sizeof entry);
        if (entry.Name == 0) break;
        std::string name(image.c_str() + file_offset(entry.Name));
        // Import names may come in either letter case, while the allowed set is lower case. The
        // unsigned cast keeps tolower from getting a negative value.
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        imported.insert(name);
    }
    for (const std::string& name : imported) EXPECT_EQ(system_dlls.count(name), 1u) << name;
    // Also proves that the walk found something, since an empty set would pass the loop above.
    EXPECT_EQ(imported.count("user32.dll"), 1u);
}

// Returns a copy of the resource, so the bytes stay valid after the module is freed. A resource
// that is absent or cannot be loaded gives an empty string.
std::string resource_bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return std::string();
    HGLOBAL loaded = LoadResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data == nullptr) return std::string();
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

TEST(HelperExecutable, CarriesManifestAndVersion) {
    // Mapped as data only: no code of the helper runs and its DLLs are not loaded.
    HMODULE module = LoadLibraryExW(helper_program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    // Types 24 and 16 are RT_MANIFEST and RT_VERSION; both resources are looked up under the name
    // 1.
    const std::string manifest = resource_bytes(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    const std::string version = resource_bytes(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    FreeLibrary(module);
    expect_helper_resources(manifest, version);
}

}  // namespace
}  // namespace updater_test
