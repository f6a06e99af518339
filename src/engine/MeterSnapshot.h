#pragma once

#include "dsp/RelaxedValue.h"

/** One published meter value: the block's thread stores it, the interface
    loads it. */
template <typename T>
using MeterValue = RelaxedValue<T>;

/** Every level the console shows, in dB, with -100 dB for silence.

    Written only by the thread running the block (the audio thread, or
    during an offline render the render's threads, each field by the one
    that runs its stage); read by the editor refresh and
    the strip meters whenever they like, without locks. Every field is read
    and written on its own, so the fields a reader sees may come from
    different blocks.
*/
struct MeterSnapshot
{
    static constexpr float silenceDb = -100.0f;

    using Level = MeterValue<float>;

    Level channelPeakL[32], channelPeakR[32];       // after fader and mute, before pan; R = L (mono)
    Level channelRmsL[32], channelRmsR[32];
    Level busPeakL[8], busPeakR[8];                 // after fader and dual pan
    Level busRmsL[8], busRmsR[8];
    Level masterPeakL, masterPeakR, masterRmsL, masterRmsR;   // from the device output
    Level auxPeakL[2], auxPeakR[2], auxRmsL[2], auxRmsR[2];  // after the return's level gate
    Level channelTrimPeak[32];                      // after the input trim, before the preamp
    MeterValue<bool> channelSignalPresent[32];      // device input i exists and exceeds 1e-4
    Level tapeTrackPeak[32];                        // tracks 1-16 in entries 0-15; 16-31 stay silent
    Level tapeOutPeakL, tapeOutPeakR;
    MeterValue<int> inputChannelCount;              // channels of the block's device buffer

    // The dynamics' deepest gain change over their last block, in dB (0 or
    // below; 0 at rest).
    Level busCompGainReductionDb[8];
    Level masterCompGainReductionDb, limiterGainReductionDb;

    /** Constructed reset (see resetMeterSnapshot). */
    MeterSnapshot() noexcept;
};

/** Every level to -100 dB, every gain reduction to 0 dB, every
    signal-present flag false, the input count 0. */
void resetMeterSnapshot (MeterSnapshot& meters) noexcept;

/** The largest magnitude over the samples in dB; -100 when it is 0 or there
    are no samples. Real-time safe. */
float peakDb (const float* samples, int count) noexcept;

/** The RMS of the samples in dB, the squares summed in double precision;
    -100 when it is 0 or there are no samples. Real-time safe. */
float rmsDb (const float* samples, int count) noexcept;

/** The levels a bypassed block cannot measure, to -100 dB: every channel, bus
    and aux-return level, the master RMS, tape tracks 1-16 and the tape
    output. The master peaks, the trim peaks, the signal-present flags and the
    input count are left as they are. Real-time safe. */
void clearMetersForBypass (MeterSnapshot& meters) noexcept;
