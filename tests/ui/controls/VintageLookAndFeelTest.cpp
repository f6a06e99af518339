/*
 * Checks the console look and feel by painting controls and comparing their pixels with colours
 * worked out from the same formulas. gradientAt recomputes a vertical two-stop gradient at a pixel
 * row. strongestInk finds the pixel of an area that differs most from its background, so text and
 * thin shapes can be checked whatever the antialiasing. paintInto runs one drawing call on a
 * freshly filled image. Backdrop puts one control over the panel colour with the look attached for
 * as long as it lives. The tests cover colour ids, fonts, buttons, toggles, combo boxes, menus,
 * faders, knobs, tooltips, bubbles, alerts and title bars, the findParentEditor walk and wheel
 * forwarding from a knob's value box.
 */
#include "support/FakePluginInstance.h"
#include "support/GuiTestSupport.h"
#include "ui/controls/BypassButton.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ui/controls/VintageRotarySlider.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
    using juce::Colour;

    // Returns the first TextButton among the alert's direct children, or nullptr when there is
    // none. It is used to compare button positions between two alert windows built from the same
    // arguments.
    juce::Button* firstButton (juce::AlertWindow& alert)
    {
        for (auto* child : alert.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                return button;

        return nullptr;
    }

    /** An opaque panel-coloured backdrop holding one control, so snapshots
        show the control over the console's own background. */
    struct Backdrop : public juce::Component
    {
        // The control is stretched over the whole backdrop, so snapshot coordinates are also the
        // control's own coordinates.
        Backdrop (juce::Component& c, int w, int h, VintageLookAndFeel& look) : control (c)
        {
            // Being opaque and filled with the panel colour in paint, the backdrop makes
            // translucent parts of the control blend with the console background instead of with
            // transparent pixels.
            setOpaque (true);
            setLookAndFeel (&look);
            setSize (w, h);
            addAndMakeVisible (control);
            control.setBounds (getLocalBounds());
        }

        // Detaches the look before the component goes. The look belongs to the test fixture, which
        // outlives every backdrop made in a test.
        ~Backdrop() override { setLookAndFeel (nullptr); }

        void paint (juce::Graphics& g) override { g.fillAll (ConsoleColours::panel); }

        // A reference only: each test declares the control before its backdrop, so the control
        // outlives it.
        juce::Component& control;
    };

    /** The colour a vertical two-stop gradient gives at a pixel row. */
    Colour gradientAt (Colour top, float topY, Colour bottom, float bottomY, int row)
    {
        // The colour is taken at the pixel's centre (row + 0.5) and the fraction is clamped to
        // 0..1. Rows above topY give the top colour and rows below bottomY the bottom one.
        // Example: top at 1, bottom at 29, row 15 gives (15.5 - 1) / 28, about 0.52 of the way
        // down.
        return top.interpolatedWith (bottom, juce::jlimit (0.0f, 1.0f, ((float) row + 0.5f - topY) / (bottomY - topY)));
    }

    /** The pixel of an area that differs most from the background: the full
        ink of text or a thin shape, whatever the antialiasing. */
    Colour strongestInk (const juce::Image& image, juce::Rectangle<int> area, Colour background)
    {
        // Starting the distance at -1 makes the first pixel win even when it equals the
        // background, so any non-empty area returns a real pixel of the image. Only an empty area
        // returns the background unchanged.
        Colour best = background;
        int bestDistance = -1;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // The distance is the sum of the three colour channel differences, with alpha
                // ignored. A pure hue change therefore counts as much as a brightness change.
                const auto d = std::abs (c.getRed() - background.getRed()) + std::abs (c.getGreen() - background.getGreen())
                               + std::abs (c.getBlue() - background.getBlue());

                if (d > bestDistance)
                {
                    bestDistance = d;
                    best = c;
                }
            }

        return best;
    }

    juce::Image paintInto (int w, int h, Colour background, const std::function<void (juce::Graphics&)>& painter)
    {
        juce::Image image (juce::Image::ARGB, w, h, true);
        juce::Graphics g (image);
        // The fill makes every pixel opaque and known before the painter runs, so later
        // comparisons are made against that background rather than against transparency.
        g.fillAll (background);
        painter (g);
        return image;
    }

    struct LookTest : public ::testing::Test
    {
        VintageLookAndFeel look;
    };
}

