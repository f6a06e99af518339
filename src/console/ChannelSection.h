#pragma once

#include "dsp/ChannelEqState.h"
#include "dsp/ChannelOptoCompressor.h"
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DspBuildingBlocks.h"
#include "dsp/PreampStage.h"
#include "engine/ParameterCache.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** The largest magnitude of a preamp's input block as its drive target,
    0..100. */
float preampDriveFromPeak (const float* samples, int numSamples);

/** The 32 channel strips: each one's unit buffer (what its source gave,
    both sides of a stereo-linked pair), input trim, preamp, the strip
    core's work buffer, opto compressor, EQ, mute, pre-fader tap, fader,
    aux sends, pan and routes, and the count of its quiet samples. The state
    is held in arrays by channel, as the grouped preamp, compressor and EQ
    kernels read it.

    The engine fills a unit's buffer from its source and runs the block in
    these steps, with the unit's inserts between the preamp and the strip
    core and its own checks (silence, non-finite audio, meters, the tape
    send, a render's tap) between the others:

        channels.applyInputTrim (c, trimDb, samples, n);
        channels.countQuiet (a, b, silent, n)     or   channels.skipSilentStrip (c, n, controls);
        channels.setUpPreamp (c, mode, trimDb, samples, n);
        channels.runUnitPreamps (units, pairs, numUnits, n);
        ... the unit's inserts ...
        channels.loadStrip (c, unitBuffer, side, n);
        channels.runDynamicsAndEq (channels, parameterChannels, count, n, cache);
        channels.runMuteFaderAndSends (c, n, controls, auxReturns, auxActive, auxPeakGain);
        channels.runPanAndRoutes (c, n, pan, routeWord, buses, master);

    Audio thread, except the preparations and the route overrides. */
class ChannelSection
{
public:
    static constexpr int numChannels = 32;
    static constexpr int numRoutes = 9;   // the eight buses, then the master

    ChannelSection() noexcept;

    /** Sizes the unit and strip buffers and the pre-fader tap for blocks of
        up to `blockSize` samples. Allocates; no block may run. */
    void prepare (double sampleRate, int blockSize);

    /** Where a strip's switches and gains stand when it is prepared. */
    struct StripRest
    {
        float inputTrimGain = 1.0f;
        bool muted = false;
        bool auxPre[2] {};
        double auxSendGain[2] {};        // linear; 0 for a send switched off
        bool routed[numRoutes] {};
    };

    /** Strip `c` prepared for the rate with its stages' state cleared: the
        preamp clean at 0 dB, the compressor and EQ from the channel's
        tolerances, the fader timed at 5 ms, the pan centred, and every
        switch, send, mute and route snapped to `rest` without a glide;
        the strip's route override cleared and the strip counted as
        sounding. No block may run. */
    void prepareStrip (int c, double sampleRate, const ChannelCharacter& tolerance, const StripRest& rest) noexcept;

    /** The compressor's and EQ's tolerances from a new desk. */
    void applyUnitCharacter (int c, const ChannelCharacter& tolerance) noexcept;

    /** Strip `c`'s preamp, compressor and EQ at rest (after a block that
        held a non-finite sample). */
    void resetStages (int c) noexcept;

    /** Strip `c`'s compressor at rest and its fader where it was going. */
    void settleStrip (int c) noexcept;

    /** settleStrip for every strip (the console's reset). */
    void settle() noexcept;

    /** Every preamp without drive, at its trim (a render's start from rest). */
    void restPreamps() noexcept;

    //==============================================================================
    /** The route word automation gives strip `c` (-1: none, the desk's
        route holds). Written by the message thread or a render's thread,
        read by the block. */
    void setRouteOverride (int c, int routeWord) noexcept { routeOverrides[c].store (routeWord); }
    int routeOverride (int c) const noexcept { return routeOverrides[c].load (std::memory_order_relaxed); }

    //==============================================================================
    /** Unit `a`'s buffer (two sides; a stereo-linked pair's upper channel
        on the second), which the engine fills from the unit's source. */
    juce::AudioBuffer<float>& unitBuffer (int a) noexcept { return unitBuffers[a]; }

    /** Strip `c`'s work buffer (two sides, the same samples until the pan). */
    juce::AudioBuffer<float>& stripBuffer (int c) noexcept { return stripBuffers[c]; }
    const juce::AudioBuffer<float>& stripBuffer (int c) const noexcept { return stripBuffers[c]; }

    /** The pre-fader tap (two sides), which the strips take in turn. */
    const juce::AudioBuffer<float>& preFaderTap() const noexcept { return preFaderBuffer; }

    /** Every work buffer holds blocks of `numSamples` samples. */
    bool buffersHold (int numSamples) const noexcept;

    /** Strip `c`'s input trim, gliding to `trimDb`, over `samples`. */
    void applyInputTrim (int c, float trimDb, float* samples, int numSamples) noexcept;

