// The helper's log file.
#include "helper/helper_log.h"

#include <system_error>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"

namespace updater {

fs::path helper_log_path(const std::vector<std::string>& args) {
    const fs::path fallback = "KOVRELUpdateApply.log";
    if (args.size() < 2) return fallback;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--plan-file")
            return path_from_utf8(args[i + 1]).parent_path() / "logs" / "helper.log";
    }
    return fallback;
}

std::ofstream open_helper_log(const fs::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        make_directories(path.parent_path(), ec);
    }
    // Text mode: the run-time library stores each line break as CR LF on
    // Windows, which is what people reading the log there expect.
    return std::ofstream(path, std::ios::out | std::ios::app);
}

void write_log_line(std::ofstream& log, const std::string& line) {
    if (!log.is_open()) return;
    log << line << '\n';
    log.flush();
}

LogSink log_file_sink(std::ofstream& log) {
    return [&log](const std::string& line) { write_log_line(log, line); };
}

}  // namespace updater
