#include "ConsoleProcessor.h"

#include "dsp/WorkBuffer.h"

#include <cmath>

/*  The automation step of the block: automated faders, pans and sends go
    into the override table; every automated value goes to the parameter
    update queue, which the editor applies on the message thread, and is
    held for the blocks until it has (ConsoleProcessorHeldValues.cpp), so
    that every automated control is heard in this very block. Where a lane
    has ended, the parameter goes back once to where it was before its
    automation. Runs on the block's thread; no lock is waited for, nothing
    is allocated, and the per-parameter bookkeeping is found by parameter
    index, not by name.
*/

void ConsoleProcessor::prepareAutomation()
{
    const auto& all = getParameters();
    automatedParameterInfo.assign ((size_t) all.size(), {});
    recallAutomatedStamp.assign ((size_t) all.size(), 0);
    recallAutomatedEntry.assign ((size_t) all.size(), -1);
    recallTouchedStamp.assign ((size_t) all.size(), 0);
    recallSeenNormalised.assign ((size_t) all.size(), -1.0f);
    recallSeenReal.assign ((size_t) all.size(), 0.0f);

    for (auto* parameter : all)
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
        {
            auto& info = automatedParameterInfo[(size_t) parameter->getParameterIndex()];
            const auto& id = withId->getParameterID();

            if (const auto slot = overrideIndex.find (id); slot != overrideIndex.end())
            {
                info.overrideSlot = slot->second;
                // Channels 17-32 carry the tape returns while the channels are on tape.
                info.tapeReturnPan = info.overrideSlot >= OverrideTable::slot (OverrideTable::channelPan, 16)
                                  && info.overrideSlot <= OverrideTable::slot (OverrideTable::channelPan, 31);
            }
        }
    }

    // The values automation applied before this preparation stay known, so
    // that their restores still happen when their lanes end.
    automationValueParameters.clear();
    reserveWritten (automationValueParameters, automationValues.capacity());

    for (size_t i = 0; i < automationValues.size();)
    {
        if (auto* parameter = parameterState.getParameter (automationValues[i].first))
        {
            automatedParameterInfo[(size_t) parameter->getParameterIndex()].valuePosition = (int) i;
            automationValueParameters.push_back ({ parameter, parameter->getParameterIndex() });
            ++i;
        }
        else
        {
            automationValues.erase (automationValues.begin() + (std::ptrdiff_t) i);
        }
    }

    prepareHeldValues();
}

bool ConsoleProcessor::isTapeReturnPan (const juce::String& id) const noexcept
{
    if (! id.startsWith ("ch") || ! id.endsWith ("_pan"))
        return false;

    const int underscore = id.indexOfChar ('_');

    if (underscore <= 2)
        return false;

    const int channel = id.substring (2, underscore).getIntValue();
    return channel >= 16 && channel <= 31 && consoleModel.tapeSystem.enabled && consoleModel.tapeSystem.routingMode == tapeRoutingChannels;
}

void ConsoleProcessor::applyAutomationValue (juce::RangedAudioParameter* parameter, float value) noexcept
{
    if (parameter == nullptr || ! std::isfinite (value))
        return;

    const int index = parameter->getParameterIndex();

    if (wouldMoveParameter (index, *parameter, value))
        queueParameterValue (index, *parameter, parameter->convertTo0to1 (value));
}

void ConsoleProcessor::forgetAutomationValue (size_t position) noexcept
{
    // The last entry takes the freed place: order does not matter here.
    const size_t last = automationValues.size() - 1;

    if (position != last)
    {
        automationValues[position] = std::move (automationValues[last]);
        automationValueParameters[position] = automationValueParameters[last];
        automatedParameterInfo[(size_t) automationValueParameters[position].index].valuePosition = (int) position;
    }

    automationValues.pop_back();
    automationValueParameters.pop_back();
}

