/*
 * Runs the channel strips' per-block work around three sets of buffers: unitBuffers, where the
 * preamps run, with a pair's two sides taking the preamp stages a and a+1; stripBuffers, each
 * filled from one source channel on both sides; and one preFaderBuffer that all strips share.
 * runDynamicsAndEq processes strip buffers in groups. runMuteFaderAndSends then runs strip by
 * strip: it fills preFaderBuffer and hands it to sendToAuxes, so one strip must finish before the
 * next starts. quietSampleCount measures each strip's silence in samples, and countQuiet compares
 * it with one second at sampleRate. A strip that is skipped keeps its gain ramps in time through
 * skipSilentStrip.
 */
#include "ChannelSection.h"

#include "StageSnap.h"

#include "engine/BlockHelpers.h"

#include "dsp/TapeMachine.h"   // dbToGain
#include "dsp/WorkBuffer.h"

#include <cmath>

/*  The channel strips' stages: input trim, preamp, compressor and EQ run
    across the live strips a group at a time; mute, pre-fader tap, fader,
    aux sends, equal-power pan and the routes to the buses and the master
    run strip by strip. Every gain that can change is ramped. Audio thread
    only, except the preparations.
*/

using namespace BlockHelpers;

//==============================================================================
float preampDriveFromPeak (const float* samples, int numSamples)
{
    // Uses the larger of the magnitudes of the minimum and maximum. The 1e-9 keeps the logarithm
    // finite on silence.
    const auto range = juce::FloatVectorOperations::findMinAndMax (samples, numSamples);
    const float peak = juce::jmax (0.0f, juce::jmax (range.getStart(), -range.getStart(), range.getEnd(), -range.getEnd()));

    // The peak in dB plus 18, times 3.3, held to 0..100. Example: a peak of 1.0 gives 59.4; about
    // -18 dB or lower gives 0; about +12.3 dB or higher gives 100.
    return juce::jlimit (0.0f, 100.0f, (20.0f * std::log10 (peak + 1e-9f) + 18.0f) * 3.3f);
}

//==============================================================================
ChannelSection::ChannelSection() noexcept
{
    // Each override is stored as -1 explicitly, since an atomic does not start at -1 by default.
    for (auto& word : routeOverrides)
        word.store (-1);
}

void ChannelSection::prepare (double rate, int blockSize)
{
    // Kept for countQuiet's one-second threshold.
    sampleRate = rate;

    // A single pre-fader buffer serves every strip in turn.
    prepareWorkBuffer (preFaderBuffer, 2, blockSize);

    for (int c = 0; c < numChannels; ++c)
    {
        prepareWorkBuffer (unitBuffers[c], 2, blockSize);
        prepareWorkBuffer (stripBuffers[c], 2, blockSize);
    }
}

void ChannelSection::prepareStrip (int c, double rate, const ChannelCharacter& tolerance, const StripRest& rest) noexcept
{
    using StageSnap::snap;

    // The preamp comes to rest at quality 0 and a trim of 0 dB.
    preamps[c].prepare (rate);
    preamps[c].quality = 0;
    preamps[c].setTrimDb (0.0);

    snap (inputTrimGain[c], rate, 0.02, rest.inputTrimGain);

    optos[c].prepare (rate);
    applyUnitCharacter (c, tolerance);

    dcBlockers[c][0].prepare (rate);
    dcBlockers[c][1].prepare (rate);

    faderRamp[c].setRampTime (rate, 5.0);
    snap (pan[c], rate, 0.005, 0.0f);

    for (int k = 0; k < 2; ++k)
    {
        snap (auxPreRamp[k][c], rate, 10.0, rest.auxPre[k] ? 1.0 : 0.0);
        snap (auxSendGain[k][c], rate, 10.0, rest.auxSendGain[k]);
    }

    eqs[c].reset();
    eqs[c].prepare (rate);
    eqs[c].appliedHpfStep = -1;

    snap (muteGain[c], rate, 0.01, rest.muted ? 0.0f : 1.0f);

    for (int k = 0; k < numRoutes; ++k)
        snap (routeGain[c][k], rate, 0.02, rest.routed[k] ? 1.0f : 0.0f);

    routeOverrides[c].store (-1);
    // The quiet count starts again, so countQuiet treats the strip as not yet quiet.
    quietSampleCount[c] = 0;
}

