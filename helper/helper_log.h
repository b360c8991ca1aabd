// The helper's log file: where it lives, how it is opened, and the sink that
// writes one line at a time to it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updater/common/sinks.h"

namespace updater {

namespace fs = std::filesystem;

// "logs/helper.log" next to the first "--plan-file" value (among all but the
// last argument); "KOVRELUpdateApply.log" in the current directory when there
// is none.
fs::path helper_log_path(const std::vector<std::string>& args);

// Creates the log's directory (failures ignored) and opens the file for
// appending in text mode, shared with other readers and writers. A file that
// cannot be opened gives a stream that is not open.
std::ofstream open_helper_log(const fs::path& path);

// Writes `line` and a line break and flushes, if the stream is open.
void write_log_line(std::ofstream& log, const std::string& line);

// A sink over `log`, which must outlive it.
LogSink log_file_sink(std::ofstream& log);

}  // namespace updater
