#include "tests/support/CountingMalloc.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace {

std::atomic<zvtest::AllocationHook> g_hook{nullptr};

}  // namespace

void zvtest::SetAllocationHook(AllocationHook hook)
{
    g_hook.store(hook);
}

void zvtest::AllocateOnce()
{
    // The block's address goes through a volatile object, so the call and its result are kept
    // (a block nothing reads may be left unallocated altogether).
    void* volatile block = std::malloc(64);
    std::free(block);
}

namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_counted = 0;

void CountOnThisThread()
{
    if (t_counting)
        ++t_counted;
}

}  // namespace

void zvtest::detail::CountThisThread(bool on)
{
    if (on) {
        SetAllocationHook(CountOnThisThread);
        t_counted = 0;
    }
    t_counting = on;
}

std::size_t zvtest::detail::CountedOnThisThread()
{
    return t_counted;
}

#ifdef ZV_COUNTING_MALLOC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

namespace {

void Note()
{
    if (const auto hook = g_hook.load(std::memory_order_relaxed))
        hook();
}

}  // namespace

void* malloc(size_t n)
{
    Note();
    return __libc_malloc(n);
}
void* calloc(size_t count, size_t n)
{
    Note();
    return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n)
{
    Note();
    return __libc_realloc(p, n);
}
void free(void* p)
{
    __libc_free(p);
}
}
#endif