// The opto gets c1 scaled by 2.5 and c0 scaled by 0.8, while the EQ group gets the raw c1 through
// colourBias. Example: c1 = 0.2 gives 0.5 to the opto and 0.2 to the EQ.
void ChannelSection::applyUnitCharacter (int c, const ChannelCharacter& tolerance) noexcept
{
    optos[c].colourBias = tolerance.c1 * 2.5;
    optos[c].thresholdOffsetDb = tolerance.c0 * 0.8;
    colourBias[c] = tolerance.c1;
}

// Only the filter and dynamics state is cleared. The trim, mute, fader, send and route ramps keep
// where they stand.
void ChannelSection::resetStages (int c) noexcept
{
    preamps[c].reset();
    optos[c].reset();
    eqs[c].reset();

    for (auto& blocker : dcBlockers[c])
        blocker.x1 = blocker.y1 = 0.0;
}

void ChannelSection::settleStrip (int c) noexcept
{
    // Only the opto and the fader settle; the other ramps are left as they are.
    optos[c].reset();
    StageSnap::settle (faderRamp[c]);
}

void ChannelSection::settle() noexcept
{
    for (int c = 0; c < numChannels; ++c)
        settleStrip (c);
}

void ChannelSection::restPreamps() noexcept
{
    for (auto& preamp : preamps)
    {
        // Drive drops to zero at once, and trim jumps to its target, so neither is still gliding.
        preamp.drive.current = preamp.drive.target = 0.0;
        preamp.trim.current = preamp.trim.target;
    }
}

bool ChannelSection::buffersHold (int numSamples) const noexcept
{
    // Testing the last unit and strip buffers is enough because prepare sizes all of them to the
    // same block size.
    return preFaderBuffer.getNumSamples() >= numSamples && unitBuffers[numChannels - 1].getNumSamples() >= numSamples
        && stripBuffers[numChannels - 1].getNumSamples() >= numSamples;
}

//==============================================================================
void ChannelSection::applyInputTrim (int c, float trimDb, float* samples, int numSamples) noexcept
{
    // The dB setting becomes a linear target; the glide time was set in prepareStrip.
    inputTrimGain[c].setTargetValue (dbToGain (trimDb));

    // Sample by sample while the trim glides, one vector multiply once it holds.
    inputTrimGain[c].applyGain (samples, numSamples);
}

// a and b are the two strips of a pair, or the same strip twice. A block with sound resets both
// counts. A silent block adds to each, and the b != a test keeps a single strip from being counted
// twice. Example at 48 kHz with 512-sample blocks: after 94 silent blocks the count is 48128, so
// the result turns false.
bool ChannelSection::countQuiet (int a, int b, bool silent, int numSamples) noexcept
{
    if (! silent)
    {
        quietSampleCount[a] = 0;
        quietSampleCount[b] = 0;
    }
    else
    {
        quietSampleCount[a] += numSamples;
        if (b != a)
            quietSampleCount[b] += numSamples;
    }

    // jmax keeps the threshold at one sample or more even before a rate is set.
    const auto oneSecond = (juce::int64) juce::jmax (1.0, sampleRate);
    return quietSampleCount[a] < oneSecond;
}

void ChannelSection::skipSilentStrip (int s, int numSamples, const StripControls& controls) noexcept
{
    // The targets are set as a processed block would set them, then the ramps are moved on without
    // touching the audio, so the strip resumes where its gains would have been. The route gains
    // are not moved here.
    faderRamp[s].setTarget (controls.open ? (double) dbToGain (controls.faderDb) : 0.0);
    pan[s].setTargetValue (controls.pan);
    muteGain[s].setTargetValue (controls.open ? 1.0f : 0.0f);
    auxPreRamp[0][s].setTarget (controls.auxPre[0] ? 1.0 : 0.0);
    auxPreRamp[1][s].setTarget (controls.auxPre[1] ? 1.0 : 0.0);

    for (auto* ramp : { &faderRamp[s], &auxPreRamp[0][s], &auxPreRamp[1][s], &auxSendGain[0][s], &auxSendGain[1][s] })
        ramp->skip (numSamples);

    pan[s].skip (numSamples);
    muteGain[s].skip (numSamples);
}

void ChannelSection::setUpPreamp (int stage, int mode, float trimDb, const float* samples, int numSamples) noexcept
{
    auto& preamp = preamps[stage];

    // A new mode starts a crossfade from the old one at 0. Repeating the same mode leaves a
    // running crossfade alone.
    if (mode != preamp.mode)
    {
        preamp.previousMode = preamp.mode;
        preamp.mode = mode;
        preamp.crossfade = 0.0;
    }

    // The drive target follows this block's peak, so drive tracks the input level block by block.
    preamp.drive.setTarget (preampDriveFromPeak (samples, numSamples));
    preamp.setTrimDb (trimDb);
}

