/*
 * Runs the master bus in place on one stereo buffer, in three stages. The first stage is the
 * summing amplifier, then the mute gate, input stage, EQ, variMu compressor and limiter. The
 * second is trim and dual pan, and the third is the quality crossfade and the safety limiter.
 * prepare sets the rate-dependent coefficients, the ramps and the two work buffers, and
 * prepareStages prepares the sub-stages with the unit's tolerances and starting switch states, so
 * both calls precede processing. readings copies the stages' state into one value for display.
 */
#include "MasterSection.h"

#include "BusSection.h"   // applyDualPan, the buses' pan law
#include "StageSnap.h"

#include "engine/BlockHelpers.h"

#include "dsp/InputStage.h"
#include "dsp/SafetyLimiter.h"
#include "dsp/TapeMachine.h"   // dbToGain
#include "dsp/WorkBuffer.h"

#include <cmath>

using namespace BlockHelpers;

//==============================================================================
void MasterSection::prepare (double rate, int blockSize)
{
    sampleRate = rate;
    inputEnvelope = 0.0;
    safetyEnvelope = 0.0;
    // These are one-pole coefficients with 0.2 ms attack and 50 ms release time constants. At 48
    // kHz they are exp(-1/9.6) ≈ 0.901 and exp(-1/2400) ≈ 0.99958.
    safetyAttackCoeff = std::exp (-1.0 / (rate * 0.0002));
    safetyReleaseCoeff = std::exp (-1.0 / (rate * 0.05));

    // The crossfade's first block reads it: silence until a block was played.
    prepareWorkBuffer (crossfadeBuffer, 2, blockSize);
    crossfadeActive = false;
    // A position of 1 marks no fade in progress, so applyQualityCrossfade stops at once if it is
    // reached.
    crossfadePosition = 1.0f;

    trimRamp.setRampTime (rate, 5.0);
    // The pans start at -100 for the left side and 100 for the right, with 0.005 as the ramp time
    // for later moves.
    StageSnap::snap (panL, rate, 0.005, -100.0f);
    StageSnap::snap (panR, rate, 0.005, 100.0f);
    prepareWorkBuffer (masterBuffer, 2, blockSize);
}

void MasterSection::prepareStages (double rate, int blockSize, const BusCharacter& tolerance, bool compressorBypassed,
                                   bool limiterBypassed, bool muted)
{
    inputBias = tolerance.t6;
    dcBlockers[0].prepare (rate);
    dcBlockers[1].prepare (rate);

    // The EQ takes the master's tolerances the way a bus EQ takes its bus's.
    eq.prepare (rate, blockSize);
    eq.applyUnitCharacter (tolerance);

    // Both dynamics stages start at rest on their bypass switches.
    variMu.bypassed = compressorBypassed;
    limiter.bypassed = limiterBypassed;

    variMu.prepare (rate, blockSize);
    variMu.applyUnitCharacter (tolerance);

    limiter.prepare (rate, blockSize);
    limiter.applyUnitCharacter (tolerance);

    summingAmp.prepare (rate);   // ends with a reset
    summingAmp.applyUnitCharacter (tolerance);

    // The mute ramp starts at its end value, 0 when muted and 1 otherwise, so the first block
    // plays at the switch's state.
    StageSnap::snap (muteGain, rate, 0.01, muted ? 0.0f : 1.0f);
}

void MasterSection::applyUnitCharacter (const BusCharacter& tolerance) noexcept
{
    eq.applyUnitCharacter (tolerance);
    variMu.applyUnitCharacter (tolerance);
    limiter.applyUnitCharacter (tolerance);
    summingAmp.applyUnitCharacter (tolerance);
    // Unlike prepareStages, this retunes the stages without preparing or resetting them.
    inputBias = tolerance.t6;
}

void MasterSection::resetStages() noexcept
{
    summingAmp.reset();
    inputEnvelope = 0.0;

    // Only the blockers' one-sample histories are cleared, and the rest stays as prepare set it.
    for (auto& blocker : dcBlockers)
        blocker.x1 = blocker.y1 = 0.0;

    eq.reset();
    variMu.reset();
    limiter.reset();
}

void MasterSection::settle() noexcept
{
    // Unlike resetStages, this also clears the safety envelope and settles the trim ramp. It
    // leaves the DC blockers as they are.
    safetyEnvelope = 0.0;
    inputEnvelope = 0.0;
    eq.reset();
    variMu.reset();
    limiter.reset();
    summingAmp.reset();
    StageSnap::settle (trimRamp);
}

