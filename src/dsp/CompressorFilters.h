#pragma once

#include "DspBuildingBlocks.h"

/*  The filters the bus and master compressors keep per side: the side-chain
    high-pass the key runs through and the DC blocker on the output. */
namespace CompressorFilters
{
    /** Points both side-chain filters at `sampleRate` and clears them, and
        prepares both DC blockers for the rate. The filters' coefficients stay
        as they were until their owner designs them for the new rate. */
    inline void prepare (SvfFilter (&sideChainHpf)[2], DcBlocker (&dc)[2], double sampleRate) noexcept
    {
        for (auto& filter : sideChainHpf)
        {
            filter.sampleRate = sampleRate;
            filter.reset();
        }

        for (auto& blocker : dc)
            blocker.prepare (sampleRate);
    }

    /** Clears the states of both side-chain filters and both DC blockers,
        keeping their coefficients. */
    inline void clear (SvfFilter (&sideChainHpf)[2], DcBlocker (&dc)[2]) noexcept
    {
        for (auto& filter : sideChainHpf)
            filter.reset();

        for (auto& blocker : dc)
            blocker.x1 = blocker.y1 = 0.0;
    }
}
