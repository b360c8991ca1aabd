// The helper executable's entry point, kept apart from the C main so that it
// reads like the rest of the module.
#pragma once

namespace updater {

// A direct launch shows the information box and returns 0; a helper launch
// logs, shows the progress window, runs the session and returns 0 on success,
// 1 on failure.
int helper_main();

}  // namespace updater
