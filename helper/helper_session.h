// The helper session: from the apply plan named on the command line to an
// updated and restarted installation.
#pragma once

#include <string>
#include <vector>

#include "updater/common/sinks.h"

namespace updater {

// Reads the plan, checks the session token, shuts the parent down, applies,
// removes the plan file and restarts the game if the plan asks for it. Each
// stage's failure ends the session with its error text.
bool run_helper_session(const std::vector<std::string>& args, LogSink log, std::string& error);

// The same, reporting through `progress` (may be empty): stage "wait" before
// the parent's shutdown, "apply" before the apply run and then the run's
// records, and "restart" before the game is started again.
bool run_helper_session(const std::vector<std::string>& args, LogSink log, ProgressSink progress,
                        std::string& error);

}  // namespace updater