void ChannelSection::runUnitPreamps (const int* units, const bool* pairs, int numUnits, int numSamples) noexcept
{
    PreampStage* stages[PreampStage::maxGroup];
    juce::AudioBuffer<float> views[PreampStage::maxGroup];
    juce::AudioBuffer<float>* viewPointers[PreampStage::maxGroup];
    int count = 0;

    // Collects views into the unit buffers, so the preamps work in place. The group is flushed
    // whenever it holds maxGroup stages; count then restarts and the arrays are reused.
    const auto add = [&] (int stage, float* const* sides, int numSides)
    {
        views[count].setDataToReferTo (sides, numSides, numSamples);
        stages[count] = &preamps[stage];
        viewPointers[count] = &views[count];

        if (++count == PreampStage::maxGroup)
        {
            PreampStage::processGroup (stages, viewPointers, count);
            count = 0;
        }
    };

    for (int u = 0; u < numUnits; ++u)
    {
        const int a = units[u];
        float* const* sides = unitBuffers[a].getArrayOfWritePointers();

        // A pair is split into two one-side views, handled by the preamp stages a and a+1. A
        // single unit is one stereo view handled by stage a.
        if (pairs[u])
        {
            add (a, sides, 1);
            add (a + 1, sides + 1, 1);
        }
        else
        {
            add (a, sides, 2);
        }
    }

    // Whatever is left after the last full group is flushed here.
    if (count > 0)
        PreampStage::processGroup (stages, viewPointers, count);
}

//==============================================================================
void ChannelSection::loadStrip (int c, const juce::AudioBuffer<float>& source, int sourceChannel, int numSamples) noexcept
{
    auto& stripBuffer = stripBuffers[c];

    // Work buffer: the source channel on both sides.
    if (source.hasBeenCleared())
    {
        // A cleared source is not copied; the strip buffer is just cleared over the block.
        stripBuffer.clear (0, numSamples);
    }
    else
    {
        stripBuffer.copyFrom (0, 0, source, sourceChannel, 0, numSamples);
        stripBuffer.copyFrom (1, 0, source, sourceChannel, 0, numSamples);
    }
}

void ChannelSection::runDynamicsAndEq (const int* channels, const int* parameterChannels, int count, int numSamples,
                                       const ParameterCache& cache) noexcept
{
    // Channels are taken in chunks of the smaller group size the two processors allow.
    constexpr int group = juce::jmin (ChannelOptoCompressor::maxGroup, ChannelEqState::maxGroup);

    for (int first = 0; first < count; first += group)
    {
        const int inGroup = juce::jmin (group, count - first);
        ChannelOptoCompressor* compressors[group];
        ChannelEqState* groupEqs[group];
        float* lefts[group];
        float* rights[group];
        double knobs[group];
        ChannelEqSettings settings[group];
        DcBlocker (*groupDcBlockers[group])[2];
        double biases[group];

        for (int k = 0; k < inGroup; ++k)
        {
            const int c = channels[first + k];
            // c chooses the strip's state and buffer, and e chooses whose parameters are read; the
            // two can differ.
            const int e = parameterChannels[first + k];

            compressors[k] = &optos[c];
            groupEqs[k] = &eqs[c];
            lefts[k] = stripBuffers[c].getWritePointer (0);
            rights[k] = stripBuffers[c].getWritePointer (1);
            knobs[k] = readParameterValue (cache.channel (e, ParameterCache::chComp));
            settings[k] = ChannelEqSettings::fromParameterValues (
                readParameterValue (cache.channel (e, ParameterCache::chEqHpf)),
                readParameterValue (cache.channel (e, ParameterCache::chEqLowFreq)),
                readParameterValue (cache.channel (e, ParameterCache::chEqLowGain)),
                readParameterValue (cache.channel (e, ParameterCache::chEqMidFreq)),
                readParameterValue (cache.channel (e, ParameterCache::chEqMidGain)),
                readParameterValue (cache.channel (e, ParameterCache::chEqHighFreq)),
                readParameterValue (cache.channel (e, ParameterCache::chEqHighGain)));
            groupDcBlockers[k] = &dcBlockers[c];
            biases[k] = colourBias[c];
        }

        // The compressor runs on silence too, so its followers keep decaying.
        ChannelOptoCompressor::processGroup (compressors, lefts, rights, knobs, inGroup, numSamples);
        // The EQ runs after the compressor, in place, over the same sample pointers.
        ChannelEqState::processGroup (groupEqs, lefts, rights, settings, groupDcBlockers, biases, inGroup, numSamples);
    }
}

