#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "console/ConsoleSurface.h"

#include <functional>

/** One strip colour shown as a swatch in a colour menu; the strip's current
    colour is outlined. */
class ColourSwatchMenuItem : public juce::PopupMenu::CustomComponent
{
public:
    ColourSwatchMenuItem (juce::Colour colour, bool isCurrent);

    void paint (juce::Graphics&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void getIdealSize (int& idealWidth, int& idealHeight) override;

    const juce::Colour colour;
    const bool isCurrent;

    static constexpr int idealWidth = 120, idealHeight = 14;
};

/** The pop-up menus that colour channel and bus strips with the twelve
    palette colours. The editor wires the engine, the focus moves, the menu's
    parent and the repaint. Message thread only. */
class StripColourMenus
{
public:
    StripColourMenus() = default;

    /** The twelve swatches; item i + 1 is palette colour i. */
    static juce::PopupMenu buildMenu (int currentIndex);

    /** Shows a channel's menu over the strip's screen area; the focus moves
        to the channel first. */
    void showChannelColourMenu (int channel, juce::Rectangle<int> stripScreenBounds);
    void showBusColourMenu (int bus, juce::Rectangle<int> stripScreenBounds);

    /** A menu result: 0 or less (dismissed) changes nothing; else the
        colour r - 1, given to a linked partner too. */
    void applyChannelColour (int channel, int menuResult);
    void applyBusColour (int bus, int menuResult);

    ConsoleSurface surface;
    juce::Component* parent = nullptr;
    std::function<void (int channel)> focusChannel;
    std::function<void (int bus)> focusBus;
    std::function<void()> onColourChanged;

private:
    void show (int currentIndex, juce::Rectangle<int> stripScreenBounds, std::function<void (int)> onResult);
    std::shared_ptr<StripColourMenus*> alive = std::make_shared<StripColourMenus*> (this);   // expires with this object

    JUCE_DECLARE_NON_COPYABLE (StripColourMenus)
};
