#include "ConsoleProcessor.h"

#include "engine/BlockHelpers.h"
#include "platform/Platform.h"

#include <cmath>

/*  One audio block of the whole console, in a fixed order: the guards that
    end a block early, the channel strips, the buses, the aux returns, the
    master chain, the device output, the master meters and the transport.
    Runs on the audio device thread, or on the offline render's thread while
    a render owns the engine. No allocation, no lock, no waiting.
*/

namespace
{
    /** The longest the files wait for the read-ahead after a locate or a
        start: then the files that are ready come in, and a file still on
        its way (a slow disk or share) joins them once it is there. */
    constexpr double longestFileCueWaitSeconds = 0.15;

    /** Replaces every non-finite sample by 0; true when one was found. */
    bool zeroNonFiniteSamples (juce::AudioBuffer<float>& buffer, int numSamples) noexcept
    {
        bool replaced = false;

        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            auto* samples = buffer.getWritePointer (ch);

            for (int i = 0; i < numSamples; ++i)
            {
                if (! std::isfinite (samples[i]))
                {
                    samples[i] = 0.0f;
                    replaced = true;
                }
            }
        }

        return replaced;
    }

    /** Counts the block as inside processBlock for its whole length, so that
        the audio hold can wait for the last running block to leave. */
    struct BlockInProgress
    {
        explicit BlockInProgress (std::atomic<int>& c) noexcept : count (c) { count.fetch_add (1); }
        ~BlockInProgress() { count.fetch_sub (1); }
        std::atomic<int>& count;
    };

    /** Times a live block when the engine's block timings are on; ends the
        record on every way out of the block. */
    struct TimedBlock
    {
        TimedBlock (BlockTimings& t, BlockKind kind, int numSamples, double sampleRate) noexcept
            : timings (kind == BlockKind::render ? nullptr : &t)
        {
            if (timings != nullptr)
                timings->begin (numSamples, sampleRate);
        }

        ~TimedBlock()
        {
            if (timings != nullptr)
                timings->end();
        }

        void lap() noexcept
        {
            if (timings != nullptr)
                timings->lap();
        }

        BlockTimings* timings;
    };
}

//==============================================================================
void ConsoleProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    runBlock (buffer, BlockKind::live);
}

void ConsoleProcessor::runBlock (juce::AudioBuffer<float>& buffer, BlockKind kind)
{
    // The device's thread is not ours: it gets its crash stack here.
    Platform::useCrashStackOnCallbackThread();

    // Flush-to-zero and denormals-are-zero for the whole block; the previous
    // floating-point state comes back on every exit.
    const juce::ScopedNoDenormals noDenormals;

    // Counted before the hold flag is read: the hold raises its flag before
    // it reads the count (both sequentially consistent), so either this block
    // sees the flag or the hold waits for this block.
    const BlockInProgress inProgress (blocksInProgress);
    // The prepared rate, not the engine's own field: a render's preparation
    // writes that while this block has not yet found the audio held.
    TimedBlock timed (liveBlockTimings, kind, buffer.getNumSamples(), preparedSampleRate.load (std::memory_order_relaxed));

    BlockContext block;
    block.kind = kind;

    if (! startBlock (buffer, block))
        return;

    timed.lap();

    const int n = block.numSamples;

    if (renderPipeline != nullptr)
    {
        // The pipeline hands the block's master to the render when it is
        // complete; the render reads nothing from this buffer.
        runPipelinedBlock (buffer, block);
        buffer.clear();

        if (standaloneHost)
            publishTransport (n, kind);

        return;
    }

    runFrontStages (buffer, block);
    timed.lap();
    processBuses (block);
    timed.lap();
    finishBlock (block);

    if (renderCaptureActive && renderTarget == 2)
        captureForRender (renderCaptureBuffer, masterSection.buffer(), n);

    buffer.clear();
    buffer.copyFrom (0, 0, masterSection.buffer(), 0, 0, n);

    if (block.numChannels >= 2)
        buffer.copyFrom (1, 0, masterSection.buffer(), 1, 0, n);

    measureMasterOutput (buffer, n, kind);

    if (standaloneHost)
        publishTransport (n, kind);
}

