/*
 * Fixes malloc's mmap threshold at 1 MiB, ending glibc's dynamic adjustment.
 */
#include "foundation/Memory.h"

#include <malloc.h>

namespace Common {

void MapBigBlocksOnTheirOwn()
{
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace Common
