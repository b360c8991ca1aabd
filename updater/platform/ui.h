// The helper's only user interface: the information box of a direct launch
// and the small "please wait" window shown while an update is applied.
// Windows draws both; POSIX prints the message and has no window.
#pragma once

#include <string>

namespace updater {

// Shows `text` under `caption` (both UTF-8) with an information icon and a
// single OK button, and returns once the user dismissed it. Windows:
// MessageBoxW with no owner. POSIX: the text and a line break on stderr.
void show_information_message(const std::string& caption, const std::string& text);

// A borderless, topmost, non-activating window of the system "STATIC" class,
// 280 x 72 pixels, centred on the screen, painted once and never serviced.
struct ProgressWindow {
    void* handle = nullptr;  // the window; null when none was created
};

// Creates and paints the window showing `text` (UTF-8). False when no window
// could be created (no display, or POSIX), which the caller may ignore.
bool create_progress_window(const std::string& text, ProgressWindow& window);

// Destroys the window if there is one.
void destroy_progress_window(ProgressWindow& window);

// Stands in for a running game client: shows a small window titled `title`
// and returns once something asks it to close (WM_CLOSE to the window).
// POSIX: no window; returns on SIGTERM or SIGINT.
void wait_until_close_requested(const std::string& title);

}  // namespace updater