TEST_F (LookTest, SetsTheConsoleColourIds)
{
    // Each colour id is paired with the ARGB value the look must register for it. On failure the
    // id is printed in hex.
    const std::pair<int, juce::uint32> ids[] {
        { juce::ResizableWindow::backgroundColourId, 0xFF2A2A2A }, { juce::Label::textColourId, 0xFFC8C0A8 },
        { juce::ComboBox::backgroundColourId, 0xFF3A3A3A },        { juce::ComboBox::textColourId, 0xFFC8C0A8 },
        { juce::ComboBox::outlineColourId, 0xFF555555 },           { juce::TextButton::buttonColourId, 0xFF3D5C42 },
        { juce::TextButton::textColourOffId, 0xFFE8E0C8 },         { juce::ToggleButton::textColourId, 0xFFC8C0A8 },
        { juce::ToggleButton::tickColourId, 0xFF7FAE86 },          { juce::PopupMenu::backgroundColourId, 0xFF363636 },
        { juce::PopupMenu::textColourId, 0xFFC8C0A8 },             { juce::PopupMenu::highlightedBackgroundColourId, 0xFF3D5C42 },
        { juce::PopupMenu::highlightedTextColourId, 0xFFE8E0C8 },  { juce::ScrollBar::thumbColourId, 0xFF555555 },
        { juce::AlertWindow::backgroundColourId, 0xFF2A2A2A },     { juce::AlertWindow::textColourId, 0xFFC8C0A8 },
        { juce::AlertWindow::outlineColourId, 0x809A7842 },        { juce::TooltipWindow::backgroundColourId, 0xFF2A2A2A },
        { juce::TooltipWindow::textColourId, 0xFFC8C0A8 },         { juce::TooltipWindow::outlineColourId, 0x809A7842 },
        { juce::BubbleComponent::backgroundColourId, 0xFF2A2A2A }, { juce::BubbleComponent::outlineColourId, 0x999A7842 },
    };

    for (const auto& [id, argb] : ids)
        EXPECT_EQ (look.findColour (id).getARGB(), argb) << std::hex << id;

    // Alert, menu and popup metrics: button height and font sizes, with the alert title and the
    // menu font in bold.
    EXPECT_EQ (look.getAlertWindowButtonHeight(), 32);
    EXPECT_FLOAT_EQ (look.getAlertWindowTitleFont().getHeight(), 15.0f);
    EXPECT_TRUE (look.getAlertWindowTitleFont().isBold());
    EXPECT_FLOAT_EQ (look.getAlertWindowMessageFont().getHeight(), 12.5f);
    EXPECT_FLOAT_EQ (look.getAlertWindowFont().getHeight(), 12.5f);
    EXPECT_FLOAT_EQ (look.getPopupMenuFont().getHeight(), 13.0f);
    EXPECT_TRUE (look.getPopupMenuFont().isBold());
}

TEST_F (LookTest, TextButtonBodySheenAndPress)
{
    juce::TextButton button;
    Backdrop backdrop (button, 100, 30, look);
    // On a 30 px button the body runs from green 0.12 brighter at y = 1 to 0.12 darker at y = 29.
    // Row 15 sits about halfway.
    const auto k = ConsoleColours::green;

    GuiTest::SnapshotOnFailure up (GuiTest::snapshot (backdrop), "up");
    EXPECT_TRUE (GuiTest::pixelNear (up.get(), 8, 15, gradientAt (k.brighter (0.12f), 1.0f, k.darker (0.12f), 29.0f, 15), 3));
    // Near the top edge of a wide button, white at alpha 0x12 lies over the gradient as a sheen.
    EXPECT_TRUE (GuiTest::pixelNear (up.get(), 50, 2, gradientAt (k.brighter (0.12f), 1.0f, k.darker (0.12f), 29.0f, 2)
                                                          .overlaidWith (juce::Colours::white.withAlpha ((juce::uint8) 0x12)), 3));

    // Pressed, the base is brightened by 0.15 and the gradient turns around: slightly darker at
    // the top and slightly brighter at the bottom.
    button.setState (juce::Button::buttonDown);
    const auto kd = k.brighter (0.15f);
    GuiTest::SnapshotOnFailure down (GuiTest::snapshot (backdrop), "down");
    EXPECT_TRUE (GuiTest::pixelNear (down.get(), 8, 15, gradientAt (kd.darker (0.05f), 1.0f, kd.brighter (0.02f), 29.0f, 15), 3));

    // Narrow buttons get no sheen.
    juce::TextButton narrow;
    // At 8 px wide, row 2 shows the bare gradient with no white over it.
    Backdrop small (narrow, 8, 30, look);
    const auto image = GuiTest::snapshot (small);
    EXPECT_TRUE (GuiTest::pixelNear (image, 4, 2, gradientAt (k.brighter (0.12f), 1.0f, k.darker (0.12f), 29.0f, 2), 3));
}

