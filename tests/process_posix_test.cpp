// Process operations against real child processes of this test.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "updater/platform/process.h"

namespace updater {
namespace {

// A watcher polls a child while this thread reaps it. Its /proc entry can go
// between being opened and being read; that read fails, and the watcher must
// see an ended process, not an error thrown out of the check. The window is
// narrow, so many children are reaped under a watcher.
TEST(ProcessPosixTest, ProcessReapedWhileCheckedHasEnded) {
    for (int round = 0; round < 300; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(0);
        const auto pid = static_cast<std::uint32_t>(child);
        std::atomic<bool> reaped{false};
        std::atomic<bool> threw{false};
        std::atomic<bool> ended_after_reap{false};
        std::thread watcher([&] {
            try {
                for (;;) {
                    const bool gone = reaped.load();
                    const bool ended = has_process_ended(pid);
                    if (gone) {
                        ended_after_reap = ended;
                        return;
                    }
                }
            } catch (...) {
                threw = true;
            }
        });
        ::usleep(100);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        reaped = true;
        watcher.join();
        ASSERT_FALSE(threw) << "round " << round;
        // No other process can have taken the pid this quickly on a test machine.
        EXPECT_TRUE(ended_after_reap) << "round " << round;
    }
}

}  // namespace
}  // namespace updater
