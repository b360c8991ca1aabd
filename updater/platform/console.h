// What the command-line tool needs to know about its console.
#pragma once

namespace updater {

// True when standard output is an interactive terminal (a console window on
// Windows), where a progress bar can redraw its line; false for a pipe or file.
bool stdout_is_terminal();

// Width of the terminal behind standard output in character cells; 0 when it
// cannot be told (not a terminal, or the system does not say).
int terminal_columns();

// Makes the console behind standard output interpret escape sequences (the
// erase-to-end-of-line a redrawn line ends with). Windows: turns on virtual
// terminal processing, which consoles before Windows 10 refuse; false then,
// and the caller redraws with plain carriage returns and spaces. POSIX:
// terminals interpret them already, true.
bool enable_terminal_sequences();

}  // namespace updater
