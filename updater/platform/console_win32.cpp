// Windows console test through the C runtime's descriptor table.
#include <io.h>

#include <cstdio>

#include "updater/platform/console.h"

namespace updater {

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace updater