TEST_F (LookTest, BypassButtonShowsOnAndOff)
{
    BypassButton bypass;
    Backdrop backdrop (bypass, 60, 24, look);

    GuiTest::SnapshotOnFailure running (GuiTest::snapshot (backdrop), "running");
    EXPECT_EQ (bypass.getButtonText(), "ON");
    EXPECT_TRUE (GuiTest::pixelNear (running.get(), 5, 12, gradientAt (ConsoleColours::control.brighter (0.12f), 1.0f,
                                                                       ConsoleColours::control.darker (0.12f), 23.0f, 12), 3));
    // The label's ink, found anywhere in its area, must be near gold. The loose tolerance of 40
    // allows for antialiasing on thin glyphs.
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (running.get(), { 15, 5, 30, 14 }, ConsoleColours::control), ConsoleColours::gold, 40));

    // Toggling it on means bypassed: the text reads OFF and the body gradient switches from the
    // control colour to red.
    bypass.setToggleState (true, juce::dontSendNotification);
    GuiTest::SnapshotOnFailure bypassed (GuiTest::snapshot (backdrop), "bypassed");
    EXPECT_EQ (bypass.getButtonText(), "OFF");
    EXPECT_TRUE (GuiTest::pixelNear (bypassed.get(), 5, 12, gradientAt (ConsoleColours::red.brighter (0.12f), 1.0f,
                                                                        ConsoleColours::red.darker (0.12f), 23.0f, 12), 3));
}

TEST_F (LookTest, ToggleLed)
{
    juce::ToggleButton toggle ("Link");
    Backdrop backdrop (toggle, 80, 24, look);    // d = 7: the lens spans (5, 7) to (15, 17)

    GuiTest::SnapshotOnFailure off (GuiTest::snapshot (backdrop), "off");
    // Off, the centre of the lens at (10, 12) is 0.55 of the way between two dark greens.
    EXPECT_TRUE (GuiTest::pixelNear (off.get(), 10, 12, Colour (0xFF2A3A2C).interpolatedWith (Colour (0xFF1E2A1F), 0.55f), 4));

    toggle.setToggleState (true, juce::dontSendNotification);
    GuiTest::SnapshotOnFailure on (GuiTest::snapshot (backdrop), "on");
    EXPECT_TRUE (GuiTest::pixelNear (on.get(), 10, 12, Colour (0xFF9CC0A1).interpolatedWith (Colour (0xFF739E79), 0.55f), 6));
    // The "Link" label to the right of the lens is drawn in ConsoleColours::text.
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (on.get(), { 22, 4, 40, 16 }, ConsoleColours::panel), ConsoleColours::text, 24));
}

TEST_F (LookTest, ComboBoxFillAndArrow)
{
    juce::ComboBox box;
    Backdrop backdrop (box, 120, 24, look);
    GuiTest::SnapshotOnFailure image (GuiTest::snapshot (backdrop), "combo");

    // Row 16 is the plain fill, and row 2 is darkened by black at alpha 0x33 along the top. (111,
    // 10), near the right edge, falls on the gold arrow.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 40, 16, Colour (0xFF2A2A2A), 2));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 40, 2, Colour (0xFF2A2A2A).overlaidWith (juce::Colours::black.withAlpha ((juce::uint8) 0x33)), 2));
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 111, 10, Colour (0xFF2A2A2A).overlaidWith (ConsoleColours::gold.withAlpha ((juce::uint8) 0x99)), 6));

    juce::Label label;
    // The text label is inset 6 px at the left and 1 px at the top and bottom. It takes 100 of the
    // 120 px, leaving the right part to the arrow, and its font is 9.5 px high.
    look.positionComboBoxText (box, label);
    EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (6, 1, 100, 22));
    EXPECT_FLOAT_EQ (label.getFont().getHeight(), 9.5f);
}

