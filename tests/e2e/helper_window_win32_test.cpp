// Windows-only checks of the helper executable: the progress window while a
// session waits for its parent, and what the built file carries (PE header,
// imported DLLs, manifest, version record).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Has to stand before windows.h, which picks the declarations it offers by this value.
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "tests/e2e/child_process.h"
#include "tests/support/helper_resources.h"
#include "tests/support/test_support.h"
#include "updater/common/path_text.h"
#include "updater/documents/apply_plan.h"

namespace updater_test {
namespace {

fs::path helper_program() { return built_program(KOVREL_HELPER_EXE); }

// Carries the process id into the enumeration callback and the window handle out of it, through
// the single LPARAM that EnumWindows passes on.
struct WindowSearch {
    DWORD pid;
    HWND found;
};

// Called once for each top-level window until it returns FALSE. It leaves found untouched when
// nothing matches, so the caller must clear it before each pass or it will read an old handle.
BOOL CALLBACK find_progress_window(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t class_name[32] = {0};
    wchar_t text[64] = {0};
    GetClassNameW(window, class_name, 32);
    GetWindowTextW(window, text, 64);
    // The process id rules out a window with the same text from another program. The class name is
    // compared without regard to case because window class names are not case-sensitive.
    if (owner == search->pid && lstrcmpiW(class_name, L"STATIC") == 0 &&
        std::wstring(text) == L"Updating, please wait...") {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

class HelperWindow : public TempDirTest {};

// While the session waits for a parent that exits after 3 s, the window is
// there: 280 x 72, centred, topmost, a tool window that never activates.
TEST_F(HelperWindow, ProgressWindowWhileWaitingForTheParent) {
    const fs::path updater_dir = dir / "updater";
    // The plan names no bundles, so the session has little to do beyond waiting and the test can
    // expect exit code 0.
    updater::ApplyPlan plan;
    plan.install_dir = dir / "install";
    plan.updater_dir = updater_dir;
    plan.staging_dir = updater_dir / "staging";
    fs::create_directories(plan.install_dir);
    fs::create_directories(plan.staging_dir);
    std::string error;
    ASSERT_OK(updater::write_apply_plan(updater_dir / "apply_plan.json", plan, error), error);

    // The parent has to run first, because its process id goes onto the helper's command line. Its
    // 3 seconds are also the time in which the window must be found and measured.
    ChildProcess parent;
    const fs::path record = dir / "record.txt";
    ASSERT_TRUE(start_child(built_program(KOVREL_FAKE_GAME_EXE), {"exit-after", "3000", record.u8string()},
                            dir, parent));
    ChildProcess helper;
    ASSERT_TRUE(start_child(helper_program(),
                            {"--kovrel-apply-update", "--parent-pid", std::to_string(parent.pid),
                             "--plan-file", (updater_dir / "apply_plan.json").u8string()},
                            dir, helper));
    WindowSearch search = {helper.pid, nullptr};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The window can be found while CreateWindowExW is still running in the
    // helper, before it is shown: wait until it is visible too.
    while ((search.found == nullptr || !IsWindowVisible(search.found)) &&
           std::chrono::steady_clock::now() < deadline) {
        // Cleared before each pass, so that a window destroyed since the last one is not kept as a
        // stale handle.
        search.found = nullptr;
        EnumWindows(find_progress_window, reinterpret_cast<LPARAM>(&search));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(search.found, nullptr);
    // The rectangle is in screen coordinates and includes the border, so 280 x 72 is the outer
    // size.
    RECT rect;
    ASSERT_TRUE(GetWindowRect(search.found, &rect));
    EXPECT_EQ(rect.right - rect.left, 280);
    EXPECT_EQ(rect.bottom - rect.top, 72);
    // On a 1920 x 1080 primary screen this gives left (1920 - 280) / 2 = 820 and top (1080 - 72) /
    // 2 = 504.
    EXPECT_EQ(rect.left, (GetSystemMetrics(SM_CXSCREEN) - 280) / 2);
    EXPECT_EQ(rect.top, (GetSystemMetrics(SM_CYSCREEN) - 72) / 2);
    const LONG ex_style = GetWindowLongW(search.found, GWL_EXSTYLE);
    const LONG wanted_ex = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
    // Masked first, so that further style bits set by the system do not fail the test.
    EXPECT_EQ(ex_style & wanted_ex, wanted_ex);
    const LONG style = GetWindowLongW(search.found, GWL_STYLE);
    EXPECT_TRUE(style & WS_POPUP);
    EXPECT_TRUE(style & WS_VISIBLE);
    EXPECT_TRUE(style & WS_BORDER);
    EXPECT_EQ(style & (SS_CENTER | SS_CENTERIMAGE), SS_CENTER | SS_CENTERIMAGE);

    int exit_code = -1;
    ASSERT_TRUE(wait_child(helper, 30000, exit_code));
    EXPECT_EQ(exit_code, 0);
    // Only waits for the parent to end before the directory is cleaned up; its result is not
    // judged.
    wait_child(parent, 5000, exit_code);
    // Gone with the session.
    search.found = nullptr;
    EnumWindows(find_progress_window, reinterpret_cast<LPARAM>(&search));
    EXPECT_EQ(search.found, nullptr);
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
