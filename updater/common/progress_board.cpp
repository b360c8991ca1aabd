// The texts of a progress board, changed and read under its lock.
#include "updater/common/progress_board.h"

namespace updater {

void set_board_phase(ProgressBoard& board, const std::string& phase) {
    {
        std::lock_guard<std::mutex> lock(board.text_mutex);
        board.phase = phase;
    }
    // Raised only once the text is stored, so a reader seeing the new serial finds the new text.
    board.text_serial.fetch_add(1, std::memory_order_release);
}

void set_board_file_name(ProgressBoard& board, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(board.text_mutex);
        board.file_name = name;
    }
    board.text_serial.fetch_add(1, std::memory_order_release);
}

std::uint32_t read_board_texts(ProgressBoard& board, std::string& phase, std::string& file_name) {
    // Loaded before the copy: a change in between leaves the returned serial old and the texts are
    // copied again, whereas loading it afterwards could pair a new serial with old texts.
    const std::uint32_t serial = board.text_serial.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(board.text_mutex);
    phase = board.phase;
    file_name = board.file_name;
    return serial;
}

}  // namespace updater
