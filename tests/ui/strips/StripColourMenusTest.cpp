/*
 * Tests the strip colour menus. The popup is built with one item per palette colour, each carrying
 * a swatch component. applyChannelColour and applyBusColour write the chosen item into the console
 * model: item ids run 1 to 12 and become colour index id minus one. A result of 0, as from a
 * dismissed menu, changes nothing. A stereo or full stereo link spreads a channel pick to its
 * partner, and opening a menu calls the focus callback before any choice.
 */
#include "console/ConsoleProcessor.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/strips/StripColourMenus.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <gtest/gtest.h>

/*  The strip colour menus: the twelve swatches with the current one
    outlined, picks that colour a linked partner too, dismissal, and the
    focus move on opening. */

namespace
{
    // One menu item as the tests see it: its id, its text and its swatch, or null when the custom
    // component is not a swatch.
    struct MenuItemView
    {
        int id;
        juce::String text;
        ColourSwatchMenuItem* swatch;
    };

    // Walks the menu's top level only. The swatch pointers stay owned by the menu, so the menu
    // must outlive the returned items.
    std::vector<MenuItemView> itemsOf (const juce::PopupMenu& menu)
    {
        std::vector<MenuItemView> items;

        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            items.push_back ({ it.getItem().itemID, it.getItem().text,
                               dynamic_cast<ColourSwatchMenuItem*> (it.getItem().customComponent.get()) });

        return items;
    }
}

TEST (StripColourMenus, TwelveSwatchesWithTheCurrentOneOutlined)
{
    const auto menu = StripColourMenus::buildMenu (7);   // owns the swatches
    const auto items = itemsOf (menu);
    ASSERT_EQ (items.size(), 12u);

    for (int i = 0; i < 12; ++i)
    {
        // Item ids are the colour index plus one, because a popup menu result of 0 means nothing
        // was picked.
        EXPECT_EQ (items[(size_t) i].id, i + 1);
        EXPECT_EQ (items[(size_t) i].text, stripColourName (i));
        ASSERT_NE (items[(size_t) i].swatch, nullptr);
        EXPECT_EQ (items[(size_t) i].swatch->colour, stripColourPalette (i));
        EXPECT_EQ (items[(size_t) i].swatch->isCurrent, i == 7) << i;   // Blue only
        EXPECT_EQ (items[(size_t) i].swatch->getWidth(), 120);
        EXPECT_EQ (items[(size_t) i].swatch->getHeight(), 14);
    }

    // The outline of the current swatch is drawn in cream over the colour.
    const auto current = GuiTest::snapshot (*items[7].swatch), other = GuiTest::snapshot (*items[6].swatch);
    GuiTest::SnapshotOnFailure keep (current, "current");
    // At (60, 7) both swatches show their own fill within a tolerance of 6. At (60, 4) only the
    // current one differs: its red goes above 160 from the cream outline.
    EXPECT_TRUE (GuiTest::pixelNear (current, 60, 7, stripColourPalette (7), 6));
    EXPECT_TRUE (GuiTest::pixelNear (other, 60, 7, stripColourPalette (6), 6));
    const auto ring = current.getPixelAt (60, 4);
    EXPECT_GT (ring.getRed(), 160) << ring.toDisplayString (true).toStdString();
    EXPECT_TRUE (GuiTest::pixelNear (other, 60, 4, stripColourPalette (6), 6));
}

