#include "ConsoleProcessor.h"

#include "ConsoleStateText.h"
#include "inserts/InstancePriming.h"

#include <algorithm>
#include <map>

/*  The sections' desk settings in an offline render: what each section's
    console-state text holds besides parameters (routes, sends, links,
    insert bypasses and plug-in values, the tape), read into plain settings
    before the first block and put on the desk by the render thread at the
    block where the play head enters the section. Live, the editor applies
    the same texts from the play position between blocks; a render runs
    faster than any editor tick, so it applies them itself, at its own time.

    When the render ends, everything it moved goes back as it found it: the
    desk's settings, every parameter, the automated routes, the transport
    and the section recall's memory. The user's edits stay on the desk (and
    unsaved), and the live blocks go on where they left off.
*/

void ConsoleProcessor::prepareSectionDesksForRender()
{
    renderDesks.clear();
    renderDeskOfSection.clear();
    renderDeskSection = -1;

    const auto base = arrangementModel.getBaseConsoleXml();
    const int count = arrangementModel.getNumSections();
    std::map<juce::String, int> entryOfText;    // sections storing the same text share one entry
    constexpr int deskAsFound = -1;

    renderDeskOfSection.assign ((size_t) juce::jmax (0, count), deskAsFound);

    for (int i = 0; i < count; ++i)
    {
        const auto text = arrangementModel.hasSnapshot (i) ? arrangementModel.getSectionConsoleXml (i) : base;

        if (text.isEmpty())
            continue;

        if (const auto known = entryOfText.find (text); known != entryOfText.end())
        {
            renderDeskOfSection[(size_t) i] = known->second;
            continue;
        }

        DeskSettings desk;
        int entry = deskAsFound;

        if (ConsoleStateText::decode (*this, text, desk))
        {
            entry = (int) renderDesks.size();
            renderDesks.push_back (std::move (desk));
        }

        entryOfText[text] = entry;
        renderDeskOfSection[(size_t) i] = entry;
    }

    // Sections without a readable text keep the desk as the render found it,
    // which the render also leaves behind.
    DeskSettings found;
    ConsoleStateText::decode (*this, ConsoleStateText::capture (*this, {}, {}), found);
    renderDesks.push_back (std::move (found));

    for (auto& entry : renderDeskOfSection)
        if (entry == deskAsFound)
            entry = (int) renderDesks.size() - 1;

    // A section that puts the tape in the path needs the machine's unit,
    // which is rolled here rather than in a block.
    for (const auto& desk : renderDesks)
        if (desk.tape.enabled.value_or (false) && desk.tape.mode.value_or (0) != tapeRoutingOff)
            rollTapeUnitIfNone();

    // Switching the channels on and off tape keeps its own notes beside the
    // desk's text (the mode last used, the returns' pans and the channel
    // count from before the tape): the render leaves them as it found them.
    const auto& tape = consoleModel.tapeSystem;
    tapeNotesAsFound.lastRoutingMode = tape.lastRoutingMode;
    tapeNotesAsFound.preTapeChannelCount = tape.preTapeChannelCount;
    tapeNotesAsFound.enabledChannels = consoleModel.enabledChannels;
    tapeNotesAsFound.appliedChannelCount = appliedChannelCount;
    std::copy (std::begin (tape.preTapePan), std::end (tape.preTapePan), tapeNotesAsFound.preTapePan);
}

void ConsoleProcessor::followSectionDesksForRender() noexcept
{
    if (renderDesks.empty() || blockRecallTables == nullptr)
        return;

    const double length = transport.sessionLength.load();

    if (! (length > 0.0))
        return;

    const int section = blockRecallTables->sectionAt (transport.position.load() / length);

    if (section == renderDeskSection)
        return;

    renderDeskSection = section;

    // The blocks before this one still in the render's pipeline finish on
    // the desk they began on.
    drainRenderPipeline();
    const bool known = section >= 0 && section < (int) renderDeskOfSection.size();
    const auto entry = known ? (size_t) renderDeskOfSection[(size_t) section] : renderDesks.size() - 1;
    ConsoleStateText::applyForRender (*this, renderDesks[entry]);
}