//==============================================================================
void ChannelSection::runMuteFaderAndSends (int c, int n, const StripControls& controls, juce::AudioBuffer<float>* auxReturns,
                                           bool* auxActive, float* auxPeakGain) noexcept
{
    auto& stripBuffer = stripBuffers[c];
    const bool audible = controls.open;

    // Written from here on, also a block the engine silenced (cleared).
    juce::ignoreUnused (stripBuffer.getWritePointer (0));

    // Mute gain.
    const auto mute = rampOverBlock (muteGain[c], audible ? 1.0f : 0.0f, n);

    // A gate below 0.0001 at both ends clears the block. A partial gate ramps. A gate at about 1
    // leaves the audio untouched.
    if (mute.start < 0.0001f && mute.end < 0.0001f)
    {
        if (! stripBuffer.hasBeenCleared())
            stripBuffer.clear (0, n);
    }
    else if (mute.start < 0.9999f || mute.end < 0.9999f)
    {
        stripBuffer.applyGainRamp (0, n, mute.start, mute.end);
    }

    // Pre-fader tap for the sends.
    bool preTapTaken = false;

    // The tap is taken only for an open strip that has a send set to pre or a pre ramp still above
    // 0.5. It is taken after the mute gate and before the fader.
    if (audible && (controls.auxPre[0] || controls.auxPre[1] || auxPreRamp[0][c].current > 0.5 || auxPreRamp[1][c].current > 0.5))
    {
        preFaderBuffer.copyFrom (0, 0, stripBuffer, 0, 0, n);
        preFaderBuffer.copyFrom (1, 0, stripBuffer, 1, 0, n);
        preTapTaken = true;
    }

    // Fader.
    faderRamp[c].setTarget (audible ? dbToGain (controls.faderDb) : 0.0f);
    applyLinearRamp (faderRamp[c], stripBuffer, n);

    // The sends read the strip buffer after the fader, plus the pre-fader tap when it was taken.
    sendToAuxes (c, n, controls, preTapTaken, auxReturns, auxActive, auxPeakGain);
}

void ChannelSection::sendToAuxes (int c, int n, const StripControls& controls, bool preTapTaken,
                                  juce::AudioBuffer<float>* auxReturns, bool* auxActive, float* auxPeakGain) noexcept
{
    const auto& stripBuffer = stripBuffers[c];
    const auto* left = stripBuffer.getReadPointer (0);
    const auto* right = stripBuffer.getReadPointer (1);

    // The send pans as the strip does.
    const float sendTheta = panAngle (controls.sendPan);
    // The post-fader part of a send is panned at sendPan: its left side is scaled by cos and its
    // right side by sin. The pre-fader part is not panned.
    const float sendCos = std::cos (sendTheta), sendSin = std::sin (sendTheta);
    const bool linked = controls.linked;

    for (int k = 0; k < 2; ++k)
    {
        auto& preRamp = auxPreRamp[k][c];
        auto& sendRamp = auxSendGain[k][c];

        // A shut strip moves its send ramps on, adds nothing and leaves auxActive and the peak
        // alone.
        if (! controls.open)
        {
            preRamp.skip (n);
            sendRamp.skip (n);
            continue;
        }

        const float levelDb = controls.auxDb[k];
        const bool on = controls.auxOn[k];
        const bool pre = controls.auxPre[k];

        const double preAtStart = preRamp.current;
        preRamp.setTarget (pre ? 1.0 : 0.0);
        // A send that is off, or set to -59.9 dB or below, heads to 0.
        sendRamp.setTarget (on && levelDb > -59.9f ? (double) dbToGain (levelDb) : 0.0);

        // A send that is shut and not gliding adds nothing and does not mark its aux as active.
        if (sendRamp.current < 1e-6 && sendRamp.countdown <= 0)
        {
            preRamp.skip (n);
            sendRamp.skip (n);
            continue;
        }

        // Marked even while the send is fading out, so the return still runs its tail.
        if (auxActive != nullptr)
            auxActive[k] = true;

        auto& aux = auxReturns[k];
        auto* auxLeft = aux.getWritePointer (0);
        auto* auxRight = aux.getWritePointer (1);
        // A linked even strip feeds only the aux's left side and an odd strip only its right side.
        // Both take side 0 of the source, with no pan.
        const bool leftOnly = linked && (c & 1) == 0;
        const bool rightOnly = linked && (c & 1) != 0;
        float peakSend = 0.0f;

        // While the pre ramp glides and a tap exists, each sample mixes p of the pre-fader signal
        // with 1 - p of the post-fader one, times the send gain.
        if (preRamp.countdown > 0 && preTapTaken)
        {
            const auto* preLeft = preFaderBuffer.getReadPointer (0);
            const auto* preRight = preFaderBuffer.getReadPointer (1);

            for (int i = 0; i < n; ++i)
            {
                const auto p = (float) preRamp.getNextValue();
                const auto g = (float) sendRamp.getNextValue();
                peakSend = juce::jmax (peakSend, g);

                if (leftOnly)
                    auxLeft[i] += (p * preLeft[i] + (1.0f - p) * left[i]) * g;
                else if (rightOnly)
                    auxRight[i] += (p * preLeft[i] + (1.0f - p) * left[i]) * g;
                else
                {
                    auxLeft[i] += (left[i] * sendCos * (1.0f - p) + p * preLeft[i]) * g;
                    auxRight[i] += (right[i] * sendSin * (1.0f - p) + p * preRight[i]) * g;
                }
            }
        }
        else
        {
            // Otherwise the pre ramp jumps to its end, and the source is chosen by where that ramp
            // stood at the block's start. The send gain ramps linearly across the block.
            preRamp.skip (n);
            const auto start = (float) sendRamp.current;
            sendRamp.skip (n);
            const auto end = (float) sendRamp.current;
            peakSend = juce::jmax (start, end);

            const bool fromPreTap = preAtStart > 0.5 && preTapTaken;
            const auto& from = fromPreTap ? preFaderBuffer : stripBuffer;
            const float leftFactor = fromPreTap ? 1.0f : sendCos;
            const float rightFactor = fromPreTap ? 1.0f : sendSin;

            if (leftOnly)
                aux.addFromWithRamp (0, 0, from.getReadPointer (0), n, start, end);
            else if (rightOnly)
                aux.addFromWithRamp (1, 0, from.getReadPointer (0), n, start, end);
            else
            {
                aux.addFromWithRamp (0, 0, from.getReadPointer (0), n, start * leftFactor, end * leftFactor);
                aux.addFromWithRamp (1, 0, from.getReadPointer (1), n, start * rightFactor, end * rightFactor);
            }
        }

        // Kept as a maximum, so several strips feeding one aux leave their loudest send gain.
        if (auxPeakGain != nullptr)
            auxPeakGain[k] = juce::jmax (auxPeakGain[k], peakSend);
    }
}

