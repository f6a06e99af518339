#pragma once

#include "console/ConsoleProcessor.h"

/** What the tests (and the benchmarks) look at inside the engine that no
    caller of it reads: the stages' running state, the ramps and smoothed
    gains, the work buffers, the hand-over flags and the bookkeeping. Each
    is the engine's own member under its own name, by reference:

        ConsoleProbe::masterSection (engine).readings().trimGain

    The engine's callers go through its public functions instead. */
struct ConsoleProbe
{
#define ZORV_CONSOLE_PROBE(member) \
    static auto& member (ConsoleProcessor& engine) noexcept { return engine.member; } \
    static const auto& member (const ConsoleProcessor& engine) noexcept { return engine.member; }

    ZORV_CONSOLE_PROBE (activeRoutingMode)
    ZORV_CONSOLE_PROBE (appliedChannelCount)
    ZORV_CONSOLE_PROBE (audioSuspended)
    ZORV_CONSOLE_PROBE (automationValues)
    ZORV_CONSOLE_PROBE (auxReturnSection)
    ZORV_CONSOLE_PROBE (blockSize)
    ZORV_CONSOLE_PROBE (blocksInProgress)
    ZORV_CONSOLE_PROBE (bulkOperationActive)
    ZORV_CONSOLE_PROBE (busSection)
    ZORV_CONSOLE_PROBE (channelSection)
    ZORV_CONSOLE_PROBE (channelFilesChangedPending)
    ZORV_CONSOLE_PROBE (channelToTapeWarningShown)
    ZORV_CONSOLE_PROBE (filePlaybackExpectedPosition)
    ZORV_CONSOLE_PROBE (filePlaybackGain)
    ZORV_CONSOLE_PROBE (fileReadyPosition)
    ZORV_CONSOLE_PROBE (inputStageAttackCoeff)
    ZORV_CONSOLE_PROBE (insertsChangedPending)
    ZORV_CONSOLE_PROBE (knownPlugins)
    ZORV_CONSOLE_PROBE (lastUserEditId)
    ZORV_CONSOLE_PROBE (lastXRunCount)
    ZORV_CONSOLE_PROBE (masterSection)
    ZORV_CONSOLE_PROBE (overrideActive)
    ZORV_CONSOLE_PROBE (overrideIndex)
    ZORV_CONSOLE_PROBE (overrideValues)
    ZORV_CONSOLE_PROBE (overridesInUse)
    ZORV_CONSOLE_PROBE (parameterCache)
    ZORV_CONSOLE_PROBE (pluginFormats)
    ZORV_CONSOLE_PROBE (preparedBlockSize)
    ZORV_CONSOLE_PROBE (preparedSampleRate)
    ZORV_CONSOLE_PROBE (publishedReelLength)
    ZORV_CONSOLE_PROBE (renderCaptureActive)
    ZORV_CONSOLE_PROBE (renderCaptureBuffer)
    ZORV_CONSOLE_PROBE (renderIndex)
    ZORV_CONSOLE_PROBE (renderTarget)
    ZORV_CONSOLE_PROBE (requestedRoutingMode)
    ZORV_CONSOLE_PROBE (sampleRate)
    ZORV_CONSOLE_PROBE (scanned)
    ZORV_CONSOLE_PROBE (scanning)
    ZORV_CONSOLE_PROBE (selectedSectionIndex)
    ZORV_CONSOLE_PROBE (tapeFadeLevels)
    ZORV_CONSOLE_PROBE (tapeMixGain)
    ZORV_CONSOLE_PROBE (tapeTrackBuffer)
    ZORV_CONSOLE_PROBE (userEditPending)
    ZORV_CONSOLE_PROBE (vuModeChangeCount)
    ZORV_CONSOLE_PROBE (vuRmsMode)

#undef ZORV_CONSOLE_PROBE

    // The sections show their state through their readings; these put a
    // fault into one of their stages, for the tests of its containment.
    static double& safetyEnvelope (MasterSection& master) noexcept { return master.safetyEnvelope; }
    static DiodeLimiter& limiter (MasterSection& master) noexcept { return master.limiter; }
    static DcBlocker& inputDcBlocker (AuxReturnSection& returns, int r, int side) noexcept
    {
        return returns.dcBlockers[r][side];
    }
    static ChannelOptoCompressor& opto (ChannelSection& channels, int c) noexcept { return channels.optos[c]; }

    /** A strip's fader caught mid-glide, for the tests of what settles it. */
    static LinearRamp& faderRamp (ChannelSection& channels, int c) noexcept { return channels.faderRamp[c]; }

    static DcBlocker& inputDcBlocker (BusSection& buses, int b, int side) noexcept
    {
        return buses.dcBlockers[b][side];
    }

    /** What automation last gave each slot's plug-in, by the slot's index
        into the insert racks' tables: [slot][lane]. */
    static auto& insertLastApplied (ConsoleProcessor& engine) noexcept { return engine.inserts.lastApplied; }
};
