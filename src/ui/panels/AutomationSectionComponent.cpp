/*
 * The automation panel: a header with title, play status, arm, disarm and undo buttons, an arm
 * summary and a new-pass button, above a vertically scrolling list with one row per automation
 * pass. setAutomation styles and adds every child, then builds the rows and the status. Rows act
 * directly on the AutomationSurface they share with the panel, then post a change; the panel then
 * rebuilds every row from a fresh copy of the passes and calls onPassesChanged. Each panel command
 * does nothing while no automation is assigned. Free functions turn play time, arming and undo
 * offers into the panel's text.
 */
#include "AutomationSectionComponent.h"

#include "ui/controls/ConsoleColours.h"

#include <array>
#include <cmath>

namespace
{
    // Colours of the automation panel, by role (functions, so that they are
    // never read before the console's colours are initialised).
    namespace PanelColours
    {
        juce::Colour border()        { return ConsoleColours::outline.withAlpha ((juce::uint8) 0x80); }
        juce::Colour headerButton()  { return ConsoleColours::control.brighter (0.1f); }
        juce::Colour rowFill()       { return ConsoleColours::control.darker (0.15f); }
        juce::Colour rowOutline()    { return ConsoleColours::outline.withAlpha ((juce::uint8) 0x4C); }
        juce::Colour modeAutoOn()    { return juce::Colour (0xFF2A6E2A); }
        juce::Colour lockOn()        { return ConsoleColours::amber.darker (0.3f); }
        juce::Colour remove()        { return ConsoleColours::red.darker (0.3f); }
    }

    // The mode goes through shownMode first, so any value outside 0..2 gets the OFF colour.
    juce::Colour modeColour (int mode)
    {
        switch (AutomationPanelText::shownMode (mode))
        {
            case 1:  return PanelColours::modeAutoOn();
            case 2:  return ConsoleColours::red;
            default: return ConsoleColours::control;
        }
    }

    void styleButton (juce::TextButton& button, juce::Colour fill, juce::Colour text)
    {
        button.setColour (juce::TextButton::buttonColourId, fill);
        button.setColour (juce::TextButton::textColourOffId, text);
        button.setColour (juce::TextButton::textColourOnId, text);
    }

    /** Takes a strip of the given height off the top of area, or what is left. */
    juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int height)
    {
        return area.removeFromTop (juce::jmin (height, area.getHeight()));
    }

    /** Three columns of a third each, the last taking the remainder. */
    std::array<juce::Rectangle<int>, 3> thirds (juce::Rectangle<int> line)
    {
        // Each of the first two columns gets the floored third, and the last gets what is left; a
        // width of 100 gives 33, 33 and 34.
        const int w = line.getWidth() / 3;
        return { line.removeFromLeft (w), line.removeFromLeft (w), line };
    }
}

//==============================================================================
juce::String formatPlayTime (double seconds)
{
    // Negative times show as 0:00, and fractions are dropped; 125.7 gives 2:05. Minutes never wrap
    // into hours, so 3725 gives 62:05.
    const auto whole = (juce::int64) std::floor (juce::jmax (0.0, seconds));
    return juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}

namespace AutomationPanelText
{
    juce::String status (bool playing, double seconds)
    {
        if (! playing)
            return "Stopped";

        // Seconds keep one decimal and are padded to four characters; 63.5 gives minutes 1 and
        // rest "03.5", so the text is "Playing  1:03.5s".
        const double t = juce::jmax (0.0, seconds);
        const auto minutes = (int) std::floor (t / 60.0);
        const auto rest = juce::String (t - 60.0 * minutes, 1).paddedLeft ('0', 4);
        return "Playing  " + juce::String (minutes) + ":" + rest + "s";
    }

    juce::String armSummary (int channels, int buses, bool master)
    {
        // The channel count is always shown; buses appear only when at least one is armed. For
        // example, (3, 2, true) gives "3 ch / 2 bus / M armed", and (0, 0, false) gives "0 ch
        // armed".
        auto text = juce::String (channels) + " ch";

        if (buses > 0)
            text << " / " << buses << " bus";

        if (master)
            text << " / M";

        return text + " armed";
    }