void ConsoleProcessor::applyAutomationForBlock (const BlockContext& block) noexcept
{
    // Read before the queue marks the block's start: a request seen here
    // comes after the discard of the selection that asked for it, so the
    // block's pushes are not dropped as decided before that discard.
    blockSectionRecallRequests = sectionRecallRequests.load();
    automationManager.syncForBlock (getPlayHead());
    parameterQueue.startBlock();
    settleHeldValues();
    ++automationBlockCount;

    overridesInUse = (automationManager.anyPassActive() && automationManager.isPlayingForBlock())
                     || (standaloneHost && transport.playing.load() && arrangementModel.revision.load() != 0);

    blockRecallTables = standaloneHost ? arrangementModel.acquireRecallTables() : nullptr;

    if (standaloneHost)
        limitRecordingToSection();

    std::fill (std::begin (overrideActive), std::end (overrideActive), false);

    const bool tapeOwnsReturnPans = consoleModel.tapeSystem.enabled && consoleModel.tapeSystem.routingMode == tapeRoutingChannels;
    const auto numInfos = automatedParameterInfo.size();
    const bool sectionHold = isHeldBySelectedSection (block.kind);

    // Values for ids outside the engine's tree (hosted plug-ins) are the
    // insert slots' business.
    const auto player = block.rendering() ? AutomationManager::Player::render : AutomationManager::Player::live;

    for (const auto& result : automationManager.evaluateAll (player))
    {
        auto* parameter = result.parameter;
        const auto index = parameter != nullptr && result.parameterIndex >= 0 ? (size_t) result.parameterIndex : numInfos;

        if (index >= numInfos)
            continue;

        auto& info = automatedParameterInfo[index];
        info.evaluatedBlock = automationBlockCount;

        if (sectionHold || (info.tapeReturnPan && tapeOwnsReturnPans))
            continue;

        if (info.overrideSlot >= 0)
        {
            overrideValues[info.overrideSlot] = result.value;
            overrideActive[info.overrideSlot] = true;
        }

        const bool known = info.valuePosition >= 0;

        if (wouldMoveParameter ((int) index, *parameter, result.value))
            queueParameterValue ((int) index, *parameter, parameter->convertTo0to1 (result.value));
        else if (known)
            continue;

        if (known)
        {
            automationValues[(size_t) info.valuePosition].second = result.value;
        }
        else if (automationValues.size() < automationValues.capacity())   // reserved by preparation
        {
            info.valuePosition = (int) automationValues.size();
            automationValues.emplace_back (*result.id, result.value);
            automationValueParameters.push_back ({ parameter, (int) index });
        }
    }

    // Ended automation: the parameter returns once to where it started.
    for (size_t i = 0; i < automationValues.size();)
    {
        const auto& id = automationValues[i].first;
        const auto [parameter, index] = automationValueParameters[i];

        if (automatedParameterInfo[(size_t) index].evaluatedBlock == automationBlockCount
            || automationManager.isTouchedForBlock (id) || ! automationManager.hasRestoreValue (id))
        {
            ++i;
            continue;
        }

        float initial = 0.0f;

        if (automationManager.initialValue (id, initial))
        {
            applyAutomationValue (parameter, initial);
            automationManager.retireRestoreValue (id);
        }

        automatedParameterInfo[(size_t) index].valuePosition = -1;
        forgetAutomationValue (i);
    }

    const auto& pending = automationManager.pendingRestoresForBlock();

    for (const auto& restore : pending)
    {
        auto* parameter = restore.parameter;

        if (parameter == nullptr || ! std::isfinite (restore.value)
            || (size_t) parameter->getParameterIndex() >= numInfos
            || automatedParameterInfo[(size_t) parameter->getParameterIndex()].evaluatedBlock == automationBlockCount
            || automationManager.isTouchedForBlock (restore.id))
            continue;

        queueParameterValue (parameter->getParameterIndex(), *parameter, parameter->convertTo0to1 (restore.value));
    }

    if (! pending.empty())
        automationManager.markPendingRestoresTaken();

    // Hosted plug-ins' lanes. Live, while overrides drive the block, each
    // slot takes its values just before it runs; otherwise (stopped, or no
    // pass active) every slot takes them here, so that a plug-in follows its
    // lane and gets its restore values while the transport stands. A render
    // always gives them here: the block's own drain applies them before any
    // plug-in runs, so a plug-in hears its automation in the block it
    // belongs to, on whichever thread its strip runs.
    if ((block.rendering() || ! overridesInUse)
        && (automationManager.anyPassActive() || automationManager.anyRestoreValues() || automationManager.anyLaneHasPoints()))
        inserts.applyAutomationToEverySlot (block.rendering());

    if (standaloneHost)
    {
        // A render puts each section's routes, sends and inserts on the desk
        // itself, at the block where its play head enters the section.
        if (block.rendering())
            followSectionDesksForRender();

        recallSectionsForBlock (player);

        if (! block.rendering())
            liveRecalledSection.store (lastRecalledForPosition, std::memory_order_release);
    }
}

void ConsoleProcessor::applyParameterUpdatesForRender() noexcept
{
    // The render thread holds the queue's consumer side for the render. A
    // plug-in of the later stages takes a value only once the blocks before
    // have left it: those may still run on the pipeline's stage threads.
    const AutomationApplyingScope applying (automationManager);

    const auto drain = [this]
    {
        if (renderPipeline != nullptr && laterStagePlugInUpdatePending())
            drainRenderPipeline();

        parameterQueue.drain();
    };

    drain();

    // The tape returns' pans take the values their sources have just taken,
    // as the editor's tick follows them after its own drain.
    followTapeReturnPans (BlockKind::render);

    if (parameterQueue.getNumPending() > 0)
        drain();

    // The tree has every value now: the stages read it.
    settleHeldValues();
}

float ConsoleProcessor::getAutomatedParameterValue (const juce::String& id) const
{
    if (overridesInUse)
    {
        float value = 0.0f;

        if (automationManager.movingValueNow (id, value))
            return value;

        if (standaloneHost && transport.playing.load()
            && arrangementModel.snapshotValueAt (id, transport.position.load(), transport.sessionLength.load(), value))
            return value;
    }

    return rawParameterValue (id, 0.0f);
}
