// Shutting down the game client that started the helper, before any of its
// files are replaced: wait, ask its windows to close, terminate.
#pragma once

#include <cstdint>
#include <string>

#include "updater/common/sinks.h"

namespace updater {

// Escalates in three steps, each only if the parent is still running: a
// 5000 ms wait, a close request and 1000 ms, termination and 2000 ms. True
// when the session may go on, also when the parent cannot be opened at all
// (already gone) or was started after the helper (its id given to another
// program), which it leaves alone; false only when it survives termination, with "parent
// process could not be terminated". pid 0 returns true at once.
bool shut_down_parent(std::uint32_t pid, LogSink log, std::string& error);

}  // namespace updater