TEST (StripColourMenus, PicksColourALinkedPartnerAndDismissalChangesNothing)
{
    ConsoleProcessor engine;
    auto& model = engine.getConsoleModel();
    StripColourMenus menus;
    // The menus act on the engine's model through the surface. onColourChanged counts each pick
    // that is applied.
    menus.surface = ConsoleSurface (engine);
    int repaints = 0;
    menus.onColourChanged = [&] { ++repaints; };

    model.stereoLink[1] = true;   // channels 3 and 4 (indices 2 and 3)
    menus.applyChannelColour (3, 7);   // "Teal"
    // Item 7 becomes index 6, and the stereo link copies it from channel 3 to its partner, channel
    // 2.
    EXPECT_EQ (model.channels[3].colourIndex, 6);
    EXPECT_EQ (model.channels[2].colourIndex, 6);

    model.stereoLink[1] = false;
    // A full link spreads a pick the same way, here from channel 2 to channel 3.
    model.stereoFullLink[1] = true;
    menus.applyChannelColour (2, 2);
    EXPECT_EQ (model.channels[2].colourIndex, 1);
    EXPECT_EQ (model.channels[3].colourIndex, 1);

    menus.applyChannelColour (5, 9);   // unlinked: that channel only
    EXPECT_EQ (model.channels[5].colourIndex, 8);
    // The neighbour keeps its index 0.
    EXPECT_EQ (model.channels[4].colourIndex, 0);

    menus.applyBusColour (6, 12);
    EXPECT_EQ (model.buses[6].colourIndex, 11);
    // Four applies give four repaint calls, one per pick even when a link changes two channels.
    EXPECT_EQ (repaints, 4);

    // A result of 0 leaves both colours and the repaint count as they were.
    menus.applyChannelColour (5, 0);
    menus.applyBusColour (6, 0);
    EXPECT_EQ (model.channels[5].colourIndex, 8);
    EXPECT_EQ (model.buses[6].colourIndex, 11);
    EXPECT_EQ (repaints, 4);
}

TEST (StripColourMenus, OpeningMovesTheFocusEvenWhenDismissed)
{
    ConsoleProcessor engine;
    auto& model = engine.getConsoleModel();
    model.channels[9].colourIndex = 4;
    // A real desktop window gives the popup a parent to open against.
    juce::Component window;
    window.setSize (400, 300);
    window.addToDesktop (0);
    window.setVisible (true);

    StripColourMenus menus;
    menus.surface = ConsoleSurface (engine);
    menus.parent = &window;
    int focused = -1, focusedBus = -1;
    menus.focusChannel = [&] (int c) { focused = c; };
    menus.focusBus = [&] (int b) { focusedBus = b; };

    // The focus callback fires on opening, before any choice. The menu stays open while the loop
    // runs, is then dismissed, and the channel keeps its colour 4.
    menus.showChannelColourMenu (9, window.getScreenBounds().withSize (60, 200));
    EXPECT_EQ (focused, 9);
    MessageLoop::runFor (50);
    juce::PopupMenu::dismissAllActiveMenus();
    MessageLoop::runFor (50);
    EXPECT_EQ (model.channels[9].colourIndex, 4);

    // The bus menu works the same way: focus moves to bus 2 at once, and dismissal leaves its
    // colour at 0.
    menus.showBusColourMenu (2, window.getScreenBounds().withSize (60, 200));
    EXPECT_EQ (focusedBus, 2);
    juce::PopupMenu::dismissAllActiveMenus();
    MessageLoop::runFor (50);
    EXPECT_EQ (model.buses[2].colourIndex, 0);
    window.removeFromDesktop();
}

TEST (StripColourMenusGallery, OpenMenu)
{
    VintageLookAndFeel look;
    const auto menu = StripColourMenus::buildMenu (7);
    // The image holds twelve 14-pixel rows plus 4 pixels above and below, so it is 140 by 176.
    const int w = 140, itemHeight = 14;
    juce::Image image (juce::Image::ARGB, w, 12 * itemHeight + 8, true);
    {
        juce::Graphics g (image);
        look.drawPopupMenuBackground (g, image.getWidth(), image.getHeight());
        int y = 4;

        for (const auto& item : itemsOf (menu))
        {
            // Each swatch is sized to the width less 20 and drawn 10 pixels in, with rows stacked
            // from y = 4.
            item.swatch->setSize (w - 20, itemHeight);
            const auto swatch = GuiTest::snapshot (*item.swatch);
            g.setOpacity (1.0f);
            g.drawImageAt (swatch, 10, y);
            y += itemHeight;
        }
    }

    // The test fails if the PNG cannot be written to the gallery folder.
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("colour-menu.png")));
}