void ChannelSection::runPanAndRoutes (int c, int n, float panValue, int routeWord, juce::AudioBuffer<float>* buses,
                                      juce::AudioBuffer<float>& master) noexcept
{
    auto& stripBuffer = stripBuffers[c];

    // Equal-power pan.
    const auto panRamp = rampOverBlock (pan[c], panValue, n);
    // The pan comes before the routes, so every bus and the master receive the panned signal.
    applyEqualPowerPan (stripBuffer, n, panRamp.start, panRamp.end);

    // Routes: the eight buses, then the master.
    for (int k = 0; k < numRoutes; ++k)
    {
        // Route slots 0 to 7 are buses 0 to 7 and slot 8 is the master. The word has the master in
        // bit 0 and bus k in bit k + 1. Example: 0b11 opens the master and bus 0.
        const bool routed = k < 8 ? ((routeWord >> (k + 1)) & 1) != 0 : (routeWord & 1) != 0;
        const auto route = rampOverBlock (routeGain[c][k], routed ? 1.0f : 0.0f, n);
        addThroughRoute (k < 8 ? buses[k] : master, stripBuffer, n, route);
    }
}

//==============================================================================
ChannelSection::Readings ChannelSection::readings (int c) const noexcept
{
    Readings r;
    r.preampMode = preamps[c].mode;
    r.preampPreviousMode = preamps[c].previousMode;
    r.preampCrossfade = preamps[c].crossfade;
    r.optoColourBias = optos[c].colourBias;
    r.optoThresholdOffsetDb = optos[c].thresholdOffsetDb;
    r.colourBias = colourBias[c];
    r.inputTrimGain = inputTrimGain[c];
    r.muteGain = muteGain[c];
    r.fader = faderRamp[c];

    for (int k = 0; k < 2; ++k)
    {
        r.auxPre[k] = auxPreRamp[k][c];
        r.auxSend[k] = auxSendGain[k][c];
    }

    r.pan = pan[c];

    for (int k = 0; k < numRoutes; ++k)
        r.routeGain[k] = routeGain[c][k];

    r.routeOverride = routeOverride (c);
    // Counted in samples, since countQuiet adds block lengths.
    r.quietSamples = quietSampleCount[c];
    return r;
}
