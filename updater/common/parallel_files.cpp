// Workers take the next index from a shared counter, so large and small files
// spread over the threads by themselves; the order of the results never
// depends on which thread did what.
#include "updater/common/parallel_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace updater {

unsigned default_pack_jobs() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

bool for_each_file_in_parallel(std::size_t count, unsigned jobs,
                               const std::function<bool(std::size_t, unsigned, std::string&)>& task,
                               const std::function<void()>& tick, std::string& error) {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(count, 1))));
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t failed_index = kNone;  // guarded by mutex
    std::string failed_error;          // guarded by mutex
    unsigned running = jobs;           // guarded by mutex

    const auto work = [&](unsigned worker) {
        std::string task_error;
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= count) break;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (index > failed_index) break;
            }
            bool done = false;
            // An exception must not end the thread (which would end the
            // process): running out of memory, with many jobs each holding
            // its buffers in a 32-bit process, becomes this file's failure.
            try {
                done = task(index, worker, task_error);
            } catch (const std::bad_alloc&) {
                task_error = "out of memory while packing (fewer --jobs need less)";
            } catch (const std::exception& e) {
                task_error = std::string("packing failed: ") + e.what();
            }
            if (!done) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (index < failed_index) {
                    failed_index = index;
                    failed_error = task_error;
                }
                break;
            }
        }
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
        finished.notify_all();
    };

    if (jobs == 1) {
        // No thread at all: the same path a machine without threads takes.
        work(0);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(jobs);
        // Starting a thread throws (std::system_error) when, for one, a
        // 32-bit process has no address space left for its stack; the
        // exception must not escape pack. The workers that did start share
        // the files among them; with none, this thread does them all.
        unsigned started = 0;
        try {
            for (; started < jobs; ++started) threads.emplace_back(work, started);
        } catch (const std::exception&) {
        }
        if (started < jobs) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                running -= jobs - started;
                if (started == 0) running = 1;
            }
            if (started == 0) work(0);
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            if (tick) {
                lock.unlock();
                tick();
                lock.lock();
            }
        }
        lock.unlock();
        for (std::thread& thread : threads) thread.join();
    }
    if (tick) tick();
    if (failed_index == kNone) return true;
    error = failed_error;
    return false;
}

}  // namespace updater
