// POSIX terminal test.
#include <unistd.h>

#include <cstdio>

#include "updater/platform/console.h"

namespace updater {

bool stdout_is_terminal() { return isatty(fileno(stdout)) != 0; }

}  // namespace updater
