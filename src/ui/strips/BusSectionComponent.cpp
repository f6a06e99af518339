/*
 * Builds the bus side panel: a title row over a viewport whose content holds the eight bus strips
 * side by side at a fixed width. The viewport's own bars stay hidden, and two scroll bars owned by
 * the section scroll it instead. The constructor relays every strip callback to the section
 * callback of the same kind and checks that callback for null only when it fires, so the owner may
 * assign callbacks after construction. resized places the bars and viewport, clamps the view
 * position and sets the bars' ranges. mouseWheelMove and scrollBarMoved move the view and update
 * the other side without notification, so neither one triggers the other.
 */
#include "BusSectionComponent.h"

#include "ui/controls/ConsoleColours.h"

#include "engine/ConsoleModel.h"

BusSectionComponent::BusSectionComponent()
{
    titleLabel.setText ("BUSES", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (10.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, ConsoleColours::gold);
    titleLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (titleLabel);

    // The viewport is told not to delete content, which is a member and is destroyed with this
    // section.
    viewport.setViewedComponent (&content, false);
    // The viewport's own bars stay hidden; verticalBar and horizontalBar are laid out beside it in
    // resized instead.
    viewport.setScrollBarsShown (false, false);
    addAndMakeVisible (viewport);

    for (auto* bar : { &verticalBar, &horizontalBar })
    {
        bar->setRangeLimits (0.0, 1.0);
        bar->addListener (this);
        bar->setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xFF5C4E3E));
        bar->setColour (juce::ScrollBar::trackColourId, ConsoleColours::well);
        addAndMakeVisible (bar);
    }

    for (int i = 0; i < 8; ++i)
    {
        auto& strip = strips[(size_t) i];
        strip.onStripClicked = [this] (int b) { if (onBusClicked) onBusClicked (b); };
        strip.onColourClicked = [this] (int b) { if (onColourClicked) onColourClicked (b); };
        strip.onInsertSlotClicked = [this] (int b, int k) { if (onInsertSlotClicked) onInsertSlotClicked (b, k); };
        strip.onInsertSlotMenu = [this] (int b, int k) { if (onInsertSlotMenu) onInsertSlotMenu (b, k); };
        strip.onInsertMove = [this] (InsertLocationType st, int ss, int sk, InsertLocationType dt, int ds, int dk, bool copy)
        {
            if (onInsertMove) onInsertMove (st, ss, sk, dt, ds, dk, copy);
        };
        strip.onMuteAll = [this] (bool on) { if (onMuteAll) onMuteAll (on); };
        strip.onSoloAll = [this] (bool on) { if (onSoloAll) onSoloAll (on); };
        strip.onArmAll = [this] (bool on) { if (onArmAll) onArmAll (on); };
        strip.onTapeButton = [this] { if (onTapeButton) onTapeButton(); };
        content.addAndMakeVisible (strip);
    }
}

BusSectionComponent::~BusSectionComponent()
{
    verticalBar.removeListener (this);
    horizontalBar.removeListener (this);
}

void BusSectionComponent::setSelectedBus (int bus)
{
    // Marks only the strip whose index equals bus; a value outside 0–7, such as -1, clears every
    // mark.
    for (int i = 0; i < 8; ++i)
        strips[(size_t) i].selected = i == bus;

    repaint();
}

void BusSectionComponent::refreshFromProcessor (const ConsoleModel& model)
{
    for (int e = 0; e < 8; ++e)
    {
        auto& strip = strips[(size_t) e];
        strip.refreshFromProcessor (model.buses[e]);
    }
}

void BusSectionComponent::paint (juce::Graphics& g)
{
    // The one-pixel column at x = 0 draws a divider along the panel's left edge.
    g.fillAll (ConsoleColours::panel.brighter (0.02f));
    g.setColour (juce::Colour (0xFF555555).withAlpha (0.4f));
    g.fillRect (0, 0, 1, getHeight());
}

