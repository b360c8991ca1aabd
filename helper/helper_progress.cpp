// Progress records into the board that the helper's window reads.
#include "helper/helper_progress.h"

#include <memory>

namespace updater {

const char* phase_text(const std::string& stage) {
    if (stage == "wait") return "Waiting for the game to close...";
    if (stage == "apply" || stage == "install") return "Installing the update...";
    if (stage == "delete") return "Removing old files...";
    if (stage == "restore") return "Restoring a file after a failure...";
    if (stage == "cleanup") return "Cleaning up...";
    if (stage == "restart") return "Starting the game...";
    return "";
}

ProgressSink board_progress_sink(ProgressBoard& board) {
    auto stage = std::make_shared<std::string>();  // the last stage shown
    return [&board, stage](const ProgressRecord& record) {
        if (record.bytes) {
            board.bytes_total.store(record.total, std::memory_order_relaxed);
            board.bytes_done.store(record.done, std::memory_order_relaxed);
            return;
        }
        if (record.stage != *stage) {
            *stage = record.stage;
            set_board_phase(board, phase_text(record.stage));
            if (record.stage != "install" && record.stage != "delete") {
                board.file_count.store(0, std::memory_order_relaxed);
                set_board_file_name(board, record.name);
            }
        }
        if (record.stage == "install" || record.stage == "delete") {
            board.file_count.store(static_cast<std::uint32_t>(record.total), std::memory_order_relaxed);
            board.file_index.store(static_cast<std::uint32_t>(record.done), std::memory_order_relaxed);
            set_board_file_name(board, record.name);
        }
    };
}

}  // namespace updater