TEST_F (LookTest, PopupMenuItems)
{
    const juce::Rectangle<int> area (0, 0, 160, 24);
    const auto base = ConsoleColours::control;
    // Paints one "MENU ITEM" row over the control colour. There is no separator, submenu,
    // shortcut, icon or text colour, so only the three flags vary.
    const auto item = [&] (bool active, bool highlighted, bool ticked)
    {
        return paintInto (160, 24, base, [&] (juce::Graphics& g)
        {
            look.drawPopupMenuItem (g, area, false, active, highlighted, ticked, false, "MENU ITEM", {}, nullptr, nullptr);
        });
    };

    // Item text starts at x = 22; the strip to its left is where the tick goes.
    const juce::Rectangle<int> textArea (22, 0, 130, 24);
    // A highlighted item is brass at alpha 0x40 over the base colour.
    const auto highlight = base.overlaidWith (ConsoleColours::brass.withAlpha ((juce::uint8) 0x40));

    GuiTest::SnapshotOnFailure plain (item (true, false, false), "plain");
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (plain.get(), textArea, base), ConsoleColours::gold, 20));

    GuiTest::SnapshotOnFailure lit (item (true, true, false), "highlighted");
    EXPECT_TRUE (GuiTest::pixelNear (lit.get(), 10, 12, highlight, 2));
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (lit.get(), textArea, highlight), ConsoleColours::textBright, 20));

    // A disabled item stays dim and unhighlighted under the mouse; its tick stays gold.
    GuiTest::SnapshotOnFailure disabled (item (false, true, true), "disabled");
    // Even with highlighted set, a disabled item gets no highlight fill: (3, 2) keeps the base
    // colour.
    EXPECT_TRUE (GuiTest::pixelNear (disabled.get(), 3, 2, base, 1));
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (disabled.get(), textArea, base), Colour (0xFF8A8878), 20));
    // The strip at x 2..18 holds the tick, which must stay gold on a disabled item.
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (disabled.get(), { 2, 0, 16, 24 }, base), ConsoleColours::gold, 40));

    // Separators: a faint line at the middle, inset 8 px.
    const auto separator = paintInto (160, 10, base, [&] (juce::Graphics& g)
    {
        // The separator flag is set and the text is empty, on a 10 px row whose middle is y = 5.
        look.drawPopupMenuItem (g, { 0, 0, 160, 10 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
    });
    EXPECT_TRUE (GuiTest::pixelNear (separator, 80, 5, base.overlaidWith (ConsoleColours::outline.withAlpha ((juce::uint8) 0x4C)), 2));
    // x = 4 falls within the 8 px inset, so it keeps the base colour.
    EXPECT_TRUE (GuiTest::pixelNear (separator, 4, 5, base, 1));

    // Submenu arrows and shortcut texts are never drawn.
    const auto withExtras = paintInto (160, 24, base, [&] (juce::Graphics& g)
    {
        look.drawPopupMenuItem (g, area, false, true, false, false, true, "A", "Ctrl+Q", nullptr, nullptr);
    });
    // x 60..160 is where a shortcut or a submenu arrow would sit. Its strongest pixel still
    // matches the base within 1, so nothing was drawn there.
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (withExtras, { 60, 0, 100, 24 }, base), base, 1));
}

TEST_F (LookTest, PopupMenuModelDrawsWithTheLook)
{
    // A real menu window, drawn by the look: background gradient from control.brighter (0.05).
    juce::PopupMenu menu;
    menu.setLookAndFeel (&look);
    menu.addItem (1, "Enabled");
    menu.addItem (2, "Disabled", false, true);
    // The menu opens asynchronously; its window exists only after the message loop runs, so the
    // loop below polls the modal manager.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ 400, 400, 10, 10 }));

    juce::Component::SafePointer<juce::Component> window;
    MessageLoop::runUntil ([&] { return (window = juce::ModalComponentManager::getInstance()->getModalComponent (0)) != nullptr; });
    ASSERT_NE (window.getComponent(), nullptr);

    GuiTest::SnapshotOnFailure image (GuiTest::snapshot (*window), "menu");
    // The menu window's background runs from 0xFF3F3F3F at the top to the panel colour at its
    // bottom edge, sampled at row 3.
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 2, 3, gradientAt (Colour (0xFF3F3F3F), 0.0f, ConsoleColours::panel,
                                                                  (float) window->getHeight(), 3), 3));
    // The menu is dismissed and the loop run, so the window is gone before the test ends and the
    // fixture's look is destroyed.
    juce::PopupMenu::dismissAllActiveMenus();
    MessageLoop::runFor (50);
}

