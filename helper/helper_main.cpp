// The helper's entry point: direct launch or helper launch, the log file and
// the progress window around the session.
#include "helper/helper_main.h"

#include <fstream>
#include <string>
#include <vector>

#include "helper/helper_log.h"
#include "helper/helper_progress.h"
#include "helper/helper_session.h"
#include "updater/common/command_line.h"
#include "updater/common/guarded.h"
#include "updater/platform/process.h"
#include "updater/platform/ui.h"

namespace updater {

int helper_main() {
    hide_console_window();
    std::vector<std::string> args;
    std::string error;
    // The arguments are read under the guard too: a failed allocation there
    // counts as a direct launch, which touches nothing.
    if (!run_guarded("reading the command line", error, [&args](std::string&) {
            args = command_line_arguments();
            return is_helper_launch(args);
        })) {
        show_information_message("Kovrel Saga",
                                 "Kovrel Saga update component.\n\nPlease start the game normally.");
        return 0;
    }

    std::ofstream log = open_helper_log(helper_log_path(args));
    write_log_line(log, "[Updater] KOVRELUpdateApply helper started.");
    // The session runs on a worker thread while this one keeps the window
    // answering; the log sink is only ever called from one thread at a time.
    // Whatever a stage raises (a failed allocation in this 32-bit process,
    // mostly) ends the session through its failure path, with the final
    // line and exit code 1, instead of ending the process without a word.
    ProgressBoard board;
    bool ok = false;
    run_with_progress_window("Updating, please wait...", board, [&args, &log, &board, &ok, &error] {
        ok = run_guarded("helper session", error, [&args, &log, &board](std::string& session_error) {
            return run_helper_session(args, log_file_sink(log), board_progress_sink(board), session_error);
        });
    });
    if (ok) {
        write_log_line(log, "[Updater] Helper finished successfully.");
        return 0;
    }
    write_log_line(log, "[Updater] Helper failed: " + error);
    return 1;
}

}  // namespace updater
