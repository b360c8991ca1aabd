// The module's report of a system DLL loaded on first call that cannot be
// loaded, or lacks the function called: the probe, linked with the module
// the way a client links it, calls into a DLL that is not there and into a
// function that kernel32 does not export. Each run must end at once with the
// code of the loader's failure and one line on standard error that names
// the DLL (and the function) and gives the system's reason.
#include <string>

#include "tests/e2e/child_process.h"
#include "tests/support/test_support.h"
#include "updater/platform/text.h"

namespace updater_test {
namespace {

// The probe's argument, what its run must end with, and the line it writes.
struct Case {
    const char* mode;
    unsigned long exit_code;
    std::string line;
};

class DelayLoadFailure : public TempDirTest {
protected:
    void expect_report(const Case& c) {
        const fs::path error_file = dir / "stderr.txt";
        ChildProcess child;
        ASSERT_TRUE(start_child(built_program(KOVREL_DELAY_LOAD_PROBE_EXE), {c.mode}, dir, child, error_file))
            << c.mode;
        int exit_code = 0;
        if (!wait_child(child, 60000, exit_code)) {
            kill_child(child);
            FAIL() << c.mode << ": the probe did not end";
        }
        EXPECT_EQ(static_cast<unsigned long>(static_cast<unsigned int>(exit_code)), c.exit_code) << c.mode;
        EXPECT_EQ(read_file(error_file), c.line) << c.mode;
    }
};

TEST_F(DelayLoadFailure, ReportsTheDllAndEndsTheProcess) {
    const Case cases[] = {
        // ERROR_MOD_NOT_FOUND (126) in the loader's facility.
        {"library", 0xC06D007Eul,
         "delay_load_probe.exe: cannot load kovrel_absent.dll: " + updater::system_error_text(126) + "\n"},
        // ERROR_PROC_NOT_FOUND (127).
        {"function", 0xC06D007Ful,
         "delay_load_probe.exe: kernel32.dll has no function KovrelAbsentFunction: " +
             updater::system_error_text(127) + "\n"},
    };
    for (const Case& c : cases) expect_report(c);
}

}  // namespace
}  // namespace updater_test