TEST_F (LookTest, VerticalFaderCapFollowsTheAutomationProperty)
{
    juce::Slider fader (juce::Slider::LinearVertical, juce::Slider::NoTextBox);
    fader.setRange (0.0, 1.0);
    fader.setValue (0.5);
    Backdrop backdrop (fader, 40, 200, look);

    // The cap is 16 px tall and centred on the value's position: its top is 8 px above that
    // position. Colours are sampled 4 px below the top.
    const auto capTop = fader.getPositionOfValue (0.5) - 8.0f;
    const auto row = (int) capTop + 4;
    const auto capAt = [&] (Colour k) { return gradientAt (k.brighter (0.12f), capTop, k.darker (0.12f), capTop + 16.0f, row); };

    GuiTest::SnapshotOnFailure grey (GuiTest::snapshot (backdrop), "grey");
    EXPECT_TRUE (GuiTest::pixelNear (grey.get(), 20, row, capAt (ConsoleColours::faderCap), 4));
    // (20, 20) lies on the track above the cap, drawn 0.15 brighter than the track colour.
    EXPECT_TRUE (GuiTest::pixelNear (grey.get(), 20, 20, ConsoleColours::faderTrack.brighter (0.15f), 4));

    // With the property set, the cap gradient is built from 0xFFB08C51. At the cap's middle row,
    // gold at alpha 0x99 lies over it.
    fader.getProperties().set (VintageLookAndFeel::hasAutomationProperty, true);
    GuiTest::SnapshotOnFailure gold (GuiTest::snapshot (backdrop), "gold");
    EXPECT_TRUE (GuiTest::pixelNear (gold.get(), 20, row, capAt (Colour (0xFFB08C51)), 4));
    EXPECT_TRUE (GuiTest::pixelNear (gold.get(), 20, (int) (capTop + 8.0f),
                                     capAt (Colour (0xFFB08C51)).overlaidWith (ConsoleColours::gold.withAlpha ((juce::uint8) 0x99)), 30));

    fader.getProperties().set (VintageLookAndFeel::hasAutomationProperty, false);
    // Clearing the property brings the grey cap back, so the property is read at each paint.
    EXPECT_TRUE (GuiTest::pixelNear (GuiTest::snapshot (backdrop), 20, row, capAt (ConsoleColours::faderCap), 4));

    // Horizontal sliders are the framework's own: no console cap.
    juce::Slider horizontal (juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    // The property is set on a horizontal slider as well, yet no console cap appears at its
    // centre.
    horizontal.getProperties().set (VintageLookAndFeel::hasAutomationProperty, true);
    Backdrop flat (horizontal, 200, 40, look);
    const auto image = GuiTest::snapshot (flat);
    EXPECT_FALSE (GuiTest::pixelNear (image, 100, 20, capAt (Colour (0xFFB08C51)), 10));
}

TEST_F (LookTest, KnobRingAndPointer)
{
    VintageRotarySlider knob;
    knob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    knob.setRange (0.0, 1.0);
    knob.setValue (0.0);
    Backdrop backdrop (knob, 80, 80, look);     // centre (40, 40), R = 29, ring radius 32.5

    GuiTest::SnapshotOnFailure plain (GuiTest::snapshot (backdrop), "plain");
    // (40, 7) is 33 px above the centre, on the ring. Without automation it shows plain panel.
    EXPECT_TRUE (GuiTest::pixelNear (plain.get(), 40, 7, ConsoleColours::panel, 2));

    // At the start of the range the pointer points at 210 degrees: its half-length point is white.
    const auto half = juce::Point<float> (40.0f, 40.0f).getPointOnCircumference (10.5f, juce::MathConstants<float>::pi * 7.0f / 6.0f);
    EXPECT_GT (plain.get().getPixelAt ((int) half.x, (int) half.y).getBrightness(), 0.8f);

    // Automated, the same ring pixel shows gold at alpha 0x73 over the panel.
    knob.automated = true;
    GuiTest::SnapshotOnFailure ringed (GuiTest::snapshot (backdrop), "automated");
    EXPECT_TRUE (GuiTest::pixelNear (ringed.get(), 40, 7, ConsoleColours::panel.overlaidWith (ConsoleColours::gold.withAlpha ((juce::uint8) 0x73)), 20));

    // Positions outside 0..1 draw the pointer at the end of the arc.
    const auto drawAt = [&] (float position)
    {
        return paintInto (80, 80, ConsoleColours::panel, [&] (juce::Graphics& g)
        {
            look.drawRotarySlider (g, 0, 0, 80, 80, position, knob.getRotaryParameters().startAngleRadians,
                                   knob.getRotaryParameters().endAngleRadians, knob);
        });
    };

    // Each out-of-range position is compared with the end it should clamp to: -0.5 against 0 and
    // 1.7 against 1.
    const auto below = drawAt (-0.5f), start = drawAt (0.0f), above = drawAt (1.7f), end = drawAt (1.0f);

    // Three sample pixels, including the pointer's midpoint at the start, must match exactly
    // (tolerance 0).
    for (auto [x, y] : { std::pair { (int) half.x, (int) half.y }, { 46, 49 }, { 40, 30 } })
    {
        EXPECT_TRUE (GuiTest::colourNear (below.getPixelAt (x, y), start.getPixelAt (x, y), 0)) << x << ", " << y;
        EXPECT_TRUE (GuiTest::colourNear (above.getPixelAt (x, y), end.getPixelAt (x, y), 0)) << x << ", " << y;
    }

    // This guard shows that start and end really differ at the pointer pixel. Without it, the
    // exact matches above could pass with no pointer drawn at all.
    EXPECT_FALSE (GuiTest::colourNear (start.getPixelAt ((int) half.x, (int) half.y), end.getPixelAt ((int) half.x, (int) half.y), 30));

    // The value bubble: gold bold text.
    EXPECT_EQ (knob.findColour (juce::TooltipWindow::textColourId), ConsoleColours::gold);
    // The value bubble's font is 12 px and bold.
    EXPECT_FLOAT_EQ (look.getSliderPopupFont (knob).getHeight(), 12.0f);
    EXPECT_TRUE (look.getSliderPopupFont (knob).isBold());
}

TEST_F (LookTest, AKnobDrawnFromItsKeptLayersLooksAsOneDrawnWhole)
{
    // On the message thread a knob draws its unmoving layers from images it
    // keeps; elsewhere it draws every layer. Both give the same knob, for
    // any size, any place within a pixel, any value, ring or hub (a layer
    // drawn at the wrong place or size shows as a difference of many levels).
    struct Case { float cx, cy, R; bool automated, hubSheen; };
    // The cases put the centre on whole, half and quarter pixels. They use radii from 6 to 29 and
    // mix the ring and the hub sheen on and off.
    const Case cases[] {
        { 40.0f, 40.0f, 29.0f, false, true },
        { 40.5f, 39.5f, 17.0f, true, true },
        { 31.25f, 33.75f, 12.0f, false, false },
        { 30.0f, 30.5f, 6.0f, true, false },
    };

    // The arc runs from 1.2π to 2.8π, 216° to 504°, and each position maps linearly onto it:
    // position 0.5 gives 2π.
    const float start = juce::MathConstants<float>::pi * 1.2f, end = juce::MathConstants<float>::pi * 2.8f;

    for (const auto& c : cases)
    {
        for (const float position : { 0.0f, 0.37f, 0.5f, 1.0f })
        {
            SCOPED_TRACE ("R " + std::to_string (c.R) + " at " + std::to_string (c.cx) + ", " + std::to_string (c.cy)
                          + ", position " + std::to_string (position));
            const auto draw = [&] (juce::Graphics& g)
            {
                VintageLookAndFeel::drawKnob (g, c.cx, c.cy, c.R, start + position * (end - start), start, end,
                                              c.automated, c.hubSheen);
            };

            // Twice on this thread: the second draws from the kept layers.
            paintInto (80, 80, ConsoleColours::panel, draw);
            // The first paint's image is thrown away; only this second one is compared.
            const auto kept = paintInto (80, 80, ConsoleColours::panel, draw);

            juce::Image whole;
            std::thread elsewhere ([&] { whole = paintInto (80, 80, ConsoleColours::panel, draw); });
            // The thread is joined before comparing, so the whole image is fully written.
            elsewhere.join();

            int worst = 0;

            for (int y = 0; y < 80; ++y)
            {
                for (int x = 0; x < 80; ++x)
                {
                    const auto a = kept.getPixelAt (x, y), b = whole.getPixelAt (x, y);
                    // Channels are cast to int before subtracting, so a difference below zero is
                    // not lost to unsigned arithmetic.
                    worst = juce::jmax (worst, std::abs ((int) a.getRed() - (int) b.getRed()),
                                        std::abs ((int) a.getGreen() - (int) b.getGreen()),
                                        std::abs ((int) a.getBlue() - (int) b.getBlue()));
                }
            }

            // The translucent layers blend into a kept image before the
            // panel, and the sheen moves in quarter pixels: a few levels.
            GuiTest::SnapshotOnFailure keptShot (kept, "kept-layers"), wholeShot (whole, "whole");
            // The test allows at most 8 levels on any channel of any pixel.
            EXPECT_LE (worst, 8);
        }
    }
}

TEST_F (LookTest, TooltipAndBubble)
{
    // Tooltip on black: the body must be the panel colour, and the text near the centre must be
    // ConsoleColours::text.
    const auto tip = paintInto (140, 30, Colour (0xFF000000), [&] (juce::Graphics& g) { look.drawTooltip (g, "Tip", 140, 30); });
    EXPECT_TRUE (GuiTest::pixelNear (tip, 20, 15, ConsoleColours::panel, 1));
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (tip, { 55, 5, 30, 20 }, ConsoleColours::panel), ConsoleColours::text, 20));

    struct Bubble : public juce::BubbleComponent
    {
        // A fixed 10 x 10 content with nothing painted leaves only the frame and arrow that
        // drawBubble adds.
        void getContentSize (int& w, int& h) override { w = h = 10; }
        void paintContent (juce::Graphics&, int, int) override {}
    } bubble;
    const auto image = paintInto (100, 60, Colour (0xFF000000), [&] (juce::Graphics& g)
    {
        // The tip at (50, 5) lies above the body rectangle (10, 20, 80, 30). The arrow therefore
        // reaches up from the body: (50, 14) is inside it, while (40, 14) is beside it and stays
        // black.
        look.drawBubble (g, bubble, { 50.0f, 5.0f }, { 10.0f, 20.0f, 80.0f, 30.0f });
    });
    EXPECT_TRUE (GuiTest::pixelNear (image, 50, 35, ConsoleColours::panel, 1));
    EXPECT_TRUE (GuiTest::pixelNear (image, 50, 14, ConsoleColours::panel, 1));     // the arrow towards the tip
    EXPECT_TRUE (GuiTest::pixelNear (image, 40, 14, Colour (0xFF000000), 1));

    // Labels inside a bubble are gold and bold; others keep their own font.
    juce::Label inside, outside;
    // A 17 px font on a label outside any bubble must come back unchanged.
    outside.setFont (juce::Font (17.0f));
    bubble.addChildComponent (inside);
    // Only its parent being the bubble makes this label's font 12 px and bold.
    EXPECT_FLOAT_EQ (look.getLabelFont (inside).getHeight(), 12.0f);
    EXPECT_TRUE (look.getLabelFont (inside).isBold());
    EXPECT_EQ (inside.findColour (juce::Label::textColourId), ConsoleColours::gold);
    EXPECT_FLOAT_EQ (look.getLabelFont (outside).getHeight(), 17.0f);
    bubble.removeChildComponent (&inside);
}

