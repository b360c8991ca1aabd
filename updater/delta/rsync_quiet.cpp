// Silences librsync's trace: every failure it reports reaches the caller as
// an rs_result, which the delta code turns into its own message.
#include "updater/delta/rsync_quiet.h"

#include <librsync.h>

#include <mutex>

namespace updater {
namespace {

void discard_trace(rs_loglevel, char const*) {}

}  // namespace

// The trace function is a plain global of the library: pack makes deltas on
// several threads at once, and writing it from each of them would be a data
// race even with the same value.
void quiet_librsync() {
    static std::once_flag once;
    std::call_once(once, [] { rs_trace_to(discard_trace); });
}

}  // namespace updater
