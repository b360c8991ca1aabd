// What the command-line tool needs to know about its console.
#pragma once

namespace updater {

// True when standard output is an interactive terminal (a console window on
// Windows), where a progress bar can redraw its line; false for a pipe or file.
bool stdout_is_terminal();

}  // namespace updater