//==============================================================================
void MasterSection::runSummingToLimiter (juce::AudioBuffer<float>& master, int n, const juce::AudioBuffer<float>* buses,
                                         const juce::AudioBuffer<float>* returns, const ParameterCache& cache,
                                         double attackCoeff, double releaseCoeff) noexcept
{
    // Sounding sources feed the summing amplifier.
    int sources = 0;

    // A bus counts once, as soon as any sample has |L| + |R| above 1e-6, and the break skips the
    // rest of that bus. For example, three buses with signal plus one sounding return give sources
    // = 4.
    for (int b = 0; b < 8; ++b)
    {
        const auto* left = buses[b].getReadPointer (0);
        const auto* right = buses[b].getReadPointer (1);

        for (int i = 0; i < n; ++i)
        {
            if (std::abs (left[i]) + std::abs (right[i]) > 1e-6f)
            {
                ++sources;
                break;
            }
        }
    }

    // Returns are tested on channel 0 only.
    for (int r = 0; r < 2; ++r)
        if (anySampleAbove (returns[r].getReadPointer (0), n, 1e-6f))
            ++sources;

    // With every source silent the count is still 1, so the amplifier never gets zero sources.
    summingAmp.activeSources = juce::jmax (1, sources);
    summingAmp.process (master, n);

    // Mute gate.
    const auto [g0, g1] = rampOverBlock (muteGain, isParameterOn (cache.master (ParameterCache::masterMute)) ? 0.0f : 1.0f, n);

    // When both ends are below 1e-4 the block is cleared. When either end is below 0.9999 the gain
    // ramps between them, for example an unmute glide from 0 to 0.3 across the block. At unity the
    // buffer is left untouched.
    if (g0 < 1e-4f && g1 < 1e-4f)
        master.clear (0, n);
    else if (g0 < 0.9999f || g1 < 0.9999f)
        master.applyGainRamp (0, n, g0, g1);

    // The input stage runs after the mute, so a muted master feeds silence into its envelope and
    // DC blockers.
    processInputStage (master, n, inputEnvelope, attackCoeff, releaseCoeff, masterInputHeadroom, dcBlockers[0],
                       dcBlockers[1], inputBias);

    ConsoleEq::Settings settings;
    // The high-pass parameter is a choice that the EQ maps to a frequency; the band frequencies
    // and gains pass through as read.
    settings.hpfHz = ConsoleEq::highPassHzForChoice (readParameterValue (cache.master (ParameterCache::masterEqHpf)));
    settings.lowHz = readParameterValue (cache.master (ParameterCache::masterEqLowFreq));
    settings.lowGainDb = readParameterValue (cache.master (ParameterCache::masterEqLowGain));
    settings.midHz = readParameterValue (cache.master (ParameterCache::masterEqMidFreq));
    settings.midGainDb = readParameterValue (cache.master (ParameterCache::masterEqMidGain));
    settings.highHz = readParameterValue (cache.master (ParameterCache::masterEqHighFreq));
    settings.highGainDb = readParameterValue (cache.master (ParameterCache::masterEqHighGain));
    settings.bypassed = isParameterOn (cache.master (ParameterCache::masterEqBypass));
    {
        // As a group of one: a glide of its bands is designed and filtered
        // with both sides side by side, as the buses' are.
        ConsoleEq* eqs[] { &eq };
        juce::AudioBuffer<float>* buffers[] { &master };
        ConsoleEq::processGroup (eqs, buffers, &settings, 1, n);
    }

    // Bypass and parameters are pushed every block before processing, so a change takes effect at
    // the next block's start.
    variMu.setBypassed (isParameterOn (cache.master (ParameterCache::masterCompBypass)));
    variMu.setParameters (readParameterValue (cache.master (ParameterCache::masterCompThreshold)),
                          readParameterValue (cache.master (ParameterCache::masterCompDrive)),
                          choiceIndex (cache.master (ParameterCache::masterCompAttack)),
                          choiceIndex (cache.master (ParameterCache::masterCompRelease)),
                          readParameterValue (cache.master (ParameterCache::masterCompMakeup)),
                          readParameterValue (cache.master (ParameterCache::masterCompMix)),
                          choiceIndex (cache.master (ParameterCache::masterCompScHpf)));
    variMu.process (master, n);

    limiter.setBypassed (isParameterOn (cache.master (ParameterCache::masterLimBypass)));
    limiter.setParameters (readParameterValue (cache.master (ParameterCache::masterLimThreshold)),
                           readParameterValue (cache.master (ParameterCache::masterLimCeiling)),
                           choiceIndex (cache.master (ParameterCache::masterLimRelease)));
    limiter.process (master, n);
}

