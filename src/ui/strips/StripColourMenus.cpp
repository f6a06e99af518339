/*
 * Builds and shows the colour pop-up menus for channel and bus strips and applies the chosen
 * colour through the console surface. buildMenu makes one swatch item per palette colour, with
 * item IDs one above the colour index so that a result of 0 always means the menu was dismissed.
 * show opens the menu asynchronously and guards the result callback with a weak pointer to the
 * alive token, so a menu that closes after this object is gone does nothing. The two show entry
 * points check the index, move the focus first and pass the result to applyChannelColour or
 * applyBusColour, which write the colour and then call onColourChanged.
 */
#include "StripColourMenus.h"

#include "ui/controls/ConsoleColours.h"
#include "engine/ConsoleModel.h"

ColourSwatchMenuItem::ColourSwatchMenuItem (juce::Colour c, bool current)
    : juce::PopupMenu::CustomComponent (true), colour (c), isCurrent (current)
{
    // Sized up front to the same size getIdealSize reports.
    setSize (idealWidth, idealHeight);
}

void ColourSwatchMenuItem::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    // The swatch is inset 4 px at the sides and 3 px top and bottom; for a 120 x 14 item it is 112
    // x 8 at (4, 3). jmax keeps the size from going negative on a very small item.
    const juce::Rectangle<float> swatch (4.0f, 3.0f, juce::jmax (0.0f, w - 8.0f), juce::jmax (0.0f, h - 6.0f));

    g.setColour (colour);
    g.fillRoundedRectangle (swatch, 2.0f);
    g.setColour (ConsoleColours::outline.withAlpha (0.7f));
    g.drawRoundedRectangle (swatch, 2.0f, 1.0f);

    if (isCurrent)
    {
        g.setColour (ConsoleColours::textBright.withAlpha (0.9f));
        // The current colour's ring sits one pixel further in with a 2 px stroke: 110 x 6 at (5,
        // 4) on a 120 x 14 item.
        g.drawRoundedRectangle ({ 5.0f, 4.0f, juce::jmax (0.0f, w - 10.0f), juce::jmax (0.0f, h - 8.0f) }, 2.0f, 2.0f);
    }
}

void ColourSwatchMenuItem::mouseUp (const juce::MouseEvent&)
{
    // A release over the swatch selects the item and closes the menu with its ID.
    triggerMenuItem();
}

void ColourSwatchMenuItem::getIdealSize (int& w, int& h)
{
    w = idealWidth;
    h = idealHeight;
}

//==============================================================================
juce::PopupMenu StripColourMenus::buildMenu (int currentIndex)
{
    juce::PopupMenu menu;

    for (int i = 0; i < stripColourCount; ++i)
    {
        juce::PopupMenu::Item item (stripColourName (i));
        // IDs start at 1 because the menu reports 0 when dismissed; colour index i is item i + 1.
        item.itemID = i + 1;
        item.customComponent = new ColourSwatchMenuItem (stripColourPalette (i), currentIndex == i);
        menu.addItem (item);
    }

    return menu;
}

void StripColourMenus::show (int currentIndex, juce::Rectangle<int> stripScreenBounds, std::function<void (int)> onResult)
{
    auto options = juce::PopupMenu::Options().withTargetScreenArea (stripScreenBounds);

    if (parent != nullptr)
        options = options.withTargetComponent (parent).withParentComponent (parent).withTargetScreenArea (stripScreenBounds);

    // Only a weak reference enters the callback; once this object is destroyed the shared token is
    // released and lock() fails.
    std::weak_ptr<StripColourMenus*> weak = alive;
    buildMenu (currentIndex).showMenuAsync (options, [weak, onResult] (int result)
    {
        if (auto owner = weak.lock(); owner != nullptr && *owner != nullptr)
            onResult (result);
    });
}

void StripColourMenus::showChannelColourMenu (int channel, juce::Rectangle<int> stripScreenBounds)
{
    if (! surface || ! juce::isPositiveAndBelow (channel, 32))
        return;

    if (focusChannel)
        focusChannel (channel);

    show (surface.model().channels[channel].colourIndex, stripScreenBounds,
          [this, channel] (int r) { applyChannelColour (channel, r); });
}

void StripColourMenus::showBusColourMenu (int bus, juce::Rectangle<int> stripScreenBounds)
{
    if (! surface || ! juce::isPositiveAndBelow (bus, 8))
        return;

    if (focusBus)
        focusBus (bus);

    show (surface.model().buses[bus].colourIndex, stripScreenBounds, [this, bus] (int r) { applyBusColour (bus, r); });
}

void StripColourMenus::applyChannelColour (int channel, int menuResult)
{
    if (! surface || menuResult <= 0 || menuResult > stripColourCount || ! juce::isPositiveAndBelow (channel, 32))
        return;

    // The menu ID is one above the palette index: a result of 3 stores colour 2.
    surface.setChannelColour (channel, menuResult - 1);
    const auto pair = channel / 2;

    // A stereo-linked partner takes the same colour; channel ^ 1 flips the lowest bit, so channel
    // 5 (pair 2) also colours channel 4.
    if (surface.model().stereoLink[pair] || surface.model().stereoFullLink[pair])
        surface.setChannelColour (channel ^ 1, menuResult - 1);

    if (onColourChanged)
        onColourChanged();
}

void StripColourMenus::applyBusColour (int bus, int menuResult)
{
    if (! surface || menuResult <= 0 || menuResult > stripColourCount || ! juce::isPositiveAndBelow (bus, 8))
        return;

    surface.setBusColour (bus, menuResult - 1);

    if (onColourChanged)
        onColourChanged();
}
