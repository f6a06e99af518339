// The editor's side of the arrangement: the refresh timer's arrangement
// steps, one method each in the order the tick runs them, and the operations
// the strips and panels call. The section store, base mix and loop logic
// live in the ArrangementController; these bodies hand over to it.

#include "ConsoleEditor.h"


bool ConsoleEditor::isRendering() const noexcept
{
    return surface.isRendering();
}

ConsoleChanges& ConsoleEditor::takeChanges()
{
    unhandledChanges.include (surface.takeChanges());
    return unhandledChanges;
}

bool ConsoleEditor::takeInsertParameterEdit()
{
    surface.arrangement().refreshRecallTables();

    auto& changes = takeChanges();

    if (! std::exchange (changes.insertParameterEdited, false))
        return true;

    return arrangementController.handleUserEdit (changes.editedParameterId);
}

void ConsoleEditor::takeInsertsChanged()
{
    if (std::exchange (takeChanges().insertsChanged, false))
        arrangementController.handleInsertsChanged();
}

void ConsoleEditor::takeStartupSessionLoaded()
{
    auto& changes = takeChanges();

    if (std::exchange (changes.sessionLoaded, false))
        sessionControls.finishSessionLoad (! std::exchange (changes.sessionLoadFailed, false));
}

void ConsoleEditor::takeStripResync()
{
    if (! std::exchange (takeChanges().channelFilesChanged, false))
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
    overviewFileLengths = surface.fileLengthRevision();
    juce::Component::SafePointer<ArrangementStrip> strip (arrangementStrip.get());

    overviewBuilder.request (ArrangementOverview::collectSources (surface), [strip] (OverviewData&& overview)
    {
        if (strip != nullptr)
            strip->setOverview (std::move (overview));
    });
}

void ConsoleEditor::showSessionLoadOverlay()
{
    pluginWindows.closeAll();
    scanControl.showOverlay ("Rebuilding the console", "Loading session, please wait...");

    // A session whose files sit on a share that does not answer can be
    // given up: the desk stays as it was.
    if (auto* overlay = scanControl.getOverlay())
        overlay->offerCancel ([this]
        {
            surface.cancelSessionLoad();
            refreshFromProcessor();
        });
}

void ConsoleEditor::showSessionSaveOverlay()
{
    // The plug-in windows stay: their states were taken with the session.
    scanControl.showOverlay ("Saving the session", "Writing the session file, please wait...", saveOverlayRevealMs);
    saveOverlay = scanControl.getOverlay();
}

void ConsoleEditor::hideSessionSaveOverlay()
{
    // Only the save's own overlay: one put up since (a load's) stays.
    if (saveOverlay == nullptr || scanControl.getOverlay() != saveOverlay.getComponent())
        return;

    scanControl.hideOverlay();
    focusEditorSoon();
}

void ConsoleEditor::refreshFromProcessor()
{
    // After a session load: every strip, panel and label from the engine.
    scanControl.hideOverlay();

    for (auto& button : fileButtons)
        button.refreshLabel();

    refreshLinkedPairs();
    busSection.refreshFromProcessor (surface.model());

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
