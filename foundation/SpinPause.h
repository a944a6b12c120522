#pragma once
// A hint to the processor inside a short spin-wait loop: the waiting thread yields the core's
// shared resources to its sibling and spins with less power, and leaves the loop without the
// penalty of a mis-speculated memory order when what it waits for changes.

namespace Common {

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace Common