void BusSectionComponent::resized()
{
    // The title takes up to 16 px and each bar its fixed thickness. With H = 600 and W = 300 the
    // title is 16, the vertical bar 10 wide and the horizontal bar 14 tall, leaving a 290 × 570
    // view; content is then 1280 tall, so the vertical bar shows.
    const int W = getWidth(), H = getHeight();
    const int t = juce::jmin (H, 16);
    int a = H - t;
    titleLabel.setBounds (0, 0, W, t);

    const int v = juce::jmin (W, 10);
    verticalBar.setBounds (0, t, v, a);
    const int h = juce::jmin (a, 14);
    horizontalBar.setBounds (v, t + a - h, W - v, h);
    a -= h;
    viewport.setBounds (v, t, W - v, a);

    // Content is never shorter than minimumContentHeight, and a taller panel stretches every strip
    // to fill it.
    const int contentHeight = juce::jmax (a, minimumContentHeight);
    content.setSize (contentWidth, contentHeight);

    for (int i = 0; i < 8; ++i)
        strips[(size_t) i].setBounds (stripWidth * i, 0, stripWidth, contentHeight);

    // After a resize the old view position can lie past the new end, so it is clamped: content 960
    // wide in a 950 px view allows x only from 0 to 10.
    const int viewW = viewport.getViewWidth(), viewH = viewport.getViewHeight();
    const int x = juce::jlimit (0, juce::jmax (0, contentWidth - viewW), viewport.getViewPositionX());
    const int y = juce::jlimit (0, juce::jmax (0, contentHeight - viewH), viewport.getViewPositionY());
    viewport.setViewPosition (x, y);

    // Each bar shows only when its content overflows, and its range is set without notification so
    // scrollBarMoved does not fire during layout.
    verticalBar.setVisible (contentHeight > viewH);
    if (contentHeight > viewH)
    {
        verticalBar.setRangeLimits (0.0, (double) contentHeight, juce::dontSendNotification);
        verticalBar.setCurrentRange ((double) y, (double) viewH, juce::dontSendNotification);
    }

    horizontalBar.setVisible (viewW < contentWidth);
    if (viewW < contentWidth)
    {
        horizontalBar.setRangeLimits (0.0, (double) contentWidth, juce::dontSendNotification);
        horizontalBar.setCurrentRange ((double) x, (double) viewW, juce::dontSendNotification);
    }
}

void BusSectionComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const int viewW = viewport.getViewWidth(), viewH = viewport.getViewHeight();

    // Shift scrolls vertically. Otherwise the wheel scrolls across the strips, with vertical wheel
    // motion mapped to horizontal through deltaX - deltaY. One unit of delta is 900 px, so deltaY
    // = -0.1 moves the view 90 px right.
    if (e.mods.isShiftDown())
    {
        const int y = juce::jlimit (0, juce::jmax (0, content.getHeight() - viewH),
                                    viewport.getViewPositionY() + juce::roundToInt (-wheel.deltaY * 900.0f));
        viewport.setViewPosition (viewport.getViewPositionX(), y);
        // The bar is moved without notification, or scrollBarMoved would set the view position a
        // second time.
        verticalBar.setCurrentRangeStart ((double) y, juce::dontSendNotification);
    }
    else
    {
        const int x = juce::jlimit (0, juce::jmax (0, contentWidth - viewW),
                                    viewport.getViewPositionX() + juce::roundToInt ((wheel.deltaX - wheel.deltaY) * 900.0f));
        viewport.setViewPosition (x, viewport.getViewPositionY());
        horizontalBar.setCurrentRangeStart ((double) x, juce::dontSendNotification);
    }
}

void BusSectionComponent::scrollBarMoved (juce::ScrollBar* bar, double start)
{
    // Any bar other than verticalBar is treated as the horizontal one, and the start is rounded to
    // whole pixels.
    if (bar == &verticalBar)
        viewport.setViewPosition (viewport.getViewPositionX(), juce::roundToInt (start));
    else
        viewport.setViewPosition (juce::roundToInt (start), viewport.getViewPositionY());
}
