// Interrupts on POSIX: SIGINT and SIGTERM set the cancel flag instead of
// ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "updater/platform/console.h"

namespace updater {
namespace {

TEST(InterruptTest, SignalsSetTheCancelFlag) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        std::atomic<bool> cancel{false};
        watch_interrupts(&cancel);
        ASSERT_EQ(raise(signal_number), 0);
        EXPECT_TRUE(cancel.load()) << signal_number;
        // A second signal of that kind ends the process: the handler is gone.
        struct sigaction now {};
        ASSERT_EQ(sigaction(signal_number, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << signal_number;
        interrupts_done();
    }
}

}  // namespace
}  // namespace updater
