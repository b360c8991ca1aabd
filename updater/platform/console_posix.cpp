// POSIX terminal queries and interrupts.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>

#include "updater/platform/console.h"

namespace updater {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

int terminal_columns() {
    struct winsize size {};
    if (ioctl(fileno(stdout), TIOCGWINSZ, &size) != 0) return 0;
    // A terminal that was never given a size reports 0 columns, the same result as a failed query:
    // width unknown.
    return size.ws_col;
}

bool enable_terminal_sequences() { return true; }

namespace {

// Read by a signal handler: a lock-free atomic is safe to use there.
std::atomic<std::atomic<bool>*> g_cancel{nullptr};

void on_interrupt(int) {
    if (std::atomic<bool>* cancel = g_cancel.load()) cancel->store(true);
}

}  // namespace

void watch_interrupts(std::atomic<bool>* cancel) {
    g_cancel.store(cancel);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second interrupt ends a run that does not stop.
    // SA_RESTART: a transfer's waits go on rather than fail with EINTR.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(signal_number, &action, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

void interrupts_done() {}

}  // namespace updater
