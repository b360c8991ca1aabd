// POSIX side of the helper's user interface: the message goes to standard
// error, and there is no progress window.
#include <signal.h>

#include <cstdio>

#include "updater/platform/ui.h"

namespace updater {

void show_information_message(const std::string&, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

bool run_with_progress_window(const std::string&, ProgressBoard&, const std::function<void()>& work) {
    work();
    return false;
}

void wait_until_close_requested(const std::string&) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int received = 0;
    sigwait(&signals, &received);
}

}  // namespace updater
