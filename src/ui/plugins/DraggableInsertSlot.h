#pragma once

#include "InsertDragDescription.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The button of one insert slot: names the hosted plug-in, carries the
    automation marker stripe of its slot, can be dragged onto another slot
    when it holds a plug-in (Alt at the drop copies), and accepts such drags.
    Text, colours, tooltip and click handler are set by the owning strip. */
class DraggableInsertSlot : public juce::TextButton,
                            public juce::DragAndDropTarget
{
public:
    DraggableInsertSlot();

    /** A drag starts once the pointer is more than this far from the press
        (distance rounded to whole pixels). */
    static constexpr int dragThresholdPx = 5;

    static inline const juce::Colour lockedMarkerColour { 0xFF5A9AD4 };
    static inline const juce::Colour dropHighlightColour { 0x73DDAA00 };

    InsertLocationType locationType = InsertLocationType::channel;
    int stripIndex = 0;
    int slotIndex = 0;

    /** The slot hosts a plug-in; only such a slot can be dragged. */
    bool hasPlugin = false;

    /** Automation marker: 0 none, 1 gold stripe (recorded moves), 2 (or more)
        blue stripe (moves in a locked pass). The owner repaints on a change. */
    int marker = 0;

    /** Called first on every press (the strips open the slot menu on a right click). */
    std::function<void (const juce::MouseEvent&)> onMouseDown;

    /** An insert drag from another slot was dropped here. */
    std::function<void (InsertLocationType srcType, int srcStrip, int srcSlot,
                        InsertLocationType dstType, int dstStrip, int dstSlot, bool copy)> onInsertMove;

    /** Button colour (off and on) and text colour (off and on); a call with
        the colours already set changes nothing. */
    void setSlotColours (juce::Colour button, juce::Colour textColour);

    InsertDragDescription getDescription() const { return { locationType, stripIndex, slotIndex }; }
    bool isDropHighlighted() const noexcept { return dropHighlight; }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    bool isInterestedInDragSource (const SourceDetails&) override;
    void itemDragEnter (const SourceDetails&) override;
    void itemDragExit (const SourceDetails&) override;
    void itemDropped (const SourceDetails&) override;

    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

private:
    bool dragStarted = false;
    bool dropHighlight = false;

    // The colours of the last setSlotColours, kept so that the refresh
    // compares two colours instead of looking up four colour properties.
    bool slotColoursSet = false;
    juce::Colour slotButtonColour, slotTextColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DraggableInsertSlot)
};
