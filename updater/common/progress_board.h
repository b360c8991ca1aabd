// What a worker thread tells a progress window: a few counters that the
// window's timer reads, and two texts behind a small lock that is taken only
// when they change. The worker never touches the window itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace updater {

struct ProgressBoard {
    std::atomic<std::uint32_t> file_index{0};   // N of "file N of M"
    std::atomic<std::uint32_t> file_count{0};   // M; 0 shows no count
    std::atomic<std::uint64_t> bytes_done{0};   // the bar's position ...
    std::atomic<std::uint64_t> bytes_total{0};  // ... and length; 0 leaves it empty
    std::atomic<std::uint32_t> text_serial{0};  // raised after each change of the texts
    std::mutex text_mutex;
    std::string phase;      // UTF-8, under text_mutex
    std::string file_name;  // UTF-8, under text_mutex
};

// Set a text and raise the serial, so that a reader copies the texts again.
void set_board_phase(ProgressBoard& board, const std::string& phase);
void set_board_file_name(ProgressBoard& board, const std::string& name);

// The two texts as they stand, and the serial read before them.
std::uint32_t read_board_texts(ProgressBoard& board, std::string& phase, std::string& file_name);

}  // namespace updater
