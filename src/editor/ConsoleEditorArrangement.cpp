// The editor's side of the arrangement: the refresh timer's arrangement
// steps, one method each in the order the tick runs them, and the operations
// the strips and panels call. The section store, base mix and loop logic
// live in the ArrangementController; these bodies hand over to it.

#include "ConsoleEditor.h"

#include "console/ConsoleProcessor.h"

bool ConsoleEditor::isRendering() const noexcept
{
    return processor.isRendering();
}

bool ConsoleEditor::takeInsertParameterEdit()
{
    processor.arrangement.refreshRecallTables();

    if (! processor.userEditPending.exchange (false))
        return true;

    return arrangementController.handleUserEdit (processor.lastUserEditId);
}

void ConsoleEditor::takeInsertsChanged()
{
    if (processor.insertsChangedPending.exchange (false))
        arrangementController.handleInsertsChanged();
}

void ConsoleEditor::takeStartupSessionLoaded()
{
    if (processor.sessionLoadedPending.exchange (false))
        sessionControls.finishSessionLoad (! processor.sessionLoadFailedPending.exchange (false));
}

void ConsoleEditor::takeStripResync()
{
    if (! processor.channelFilesChangedPending.exchange (false))
        return;

    refreshLinkedPairs();
    arrangementController.handleChannelFilesChanged();
    repaint();
}

void ConsoleEditor::recallSectionWhileStopped()
{
    arrangementController.reapplyAfterAutomationChange();
}

void ConsoleEditor::followLoopRange()
{
    arrangementController.followSessionLength();
}

void ConsoleEditor::followSections()
{
    arrangementController.followPlayhead();
}

void ConsoleEditor::commitBaseWhileUnstored()
{
    arrangementController.followBaseMix();
}

void ConsoleEditor::markRecalledSectionModified()
{
    arrangementController.detectChanges();
}

//==============================================================================
void ConsoleEditor::commitBaseMix (bool force, const juce::String& editedId)
{
    arrangementController.commitBaseMix (force, editedId);
}

void ConsoleEditor::checkSectionModified (const juce::String& parameterId)
{
    arrangementController.checkSectionModified (parameterId);
}

juce::uint32 ConsoleEditor::hashConsoleState()
{
    return arrangementController.hashConsoleState();
}

void ConsoleEditor::propagateInsertChanges()
{
    arrangementController.propagateInsertChanges();
}

void ConsoleEditor::pushLoopRange()
{
    arrangementController.pushLoopRange();
}

void ConsoleEditor::rebuildArrangementOverview()
{
    overviewFileLengths = processor.fileLengthsSettled.load();
    juce::Component::SafePointer<ArrangementStrip> strip (arrangementStrip.get());

    overviewBuilder.request (ArrangementOverview::collectSources (processor), [strip] (OverviewData&& overview)
    {
        if (strip != nullptr)
            strip->setOverview (std::move (overview));
    });
}

void ConsoleEditor::showSessionLoadOverlay()
{
    pluginWindows.closeAll();
    scanControl.showOverlay ("Rebuilding the console", "Loading session, please wait...");
}

void ConsoleEditor::refreshFromProcessor()
{
    // After a session load: every strip, panel and label from the engine.
    scanControl.hideOverlay();

    for (auto& button : fileButtons)
        button.refreshLabel();

    refreshLinkedPairs();
    busSection.refreshFromProcessor (processor.model);

    refreshBusMasterAuxSlots();

    automationSection->rebuildPassRows();
    refreshAutomationPanel();
    refreshAutomationIndicators();
    arrangementStrip->refreshFromArrangement();
    refreshFocusPanelQuietly();
    refreshDeviceNotice();   // the footer's serials, or the missing device
    rebuildArrangementOverview();
    pushLoopRange();

    // The loaded console is the one its recalled section was stored with.
    arrangementController.consoleReloaded();

    resized();
    repaint();
    focusEditorSoon();
}
