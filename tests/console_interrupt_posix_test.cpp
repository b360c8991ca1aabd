// Interrupts on POSIX: SIGINT and SIGTERM set the cancel flag instead of
// ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "updater/platform/console.h"

namespace updater {
namespace {

TEST(InterruptTest, SignalsSetTheCancelFlag) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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

// What the shell ignored for the process (a background job's SIGINT,
// nohup's SIGHUP) stays ignored; a closed pipe is a failed write.
TEST(InterruptTest, IgnoredSignalsStayIgnored) {
    signal(SIGHUP, SIG_IGN);
    std::atomic<bool> cancel{false};
    watch_interrupts(&cancel);
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_FALSE(cancel.load());
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGHUP, SIG_DFL);
    interrupts_done();
}

}  // namespace
}  // namespace updater
