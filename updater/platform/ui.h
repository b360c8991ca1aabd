// The helper's only user interface: the information box of a direct launch
// and the progress window shown while an update is applied. Windows draws
// both; POSIX prints the message and has no window.
#pragma once

#include <functional>
#include <string>

#include "updater/common/progress_board.h"

namespace updater {

// Shows `text` under `caption` (both UTF-8) with an information icon and a
// single OK button, and returns once the user dismissed it. Windows:
// MessageBoxW with no owner. POSIX: the text and a line break on stderr.
void show_information_message(const std::string& caption, const std::string& text);

// The progress window's child controls, by their control ids, as another
// process finds them (GetDlgItem): static texts and the bar.
enum ProgressControlId {
    progress_title_id = 101,  // `title`
    progress_phase_id = 102,  // the board's phase
    progress_count_id = 103,  // "File N of M", empty while the board counts none
    progress_bar_id = 104,    // answers PBM_GETPOS and PBM_GETRANGE; range 0 to kProgressBarRange
    progress_file_id = 105,   // the board's file name, shortened in the middle to fit
};
constexpr int kProgressBarRange = 1000;

// Runs `work` on a worker thread while this thread shows the progress window
// and pumps its messages, so that the window answers, repaints and never
// counts as hung however long `work` takes. A timer of the window reads
// `board` ten times a second. The window is borderless, topmost and centred,
// sized for the system's DPI; it takes no focus and ignores every request to
// close it (WM_CLOSE, SC_CLOSE): it goes away when `work` has returned. The
// window's own text is `title` (UTF-8). `work` must not throw. Without a
// display, when no window or thread can be had, and on POSIX, `work` runs on
// the calling thread and nothing is shown. True when a window was shown.
bool run_with_progress_window(const std::string& title, ProgressBoard& board,
                              const std::function<void()>& work);

// Stands in for a running game client: shows a small window titled `title`
// and returns once something asks it to close (WM_CLOSE to the window).
// POSIX: no window; returns on SIGTERM or SIGINT.
void wait_until_close_requested(const std::string& title);

}  // namespace updater