TEST_F (LookTest, AlertWindowGrowsMovesItsButtonsAndDrawsItsBody)
{
    // The qualified call runs the framework's own createAlertWindow, giving a reference layout
    // from the same arguments.
    std::unique_ptr<juce::AlertWindow> framework (look.juce::LookAndFeel_V2::createAlertWindow (
        "Load Error", "The session could not be read.", "OK", {}, {}, juce::MessageBoxIconType::NoIcon, 1, nullptr));
    std::unique_ptr<juce::AlertWindow> alert (look.createAlertWindow (
        "Load Error", "The session could not be read.", "OK", {}, {}, juce::MessageBoxIconType::NoIcon, 1, nullptr));

    // The look's window is 25 px larger on every side. Its button moves 25 px right and 40 px down
    // against the reference.
    EXPECT_EQ (alert->getBounds(), framework->getBounds().expanded (25));
    ASSERT_EQ (alert->getNumButtons(), 1);
    EXPECT_EQ (firstButton (*alert)->getBounds(), firstButton (*framework)->getBounds() + juce::Point<int> (25, 40));
    // The message text is kept in a window property, which is where paint reads the body from.
    EXPECT_EQ (alert->getProperties() [VintageLookAndFeel::alertBodyProperty].toString(), "The session could not be read.");

    alert->setLookAndFeel (&look);
    GuiTest::SnapshotOnFailure image (GuiTest::snapshot (*alert), "alert");
    const auto h = (float) alert->getHeight();
    // The alert body runs from 0xFF444444 at the top to the panel colour at the bottom, sampled at
    // (20, 5).
    EXPECT_TRUE (GuiTest::pixelNear (image.get(), 20, 5, gradientAt (Colour (0xFF444444), 0.0f, ConsoleColours::panel, h, 5), 3));

    // The body comes from the window property: without it only the title is drawn.
    const auto bodyArea = juce::Rectangle<int> (20, 50, alert->getWidth() - 40, firstButton (*alert)->getY() - 50);
    const auto background = image.get().getPixelAt (18, bodyArea.getCentreY());
    EXPECT_GT (strongestInk (image.get(), bodyArea, background).getBrightness(), 0.5f);

    alert->getProperties().remove (VintageLookAndFeel::alertBodyProperty);
    const auto titleOnly = GuiTest::snapshot (*alert);
    // With the property removed, no pixel in that area differs from the background by more than
    // 0.05 in brightness.
    EXPECT_LT (std::abs (strongestInk (titleOnly, bodyArea, background).getBrightness() - background.getBrightness()), 0.05f);
    alert->setLookAndFeel (nullptr);
}