bool ConsoleProcessor::startBlock (juce::AudioBuffer<float>& buffer, BlockContext& block) noexcept
{
    const int n = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    if (n < 1 || numChannels < 1)
        return false;

    // While a render holds the engine, only its own blocks run.
    if (renderActive.load() && ! block.rendering())
    {
        buffer.clear();
        return false;
    }

    if (audioSuspended.load())
    {
        buffer.clear();
        return false;
    }

    if (! buffersHold (n))
    {
        // The tape's modulation runs on through refused blocks.
        if (renderPipeline == nullptr)
            tapeDeck.advanceModulationPhases (n);

        if (! oversizedBlockLogged)
        {
            diagnosticsEvents.push (OVERSIZED_BLOCK, n, channelSection.preFaderTap().getNumSamples(), 0.0f);
            oversizedBlockLogged = true;
        }

        buffer.clear();
        return false;
    }

    if (zeroNonFiniteSamples (buffer, n) && ! inputNanLogged)
    {
        inputNanLogged = true;
        diagnosticsEvents.push (NAN_DETECTED, -1, 0, 0.0f);
    }

    // A live block's due time, as the window that hands the engine to its
    // device set it, holds for the whole block.
    block.dueInRealTime = ! block.rendering() && blocksFromDevice.load (std::memory_order_relaxed);
    block.helpers = block.rendering() ? renderWorkers.get() : nullptr;

    applyAutomationForBlock (block);

    // A render runs far faster than the editor's timer: the values this
    // block decided for the parameters reach them here, before any stage
    // reads them, as the timer applies them between live blocks.
    if (block.rendering())
        applyParameterUpdatesForRender();

    block.numSamples = n;
    block.numChannels = numChannels;
    // The quiet block that brings a render's desk to rest gives every
    // channel its targets: a section may switch on channels the desk had
    // off (the tape's returns), and they must start from rest too.
    block.enabledChannels = primingStages ? 32 : juce::jlimit (1, 32, (int) consoleModel.enabledChannels);
    takeBlockDesk();
    block.buses = busSection.buffers();
    block.master = &masterSection.buffer();
    block.auxReturns = auxReturnSection.buffers();
    block.tapeTracks = &tapeTrackBuffer;
    block.capture = &renderCaptureBuffer;
    block.parameters = &liveParameters;

    for (int b = 0; b < 8; ++b)
    {
        const int route = consoleModel.buses[b].route.word();
        block.busRouteMask[b] = route >> 1;
        block.busRouteToMaster[b] = (route & StripRoute::masterBit) != 0;
        block.busRouteOverride[b] = busSection.routeOverrideOf (b);
    }

    // The leading channels the engine reports as inputs carry the device's
    // inputs; any further channel of the block is output only.
    block.numInputs = juce::jmin (numChannels, getTotalNumInputChannels());
    meterSnapshot.inputChannelCount = block.numInputs;

    for (int i = 0; i < 32; ++i)
        meterSnapshot.channelSignalPresent[i] = i < block.numInputs && buffer.getMagnitude (i, 0, n) > 1e-4f;

    updateSolos (block);

    masterSection.buffer().clear (0, n);

    for (int b = 0; b < BusSection::numBuses; ++b)
        busSection.buffer (b).clear (0, n);

    for (int r = 0; r < AuxReturnSection::numReturns; ++r)
        auxReturnSection.buffer (r).clear (0, n);

    tapeTrackBuffer.clear (0, n);

    updateTapeRoutingForBlock (block);
    updateFilePlaybackForBlock (block);
    block.routingMode = activeRoutingMode;

    // While the song plays, the tape's wow and flutter stand where the song
    // does (the place its files play from), so that every play of it and
    // its render move the tape alike. A pipelined render moves them in the
    // block's own tape step, which may run after the next block has begun.
    const bool songPlays = standaloneHost && transport.playing.load();
    block.tapeModulationSeconds = songPlays ? juce::jmax (0.0, filePlaybackExpectedPosition) : -1.0;

    if (renderPipeline == nullptr)
        moveTapeModulationTo (block);

    return true;
}

void ConsoleProcessor::moveTapeModulationTo (BlockContext& block) noexcept
{
    if (block.tapeModulationAdvanced)
        return;

    if (block.tapeModulationSeconds >= 0.0)
        tapeDeck.setModulationPosition (block.tapeModulationSeconds);
    else
        tapeDeck.advanceModulationPhases (block.numSamples);

    block.tapeModulationAdvanced = true;
}

void ConsoleProcessor::runFrontStages (const juce::AudioBuffer<float>& input, BlockContext& block) noexcept
{
    runChannelUnits (input, block, false);

    if (activeRoutingMode == 1)
    {
        moveTapeModulationTo (block);
        processTapeTracks (block);
        runChannelUnits (input, block, true);
    }

    // Send activity for the aux returns' level gates: every enabled channel
    // with an open send, skipped ones included.
    const auto& cache = parameterCache;

    for (int c = 0; c < block.enabledChannels; ++c)
    {
        for (int k = 0; k < 2; ++k)
        {
            if (! isParameterOn (cache.channel (c, k == 0 ? ParameterCache::chAux1On : ParameterCache::chAux2On)))
                continue;

            const float levelDb = readOverridableValue (OverrideTable::channelAux[k], c);

            if (levelDb > -59.9f)
                block.auxPeakGain[k] = juce::jmax (block.auxPeakGain[k], dbToGain (levelDb));
        }
    }
}

