// The helper's progress: the session's and the apply run's records turned
// into what the progress window shows.
#pragma once

#include "updater/common/progress_board.h"
#include "updater/common/sinks.h"

namespace updater {

// A sink that writes every record into `board` (which must outlive it): the
// phase text when the stage changes, "file N of M" and the file name per
// entry, the bytes per block. Stages: "wait" (the game closing), "apply" (the
// run starting), "install", "delete", "restore", "cleanup" and "restart". Cheap per block: two
// atomic stores.
ProgressSink board_progress_sink(ProgressBoard& board);

// The phase text shown for `stage`; empty for a stage it does not know.
const char* phase_text(const std::string& stage);

}  // namespace updater