TEST_F (LookTest, AlertsShownByTheFrameworkUseTheDefaultLook)
{
    // Made the default so that alerts the framework creates itself go through the look. The
    // default is reset to nullptr at the end, before the fixture's look is destroyed.
    juce::LookAndFeel::setDefaultLookAndFeel (&look);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions().withTitle ("Tape Machine").withMessage ("Channels 17-32 hold files.")
                                                           .withButton ("OK"), nullptr);

    juce::AlertWindow* alert = nullptr;
    MessageLoop::runUntil ([&] { return (alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0))) != nullptr; });
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Tape Machine");
    // The body property holds the message, which shows that the framework's alert was built by the
    // look's createAlertWindow.
    EXPECT_EQ (alert->getProperties() [VintageLookAndFeel::alertBodyProperty].toString(), "Channels 17-32 hold files.");
    // The alert leaves modal state and the loop runs, so it is gone before the default look is
    // reset.
    alert->exitModalState (0);
    MessageLoop::runFor (30);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

TEST_F (LookTest, TitleBarInitialInGold)
{
    juce::DocumentWindow window ("Zorv Console", ConsoleColours::panel, juce::DocumentWindow::allButtons, false);
    window.setLookAndFeel (&look);
    const int w = 400, h = 26;
    const auto image = paintInto (w, h, Colour (0xFF000000), [&] (juce::Graphics& g)
    {
        look.drawDocumentWindowTitleBar (window, g, w, h, 0, w, nullptr, false);
    });

    // The title font is 0.65 of the bar height, 16.9 px on a 26 px bar. textX centres the whole
    // title in the 400 px bar.
    const juce::Font font ((float) h * 0.65f);
    const auto textX = (w - font.getStringWidth ("Zorv Console")) / 2;
    const auto zWidth = font.getStringWidth ("Z");
    const auto background = image.getPixelAt (2, 2);

    // The first letter's ink must be gold, and the text after it must not be.
    EXPECT_TRUE (GuiTest::colourNear (strongestInk (image, { textX, 0, zWidth, h }, background), ConsoleColours::gold, 30));
    EXPECT_FALSE (GuiTest::colourNear (strongestInk (image, { textX + zWidth + 2, 0, 60, h }, background), ConsoleColours::gold, 30));
    window.setLookAndFeel (nullptr);

    // Nothing at all for an empty bar.
    const auto empty = paintInto (10, 10, Colour (0xFF000000), [&] (juce::Graphics& g)
    {
        // With a width of 0, nothing may be drawn: the black background stays untouched.
        look.drawDocumentWindowTitleBar (window, g, 0, 26, 0, 0, nullptr, false);
    });
    EXPECT_TRUE (GuiTest::pixelNear (empty, 5, 5, Colour (0xFF000000), 0));
}

