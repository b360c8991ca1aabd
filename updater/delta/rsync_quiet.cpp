// Silences librsync's trace: every failure it reports reaches the caller as
// an rs_result, which the delta code turns into its own message.
#include "updater/delta/rsync_quiet.h"

#include <librsync.h>

namespace updater {
namespace {

void discard_trace(rs_loglevel, char const*) {}

}  // namespace

void quiet_librsync() { rs_trace_to(discard_trace); }

}  // namespace updater
