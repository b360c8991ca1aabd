// Progress lines for the tool.
#include "tools/progress_bar.h"

#include <cstdio>
#include <iostream>
#include <ostream>

#include "updater/pack/name_rules.h"
#include "updater/platform/console.h"

namespace updater {
namespace {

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
        const std::size_t used = fixed + bar_width + 2 + 1;
        const std::size_t name_room = room > used ? room - used : 0;
        if (display_width(name) > name_room) {
            shown_name = name_room >= kMinNameWidth
                             ? kEllipsis + fit_display_width(name, name_room - (sizeof kEllipsis - 1), true)
                             : std::string();
        }
    }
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
    last_width = width > 0 ? width : 1;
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

ProgressSink progress_sink(ProgressLine* line, const std::string& label, bool bytes) {
    return [line, label, bytes](const ProgressRecord& record) {
        const std::string counts = count_text(record.done, record.total, bytes);
        if (line) {
            line->draw(compose_progress_line(label, record.percent, counts, record.name, line->columns));
            return;
        }
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.1f%%", record.percent);
        std::cout << label << ": " << counts << " (" << percent << ")"
                  << (record.name.empty() ? "" : " " + record.name) << "\n"
                  << std::flush;
    };
}

}  // namespace updater
