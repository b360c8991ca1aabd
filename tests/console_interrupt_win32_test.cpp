// Interrupts on Windows: Ctrl+C and Ctrl+Break reach the console's control
// handler, which sets the cancel flag instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "updater/platform/console.h"
#include "updater/platform/win32.h"

namespace updater {
namespace {

TEST(InterruptTest, ConsoleEventsSetTheCancelFlag) {
    // The test may run without a console (under CTest through Wine, output
    // to a pipe): events need one.
    if (GetConsoleWindow() == nullptr) AllocConsole();
    std::atomic<bool> cancel{false};
    watch_interrupts(&cancel);
    // Ctrl+Break: Ctrl+C is ignored by a process group that did not start
    // with it enabled, which a test runner's children may be.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
        GTEST_SKIP() << "no console event can be sent here (error " << GetLastError() << ")";
    // The handler runs on a thread the system starts for the event.
    for (int i = 0; i < 200 && !cancel.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cancel.load());
    interrupts_done();
}

}  // namespace
}  // namespace updater
