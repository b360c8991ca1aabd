// Progress lines for the tool.
#include "tools/progress_bar.h"

#include <cstdio>
#include <ostream>

#include "updater/paths/name_rules.h"
#include "updater/platform/console.h"

namespace updater {
namespace {

// Turns progress figures into one line of text that fits the terminal, and keeps such a line
// redrawn in place on a stream. compose_progress_line only builds text, while ProgressLine writes
// it and holds in last_width how many cells the open line takes. Drawing uses that to blank
// leftovers, and erasing and finishing use it to tell whether a line is open.
// open_terminal_progress sets the columns and the escape sequence flag before the first draw.
constexpr std::size_t kBarWidth = 20;
constexpr std::size_t kMinBarWidth = 5;
constexpr std::size_t kMinNameWidth = 8;
const char kEllipsis[] = "...";

std::string bar(double percent, std::size_t width) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const std::size_t filled = static_cast<std::size_t>(percent / 100.0 * static_cast<double>(width) + 0.5);
    return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace

std::string compose_progress_line(const std::string& label, double percent, const std::string& counts,
                                  const std::string& name, std::size_t columns) {
    const std::size_t room = columns > 1 ? columns - 1 : 0;
    char percent_text[16];
    std::snprintf(percent_text, sizeof percent_text, "%5.1f%%", percent);
    const std::string tail = std::string(" ") + percent_text + " " + counts;
    const std::size_t fixed = display_width(label) + 1 + display_width(tail);

    std::size_t bar_width = kBarWidth;
    std::string shown_name = name;
    if (!name.empty()) {
        // Two cells for the brackets and one for the space before the name. With label "pack",
        // counts "3/7" and 80 columns, fixed is 16, used is 39 and the name may take 40 cells.
        const std::size_t used = fixed + bar_width + 2 + 1;
        const std::size_t name_room = room > used ? room - used : 0;
        if (display_width(name) > name_room) {
            shown_name = name_room >= kMinNameWidth
                             ? kEllipsis + fit_display_width(name, name_room - (sizeof kEllipsis - 1), true)
                             : std::string();
        }
    }
    // The bar narrows only once the name is gone. With fixed at 16 and room 30 it gets 12 cells;
    // the comparison comes before the subtraction so that the unsigned result cannot wrap.
    if (shown_name.empty() && fixed + bar_width + 2 > room)
        bar_width = room > fixed + 2 + kMinBarWidth ? room - fixed - 2 : kMinBarWidth;
    std::string line = label + " " + bar(percent, bar_width) + tail;
    if (!shown_name.empty()) line += " " + shown_name;
    if (display_width(line) > room) line = fit_display_width(line, room, false);
    return line;
}

void ProgressLine::draw(const std::string& line) {
    const std::size_t width = display_width(line);
    *out << "\r" << line;
    if (sequences) {
        *out << "\x1b[K";
    } else if (width < last_width) {
        *out << std::string(last_width - width, ' ');
    }
    *out << std::flush;
    // An empty line still counts as one cell, since 0 would mean that no line is open.
    last_width = width > 0 ? width : 1;
}

void ProgressLine::erase() {
    if (last_width == 0) return;
    if (sequences)
        *out << "\r\x1b[K";
    else
        *out << "\r" << std::string(last_width, ' ') << "\r";
    *out << std::flush;
    last_width = 0;
}

void ProgressLine::finish() {
    if (last_width == 0) return;
    *out << "\n" << std::flush;
    last_width = 0;
}

bool open_terminal_progress(ProgressLine& line) {
    if (!stdout_is_terminal()) return false;
    const int columns = terminal_columns();
    line.columns = columns > 0 ? static_cast<std::size_t>(columns) : 80;
    line.sequences = enable_terminal_sequences();
    return true;
}

std::string count_text(std::uint64_t done, std::uint64_t total, bool bytes) {
    if (!bytes) return std::to_string(done) + "/" + std::to_string(total);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f/%.1f MiB", static_cast<double>(done) / 1048576.0,
                  static_cast<double>(total) / 1048576.0);
    return text;
}

std::string rate_text(double bytes_per_second, std::uint64_t bytes_left) {
    char text[64];
    // Written as a negation so that NaN takes this branch too.
    if (!(bytes_per_second > 0)) return "-- MiB/s --:-- left";
    const double seconds_left = static_cast<double>(bytes_left) / bytes_per_second;
    // The cap keeps a huge estimate from overflowing the conversion to an integer. 3725 seconds
    // come out as 1:02:05.
    const unsigned long long s =
        seconds_left < 1e9 ? static_cast<unsigned long long>(seconds_left + 0.5) : 999999999ull;
    char time_text[32];
    if (s >= 3600)
        std::snprintf(time_text, sizeof time_text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(time_text, sizeof time_text, "%llu:%02llu", s / 60, s % 60);
    std::snprintf(text, sizeof text, "%.1f MiB/s %s left", bytes_per_second / 1048576.0, time_text);
    return text;
}

}  // namespace updater
