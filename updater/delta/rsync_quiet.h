// librsync writes its own diagnostics to stderr by default; a damaged delta
// from a server must give one message of ours, not a library's trace.
#pragma once

namespace updater {

// Turns librsync's trace output off for the process, once; safe to call
// from any thread, any number of times.
void quiet_librsync();

}  // namespace updater
