// The tool's progress line: one line redrawn in place on a terminal, never
// wider than the terminal (a line that wraps cannot be redrawn).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace updater {

// "<label> [#####.....]  42.0% <counts> <name>" in at most `columns` - 1
// cells (the last column would make some terminals wrap): a long name keeps
// its end behind "...", then the name goes, then the bar narrows, and the
// label is cut last; every cut falls on a character boundary.
std::string compose_progress_line(const std::string& label, double percent, const std::string& counts,
                                  const std::string& name, std::size_t columns);

// Draws progress lines on `out`. With escape sequences the line is redrawn
// after a carriage return and cleared to its end; without them (an old
// Windows console) the rest of the previous line is overwritten with spaces.
struct ProgressLine {
    std::ostream* out = nullptr;
    std::size_t columns = 80;
    bool sequences = true;
    std::size_t last_width = 0;  // cells of the line last drawn; 0 when none is open
    void draw(const std::string& line);
    void finish();  // ends an open line
    void erase();   // clears an open line, leaving the cursor at its start for other text
};

// A progress line for standard output, sized to the terminal; false when
// standard output is not a terminal.
bool open_terminal_progress(ProgressLine& line);

// "<rate> <time> left" for `bytes_left` at `bytes_per_second`; the time as
// m:ss or h:mm:ss, "--:--" while the rate is not yet known.
std::string rate_text(double bytes_per_second, std::uint64_t bytes_left);

// "<done>/<total>" for counts of files, "<done>/<total> MiB" for bytes.
std::string count_text(std::uint64_t done, std::uint64_t total, bool bytes);

}  // namespace updater
