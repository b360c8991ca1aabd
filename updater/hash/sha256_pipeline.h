// SHA-256 on a thread of its own, for data that is written as it is hashed
// (a rebuilt file, a download): the caller fills one block while the thread
// hashes the ones before it, so the hash, the slowest stage on a fast disk,
// overlaps the rest instead of adding to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater/hash/sha256.h"

namespace updater {

// The blocks and the thread of one running hash. Used by one caller thread;
// the destructor stops the thread when the caller gives up early.
struct Sha256Pipeline {
    std::vector<std::vector<unsigned char>> blocks;
    std::deque<std::pair<std::size_t, std::size_t>> queued;  // block, bytes: waiting to be hashed
    std::deque<std::size_t> free_blocks;
    std::size_t filling = 0;  // the block the caller fills
    std::size_t filled = 0;   // bytes sha256_pipeline_add has put there
    Sha256Stream stream;
    std::string digest;
    bool closing = false;
    bool threaded = false;  // false: blocks are hashed on the caller's thread as they are handed over
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    ~Sha256Pipeline();
};

// Starts the thread with `count` blocks (at least 2) of `block_size` bytes.
// When no thread can be started, the blocks are hashed on the caller's thread
// as they are handed over: the same digest, without the overlap.
void sha256_pipeline_start(Sha256Pipeline& pipeline, std::size_t block_size, std::size_t count);

// The block to fill now: block_size bytes.
unsigned char* sha256_pipeline_block(Sha256Pipeline& pipeline);

// Hands over the first `size` bytes of the block being filled (the caller
// must not touch them again) and waits, if need be, for a free block.
void sha256_pipeline_submit(Sha256Pipeline& pipeline, std::size_t size);

// Copies `size` bytes into the blocks, handing each over as it fills: for
// data that arrives in a buffer the caller does not own.
void sha256_pipeline_add(Sha256Pipeline& pipeline, const void* data, std::size_t size);

// Waits for everything submitted or added and gives its digest (as
// sha256_finish_hex).
std::string sha256_pipeline_finish_hex(Sha256Pipeline& pipeline);

}  // namespace updater
