/*
 * runChannelUnits walks the enabled channels, handing each even channel of a linked pair to
 * runPairUnit and every other channel to runSingleUnit. A unit fills its scratch buffer from a
 * tape track, the device input or the channel's file, then clamps it to the input rail, trims it
 * and meters it. After that it either skips the strip as long-quiet or runs the preamp, the
 * inserts and processChannelStrip. Quiet counts, ramps, gains and meters are state kept per
 * channel, and each block carries them forward.
 */
#include "ConsoleProcessor.h"

#include "BlockHelpers.h"

#include <cmath>

/*  The channel units of the block: where each channel's signal comes from
    (device input, its audio file or a tape track), stereo-linked pairs as
    one unit, input trim, the skip of long-silent channels, the preamp, the
    inserts and the call into the strip core.
*/

namespace
{
    /** A one-channel view of one side of a buffer; allocates nothing. */
    juce::AudioBuffer<float> sideView (juce::AudioBuffer<float>& buffer, int side, int numSamples) noexcept
    {
        // The view writes straight into `buffer`'s own channel `side`, so whatever is processed
        // through it lands in the pair buffer.
        float* channels[1] { buffer.getWritePointer (side) };
        return juce::AudioBuffer<float> (channels, 1, numSamples);
    }
}

//==============================================================================
float preampDriveFromPeak (const juce::AudioBuffer<float>& buffer)
{
    float peak = 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        peak = juce::jmax (peak, buffer.getMagnitude (ch, 0, buffer.getNumSamples()));

    // Peak in dB plus 18, scaled by 3.3 and held to 0..100. A peak of 1.0 is 0 dB, giving 18 × 3.3
    // = 59.4. A peak of 0.125 is about -18 dB, giving about 0. The 1e-9 keeps log10 finite on
    // silence, which then clamps to 0.
    return juce::jlimit (0.0f, 100.0f, (20.0f * std::log10 (peak + 1e-9f) + 18.0f) * 3.3f);
}

bool ConsoleProcessor::channelHasActiveInsert (int c) const noexcept
{
    // A faulted plug-in counts as absent, so a channel whose only inserts have faulted can still
    // be skipped as quiet.
    for (const auto& slot : channelInserts[c])
        if (slot.instance != nullptr && ! slot.faulted)
            return true;

    return false;
}

void ConsoleProcessor::preparePreampStage (int stage, int parameterChannel, juce::AudioBuffer<float>& buffer) noexcept
{
    auto& preamp = preamps[stage];
    const auto& cache = parameterCache;

    // The mode is rounded and held to 0..3. On a change the old mode is kept as previousMode and
    // the crossfade restarts from 0.
    const int mode = juce::jlimit (0, 3, (int) std::nearbyint (readParameterValue (cache.channel (parameterChannel, ParameterCache::chPreampMode))));

    if (mode != preamp.mode)
    {
        preamp.previousMode = preamp.mode;
        preamp.mode = mode;
        preamp.crossfade = 0.0;
    }

    // The drive target follows this block's own input peak, taken before the preamp processes it.
    preamp.drive.setTarget (preampDriveFromPeak (buffer));
    preamp.setTrimDb (readParameterValue (cache.channel (parameterChannel, ParameterCache::chPreampTrim)));
    preamp.process (buffer);
}

//==============================================================================
void ConsoleProcessor::fillFromFile (int c, float* destination, const BlockContext& block) noexcept
{
    fileSlots[c].read (destination, block.numSamples, filePlaybackExpectedPosition, sampleRate);

    // A gain below 1 at either end fades the block linearly. For example, start 0, end 1 and 4
    // samples give 0, 0.25, 0.5 and 0.75. Unity at both ends skips the loop.
    if (block.fileGainStart < 1.0f || block.fileGainEnd < 1.0f)
    {
        const float step = (block.fileGainEnd - block.fileGainStart) / (float) block.numSamples;

        for (int i = 0; i < block.numSamples; ++i)
            destination[i] *= block.fileGainStart + step * (float) i;
    }
}

void ConsoleProcessor::applyInputTrim (int c, int trimChannel, float* samples, int numSamples) noexcept
{
    // The trim target is read again every block, so a moved trim begins gliding in the very block
    // that sees it.
    inputTrimGain[c].setTargetValue (dbToGain (readParameterValue (parameterCache.channel (trimChannel, ParameterCache::chInputTrimDb))));

    // Sample by sample while the trim glides, one vector multiply once it holds.
    inputTrimGain[c].applyGain (samples, numSamples);
}