void ConsoleProcessor::finishBlock (BlockContext& block) noexcept
{
    moveTapeModulationTo (block);

    if (block.routingMode == 2)
        processTapeTracks (block);

    processAuxReturns (block);
    processMasterChain (block);
    masterSection.runCrossfadeAndSafety (*block.master, block.numSamples);
}

void ConsoleProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    Platform::useCrashStackOnCallbackThread();

    const int n = buffer.getNumSamples();

    if (n < 1 || buffer.getNumChannels() < 1)
        return;

    meterSnapshot.masterPeakL = peakDb (buffer.getReadPointer (0), n);

    if (buffer.getNumChannels() > 1)
        meterSnapshot.masterPeakR = peakDb (buffer.getReadPointer (1), n);

    clearMetersForBypass (meterSnapshot);
}

//==============================================================================
bool ConsoleProcessor::buffersHold (int numSamples) const noexcept
{
    for (const auto* work : { &masterSection.buffer(), &auxReturnSection.buffer (0), &auxReturnSection.buffer (1),
                              &busSection.buffer (0), &masterSection.lastBlock(), &tapeTrackBuffer })
        if (work->getNumSamples() < numSamples)
            return false;

    return channelSection.buffersHold (numSamples);
}

void ConsoleProcessor::captureForRender (juce::AudioBuffer<float>& capture, const juce::AudioBuffer<float>& source,
                                         int numSamples) noexcept
{
    // Sized for the largest block by preparation: reshaping it never allocates.
    if (capture.getNumChannels() != 2 || capture.getNumSamples() != numSamples)
        capture.setSize (2, numSamples, false, false, true);

    capture.copyFrom (0, 0, source, 0, 0, numSamples);
    capture.copyFrom (1, 0, source, 1, 0, numSamples);
}

void ConsoleProcessor::measureMasterOutput (const juce::AudioBuffer<float>& output, int numSamples,
                                            BlockKind kind) noexcept
{
    const auto* left = output.getReadPointer (0);
    const auto* right = output.getNumChannels() > 1 ? output.getReadPointer (1) : left;

    meterSnapshot.masterPeakL = peakDb (left, numSamples);
    meterSnapshot.masterPeakR = peakDb (right, numSamples);
    meterSnapshot.masterRmsL = rmsDb (left, numSamples);
    meterSnapshot.masterRmsR = rmsDb (right, numSamples);

    // A render's pipeline runs the buses of the next block while this one's
    // tail is measured, so their compressors' reduction is not this block's:
    // the meters show the live desk's only.
    if (kind == BlockKind::live)
        publishGainReduction();
}

void ConsoleProcessor::publishGainReduction() noexcept
{
    for (int b = 0; b < 8; ++b)
        meterSnapshot.busCompGainReductionDb[b] = busSection.compressorGainReductionDb (b);

    const auto master = masterSection.readings();
    meterSnapshot.masterCompGainReductionDb = master.compressorGainReductionDb;
    meterSnapshot.limiterGainReductionDb = master.limiterGainReductionDb;
}

