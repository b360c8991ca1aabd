// Another process that holds a file for a while, as a virus scanner or a
// backup tool does: it opens the file without delete sharing, so that while
// it is held the file can be neither renamed nor deleted, nor replaced by a
// rename. Arguments: the file, how many milliseconds to hold it, and a file
// to write "ready" into once it is held. Exit code 0, or 2 when the file
// cannot be opened.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define _WIN32_WINNT 0x0601
#include <windows.h>

#include <cstdio>
#include <cwchar>

// wmain (-municode): the C runtime's reader splits the command line, which
// agrees with the system's for the quoting the tests use.
int wmain(int count, wchar_t** argv) {
    if (count != 4) return 3;
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 2;
    FILE* ready = _wfopen(argv[3], L"wb");
    if (ready != nullptr) {
        std::fputs("ready", ready);
        std::fclose(ready);
    }
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    CloseHandle(held);
    return 0;
}