void ConsoleProcessor::skipSilentChannel (int s, int numSamples) noexcept
{
    // The settings the strip core would use: the lower channel's for the
    // upper channel of a fully linked pair, so that waking up glides nowhere.
    // The pan is always the channel's own.
    const auto& cache = parameterCache;
    const int e = parameterChannelOf (s);
    const bool muted = isParameterOn (cache.channel (e, ParameterCache::chMute));

    // Both the fader and the pre-send targets are set even though nothing is heard, so the ramps
    // keep tracking the controls.
    channelFaderRamp[s].setTarget (muted ? 0.0 : (double) dbToGain (readOverridableValue (cache.channel (e, ParameterCache::chFader), e)));
    channelPan[s].setTargetValue (readOverridableValue (cache.channel (s, ParameterCache::chPan), s + 43));
    channelMuteGain[s].setTargetValue (muted ? 0.0f : 1.0f);
    aux1PreRamp[s].setTarget (isParameterOn (cache.channel (e, ParameterCache::chAux1Pre)) ? 1.0 : 0.0);
    aux2PreRamp[s].setTarget (isParameterOn (cache.channel (e, ParameterCache::chAux2Pre)) ? 1.0 : 0.0);

    // Each ramp is advanced by the block's length, so a channel that wakes resumes from the values
    // it would have reached rather than from stale ones.
    for (auto* ramp : { &channelFaderRamp[s], &aux1PreRamp[s], &aux2PreRamp[s], &aux1SendGain[s], &aux2SendGain[s] })
        ramp->skip (numSamples);

    channelPan[s].skip (numSamples);
    channelMuteGain[s].skip (numSamples);

    // The meters drop straight to silence instead of holding the last loud block.
    meters.channelPeakL[s] = meters.channelPeakR[s] = MeterSnapshot::silenceDb;
    meters.channelRmsL[s] = meters.channelRmsR[s] = MeterSnapshot::silenceDb;

    // In channels-to-tape mode channel s feeds tape track s, so that track is zeroed rather than
    // left holding an old block.
    if (activeRoutingMode == 1 && s < 16 && tapeTrackBuffer.getNumSamples() >= numSamples)
        tapeTrackBuffer.clear (s, 0, numSamples);
}

bool ConsoleProcessor::updateQuietCount (int a, int b, const juce::AudioBuffer<float>& buffer, const BlockContext& block) noexcept
{
    // Any sound resets both counts, so a pair wakes together. A silent block adds its length once
    // to each count, and only once in all when b equals a.
    if (! BlockHelpers::isBlockSilent (buffer, block.numSamples))
    {
        quietSampleCount[a] = 0;
        quietSampleCount[b] = 0;
    }
    else
    {
        quietSampleCount[a] += block.numSamples;
        if (b != a)
            quietSampleCount[b] += block.numSamples;
    }

    // Returns true to run the strip: until one second of quiet samples has built up (44100 at 44.1
    // kHz, or 1 if the rate is 0), and always while a solo is on or either side has an active
    // insert.
    const auto oneSecond = (juce::int64) juce::jmax (1.0, sampleRate);
    return quietSampleCount[a] < oneSecond || block.soloActive
        || channelHasActiveInsert (a) || (b != a && channelHasActiveInsert (b));
}

