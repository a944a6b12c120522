#pragma once
// The malloc family of a binary that compiles tests/support/CountingMalloc.cpp among its own
// sources: every malloc, calloc and realloc of the process, the libraries' included, calls the hook
// set here first. Binaries built with a sanitizer keep the sanitizer's malloc (the source then
// defines nothing), so ZV_COUNTING_MALLOC tells whether calls are seen at all.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZV_NO_MALLOC_REPLACEMENT 1
#endif
#endif
#ifndef ZV_NO_MALLOC_REPLACEMENT
#define ZV_COUNTING_MALLOC 1
#endif

#include <cstddef>

namespace zvtest {

// Called on the allocating thread; nullptr (the start) calls nothing.
using AllocationHook = void (*)();
void SetAllocationHook(AllocationHook hook);

namespace detail {
void CountThisThread(bool on);
std::size_t CountedOnThisThread();
}  // namespace detail

// One malloc and free on the calling thread that no optimiser removes: a test shows with it
// that the counting sees calls at all.
void AllocateOnce();

// The allocations `work` makes on the calling thread (sets the hook to its own counter and leaves
// it set; counting is on only while `work` runs).
template <typename F>
std::size_t ThreadAllocations(F&& work)
{
    detail::CountThisThread(true);
    work();
    detail::CountThisThread(false);
    return detail::CountedOnThisThread();
}

}  // namespace zvtest
