// The replaced global operator new behind allocation_failure.h. Linked only
// into the programs that arm it: every other program keeps the standard one.
#include "tests/support/allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that a worker of the operation under test, or of the test
// framework, never takes the failure meant for the arming thread.
thread_local std::uint64_t countdown = 0;  // 0: disarmed
thread_local bool fired = false;

void* allocate(std::size_t size) {
    if (countdown != 0 && --countdown == 0) {
        fired = true;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

namespace updater_test {

void fail_allocation(std::uint64_t nth) {
    fired = false;
    countdown = nth;
}

bool stop_failing_allocations() {
    countdown = 0;
    return fired;
}

}  // namespace updater_test

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
