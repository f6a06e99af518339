#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include <cmath>

/*  The strip core of one mono channel: after the preamp and the inserts it
    runs the dynamics and EQ stages (beside the other live channels' own, a
    group at a time), then mute, pre-fader tap, fader, aux
    sends, meters, tape send, equal-power pan and the routes to the buses and
    the master. Audio thread only; every gain that can change is ramped.
*/

using namespace BlockHelpers;

//==============================================================================
float ConsoleProcessor::readOverridableValue (OverrideTable::Control control, int strip) const noexcept
{
    return liveParameters.overridable (control, strip);
}

int ConsoleProcessor::parameterChannelOf (int channel) const noexcept
{
    return (channel & 1) != 0 && blockDesk.fullLinked (channel) ? channel - 1 : channel;
}

int ConsoleProcessor::routeWordOf (int channel) const noexcept
{
    const int overridden = channelRouteOverride[channel].load (std::memory_order_relaxed);

    if (overridden >= 0)
        return overridden;

    return blockDesk.channelRoutes[channel];
}

int ConsoleProcessor::channelRouteWord (int channel) const noexcept
{
    const int overridden = channelRouteOverride[channel].load (std::memory_order_relaxed);
    return overridden >= 0 ? overridden : consoleModel.channels[channel].route.word();
}

void ConsoleProcessor::takeBlockDesk() noexcept
{
    for (int c = 0; c < 32; ++c)
        blockDesk.channelRoutes[c] = consoleModel.channels[c].route.word();

    blockDesk.linkedPairs = blockDesk.fullLinkedPairs = 0;

    for (int p = 0; p < 16; ++p)
    {
        const bool full = consoleModel.stereoFullLink[p];
        blockDesk.linkedPairs |= (full || consoleModel.stereoLink[p] ? 1u : 0u) << p;
        blockDesk.fullLinkedPairs |= (full ? 1u : 0u) << p;
    }
}

bool ConsoleProcessor::isChannelAudible (int c, int e, bool soloActive, bool channelSoloActive, bool busSoloActive) const noexcept
{
    if (isParameterOn (parameterCache.channel (e, ParameterCache::chMute)))
        return false;

    if (! soloActive)
        return true;

    const bool channelToTape = activeRoutingMode == 1;

    const auto soloedWithPartner = [this] (int ch)
    {
        if (isParameterOn (parameterCache.channel (ch, ParameterCache::chSolo)))
            return true;

        const int partner = ch ^ 1;
        return blockDesk.fullLinked (ch) && isParameterOn (parameterCache.channel (partner, ParameterCache::chSolo));
    };

    // The upper channel of a fully linked pair follows the lower channel's
    // solo; its own switch does not count for it.
    const bool upperOfFullLink = e != c;
    bool soloed = isParameterOn (parameterCache.channel (e, ParameterCache::chSolo))
               || (! upperOfFullLink && soloedWithPartner (c));

    if (! soloed && channelToTape)
        soloed = soloedWithPartner (c < 16 ? c + 16 : c - 16);

    if (channelSoloActive)
        return soloed;

    if (busSoloActive)
    {
        int r = (c < 16 && channelToTape) ? c + 16 : e;

        if ((r & 1) != 0 && blockDesk.fullLinked (r))
            r -= 1;

        const int busBits = routeWordOf (r) >> 1;

        for (int b = 0; b < 8; ++b)
            if (((busBits >> b) & 1) != 0 && busSection.soloInEffect (b))
                return true;

        return false;
    }

    return true;
}

//==============================================================================
void ConsoleProcessor::loadChannelStrip (int channel, const juce::AudioBuffer<float>& source, int sourceChannel,
                                         int numSamples) noexcept
{
    auto& stripBuffer = stripBuffers[channel];

    // Work buffer: the source channel on both sides.
    if (source.hasBeenCleared())
    {
        stripBuffer.clear (0, numSamples);
    }
    else
    {
        stripBuffer.copyFrom (0, 0, source, sourceChannel, 0, numSamples);
        stripBuffer.copyFrom (1, 0, source, sourceChannel, 0, numSamples);
    }
}