//==============================================================================
void ConsoleProcessor::updateFilePlaybackForBlock (BlockContext& block) noexcept
{
    const int n = block.numSamples;
    const double rate = juce::jmax (1.0, sampleRate);
    const bool playing = standaloneHost && transport.playing.load();
    const double position = transport.position.load();
    float target = 0.0f;

    // Live, the read-ahead threads serve every new place of the files (a
    // locate, a start): the audio thread never decodes for a jump. The files
    // stay silent until every ring holds the place, or for
    // longestFileCueWaitSeconds at most, then fade in; a file that is not
    // there by then (a slow disk or share), or whose ring falls behind
    // later, is silent alone until it catches up (on a device; blocks fed
    // faster than they play read past a ring that falls behind in steady
    // playback). An offline render reads for itself and never waits.
    const bool cueing = standaloneHost && ! block.rendering() && fileReader.isRunning();
    block.fileReading = ! cueing ? ChannelFileSlot::Reading::offline
                        : block.dueInRealTime ? ChannelFileSlot::Reading::realTime
                                              : ChannelFileSlot::Reading::live;

    // The block that fades the files in asks them nothing: a silent block
    // before it found them ready for it (and drew their first frames near).
    const double readyAt = fileReadyPosition;
    const bool foundReady = readyAt >= 0.0 && std::abs (position - readyAt) * rate < 0.5;
    fileReadyPosition = -1.0;

    // While a loop is in force the read-ahead keeps its start ready, so
    // that the wrap takes the files there at once.
    if (cueing)
    {
        const double loopStart = transport.looping.load() && transport.hasValidLoopRange() ? transport.loopStart.load() : -1.0;

        for (auto& slot : channelFileSlots)
            slot.keepLoopStartReady (loopStart);
    }

    if (! playing)
    {
        filePlaybackExpectedPosition = position;
        filePlaybackJumpPending = false;
        fileCueWaitSeconds = 0.0;

        // A locate while stopped: the rings go there now, and every stopped
        // block asks again (an attach meanwhile starts a ring anew), so that
        // a start finds them ready without asking.
        if (cueing && cueChannelFiles (position, n, 0.0, block.fileReading))
            fileReadyPosition = position;
    }
    else
    {
        bool waiting = false;

        if (filePlaybackGain.getCurrentValue() > 0.0f)
        {
            // On from where the last block ended: blocks need not all be
            // as long (a render's last one, a device's uneven ones).
            filePlaybackExpectedPosition = filePlaybackNextPosition;

            if (! filePlaybackJumpPending && std::abs (position - filePlaybackExpectedPosition) > 4.0 * n / rate)
            {
                filePlaybackJumpPending = true;
                BlockTimings::mark (BlockTimings::locate);
            }
        }
        else
        {
            filePlaybackExpectedPosition = position;
            filePlaybackJumpPending = false;

            if (cueing && ! foundReady)
            {
                // The first silent block asks for itself (the files may be
                // there already, as at a start the stopped blocks did not
                // see ready); the later ones ask for the block after them.
                // After the longest wait the files that are ready come in
                // at the next block, the others as they get there.
                const bool first = fileCueWaitSeconds == 0.0;
                const double cueAt = first ? position : position + n / rate;
                const bool ready = cueChannelFiles (cueAt, n, fileCueWaitSeconds, block.fileReading)
                                || fileCueWaitSeconds + n / rate >= longestFileCueWaitSeconds;
                waiting = ! (ready && first);

                if (ready && ! first)
                    fileReadyPosition = cueAt;
            }

            fileCueWaitSeconds = waiting ? fileCueWaitSeconds + n / rate : 0.0;
        }

        target = filePlaybackJumpPending || waiting ? 0.0f : 1.0f;
    }

    filePlaybackNextPosition = filePlaybackExpectedPosition + n / rate;

    const auto gain = BlockHelpers::rampOverBlock (filePlaybackGain, target, n);
    block.fileGainStart = gain.start;
    block.fileGainEnd = gain.end;
    block.fileAudible = block.fileGainStart > 0.0f || block.fileGainEnd > 0.0f;
}

bool ConsoleProcessor::cueChannelFiles (double positionSeconds, int numSamples, double leadSeconds,
                                        ChannelFileSlot::Reading reading) noexcept
{
    // Each slot that is not ready wakes its own read-ahead thread.
    bool ready = true;

    for (auto& slot : channelFileSlots)
        ready = slot.cue (numSamples, positionSeconds, sampleRate, leadSeconds, reading) && ready;

    if (! ready)
        BlockTimings::mark (BlockTimings::fileCue);

    return ready;
}

void ConsoleProcessor::publishTransport (int numSamples, BlockKind kind) noexcept
{
    // A render moves its play head itself, after each block.
    if (kind == BlockKind::live)
        advanceTransport (transport, numSamples);

    const double rate = juce::jmax (1.0, sampleRate);
    const bool playing = transport.playing.load();
    const double position = transport.position.load();
    const double length = transport.sessionLength.load();

    if (playing != lastTransportPlaying)
    {
        BlockTimings::mark (BlockTimings::locate);
        diagnosticsEvents.push (playing ? TRANSPORT_PLAY : TRANSPORT_STOP, 0, 0, (float) position);
        lastTransportPlaying = playing;
    }
    else if (playing && std::abs (position - (lastTransportPosition + numSamples / rate)) > 4.0 * numSamples / rate)
    {
        BlockTimings::mark (BlockTimings::locate);
        diagnosticsEvents.push (TRANSPORT_LOCATE, 0, 0, (float) position);
    }

    lastTransportPosition = position;

    if (std::abs (length - lastSessionLength) > 0.001)
    {
        diagnosticsEvents.push (SESSION_LENGTH, 0, 0, (float) length);
        lastSessionLength = length;
    }

    publishedPlaying.store (playing);
    publishedPosition.store (position);

    if (publishedReelLength.load() < length)
        publishedReelLength.store (length);
}