    juce::String undoConfirmation (const AutomationSurface::UndoOffer& offer)
    {
        // A locked pass is reported before an empty run, so a locked pass with nothing recorded
        // still says it is locked.
        if (offer.passLocked)
            return "That pass is locked, so nothing will be removed.";

        if (offer.controlCount == 0)
            return "That run recorded nothing, so nothing will be removed.";

        // The pass's own name is used only for a real index with a non-empty name.
        const auto passName = offer.passIndex >= 0 && offer.passName.isNotEmpty() ? offer.passName
                                                                                   : juce::String ("the recorded pass");

        // One control from 65 s to 130 s reads "1 control recorded between 1:05 and 2:10 will be
        // removed from Pass 1."
        return juce::String (offer.controlCount)
             + (offer.controlCount == 1 ? " control recorded between " : " controls recorded between ")
             + formatPlayTime (offer.start) + " and " + formatPlayTime (offer.end)
             + " will be removed from " + passName + ".";
    }

    int shownMode (int mode) noexcept
    {
        // Clamps unknown modes to 0 (OFF), which also keeps the captions lookup below in range.
        return mode >= 0 && mode <= 2 ? mode : 0;
    }

    juce::String modeCaption (int mode)
    {
        static const char* const captions[] { "OFF", "AUTO ON", "RECORDING" };
        return captions[shownMode (mode)];
    }
}

