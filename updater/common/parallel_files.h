// Running one task per file on several threads, with the outcome a single
// thread would give: the error reported is that of the first failing file in
// order, and every file before it has been done.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace updater {

// The number of jobs meant by 0: the processor's cores (at least 1).
unsigned default_pack_jobs();

// Calls task(index, worker, error) for every index in [0, count) on `jobs`
// threads (worker in [0, jobs); each worker's calls come from one thread, one
// at a time). Once a task fails, no task of a later index is started. On the
// calling thread, `tick` is called about every 100 ms and once at the end
// (it may be empty). Returns false with the error of the lowest failing index;
// a task that throws fails with "out of memory while packing (fewer --jobs
// need less)" for std::bad_alloc, "packing failed: <what>" for others.
bool for_each_file_in_parallel(std::size_t count, unsigned jobs,
                               const std::function<bool(std::size_t, unsigned, std::string&)>& task,
                               const std::function<void()>& tick, std::string& error);

}  // namespace updater
