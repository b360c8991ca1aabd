// The helper executable's entry point, kept apart from the C main so that it
// reads like the rest of the module.
#pragma once

namespace updater {

// A direct launch shows the information box and returns 0; a helper launch
// logs, runs the session on a worker thread while this thread keeps the
// progress window answering, and returns 0 on success, 1 on failure.
int helper_main();

}  // namespace updater
