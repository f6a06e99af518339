// The editor's side of the arrangement: the refresh timer's arrangement
// steps, one method each in the order the tick runs them, and the operations
// the strips and panels call. The section store, base mix and loop logic
// live with the arrangement; these bodies hand over to it.

#include "ConsoleEditor.h"

#include "../automation/ConsoleStateText.h"
#include "../engine/ConsoleProcessor.h"

bool ConsoleEditor::isRendering() const noexcept
{
    return processor.isRendering();
}

bool ConsoleEditor::takeInsertParameterEdit()
{
    if (! processor.userEditPending.exchange (false))
        return true;

    const auto id = processor.lastUserEditId;
    commitBaseMix (true, id);

    if (id.isNotEmpty() && processor.automation.isParameterDrivenAt (id, processor.playHead.getTimeSeconds()))
        return false;

    auto& arrangement = processor.arrangement;

    if (recalledSection >= 0 && arrangement.hasSnapshot (recalledSection)
        && ! arrangement.isSectionModified (recalledSection))
    {
        arrangement.markSectionModified (recalledSection);
        arrangementStrip->repaint();
    }

    return true;
}

void ConsoleEditor::takeInsertsChanged()
{
    if (! processor.insertsChangedPending.exchange (false))
        return;

    commitBaseMix (true, {});
    propagateInsertChanges();
}

void ConsoleEditor::takeStartupSessionLoaded()
{
    if (processor.sessionLoadedPending.exchange (false))
        refreshFromProcessor();
}

void ConsoleEditor::takeStripResync()
{
    if (! processor.channelFilesChangedPending.exchange (false))
        return;

    refreshLinkedPairs();
    commitBaseMix (false, {});
    repaint();
}

void ConsoleEditor::recallSectionWhileStopped()
{
    const int revision = processor.automation.getRevision();

    if (processor.playHead.isPlaying() || revision == lastRecallRevision)
        return;

    lastRecallRevision = revision;

    if (recalledSection < 0)
        return;

    auto& arrangement = processor.arrangement;
    const auto [start, end] = arrangement.getSectionTimeRange (recalledSection, processor.playHead.getSessionLength());
    const auto position = processor.playHead.getTimeSeconds();
    const auto t = position < start || position > end ? (start + end) * 0.5 : position;
    const auto text = arrangement.hasSnapshot (recalledSection) ? arrangement.getSectionConsoleXml (recalledSection)
                                                                    : arrangement.getBaseConsoleXml();

    const AutomationApplyingScope applying (processor.automation);
    ConsoleStateText::apply (processor, text, t);
}

void ConsoleEditor::followLoopRange()
{
    const auto length = processor.playHead.getSessionLength();

    if (std::abs (length - lastSessionLength) <= 0.001)
        return;

    lastSessionLength = length;
    pushLoopRange();
}

void ConsoleEditor::followSections()
{
    const auto length = processor.playHead.getSessionLength();
    const auto position = processor.playHead.getTimeSeconds();
    auto& arrangement = processor.arrangement;
    const int section = length > 0.0 ? arrangement.trySectionIndexAt (position / length) : -1;

    if (! processor.playHead.isPlaying())
    {
        if (section >= 0)
            playheadSection = section;

        return;
    }

    wasPlaying = true;

    if (section < 0 || section == playheadSection)
        return;

    playheadSection = section;
    ConsoleStateText::apply (processor, arrangement.hasSnapshot (section) ? arrangement.getSectionConsoleXml (section)
                                                                          : arrangement.getBaseConsoleXml(),
                             position);
    baselineHash = hashConsoleState();
    baselineValid = true;
}

void ConsoleEditor::commitBaseWhileUnstored()
{
    // The live mix belongs to the base while no section snapshot is in
    // force; the base commit stores it.
    const auto length = processor.playHead.getSessionLength();
    const auto position = processor.playHead.getTimeSeconds();
    auto& arrangement = processor.arrangement;
    bool baseInForce = false;

    if (processor.playHead.isPlaying())
    {
        const int section = length > 0.0 ? arrangement.trySectionIndexAt (position / length) : -1;
        baseInForce = section >= 0 && ! arrangement.hasSnapshot (section) && ! arrangement.isInCrossfade (position, length);
    }
    else
    {
        const int current = arrangement.getCurrentSection();
        baseInForce = ! wasPlaying && (current < 0 || ! arrangement.hasSnapshot (current));
    }

    if (baseInForce)
        commitBaseMix (false, {});
}

void ConsoleEditor::markRecalledSectionModified()
{
    if (! baselineValid)
    {
        baselineHash = hashConsoleState();
        baselineValid = true;
        return;
    }

    auto& arrangement = processor.arrangement;

    if (recalledSection >= 0 && arrangement.hasSnapshot (recalledSection)
        && ! arrangement.isSectionModified (recalledSection) && hashConsoleState() != baselineHash)
    {
        arrangement.markSectionModified (recalledSection);
        arrangementStrip->repaint();
    }
}

//==============================================================================
void ConsoleEditor::commitBaseMix (bool, const juce::String&)
{
}

void ConsoleEditor::checkSectionModified (const juce::String&)
{
}

juce::uint32 ConsoleEditor::hashConsoleState()
{
    return 0;
}

void ConsoleEditor::propagateInsertChanges()
{
}

void ConsoleEditor::pushLoopRange()
{
}

void ConsoleEditor::rebuildArrangementOverview()
{
}

void ConsoleEditor::refreshFromProcessor()
{
    // After a session load: every strip, panel and label from the engine.
    for (auto& button : fileButtons)
        button.refreshLabel();

    refreshLinkedPairs();
    busSection.refreshFromProcessor (processor.model);

    for (auto& strip : busSection.strips)
        strip.refreshInsertSlots();

    masterSection.refreshInsertSlots();

    for (auto& aux : auxSection.returns)
        aux.refreshInsertSlots();

    refreshAutomationPanel();
    refreshAutomationIndicators();
    refreshFocusPanelQuietly();
    watermarkLabel.setText (watermarkText (processor.consoleUnit.serial, processor.tapeMachine.unit.serial),
                            juce::dontSendNotification);
    rebuildArrangementOverview();
    pushLoopRange();
    resized();
    repaint();
}