void ConsoleProcessor::runChannelDynamicsAndEq (const int* channels, int numChannels, int numSamples) noexcept
{
    const auto& cache = parameterCache;
    constexpr int group = juce::jmin (ChannelOptoCompressor::maxGroup, ChannelEqState::maxGroup);

    for (int first = 0; first < numChannels; first += group)
    {
        const int count = juce::jmin (group, numChannels - first);
        ChannelOptoCompressor* compressors[group];
        ChannelEqState* eqs[group];
        float* lefts[group];
        float* rights[group];
        double knobs[group];
        ChannelEqSettings settings[group];
        DcBlocker (*dcBlockers[group])[2];
        double biases[group];

        for (int k = 0; k < count; ++k)
        {
            const int c = channels[first + k];
            const int e = parameterChannelOf (c);

            compressors[k] = &optos[c];
            eqs[k] = &channelEqs[c];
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
            dcBlockers[k] = &channelDcBlockers[c];
            biases[k] = channelColourBias[c];
        }

        // The compressor runs on silence too, so its followers keep decaying.
        ChannelOptoCompressor::processGroup (compressors, lefts, rights, knobs, count, numSamples);
        ChannelEqState::processGroup (eqs, lefts, rights, settings, dcBlockers, biases, count, numSamples);
    }
}

void ConsoleProcessor::finishChannelStrip (int channel, int numSamples, bool soloActive, bool channelSoloActive,
                                           bool busSoloActive, bool* auxActive, float* auxPeakGain) noexcept
{
    const int c = channel;
    const int e = parameterChannelOf (c);
    const int n = numSamples;
    const auto& cache = parameterCache;
    auto& stripBuffer = stripBuffers[c];

    const bool audible = isChannelAudible (c, e, soloActive, channelSoloActive, busSoloActive);

    // A block gone non-finite leaves as silence and the strip starts again
    // clean; the sends, meters and routes below all read the silence.
    if (containNonFinite (stripBuffer, n, c, c))
        resetChannelStages (c);

    auto* left = stripBuffer.getWritePointer (0);

    // Mute gain.
    const auto mute = rampOverBlock (channelMuteGain[c], audible ? 1.0f : 0.0f, n);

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

    if (audible && (isParameterOn (cache.channel (e, ParameterCache::chAux1Pre))
                    || isParameterOn (cache.channel (e, ParameterCache::chAux2Pre))
                    || aux1PreRamp[c].current > 0.5 || aux2PreRamp[c].current > 0.5))
    {
        channelBuffer.copyFrom (0, 0, stripBuffer, 0, 0, n);
        channelBuffer.copyFrom (1, 0, stripBuffer, 1, 0, n);
        preTapTaken = true;
    }

    // Fader.
    const float faderDb = readOverridableValue (OverrideTable::channelFader, e);
    channelFaderRamp[c].setTarget (audible ? dbToGain (faderDb) : 0.0f);
    applyLinearRamp (channelFaderRamp[c], stripBuffer, n);

    sendChannelToAuxes (c, n, audible, preTapTaken, auxActive, auxPeakGain);

    // Meters: mono, post-fader, pre-pan.
    meterSnapshot.channelPeakL[c] = meterSnapshot.channelPeakR[c] = peakDb (left, n);
    meterSnapshot.channelRmsL[c] = meterSnapshot.channelRmsR[c] = rmsDb (left, n);

    const bool channelToTape = activeRoutingMode == 1;

    // Tape send.
    if (c < 16 && channelToTape)
    {
        if (tapeTrackBuffer.getNumSamples() >= n)
            tapeTrackBuffer.copyFrom (c, 0, stripBuffer, 0, 0, n);

        if (tapeFadeLevels[0] >= 0.9999f && tapeFadeLevels[1] >= 0.9999f)
            return;

        stripBuffer.applyGainRamp (0, n, 1.0f - tapeFadeLevels[0], 1.0f - tapeFadeLevels[1]);
    }

    // Equal-power pan; a tape return follows its source channel.
    const int panSource = (c >= 16 && channelToTape) ? c - 16 : c;
    const float panValue = readOverridableValue (OverrideTable::channelPan, panSource);
    const auto pan = rampOverBlock (channelPan[c], panValue, n);
    applyEqualPowerPan (stripBuffer, n, pan.start, pan.end);

    // Render capture of this channel.
    if (renderCaptureActive && renderTarget == 0 && renderIndex == c)
        captureForRender (renderCaptureBuffer, stripBuffer, n);

    // Routes: the eight buses, then the master.
    const int routeWord = routeWordOf (e);

    for (int k = 0; k < 9; ++k)
    {
        const bool routed = k < 8 ? ((routeWord >> (k + 1)) & 1) != 0 : (routeWord & 1) != 0;
        const auto route = rampOverBlock (channelRouteGain[c][k], routed ? 1.0f : 0.0f, n);
        addThroughRoute (k < 8 ? busSection.buffer (k) : masterSection.buffer(), stripBuffer, n, route);
    }
}

