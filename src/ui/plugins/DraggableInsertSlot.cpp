/*
 * The insert slot's button both starts and receives drags of a slot address. A left press clears
 * the drag flag and goes on to the button. Once the pointer leaves the threshold on a slot holding
 * a plug-in, the nearest parent DragAndDropContainer drags a snapshot of the button with its
 * description text. After a started drag, mouseUp only restores the look and never clicks.
 * Incoming insert drags outline the button while they hover, and a drop from another slot reports
 * both addresses and the Alt state to onInsertMove.
 */
#include "DraggableInsertSlot.h"

#include "ui/controls/AltActions.h"
#include "ui/controls/ConsoleColours.h"

DraggableInsertSlot::DraggableInsertSlot() = default;

void DraggableInsertSlot::setSlotColours (juce::Colour button, juce::Colour textColour)
{
    // The first call always applies, because slotColoursSet starts false, even when the colours
    // equal the members' defaults.
    if (slotColoursSet && button == slotButtonColour && textColour == slotTextColour)
        return;

    slotColoursSet = true;
    slotButtonColour = button;
    slotTextColour = textColour;
    // On and off get the same colours, so a toggled state never changes the look.
    setColour (juce::TextButton::buttonColourId, button);
    setColour (juce::TextButton::buttonOnColourId, button);
    setColour (juce::TextButton::textColourOffId, textColour);
    setColour (juce::TextButton::textColourOnId, textColour);
}

void DraggableInsertSlot::mouseDown (const juce::MouseEvent& e)
{
    // This runs even for a right press, which then stops here, so a right click neither starts a
    // drag nor reaches the button's click handling.
    if (onMouseDown)
        onMouseDown (e);

    if (e.mods.isRightButtonDown())
        return;

    // Cleared on each left press, so a drag from the previous gesture cannot suppress this press's
    // click.
    dragStarted = false;
    juce::TextButton::mouseDown (e);
}

void DraggableInsertSlot::mouseDrag (const juce::MouseEvent& e)
{
    if (! hasPlugin || e.mods.isRightButtonDown())
        return;

    // Rounded before comparing: a move of 5.4 px gives 5 and does not start a drag, while 5.6 px
    // gives 6 and does.
    const auto distance = juce::roundToInt (e.position.getDistanceFrom (e.mouseDownPosition));

    if (dragStarted || distance <= dragThresholdPx)
        return;

    // Set before the container lookup, so even without a container mouseUp treats the gesture as a
    // drag and no click follows.
    dragStarted = true;

    auto* container = juce::DragAndDropContainer::findParentDragContainerFor (this);

    if (container == nullptr)
        return;

    const auto snapshot = createComponentSnapshot (getLocalBounds(), true, 1.0f);
    // The final true lets the drag reach other JUCE windows; the payload is the text built by
    // InsertDragDescription::toString.
    container->startDragging (getDescription().toString(), this, juce::ScaledImage (snapshot, 1.0), true);
}

void DraggableInsertSlot::mouseUp (const juce::MouseEvent& e)
{
    // Skipping the button's mouseUp after a drag stops onClick; setting the state directly keeps
    // the button from staying drawn as pressed.
    if (! dragStarted)
        juce::TextButton::mouseUp (e);
    else
        setState (isMouseOver() ? juce::Button::buttonOver : juce::Button::buttonNormal);

    dragStarted = false;
}

bool DraggableInsertSlot::isInterestedInDragSource (const SourceDetails& details)
{
    // Any text with the prefix is accepted here; malformed text is only rejected by parse in
    // itemDropped.
    return InsertDragDescription::isInsertDrag (details.description.toString());
}

void DraggableInsertSlot::itemDragEnter (const SourceDetails&)
{
    dropHighlight = true;
    repaint();
}

void DraggableInsertSlot::itemDragExit (const SourceDetails&)
{
    dropHighlight = false;
    repaint();
}

void DraggableInsertSlot::itemDropped (const SourceDetails& details)
{
    // The outline is cleared before any early return, so it never stays on after a drop, including
    // a rejected one.
    dropHighlight = false;
    repaint();

    const auto source = InsertDragDescription::parse (details.description.toString());

    // A drop onto its own slot does nothing, and so does text with fewer than four fields, such as
    // "INSERT:0:2".
    if (! source.has_value() || *source == getDescription())
        return;

    // Alt is read when the drop happens, not when the drag started.
    const auto copy = AltActions::isAltActionHeld();

    if (onInsertMove)
        onInsertMove (source->locationType, source->stripIndex, source->slotIndex,
                      locationType, stripIndex, slotIndex, copy);
}

void DraggableInsertSlot::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    juce::TextButton::paintButton (g, highlighted, down);

    // The stripe is inset one pixel at top and bottom: a 24 px button gets a 22 px stripe from y =
    // 1, and heights of 0 to 2 still give 1 px.
    const auto stripeHeight = (float) juce::jmax (getHeight() - 2, 1);

    // A marker of 1 draws 3 px in gold, 2 or more draws 5 px in the locked colour, and 0 or
    // negative values draw nothing.
    if (marker == 1)
    {
        g.setColour (ConsoleColours::gold);
        g.fillRect (0.0f, 1.0f, 3.0f, stripeHeight);
    }
    else if (marker >= 2)
    {
        g.setColour (lockedMarkerColour);
        g.fillRect (0.0f, 1.0f, 5.0f, stripeHeight);
    }

    // The outline is drawn last so it sits over both the stripe and the button face.
    if (dropHighlight)
    {
        g.setColour (dropHighlightColour);
        g.drawRect (getLocalBounds(), 2);
    }
}
