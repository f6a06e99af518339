#pragma once

#include "ConsoleUnitCharacter.h"
#include "DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** The EQ of a group bus and of the master: a stepped high-pass (off, 30, 50,
    80, 120 Hz), a low shelf, a mid bell and a high shelf, redesigned every
    sample from smoothed settings and scaled by the unit's tolerances. A
    high-pass step crossfades over 20 ms, a bypass over 10 ms against a dry
    copy; the colour stage and its DC blockers always run after the bypass.

    Processes the first two channels of a buffer (one as mono). Audio thread
    only; prepared while audio is stopped. */
struct ConsoleEq
{
    bool bypassed = false;
    OnePoleSmoother wet;                // 1 = EQ output, 0 = dry copy
    juce::AudioBuffer<float> dryCopy;
    double sampleRate = 44100.0;
    SvfFilter filters[8];               // HPF L/R, low shelf L/R, mid bell L/R, high shelf L/R
    DcBlocker dc[2];
    OnePoleSmoother lowHz;
    OnePoleSmoother lowGainDb;
    OnePoleSmoother midHz;
    OnePoleSmoother midGainDb;
    OnePoleSmoother highHz;
    OnePoleSmoother highGainDb;
    OnePoleSmoother colourAmount;
    double hpfHz = 0.0;                 // 0 = off; 21 Hz or less applies no high-pass
    double previousHpfHz = 0.0;
    bool previousHpfActive = false;
    SvfFilter previousHpf[2];           // the high-passes being faded out
    float hpfCrossfade = 1.0f;
    float hpfCrossfadeStep = 0.0f;
    double lowFrequencyScale = 1.0;
    double midFrequencyScale = 1.0;
    double highFrequencyScale = 1.0;
    double gainScale = 1.0;
    double colourBias = 0.0;

    /** Sizes the dry copy (allocates), sets the rate of every filter and
        clears their states, the smoothing times, and snaps the band
        smoothers. Message thread, audio stopped. */
    void prepare (double newSampleRate, int maxBlock);

    /** Takes the frequency scales, gain scale and colour bias of a bus's (or
        the master's) tolerances. */
    void applyUnitCharacter (const BusCharacter& t) noexcept;

    /** Once per block: high-pass frequency (0 = off) and the three bands. */
    void setParameters (double newHpfHz, double newLowHz, double lowDb,
                        double newMidHz, double midDb, double newHighHz, double highDb) noexcept;

    void setBypassed (bool shouldBeBypassed) noexcept;

    /** Clears the states of the eight filters and the two DC blockers. */
    void reset() noexcept;

    void process (juce::AudioBuffer<float>& buffer) noexcept;
};