void ConsoleProcessor::sendChannelToAuxes (int channel, int numSamples, bool audible, bool preTapTaken, bool* auxActive,
                                           float* auxPeakGain) noexcept
{
    const int c = channel;
    const int e = parameterChannelOf (c);
    const int n = numSamples;
    const auto& cache = parameterCache;
    const auto& stripBuffer = stripBuffers[c];
    const auto* left = stripBuffer.getReadPointer (0);
    const auto* right = stripBuffer.getReadPointer (1);

    // The send pans as the strip does.
    const float ownPan = readOverridableValue (OverrideTable::channelPan, c);
    const float sendTheta = panAngle (ownPan);
    const float sendCos = std::cos (sendTheta), sendSin = std::sin (sendTheta);
    const bool linked = blockDesk.linked (c);

    for (int k = 0; k < 2; ++k)
    {
        auto& preRamp = k == 0 ? aux1PreRamp[c] : aux2PreRamp[c];
        auto& sendRamp = k == 0 ? aux1SendGain[c] : aux2SendGain[c];

        if (! audible)
        {
            preRamp.skip (n);
            sendRamp.skip (n);
            continue;
        }

        const float levelDb = readOverridableValue (OverrideTable::channelAux[k], e);
        const bool on = isParameterOn (cache.channel (e, k == 0 ? ParameterCache::chAux1On : ParameterCache::chAux2On));
        const bool pre = isParameterOn (cache.channel (e, k == 0 ? ParameterCache::chAux1Pre : ParameterCache::chAux2Pre));

        const double preAtStart = preRamp.current;
        preRamp.setTarget (pre ? 1.0 : 0.0);
        sendRamp.setTarget (on && levelDb > -59.9f ? (double) dbToGain (levelDb) : 0.0);

        if (sendRamp.current < 1e-6 && sendRamp.countdown <= 0)
        {
            preRamp.skip (n);
            sendRamp.skip (n);
            continue;
        }

        if (auxActive != nullptr)
            auxActive[k] = true;

        auto& aux = auxReturnSection.buffer (k);
        auto* auxLeft = aux.getWritePointer (0);
        auto* auxRight = aux.getWritePointer (1);
        const bool leftOnly = linked && (c & 1) == 0;
        const bool rightOnly = linked && (c & 1) != 0;
        float peakSend = 0.0f;

        if (preRamp.countdown > 0 && preTapTaken)
        {
            const auto* preLeft = channelBuffer.getReadPointer (0);
            const auto* preRight = channelBuffer.getReadPointer (1);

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
            preRamp.skip (n);
            const auto start = (float) sendRamp.current;
            sendRamp.skip (n);
            const auto end = (float) sendRamp.current;
            peakSend = juce::jmax (start, end);

            const bool fromPreTap = preAtStart > 0.5 && preTapTaken;
            const auto& from = fromPreTap ? channelBuffer : stripBuffer;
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

        if (auxPeakGain != nullptr)
            auxPeakGain[k] = juce::jmax (auxPeakGain[k], peakSend);
    }
}
