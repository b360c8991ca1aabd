#include "updater/hash/sha256_pipeline.h"

#include <algorithm>
#include <exception>
#include <functional>

namespace updater {
namespace {

void hash_queued(Sha256Pipeline& pipeline) {
    std::unique_lock<std::mutex> lock(pipeline.mutex);
    for (;;) {
        pipeline.changed.wait(lock, [&] { return pipeline.closing || !pipeline.queued.empty(); });
        if (pipeline.queued.empty()) return;  // closing, nothing left
        const std::pair<std::size_t, std::size_t> next = pipeline.queued.front();
        lock.unlock();
        sha256_add(pipeline.stream, pipeline.blocks[next.first].data(), next.second);
        lock.lock();
        pipeline.queued.pop_front();
        pipeline.free_blocks.push_back(next.first);
        pipeline.changed.notify_all();
    }
}

void stop(Sha256Pipeline& pipeline) {
    if (!pipeline.thread.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(pipeline.mutex);
        pipeline.closing = true;
    }
    pipeline.changed.notify_all();
    pipeline.thread.join();
}

}  // namespace

Sha256Pipeline::~Sha256Pipeline() { stop(*this); }

void sha256_pipeline_start(Sha256Pipeline& pipeline, std::size_t block_size, std::size_t count) {
    stop(pipeline);
    count = std::max<std::size_t>(count, 2);
    pipeline.blocks.assign(count, std::vector<unsigned char>(block_size));
    pipeline.queued.clear();
    pipeline.free_blocks.clear();
    for (std::size_t i = 1; i < count; ++i) pipeline.free_blocks.push_back(i);
    pipeline.filling = 0;
    pipeline.filled = 0;
    pipeline.closing = false;
    pipeline.digest.clear();
    sha256_start(pipeline.stream);
    // Starting a thread throws (std::system_error) when, for one, a 32-bit
    // process has no address space left for its stack. Hashing on the
    // caller's thread gives the same digest, only without the overlap, so
    // the callers (a rebuild, a download) need no new failure of their own
    // and no exception escapes their operations.
    try {
        pipeline.thread = std::thread(hash_queued, std::ref(pipeline));
        pipeline.threaded = true;
    } catch (const std::exception&) {
        pipeline.threaded = false;
    }
}

unsigned char* sha256_pipeline_block(Sha256Pipeline& pipeline) {
    return pipeline.blocks[pipeline.filling].data();
}

void sha256_pipeline_submit(Sha256Pipeline& pipeline, std::size_t size) {
    if (!pipeline.threaded) {
        // The block is hashed now, so the caller may fill it again.
        sha256_add(pipeline.stream, pipeline.blocks[pipeline.filling].data(), size);
        return;
    }
    std::unique_lock<std::mutex> lock(pipeline.mutex);
    pipeline.queued.emplace_back(pipeline.filling, size);
    pipeline.changed.notify_all();
    pipeline.changed.wait(lock, [&] { return !pipeline.free_blocks.empty(); });
    pipeline.filling = pipeline.free_blocks.front();
    pipeline.free_blocks.pop_front();
}

void sha256_pipeline_add(Sha256Pipeline& pipeline, const void* data, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        std::vector<unsigned char>& block = pipeline.blocks[pipeline.filling];
        const std::size_t part = std::min(size, block.size() - pipeline.filled);
        std::copy(bytes, bytes + part, block.begin() + static_cast<std::ptrdiff_t>(pipeline.filled));
        pipeline.filled += part;
        bytes += part;
        size -= part;
        if (pipeline.filled == block.size()) {
            sha256_pipeline_submit(pipeline, pipeline.filled);
            pipeline.filled = 0;
        }
    }
}

std::string sha256_pipeline_finish_hex(Sha256Pipeline& pipeline) {
    if (pipeline.filled > 0 && (pipeline.thread.joinable() || !pipeline.threaded)) {
        sha256_pipeline_submit(pipeline, pipeline.filled);
        pipeline.filled = 0;
    }
    stop(pipeline);  // the thread hashes what is queued before it ends
    return sha256_finish_hex(pipeline.stream);
}

}  // namespace updater
