// The call the file operations make before touching the disk. In the test
// build of the module it may report an injected failure; in the product it
// compiles to nothing.
#pragma once

#include <system_error>

#include "updater/platform/fault_injection.h"

namespace updater {

#ifdef UPDATER_FAULT_INJECTION
bool fault_point(FsOp op, std::error_code& ec);
#else
inline bool fault_point(FsOp, std::error_code&) { return false; }
#endif

}  // namespace updater