void ConsoleProcessor::runPairUnit (int a, const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturn) noexcept
{
    const int b = a + 1;
    const int n = block.numSamples;
    // Under a full link, b takes a's trim and preamp settings while keeping its own glide state.
    const bool fullLink = model.stereoFullLink[a / 2];

    pairBuffer.clear (0, n);
    auto* left = pairBuffer.getWritePointer (0);
    auto* right = pairBuffer.getWritePointer (1);

    if (tapeReturn)
    {
        // Tape returns are channels 16..31 and read tracks a - 16; a track buffer shorter than the
        // block leaves the pair silent.
        if (tapeTrackBuffer.getNumSamples() >= n)
        {
            pairBuffer.copyFrom (0, 0, tapeTrackBuffer, a - 16, 0, n);
            pairBuffer.copyFrom (1, 0, tapeTrackBuffer, b - 16, 0, n);
        }
    }
    else if (! standaloneHost || ! block.fileAudible)
    {
        // Device input is used unless the standalone host is playing files. When b has no input,
        // the right side copies the left, so a single input is heard on both sides.
        if (a < block.numInputs)
            pairBuffer.copyFrom (0, 0, input, a, 0, n);

        if (b < block.numInputs)
            pairBuffer.copyFrom (1, 0, input, b, 0, n);
        else
            pairBuffer.copyFrom (1, 0, pairBuffer, 0, 0, n);
    }
    else
    {
        // A side with no file loaded keeps the zeros from the clear above.
        if (fileSlots[a].isLoaded())
            fillFromFile (a, left, block);

        if (fileSlots[b].isLoaded())
            fillFromFile (b, right, block);
    }

    // What enters the strips is held to what an analogue input can carry.
    BlockHelpers::limitToInputRail (left, n);
    BlockHelpers::limitToInputRail (right, n);

    applyInputTrim (a, a, left, n);
    applyInputTrim (b, fullLink ? a : b, right, n);

    // The meters read after the trim, so they show the level that enters the preamp.
    meters.channelTrimPeak[a] = peakDb (left, n);
    meters.channelTrimPeak[b] = peakDb (right, n);

    // Tape returns are never skipped. A skipped pair still advances both strips' ramps and clears
    // their meters, then returns before the preamp and inserts.
    if (! tapeReturn && ! updateQuietCount (a, b, pairBuffer, block))
    {
        skipSilentChannel (a, n);
        skipSilentChannel (b, n);
        return;
    }

    auto leftView = sideView (pairBuffer, 0, n);
    auto rightView = sideView (pairBuffer, 1, n);
    preparePreampStage (a, a, leftView);
    preparePreampStage (b, fullLink ? a : b, rightView);

    // The inserts take both sides at once; after that, each strip processes its own side of the
    // pair buffer, 0 for a and 1 for b.
    runChannelInserts (a, pairBuffer, n, tapeReturn);

    processChannelStrip (a, pairBuffer, 0, n, block.soloActive, block.channelSoloActive, block.busSoloActive,
                         block.auxActive, block.auxPeakGain);
    processChannelStrip (b, pairBuffer, 1, n, block.soloActive, block.channelSoloActive, block.busSoloActive,
                         block.auxActive, block.auxPeakGain);
}

void ConsoleProcessor::runSingleUnit (int a, const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturn) noexcept
{
    const int n = block.numSamples;

    channelBuffer.clear (0, n);
    auto* left = channelBuffer.getWritePointer (0);

    // The order of choice is the tape return, then the standalone host's file, then the device
    // input; a channel with none of them runs on zeros.
    if (tapeReturn)
    {
        if (tapeTrackBuffer.getNumSamples() >= n)
            channelBuffer.copyFrom (0, 0, tapeTrackBuffer, a - 16, 0, n);
    }
    else if (standaloneHost && block.fileAudible && fileSlots[a].isLoaded())
    {
        fillFromFile (a, left, block);
    }
    else if (a < block.numInputs)
    {
        channelBuffer.copyFrom (0, 0, input, a, 0, n);
    }

    BlockHelpers::limitToInputRail (left, n);
    applyInputTrim (a, a, left, n);
    // The trimmed mono signal is copied to the right side, so the preamp view and the inserts see
    // it on both sides.
    channelBuffer.copyFrom (1, 0, channelBuffer, 0, 0, n);

    meters.channelTrimPeak[a] = peakDb (left, n);

    if (! tapeReturn && ! updateQuietCount (a, a, channelBuffer, block))
    {
        skipSilentChannel (a, n);
        return;
    }

    auto view = BlockHelpers::stereoView (channelBuffer, n);
    preparePreampStage (a, a, view);
    runChannelInserts (a, channelBuffer, n, tapeReturn);

    processChannelStrip (a, channelBuffer, 0, n, block.soloActive, block.channelSoloActive, block.busSoloActive,
                         block.auxActive, block.auxPeakGain);
}

void ConsoleProcessor::runChannelUnits (const juce::AudioBuffer<float>& input, BlockContext& block, bool tapeReturns) noexcept
{
    // The tape-return pass starts at channel 16. The normal pass stops at 16 in channels-to-tape
    // mode, because channels 16 and up are then the returns run by the other pass.
    const int first = tapeReturns ? 16 : 0;

    for (int c = first; c < block.enabledChannels;)
    {
        if (! tapeReturns && activeRoutingMode == 1 && c >= 16)
            break;

        const bool linked = model.stereoLink[c / 2] || model.stereoFullLink[c / 2];

        // A pair needs an even channel, a link flag and an enabled partner. With 8 enabled and
        // pair 3 linked, channels 6 and 7 run together; a linked 7 with 7 enabled runs alone.
        if ((c & 1) == 0 && linked && c + 1 < block.enabledChannels)
        {
            runPairUnit (c, input, block, tapeReturns);
            c += 2;
        }
        else
        {
            runSingleUnit (c, input, block, tapeReturns);
            c += 1;
        }
    }
}