void ConsoleProcessor::restoreDeskAfterRender() noexcept
{
    if (! renderDesks.empty())
    {
        ConsoleStateText::applyForRender (*this, renderDesks.back());
        applyParameterUpdatesForRender();

        auto& tape = consoleModel.tapeSystem;
        tape.lastRoutingMode = tapeNotesAsFound.lastRoutingMode;
        tape.preTapeChannelCount = tapeNotesAsFound.preTapeChannelCount;
        consoleModel.enabledChannels = tapeNotesAsFound.enabledChannels;
        appliedChannelCount = tapeNotesAsFound.appliedChannelCount;
        std::copy (std::begin (tapeNotesAsFound.preTapePan), std::end (tapeNotesAsFound.preTapePan), tape.preTapePan);
    }

    renderDesks.clear();
    renderDeskOfSection.clear();
    renderDeskSection = -1;
}

void ConsoleProcessor::keepDeskForRender()
{
    // Values the live blocks decided (a section's recall, automation) wait in
    // the queue, some kept aside while it was full: they are the desk as it
    // is, so they land before it is kept, not inside the render's first block.
    for (int round = 0; round < 16 && (parameterQueue.getNumPending() > 0 || parameterQueue.getNumKept() > 0); ++round)
    {
        parameterQueue.retryKept();
        applyParameterUpdatesForRender();
    }

    auto& found = renderFoundDesk;
    found.parameters.clear();

    for (auto* parameter : getParameters())
        found.parameters.emplace_back (parameter, parameter->getValue());

    for (const auto& [slots, count] : inserts.slotRuns())
        for (int i = 0; i < count; ++i)
            if (auto* instance = slots[i].instance.get())
                for (auto* parameter : instance->getParameters())
                    found.parameters.emplace_back (parameter, parameter->getValue());

    for (int c = 0; c < 32; ++c)
        found.channelRoutes[c] = channelSection.routeOverride (c);

    for (int b = 0; b < 8; ++b)
        found.busRoutes[b] = busSection.routeOverrideOf (b);

    found.playing = transport.playing.load();
    found.looping = transport.looping.load();
    found.position = transport.position.load();
    found.lastStoppedPosition = lastStoppedPosition;
    found.lastSectionIndex = lastSectionIndex;
    found.lastArrangementRevision = lastArrangementRevision;
    found.lastAutomationRevision = lastAutomationRevision;
    found.wasInSectionCrossfade = wasInSectionCrossfade;
    found.lastSectionRecallRequests = lastSectionRecallRequests;
}

void ConsoleProcessor::putParametersBackAfterRender() noexcept
{
    // As the queue's drain applies a value: the program's own change, which
    // no pass records and no gesture claims.
    const AutomationApplyingScope applying (automationManager);

    for (const auto& [parameter, value] : renderFoundDesk.parameters)
    {
        if (parameter->getValue() != value)
        {
            parameter->setValue (value);
            parameter->sendValueChangedMessageToListeners (value);
        }
    }

    renderFoundDesk.parameters.clear();
}

void ConsoleProcessor::putTransportBackAfterRender() noexcept
{
    const auto& found = renderFoundDesk;

    for (int c = 0; c < 32; ++c)
        channelSection.setRouteOverride (c, found.channelRoutes[c]);

    for (int b = 0; b < 8; ++b)
        busSection.setRouteOverride (b, found.busRoutes[b]);

    transport.looping.store (found.looping);
    transport.position.store (found.position);
    transport.playing.store (found.playing);

    lastStoppedPosition = found.lastStoppedPosition;
    lastSectionIndex = found.lastSectionIndex;
    lastArrangementRevision = found.lastArrangementRevision;
    lastAutomationRevision = found.lastAutomationRevision;
    wasInSectionCrossfade = found.wasInSectionCrossfade;
    lastSectionRecallRequests = found.lastSectionRecallRequests;
}

void ConsoleProcessor::handPutBackValuesToPlugIns()
{
    for (const auto& [slots, count] : inserts.slotRuns())
        for (int i = 0; i < count; ++i)
            if (auto* instance = slots[i].instance.get(); instance != nullptr && ! slots[i].faulted)
                primeHostedInstance (*instance, blockSize);
}
