#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"

#include <cmath>

/*  The end of a channel strip in the block, around the channel section's
    steps: who is heard (mute and the solos), the route each strip takes,
    the containment of non-finite audio, the meters, the tape send and a
    render's tap. Audio thread only.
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
    const int overridden = channelSection.routeOverride (channel);

    if (overridden >= 0)
        return overridden;

    return blockDesk.channelRoutes[channel];
}

int ConsoleProcessor::channelRouteWord (int channel) const noexcept
{
    const int overridden = channelSection.routeOverride (channel);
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
ChannelSection::StripControls ConsoleProcessor::stripControls (int c, int e, bool open, int panSource) const noexcept
{
    const auto& cache = parameterCache;
    ChannelSection::StripControls controls;
    controls.open = open;
    controls.faderDb = readOverridableValue (OverrideTable::channelFader, e);
    controls.pan = readOverridableValue (OverrideTable::channelPan, panSource);
    controls.sendPan = readOverridableValue (OverrideTable::channelPan, c);
    controls.linked = blockDesk.linked (c);

    for (int k = 0; k < 2; ++k)
    {
        controls.auxOn[k] = isParameterOn (cache.channel (e, k == 0 ? ParameterCache::chAux1On : ParameterCache::chAux2On));
        controls.auxPre[k] = isParameterOn (cache.channel (e, k == 0 ? ParameterCache::chAux1Pre : ParameterCache::chAux2Pre));
        controls.auxDb[k] = readOverridableValue (OverrideTable::channelAux[k], e);
    }

    return controls;
}

void ConsoleProcessor::finishChannelStrip (int channel, int numSamples, bool soloActive, bool channelSoloActive,
                                           bool busSoloActive, bool* auxActive, float* auxPeakGain) noexcept
{
    const int c = channel;
    const int e = parameterChannelOf (c);
    const int n = numSamples;
    auto& stripBuffer = channelSection.stripBuffer (c);

    const bool audible = isChannelAudible (c, e, soloActive, channelSoloActive, busSoloActive);

    // A block gone non-finite leaves as silence and the strip starts again
    // clean; the sends, meters and routes below all read the silence.
    if (containNonFinite (stripBuffer, n, c, c))
        channelSection.resetStages (c);

    const bool channelToTape = activeRoutingMode == 1;

    // A tape return's pan follows its source channel.
    const int panSource = (c >= 16 && channelToTape) ? c - 16 : c;
    const auto controls = stripControls (c, e, audible, panSource);

    channelSection.runMuteFaderAndSends (c, n, controls, auxReturnSection.buffers(), auxActive, auxPeakGain);

    // Meters: mono, post-fader, pre-pan.
    const auto* left = stripBuffer.getReadPointer (0);
    meterSnapshot.channelPeakL[c] = meterSnapshot.channelPeakR[c] = peakDb (left, n);
    meterSnapshot.channelRmsL[c] = meterSnapshot.channelRmsR[c] = rmsDb (left, n);

    // Tape send.
    if (c < 16 && channelToTape)
    {
        if (tapeTrackBuffer.getNumSamples() >= n)
            tapeTrackBuffer.copyFrom (c, 0, stripBuffer, 0, 0, n);

        if (tapeFadeLevels[0] >= 0.9999f && tapeFadeLevels[1] >= 0.9999f)
            return;

        stripBuffer.applyGainRamp (0, n, 1.0f - tapeFadeLevels[0], 1.0f - tapeFadeLevels[1]);
    }

    channelSection.runPanAndRoutes (c, n, controls.pan, routeWordOf (e), busSection.buffers(), masterSection.buffer());

    // Render capture of this channel: the routes leave the strip as the pan left it.
    if (renderCaptureActive && renderTarget == 0 && renderIndex == c)
        captureForRender (renderCaptureBuffer, stripBuffer, n);
}