namespace
{
    // A bare editor, so that findParentEditor has a real AudioProcessorEditor to find.
    struct PlainEditor : public juce::AudioProcessorEditor
    {
        explicit PlainEditor (juce::AudioProcessor& p) : juce::AudioProcessorEditor (p) {}
    };
}

TEST (FindParentEditor, FindsTheEditorAboveOrNothing)
{
    FakePluginInstance::Log log;
    FakePluginInstance processor (log);
    PlainEditor editor (processor);
    juce::Component panel, strip, detached;
    editor.addAndMakeVisible (panel);
    panel.addAndMakeVisible (strip);

    EXPECT_EQ (findParentEditor (&strip), &editor);
    EXPECT_EQ (findParentEditor (&panel), &editor);
    EXPECT_EQ (findParentEditor (&editor), nullptr);      // the walk starts at the parent
    EXPECT_EQ (findParentEditor (&detached), nullptr);
    EXPECT_EQ (findParentEditor (nullptr), nullptr);

    // The children are taken out before the locals are destroyed. The processor is then told the
    // editor is going.
    panel.removeChildComponent (&strip);
    editor.removeChildComponent (&panel);
    processor.editorBeingDeleted (&editor);
}

TEST (VintageLookAndFeel, AKnobsValueBoxHandsTheWheelOnToWhatHoldsTheKnob)
{
    struct Holder : public juce::Component
    {
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override { ++wheels; }
        int wheels = 0;
    };

    VintageLookAndFeel look;
    Holder holder;
    holder.setLookAndFeel (&look);
    VintageRotarySlider knob;
    knob.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 56, 14);
    // Wheel handling is off on the knob itself. Any wheel the holder receives must therefore come
    // through the value box.
    knob.setScrollWheelEnabled (false);
    knob.setColour (juce::Slider::textBoxTextColourId, ConsoleColours::textBright);
    holder.addAndMakeVisible (knob);
    holder.setSize (100, 100);
    knob.setBounds (0, 0, 80, 90);

    juce::Label* box = nullptr;
    // The value box is found as the Label among the knob's children.
    for (auto* child : knob.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            box = label;

    ASSERT_NE (box, nullptr);
    EXPECT_EQ (box->findColour (juce::Label::textColourId), ConsoleColours::textBright);   // styled as the framework's
    EXPECT_EQ (box->getJustificationType(), juce::Justification::centred);

    // The event is built with the box as both its event and original component, at a point inside
    // the box.
    const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), { 20.0f, 5.0f },
                                  juce::ModifierKeys(), juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                  box, box, juce::Time::getCurrentTime(), { 20.0f, 5.0f }, juce::Time::getCurrentTime(), 0, false);
    // Sent to the box directly, with no window involved. It must reach the holder exactly once.
    box->mouseWheelMove (event, { 0.0f, -0.5f, false, false, false });
    EXPECT_EQ (holder.wheels, 1);

    // The children are removed and the look detached before the local look and knob are destroyed.
    holder.removeAllChildren();
    holder.setLookAndFeel (nullptr);
}
