#pragma once

#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** The two aux returns: each one's work buffer (the sum of the channels'
    sends), its input stage, fader, pan and level gate.

    A return's block runs in two steps around its inserts, which the engine
    runs between them (with its check for non-finite audio):

        const bool sounding = returns.runInputStage (r, buffer, n, attack, release);
        ... the return's inserts ...
        returns.runFaderAndPan (r, buffer, n, controls, sounding);

    The steps work on the buffer they are given (the block's own, which a
    pipelined render takes from its slot), never on the work buffers.
    Audio thread, except the preparation. */
class AuxReturnSection
{
public:
    static constexpr int numReturns = 2;

    /** Sizes the work buffers for blocks of up to `blockSize` samples and
        brings every stage to rest: envelopes and level gates closed, faders
        timed at 5 ms, pans centred. Allocates; no block may run. */
    void prepare (double sampleRate, int blockSize);

    /** The input stages' DC blockers for the rate (their state cleared) and
        the input transformers' bias, from the master's tolerances (the
        returns carry 0.6 of its t6). */
    void prepareStages (double sampleRate, const BusCharacter& masterTolerance) noexcept;

    /** The input transformers' bias, from the master's tolerances. */
    void applyUnitCharacter (const BusCharacter& masterTolerance) noexcept;

    /** A return's input stage at rest (after it held a non-finite sample). */
    void resetStages (int r) noexcept;

    /** Every return's envelope at rest and its fader where it was going. */
    void settle() noexcept;

    /** Return `r`'s input stage over the first `numSamples` samples of
        `buffer`; true when the return carried a signal before it. */
    bool runInputStage (int r, juce::AudioBuffer<float>& buffer, int numSamples, double attackCoeff,
                        double releaseCoeff) noexcept;

    /** What a return's fader, pan and gate follow in a block. */
    struct Controls
    {
        bool muted = false;
        float faderDb = 0.0f;
        float pan = 0.0f;
        float sendPeakGain = 0.0f;   // the loudest open send to it this block (linear)
    };

    /** Return `r`'s fader, pan and level gate. A return that carried no
        signal into its input stage follows its open sends with its gate, so
        that a plug-in's tail on it fades once every send is closed. */
    void runFaderAndPan (int r, juce::AudioBuffer<float>& buffer, int numSamples, const Controls& controls,
                         bool sounding) noexcept;

    /** Return `r`'s work buffer (two channels, sized by the preparation). */
    juce::AudioBuffer<float>& buffer (int r) noexcept { return returnBuffers[r]; }
    const juce::AudioBuffer<float>& buffer (int r) const noexcept { return returnBuffers[r]; }

    /** Both work buffers, as the block's context hands them to its stages. */
    juce::AudioBuffer<float>* buffers() noexcept { return returnBuffers; }

    /** What a return's stages stand at after the last block. */
    struct Readings
    {
        float level = 0.0f;            // its level gate
        double inputEnvelope = 0.0;
        double inputBias = 0.0;
        double faderGain = 0.0;        // where its fader ramp stands
        int faderRampSteps = 0;        // samples a fader move takes
        float pan = 0.0f;
    };

    Readings readings (int r) const noexcept;

private:
    friend struct ConsoleProbe;   // the tests' way to put a fault into a stage

    juce::AudioBuffer<float> returnBuffers[numReturns];
    double inputEnvelope[numReturns] {};
    DcBlocker dcBlockers[numReturns][2];
    double inputBias[numReturns] {};
    float level[numReturns] {};         // level gate reached at the end of the last block
    LinearRamp faderRamp[numReturns];
    juce::SmoothedValue<float> pan[numReturns];
};
