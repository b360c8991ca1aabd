// POSIX terminal queries.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace updater