    /** Counts a block of unit `a` (and `b`, its pair's upper channel, or
        `a` again) as quiet or not; false once `a` has been quiet for a
        second. */
    bool countQuiet (int a, int b, bool silent, int numSamples) noexcept;

    /** What a strip's fader, sends and pan follow in a block. */
    struct StripControls
    {
        bool open = true;          // passes sound: not muted (and, in a block it plays, not soloed away)
        float faderDb = 0.0f;
        float pan = 0.0f;          // where the pan goes (a tape return's follows its source)
        float sendPan = 0.0f;      // the strip's own pan, which its sends take
        bool auxOn[2] {};
        bool auxPre[2] {};
        float auxDb[2] {};
        bool linked = false;       // one side of a stereo-linked pair: its sends keep to their side
    };

    /** A strip skipped for a block (long quiet): its fader, pan, mute and
        sends glide on towards where `controls` put them, as if it had run. */
    void skipSilentStrip (int c, int numSamples, const StripControls& controls) noexcept;

    /** Preamp `stage`'s mode (0..3, crossfading into a new one), trim, and
        its drive from the peak of the block it will take. */
    void setUpPreamp (int stage, int mode, float trimDb, const float* samples, int numSamples) noexcept;

    /** The preamps of the given units over their unit buffers, a group at
        a time: a pair's two channels each on its own side, a single unit's
        stage on both. */
    void runUnitPreamps (const int* units, const bool* pairs, int numUnits, int numSamples) noexcept;

    /** Strip `c`'s work buffer takes side `sourceChannel` of `source` on
        both its sides. */
    void loadStrip (int c, const juce::AudioBuffer<float>& source, int sourceChannel, int numSamples) noexcept;

    /** The compressors and EQs of the given strips, a group at a time, each
        set by its parameter channel's entries of `cache` (a fully linked
        pair's upper strip: the lower channel's). */
    void runDynamicsAndEq (const int* channels, const int* parameterChannels, int count, int numSamples,
                           const ParameterCache& cache) noexcept;

    /** Strip `c`'s mute, pre-fader tap, fader and its two aux sends, which
        add into `auxReturns`. A send that adds sets its `auxActive` entry
        and raises its `auxPeakGain` entry (either pointer may be null). */
    void runMuteFaderAndSends (int c, int numSamples, const StripControls& controls, juce::AudioBuffer<float>* auxReturns,
                               bool* auxActive, float* auxPeakGain) noexcept;

    /** Strip `c`'s equal-power pan to `pan`, then its routes: bit k + 1 of
        `routeWord` into `buses[k]`, bit 0 into `master`. */
    void runPanAndRoutes (int c, int numSamples, float pan, int routeWord, juce::AudioBuffer<float>* buses,
                          juce::AudioBuffer<float>& master) noexcept;

    //==============================================================================
    /** What a strip's stages stand at after the last block. */
    struct Readings
    {
        int preampMode = 0;
        int preampPreviousMode = 0;
        double preampCrossfade = 1.0;       // 0 at a mode change, 1 once the new mode is heard alone
        double optoColourBias = 0.0;
        double optoThresholdOffsetDb = 0.0;
        double colourBias = 0.0;            // the EQ's
        juce::SmoothedValue<float> inputTrimGain;
        juce::SmoothedValue<float> muteGain;
        LinearRamp fader;
        LinearRamp auxPre[2];               // 1: the send takes the pre-fader tap
        LinearRamp auxSend[2];
        juce::SmoothedValue<float> pan;
        juce::SmoothedValue<float> routeGain[numRoutes];
        int routeOverride = -1;
        juce::int64 quietSamples = 0;       // since its unit last carried a signal
    };

    Readings readings (int c) const noexcept;

private:
    friend struct ConsoleProbe;   // the tests' way to put a fault into a stage

    void sendToAuxes (int c, int numSamples, const StripControls& controls, bool preTapTaken,
                      juce::AudioBuffer<float>* auxReturns, bool* auxActive, float* auxPeakGain) noexcept;

    double sampleRate = 44100.0;

    PreampStage preamps[numChannels];
    juce::SmoothedValue<float> inputTrimGain[numChannels];
    ChannelOptoCompressor optos[numChannels];
    double colourBias[numChannels] {};
    DcBlocker dcBlockers[numChannels][2];
    ChannelEqState eqs[numChannels];

    juce::AudioBuffer<float> preFaderBuffer;           // a strip's pre-fader tap
    juce::AudioBuffer<float> unitBuffers[numChannels];   // a unit's two sides, by its first channel
    juce::AudioBuffer<float> stripBuffers[numChannels];  // a strip core's two sides, by channel

    juce::SmoothedValue<float> muteGain[numChannels];
    juce::int64 quietSampleCount[numChannels] {};
    LinearRamp faderRamp[numChannels];
    LinearRamp auxPreRamp[2][numChannels];
    LinearRamp auxSendGain[2][numChannels];
    juce::SmoothedValue<float> pan[numChannels];
    juce::SmoothedValue<float> routeGain[numChannels][numRoutes];
    std::atomic<int> routeOverrides[numChannels];
};
