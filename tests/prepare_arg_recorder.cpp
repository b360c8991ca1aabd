// Stands in for the helper in the launch tests: records the arguments it was
// given, one per line, and its working directory in "args.txt" in that
// directory. Written under another name first, so that the test never reads
// half a record.
#include <filesystem>
#include <fstream>

#include "updater/common/path_text.h"
#include "updater/platform/fs.h"
#include "updater/platform/process.h"

int main() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    {
        std::ofstream out(cwd / "args.tmp", std::ios::binary | std::ios::trunc);
        out << "cwd=" << updater::path_to_utf8(cwd) << "\n";
        for (const std::string& arg : updater::command_line_arguments()) out << arg << "\n";
    }
    return updater::rename_replace(cwd / "args.tmp", cwd / "args.txt", ec) ? 0 : 1;
}
