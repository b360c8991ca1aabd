// A program whose one call goes into a system DLL loaded on first call that
// cannot be had, for delay_load_test. Argument "library": a function of
// kovrel_absent.dll, which no system has; "function": KovrelAbsentFunction,
// which kernel32.dll does not export. Both are linked through delay-import
// libraries, and the program links the module, whose hook reports the
// failure and ends the process. Exit code 3: the call returned, which it
// cannot; 2: a wrong argument.
#include <cstring>

extern "C" __declspec(dllimport) int kovrel_absent_function();
extern "C" __declspec(dllimport) int KovrelAbsentFunction();

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "library") == 0) {
        kovrel_absent_function();
    } else if (std::strcmp(argv[1], "function") == 0) {
        KovrelAbsentFunction();
    } else {
        return 2;
    }
    return 3;
}
