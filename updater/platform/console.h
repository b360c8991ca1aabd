// What the command-line tool needs to know about its console.
#pragma once

#include <atomic>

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

// From now on an interrupt sets `*cancel` (which must outlive the process's
// run) instead of ending the process, so that a job can stop at its next
// check and still report how it ended. POSIX: SIGINT, SIGTERM and SIGHUP (the
// terminal closed); a second signal of the same kind ends the process as
// usual; a signal ignored when the process started (a background job's
// SIGINT, nohup's SIGHUP) stays ignored; SIGPIPE is ignored, so that a
// reader that went away is a failed write, not the end of the process. Windows: Ctrl+C,
// Ctrl+Break, and a console window closed (or the session ending), after
// which the system ends the process as soon as the handler returns: the
// handler then waits, at most 4.5 s of the 5 s the system allows, for
// interrupts_done().
void watch_interrupts(std::atomic<bool>* cancel);

// The job has ended and said so: a Windows console that is closing may now
// end the process.
void interrupts_done();

}  // namespace updater