//==============================================================================
AutomationSectionComponent::PassRowComponent::PassRowComponent (int passIndex, AutomationSurface automationToEdit,
                                                                const AutomationPass& pass,
                                                                std::function<void()> changed)
    : index (passIndex), automation (automationToEdit), onChanged (std::move (changed)),
      name (pass.name), mode (pass.mode), locked (pass.locked)
{
    // The row keeps the name, mode and lock state of the pass as copied when it was built. It is
    // never refreshed; every change rebuilds the rows instead.
    setComponentID ("passRow" + juce::String (index));

    nameLabel.setComponentID ("name");
    nameLabel.setText (name, juce::dontSendNotification);
    nameLabel.setFont (juce::Font (11.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, ConsoleColours::textBright);
    nameLabel.setJustificationType (juce::Justification::centredLeft);
    nameLabel.setEditable (true, false, false);   // a single click edits; losing focus keeps the edit
    nameLabel.onTextChange = [this]
    {
        // A locked pass takes a new name too; a rename changes no revision.
        automation.renamePass (index, nameLabel.getText());
    };

    modeButton.setComponentID ("mode");
    modeButton.setButtonText (AutomationPanelText::modeCaption (mode));
    styleButton (modeButton, modeColour (mode), ConsoleColours::textBright);
    modeButton.setEnabled (! locked);
    modeButton.onClick = [this]
    {
        // Cycles 0, 1, 2, then back to 0, starting from the row's copy of the mode; an
        // out-of-range mode counts as 0 and goes to 1.
        const int next = (AutomationPanelText::shownMode (mode) + 1) % 3;
        automation.setPassMode (index, next);   // refused while locked
        onChanged();
    };

    lockButton.setComponentID ("lock");
    lockButton.setButtonText (locked ? "Locked" : "Lock");
    styleButton (lockButton, locked ? PanelColours::lockOn() : ConsoleColours::control, ConsoleColours::textDim);
    // Toggles against the lock state copied into the row, which the rebuild after onChanged then
    // replaces.
    lockButton.onClick = [this]
    {
        automation.setPassLocked (index, ! locked);   // locking also turns the pass to AUTO ON
        onChanged();
    };

    removeButton.setComponentID ("remove");
    removeButton.setButtonText ("X");
    styleButton (removeButton, PanelColours::remove(), ConsoleColours::textBright);
    // Remove and mode are disabled on a locked pass, while Clear stays enabled.
    removeButton.setEnabled (! locked);
    removeButton.onClick = [this]
    {
        automation.removePass (index);
        onChanged();
    };

    clearButton.setComponentID ("clear");
    clearButton.setButtonText ("Clear");
    styleButton (clearButton, ConsoleColours::control, ConsoleColours::textDim);
    clearButton.onClick = [this]
    {
        automation.clearPass (index);
        onChanged();
    };

    for (auto* child : std::initializer_list<juce::Component*> { &nameLabel, &modeButton, &lockButton, &removeButton, &clearButton })
        addAndMakeVisible (child);
}

AutomationSectionComponent::PassRowComponent::~PassRowComponent() = default;

void AutomationSectionComponent::PassRowComponent::paint (juce::Graphics& g)
{
    // The box is inset by a pixel on each side, so the 1-pixel outline is not cut off at the row's
    // edges.
    const auto box = juce::Rectangle<float> (1.0f, 1.0f, (float) getWidth() - 2.0f, (float) getHeight() - 2.0f);
    g.setColour (PanelColours::rowFill());
    g.fillRoundedRectangle (box, 4.0f);
    g.setColour (PanelColours::rowOutline());
    g.drawRoundedRectangle (box, 4.0f, 1.0f);
}

void AutomationSectionComponent::PassRowComponent::resized()
{
    // This lays out a 22-pixel top line, with a square remove button on the right and the name
    // filling the rest, then a 2-pixel gap, then a 22-pixel line of mode, lock and clear in
    // thirds.
    auto area = getLocalBounds().reduced (2);
    auto top = takeTop (area, 22);
    removeButton.setBounds (top.removeFromRight (22).reduced (1));
    nameLabel.setBounds (top);
    takeTop (area, 2);
    const auto columns = thirds (takeTop (area, 22));
    modeButton.setBounds (columns[0].reduced (1));
    lockButton.setBounds (columns[1].reduced (1));
    clearButton.setBounds (columns[2].reduced (1));
}

//==============================================================================
AutomationSectionComponent::AutomationSectionComponent()
{
    titleLabel.setComponentID ("title");
    statusLabel.setComponentID ("status");
    armSummaryLabel.setComponentID ("armSummary");
    newPassButton.setComponentID ("newPass");
    armAllButton.setComponentID ("armAll");
    disarmAllButton.setComponentID ("disarmAll");
    undoRecButton.setComponentID ("undoRec");
    viewport.setComponentID ("passList");
}

AutomationSectionComponent::~AutomationSectionComponent()
{
    // Detaches the content from the viewport (the viewport does not own it) and the rows from the
    // content before the rows are freed.
    viewport.setViewedComponent (nullptr, false);
    content.removeAllChildren();
    rows.clear();
}

// All styling and wiring lives here rather than in the constructor, so it is applied again on each
// call, and the rows and status are rebuilt for the new surface.
void AutomationSectionComponent::setAutomation (AutomationSurface automationToShow)
{
    automation = automationToShow;

    titleLabel.setText ("AUTOMATION", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, ConsoleColours::gold);
    titleLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (titleLabel);

    statusLabel.setFont (juce::Font (10.0f));
    statusLabel.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    statusLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (statusLabel);

    for (auto* button : { &newPassButton, &armAllButton, &disarmAllButton, &undoRecButton })
    {
        styleButton (*button, PanelColours::headerButton(), ConsoleColours::textBright);
        addAndMakeVisible (button);
    }

    newPassButton.onClick = [this] { addNewPass(); };
    armAllButton.onClick = [this] { armAll(); };
    disarmAllButton.onClick = [this] { disarmAll(); };
    undoRecButton.onClick = [this] { confirmUndo(); };

    armSummaryLabel.setFont (juce::Font (10.0f));
    armSummaryLabel.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    armSummaryLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (armSummaryLabel);

    // The content is a member, so the viewport must not delete it; only the vertical scroll bar is
    // shown.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);

    rebuildPassRows();
    updateStatus();
}

void AutomationSectionComponent::rebuildPassRows()
{
    // Every row is discarded and rebuilt, so a row's index always matches its pass's position in
    // the latest copy; with no automation the list stays empty.
    content.removeAllChildren();
    rows.clear();

    if (! automation)
        return;

    const auto passes = automation.copyPasses();
    // The content is exactly as tall as the rows, for example 3 passes make it three rowHeights
    // tall, so the viewport scrolls only over real rows.
    content.setSize (rowWidth, rowHeight * (int) passes.size());

    // A row posts its change, so that it is not deleted inside its own button handler.
    const auto changed = [safe = juce::Component::SafePointer<AutomationSectionComponent> (this)]
    {
        // The posted call checks the SafePointer, so a panel deleted before the message arrives is
        // skipped.
        juce::MessageManager::callAsync ([safe]
        {
            if (safe != nullptr)
                safe->passesEdited();
        });
    };

    for (size_t i = 0; i < passes.size(); ++i)
    {
        auto row = std::make_unique<PassRowComponent> ((int) i, automation, passes[i], changed);
        row->setBounds (0, rowHeight * (int) i, rowWidth, rowHeight);
        content.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }
}

void AutomationSectionComponent::updateStatus()
{
    if (! automation)
        return;

    const auto now = automation.status();
    const bool playing = now.playing;
    statusLabel.setText (AutomationPanelText::status (playing, now.seconds), juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, playing ? ConsoleColours::gold : ConsoleColours::textDim);

    int channels = 0, buses = 0;

    // At most 32 channels are counted, and the bus count is fixed at 8.
    for (int i = 0; i < juce::jlimit (0, 32, channelCount); ++i)
        channels += automation.channelArmed (i) ? 1 : 0;

    for (int b = 0; b < 8; ++b)
        buses += automation.busArmed (b) ? 1 : 0;

    armSummaryLabel.setText (AutomationPanelText::armSummary (channels, buses, automation.masterArmed()),
                             juce::dontSendNotification);

    // Without an undo available, the button is disabled and its text dimmed in both states.
    const bool undoable = now.undoAvailable;
    undoRecButton.setEnabled (undoable);
    undoRecButton.setColour (juce::TextButton::textColourOffId, undoable ? ConsoleColours::textBright : ConsoleColours::textDim);
    undoRecButton.setColour (juce::TextButton::textColourOnId, undoable ? ConsoleColours::textBright : ConsoleColours::textDim);
}

void AutomationSectionComponent::paint (juce::Graphics& g)
{
    g.fillAll (ConsoleColours::panel);
    g.setColour (PanelColours::border());
    g.drawRect (getLocalBounds(), 1);
}

void AutomationSectionComponent::resized()
{
    // This stacks the title, status, a line of arm, disarm and undo in thirds, the arm summary and
    // the new-pass button, with the viewport taking all the height that is left.
    auto area = getLocalBounds().reduced (4);
    titleLabel.setBounds (takeTop (area, 22));
    takeTop (area, 2);
    statusLabel.setBounds (takeTop (area, 16));
    takeTop (area, 4);

    const auto columns = thirds (takeTop (area, 22));
    armAllButton.setBounds (columns[0].reduced (2, 0));
    disarmAllButton.setBounds (columns[1].reduced (2, 0));
    undoRecButton.setBounds (columns[2].reduced (2, 0));

    armSummaryLabel.setBounds (takeTop (area, 16));
    takeTop (area, 4);
    newPassButton.setBounds (takeTop (area, 24).reduced (4, 0));
    takeTop (area, 6);
    viewport.setBounds (area);
}

//==============================================================================
void AutomationSectionComponent::passesEdited()
{
    // Rebuilds first, so that listeners of onPassesChanged see rows that match the passes.
    rebuildPassRows();
    notifyPassesChanged();
}

void AutomationSectionComponent::notifyPassesChanged()
{
    if (onPassesChanged)
        onPassesChanged();
}

void AutomationSectionComponent::addNewPass()
{
    if (! automation)
        return;

    automation.addPass();   // named "Pass " + the new count
    passesEdited();
}

void AutomationSectionComponent::armAll()
{
    if (! automation)
        return;

    // Arming changes nothing the rows show, so the listeners are told without a rebuild.
    automation.armAll (channelCount);
    notifyPassesChanged();
}

void AutomationSectionComponent::disarmAll()
{
    if (! automation)
        return;

    automation.disarmAll();
    notifyPassesChanged();
}

void AutomationSectionComponent::confirmUndo()
{
    if (! automation)
        return;

    const auto offer = automation.undoOffer();

    // With no run to undo, no box is shown.
    if (! offer.available)
        return;

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::NoIcon)
                             .withTitle ("Undo Recording")
                             .withMessage (AutomationPanelText::undoConfirmation (offer))
                             .withButton ("Undo Recording")
                             .withButton ("Cancel")
                             .withAssociatedComponent (this);

    // The undo runs after the box has closed, and only while the panel lives.
    juce::AlertWindow::showAsync (options, [safe = juce::Component::SafePointer<AutomationSectionComponent> (this)] (int result)
    {
        // Result 1 is the first button, "Undo Recording"; Cancel or closing the box leaves
        // everything as it is.
        if (result != 1)
            return;

        // Posted a second time so that the undo happens once the box has gone, and only if the
        // panel still exists.
        juce::MessageManager::callAsync ([safe]
        {
            if (safe != nullptr)
                safe->undoLastRun();
        });
    });
}

void AutomationSectionComponent::undoLastRun()
{
    if (! automation)
        return;

    automation.undoLastRun();
    notifyPassesChanged();

    // Keyboard focus goes to the nearest component, starting with the panel itself and walking up
    // through its parents, that wants focus and is enabled; if none qualifies, focus is left as it
    // is.
    for (auto* c = static_cast<juce::Component*> (this); c != nullptr; c = c->getParentComponent())
    {
        if (c->getWantsKeyboardFocus() && c->isEnabled())
        {
            c->grabKeyboardFocus();
            break;
        }
    }
}
