#pragma once

#include "dsp/ConsoleEq.h"
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DiodeLimiter.h"
#include "dsp/DspBuildingBlocks.h"
#include "dsp/SummingAmp.h"
#include "dsp/VariMuCompressor.h"
#include "engine/ParameterCache.h"

#include <juce_audio_basics/juce_audio_basics.h>

/** The master section: its work buffer (the sum of the buses and the aux
    returns), the summing amplifier, the mute gate, the input stage, EQ,
    vari-mu compressor and diode limiter, the trim and the dual pan; then the
    crossfade after a tape quality change and the safety limiter.

    The block runs in these steps, the engine's inserts and its check for
    non-finite audio between the dynamics and the trim:

        master.runSummingToLimiter (buffer, n, buses, returns, cache, attack, release);
        ... the master's inserts ...
        master.runTrimAndPan (buffer, n, controls);
        master.runCrossfadeAndSafety (buffer, n);

    The steps work on the buffer they are given (the block's own, which a
    pipelined render takes from its slot). Audio thread, except the
    preparations. */
class MasterSection
{
public:
    /** Sizes the work buffer and the crossfade's copy of the last block for
        blocks of up to `blockSize` samples, and brings the section to rest:
        envelopes cleared, no crossfade, trim timed at 5 ms, pans hard left
        and right, the safety limiter's times for the rate. Allocates; no
        block may run. */
    void prepare (double sampleRate, int blockSize);

    /** The stages a desk's tolerances shape, prepared again for the rate
        (their state cleared): the input stage's DC blockers and bias, the
        EQ, the compressor and the limiter (at rest on their bypass
        switches), the summing amplifier; the mute gate snapped to `muted`.
        Allocates; no block may run. */
    void prepareStages (double sampleRate, int blockSize, const BusCharacter& tolerance, bool compressorBypassed,
                        bool limiterBypassed, bool muted);

    /** The stages' tolerances from a new desk. */
    void applyUnitCharacter (const BusCharacter& tolerance) noexcept;

    /** The stages after the summing amplifier at rest (after a block that
        held a non-finite sample). */
    void resetStages() noexcept;

    /** Every stage's state cleared and the trim where it was going (the
        console's reset); the crossfade is left as it is. */
    void settle() noexcept;

    /** The summing amplifier (driven by how many of the eight `buses` and
        two `returns` sound), the mute gate, the input stage, EQ, compressor
        and limiter over the first `numSamples` samples of `master`. */
    void runSummingToLimiter (juce::AudioBuffer<float>& master, int numSamples, const juce::AudioBuffer<float>* buses,
                              const juce::AudioBuffer<float>* returns, const ParameterCache& cache,
                              double attackCoeff, double releaseCoeff) noexcept;

    /** What the trim and the dual pan follow in a block. */
    struct TrimAndPan
    {
        float trimDb = 0.0f;
        float panL = -100.0f;
        float panR = 100.0f;
    };

    void runTrimAndPan (juce::AudioBuffer<float>& master, int numSamples, const TrimAndPan& controls) noexcept;

    /** Starts the 10 ms crossfade from the last block into the new tape
        quality. */
    void startQualityCrossfade() noexcept;

    /** The crossfade from the last block (while one runs) and the safety
        limiter; keeps the block for the next crossfade. */
    void runCrossfadeAndSafety (juce::AudioBuffer<float>& master, int numSamples) noexcept;

    /** The work buffer (two channels, sized by the preparation). */
    juce::AudioBuffer<float>& buffer() noexcept { return masterBuffer; }
    const juce::AudioBuffer<float>& buffer() const noexcept { return masterBuffer; }

    /** The crossfade's copy of the last block. */
    const juce::AudioBuffer<float>& lastBlock() const noexcept { return crossfadeBuffer; }

    /** What the section's stages stand at after the last block. */
    struct Readings
    {
        int activeSources = 1;              // the summing amplifier's sounding sources
        float muteGain = 1.0f;
        double inputEnvelope = 0.0;
        double inputBias = 0.0;
        float compressorGainReductionDb = 0.0f;
        float limiterGainReductionDb = 0.0f;
        double compressorThresholdOffsetDb = 0.0;
        double limiterThresholdOffsetDb = 0.0;
        int limiterReleaseIndex = 0;
        int compressorDrySamples = 0;       // the dynamics stages' dry copies, sized by the preparation
        int limiterDrySamples = 0;
        double trimGain = 0.0;              // where the trim's ramp stands
        int trimRampSteps = 0;
        float panL = -100.0f, panR = 100.0f;
        bool crossfading = false;
        float crossfadePosition = 1.0f;     // 0 at its start, 1 once the new quality is heard alone
        double safetyEnvelope = 0.0;
        double safetyReleaseCoeff = 0.0;
    };

    Readings readings() const noexcept;

private:
    friend struct ConsoleProbe;   // the tests' way to put a fault into a stage

    void applyQualityCrossfade (juce::AudioBuffer<float>& master, int numSamples) noexcept;

    juce::AudioBuffer<float> masterBuffer;
    double sampleRate = 44100.0;

    SummingAmp summingAmp;
    juce::SmoothedValue<float> muteGain;
    double inputEnvelope = 0.0;
    DcBlocker dcBlockers[2];
    double inputBias = 0.0;
    ConsoleEq eq;
    VariMuCompressor variMu;
    DiodeLimiter limiter;
    LinearRamp trimRamp;
    juce::SmoothedValue<float> panL, panR;

    float crossfadePosition = 1.0f;
    bool crossfadeActive = false;
    juce::AudioBuffer<float> crossfadeBuffer;

    double safetyEnvelope = 0.0;
    double safetyAttackCoeff = 0.0;
    double safetyReleaseCoeff = 0.0;
};