void MasterSection::runTrimAndPan (juce::AudioBuffer<float>& master, int n, const TrimAndPan& controls) noexcept
{
    // For example, a trimDb of -6 gives a target near 0.501, which the ramp reaches over the 5.0
    // ramp time set in prepare.
    trimRamp.setTarget (dbToGain (controls.trimDb));
    applyLinearRamp (trimRamp, master, n);

    // Dual pan, by the law of the bus pan.
    const auto left = rampOverBlock (panL, controls.panL, n);
    const auto right = rampOverBlock (panR, controls.panR, n);
    applyDualPan (master, n, left.start, left.end, right.start, right.end);
}

//==============================================================================
void MasterSection::startQualityCrossfade() noexcept
{
    // This restarts the fade from 0 even while one is running; the fade always blends from the
    // last stored block.
    crossfadePosition = 0.0f;
    crossfadeActive = true;
}

void MasterSection::runCrossfadeAndSafety (juce::AudioBuffer<float>& master, int n) noexcept
{
    if (crossfadeActive)
        applyQualityCrossfade (master, n);

    // The safety limiter runs after the fade, so the blend itself passes through it, and its
    // output is what the next fade blends from.
    processSafetyLimiter (master, n, safetyEnvelope, safetyAttackCoeff, safetyReleaseCoeff);

    // The next crossfade reads this block: past a shorter block it reads
    // silence, never an older block.
    crossfadeBuffer.copyFrom (0, 0, master, 0, 0, n);
    crossfadeBuffer.copyFrom (1, 0, master, 1, 0, n);

    // n must not exceed the block size given to prepare, which is the buffer's length.
    if (const int rest = crossfadeBuffer.getNumSamples() - n; rest > 0)
        crossfadeBuffer.clear (n, rest);
}

void MasterSection::applyQualityCrossfade (juce::AudioBuffer<float>& master, int n) noexcept
{
    if (crossfadePosition >= 1.0f)
    {
        crossfadeActive = false;
        return;
    }

    // The step is sized for a 10 ms fade: at 48 kHz that is 480 samples, so the step is about
    // 0.00208. jmax keeps the divisor at least 1, so below 100 Hz the fade ends in one sample.
    const float step = 1.0f / (float) juce::jmax (1.0, 0.01 * sampleRate);
    float position = crossfadePosition;

    for (int ch = 0; ch < 2; ++ch)
    {
        // Each channel restarts from the stored position, so both follow the same curve; the value
        // left after the last channel is the one saved.
        position = crossfadePosition;
        auto* out = master.getWritePointer (ch);
        const auto* previous = crossfadeBuffer.getReadPointer (ch);

        for (int i = 0; i < n; ++i)
        {
            // The position rises before the first sample, so even sample 0 takes one step of the
            // new signal. Each sample blends with the same index of the stored block. In a
            // 512-sample block at 48 kHz, the position reaches 1 at about sample 479, and after
            // that the output is the new block alone.
            position = juce::jmin (1.0f, position + step);
            out[i] = (1.0f - position) * previous[i] + position * out[i];
        }
    }

    crossfadePosition = position;

    if (position >= 1.0f)
        crossfadeActive = false;
}

//==============================================================================
MasterSection::Readings MasterSection::readings() const noexcept
{
    // This is a snapshot for display, built from the stages' members. The dry sample counts report
    // the length of each dynamics stage's dry copy buffer.
    Readings out;
    out.activeSources = summingAmp.activeSources;
    out.muteGain = muteGain.getCurrentValue();
    out.inputEnvelope = inputEnvelope;
    out.inputBias = inputBias;
    out.compressorGainReductionDb = variMu.gainReductionDb;
    out.limiterGainReductionDb = limiter.gainReductionDb;
    out.compressorThresholdOffsetDb = variMu.thresholdOffsetDb;
    out.limiterThresholdOffsetDb = limiter.thresholdOffsetDb;
    out.limiterReleaseIndex = limiter.releaseIndex;
    out.compressorDrySamples = variMu.dryCopy.getNumSamples();
    out.limiterDrySamples = limiter.dryCopy.getNumSamples();
    out.trimGain = trimRamp.current;
    out.trimRampSteps = trimRamp.steps;
    out.panL = panL.getCurrentValue();
    out.panR = panR.getCurrentValue();
    out.crossfading = crossfadeActive;
    out.crossfadePosition = crossfadePosition;
    out.safetyEnvelope = safetyEnvelope;
    out.safetyReleaseCoeff = safetyReleaseCoeff;
    return out;
}
