// Allocations that fail for real, for the test programs that link
// allocation_failure.cpp (which replaces the global operator new): once
// armed, the Nth allocation from now on the arming thread raises
// std::bad_alloc from the allocation itself, as a 32-bit process out of
// address space does. Other threads and later allocations are untouched.
#pragma once

#include <cstdint>

namespace updater_test {

// The `nth` allocation (1: the next one) on this thread fails, once.
void fail_allocation(std::uint64_t nth);
// Disarms; true when the armed failure happened.
bool stop_failing_allocations();

}  // namespace updater_test
