#include "RenderThreadTools.h"

std::chrono::nanoseconds RenderThreadTools::spinTime() noexcept
{
    // Long enough to bridge the gaps between one block's stages (a helper's
    // next task is usually published within a few microseconds), short
    // enough that a thread with nothing to do for the rest of the block, or
    // for the next blocks, sleeps instead of burning a core: a render on
    // four threads then costs about the processor time of one on one
    // thread. A sleeping thread is woken through its condition variable.
    return std::chrono::microseconds (50);
}
