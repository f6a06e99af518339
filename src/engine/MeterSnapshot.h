#pragma once

/** Every level the console shows, in dB (-100 for silence). Written only by
    the thread running the block, read by the editor without locks. */
struct MeterSnapshot
{
    static constexpr float silenceDb = -100.0f;

    float channelPeakL[32], channelPeakR[32], channelRmsL[32], channelRmsR[32];
    float busPeakL[8], busPeakR[8], busRmsL[8], busRmsR[8];
    float masterPeakL, masterPeakR, masterRmsL, masterRmsR;
    float auxPeakL[2], auxPeakR[2], auxRmsL[2], auxRmsR[2];

    MeterSnapshot() noexcept { clear(); }

    void clear() noexcept
    {
        for (float* levels : { channelPeakL, channelPeakR, channelRmsL, channelRmsR })
            for (int i = 0; i < 32; ++i) levels[i] = silenceDb;
        for (float* levels : { busPeakL, busPeakR, busRmsL, busRmsR })
            for (int i = 0; i < 8; ++i) levels[i] = silenceDb;
        for (float* levels : { auxPeakL, auxPeakR, auxRmsL, auxRmsR })
            for (int i = 0; i < 2; ++i) levels[i] = silenceDb;
        masterPeakL = masterPeakR = masterRmsL = masterRmsR = silenceDb;
    }
};
