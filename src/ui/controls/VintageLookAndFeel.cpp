/*
 * Supplies the console look for the plug-in's standard controls: colours set once in the
 * constructor, and drawing for buttons, toggles, bubbles, alert windows, popup menus, combo boxes,
 * labels, linear and rotary sliders, title bars and tooltips. Rotary knobs go through drawKnob,
 * which builds the knob in layers. On the message thread at physical scale 1, the unmoving layers
 * come from a small image cache keyed by size, angles, flags and the centre's sub-pixel offset;
 * only the sheen (from lazily drawn images) and the pointer change between paints.
 * createAlertWindow enlarges alert windows and stores the message in a property that drawAlertBox
 * draws itself.
 */
#include "VintageLookAndFeel.h"

#include "ConsoleColours.h"
#include "VintageRotarySlider.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    using juce::Colour;
    namespace Colours = juce::Colours;

    constexpr float pi = juce::MathConstants<float>::pi;

    /** The point at an angle (clockwise from 12 o'clock) and radius about a centre. */
    juce::Point<float> polar (float cx, float cy, float radius, float angle)
    {
        // Angle 0 points up and angles grow clockwise, because screen y grows downwards: polar
        // (cx, cy, 10, pi / 2) is (cx + 10, cy).
        return { cx + radius * std::sin (angle), cy - radius * std::cos (angle) };
    }

    void fillCircle (juce::Graphics& g, float cx, float cy, float radius)
    {
        g.fillEllipse (cx - radius, cy - radius, radius * 2.0f, radius * 2.0f);
    }

    void strokeCircle (juce::Graphics& g, float cx, float cy, float radius, float thickness)
    {
        g.drawEllipse (cx - radius, cy - radius, radius * 2.0f, radius * 2.0f, thickness);
    }

    /** The lit panel of menus and alerts: a vertical gradient from `top` down
        to the panel colour, a half-transparent brass outline and a faint
        sheen line inset from the corners. */
    void paintLitPanel (juce::Graphics& g, float w, float h, Colour top, float radius, float outlineThickness,
                        float sheenInset, float sheenY)
    {
        // The gradient runs the full height, from `top` at y 0 to the panel colour at the bottom
        // edge.
        g.setGradientFill (juce::ColourGradient (top, 0.0f, 0.0f, ConsoleColours::panel, 0.0f, h, false));
        g.fillRoundedRectangle (0.0f, 0.0f, w, h, radius);

        g.setColour (ConsoleColours::brass.withAlpha ((juce::uint8) 0x80));
        g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, radius, outlineThickness);

        // The sheen line is drawn only when the panel is wider than both insets together, so its
        // width stays positive.
        if (w > 2.0f * sheenInset)
        {
            g.setColour (Colours::white.withAlpha ((juce::uint8) 0x0A));
            g.fillRect (sheenInset, sheenY, w - 2.0f * sheenInset, 1.0f);
        }
    }
}

// These become the defaults for components using this look; a colour set on a component itself
// still takes precedence when it is looked up.
VintageLookAndFeel::VintageLookAndFeel()
{
    setColour (juce::ResizableWindow::backgroundColourId, ConsoleColours::panel);
    setColour (juce::Label::textColourId, ConsoleColours::text);
    setColour (juce::ComboBox::backgroundColourId, ConsoleColours::comboFill);
    setColour (juce::ComboBox::textColourId, ConsoleColours::text);
    setColour (juce::ComboBox::outlineColourId, ConsoleColours::outline);
    setColour (juce::TextButton::buttonColourId, ConsoleColours::green);
    setColour (juce::TextButton::textColourOffId, ConsoleColours::textBright);
    setColour (juce::ToggleButton::textColourId, ConsoleColours::text);
    setColour (juce::ToggleButton::tickColourId, ConsoleColours::ledGreen);
    setColour (juce::PopupMenu::backgroundColourId, ConsoleColours::control);
    setColour (juce::PopupMenu::textColourId, ConsoleColours::text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, ConsoleColours::green);
    setColour (juce::PopupMenu::highlightedTextColourId, ConsoleColours::textBright);
    setColour (juce::ScrollBar::thumbColourId, ConsoleColours::scrollThumb);
    setColour (juce::AlertWindow::backgroundColourId, ConsoleColours::panel);
    setColour (juce::AlertWindow::textColourId, ConsoleColours::text);
    // The same half-transparent brass as the outline that paintLitPanel draws, so framework-drawn
    // parts match the custom ones.
    setColour (juce::AlertWindow::outlineColourId, ConsoleColours::brass.withAlpha ((juce::uint8) 0x80));
    setColour (juce::TooltipWindow::backgroundColourId, ConsoleColours::panel);
    setColour (juce::TooltipWindow::textColourId, ConsoleColours::text);
    setColour (juce::TooltipWindow::outlineColourId, ConsoleColours::brass.withAlpha ((juce::uint8) 0x80));
    setColour (juce::BubbleComponent::backgroundColourId, ConsoleColours::panel);
    setColour (juce::BubbleComponent::outlineColourId, ConsoleColours::brass.withAlpha ((juce::uint8) 0x99));
}

//==============================================================================
void VintageLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const Colour& colour,
                                               bool highlighted, bool down)
{
    // Pressed brightens more than hovering (0.15 against 0.06); a pressed button counts as pressed
    // even while hovered.
    auto k = colour;

    if (down)
        k = k.brighter (0.15f);
    else if (highlighted)
        k = k.brighter (0.06f);

    // The face is inset 1 px on each side, and its shadow is drawn 1.5 px lower so it shows under
    // the bottom edge.
    const auto w = (float) juce::jmax (button.getWidth() - 2, 0);
    const auto h = (float) juce::jmax (button.getHeight() - 2, 0);

    g.setColour (Colours::black.withAlpha ((juce::uint8) 0x40));
    g.fillRoundedRectangle (1.0f, 2.5f, w, h, 3.0f);

    // Pressing flips the shading, darker at the top and slightly lighter at the bottom, so the
    // face looks pushed in.
    const auto top = down ? k.darker (0.05f) : k.brighter (0.12f);
    const auto bottom = down ? k.brighter (0.02f) : k.darker (0.12f);
    g.setGradientFill (juce::ColourGradient (top, 0.0f, 1.0f, bottom, 0.0f, h + 1.0f, false));
    g.fillRoundedRectangle (1.0f, 1.0f, w, h, 3.0f);

    if (w > 6.0f)
    {
        // The top highlight is fainter when pressed, and is left out on buttons 6 px wide or less.
        g.setColour (Colours::white.withAlpha ((juce::uint8) (down ? 0x05 : 0x12)));
        g.fillRect (4.0f, 2.0f, w - 6.0f, 1.0f);
    }

    g.setColour (ConsoleColours::outline.darker (0.2f));
    g.drawRoundedRectangle (1.0f, 1.0f, w, h, 3.0f, 1.0f);
}

void VintageLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto w = button.getWidth();
    const auto h = button.getHeight();
    // The font comes from getFittedButtonFont, so long labels shrink to fit before the
    // drawFittedText below has to squash them.
    const auto font = getFittedButtonFont (button, w, h);
    g.setFont (font);

    auto colour = button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId
                                                             : juce::TextButton::textColourOffId);

    if (! button.isEnabled())
        colour = colour.withMultipliedAlpha (0.5f);

    g.setColour (colour);

    const auto indent = buttonTextIndent (w, h, font);
    // The vertical indent is 30% of the height, at most 4 px: a 10 px button gets 3 px.
    const auto verticalIndent = juce::jmin (4, juce::roundToInt ((float) h * 0.3f));

    // If the indent leaves no width, no text is drawn.
    if (w - 2 * indent > 0)
        g.drawFittedText (button.getButtonText(), indent, verticalIndent, w - 2 * indent, h - 2 * verticalIndent,
                          juce::Justification::centred, 1);
}

int VintageLookAndFeel::buttonTextIndent (int width, int height, const juce::Font& font) noexcept
{
    // Example: width 80, height 24 and a 14 px font give min (24 / 4 + 2, 8) = 8. Buttons 35 px
    // wide or less always get 2.
    return width <= 35 ? 2 : juce::jmin (juce::jmin (width, height) / 4 + 2, (int) (font.getHeight() * 0.6f));
}

// Shrinks the font by the ratio of room to needed width, at most eight times and never below 8 px.
// It stops once the text fits or no room is left. Example: width 60, height 24, a 15 px font and
// text needing 80 px give an indent of 8 and 44 px of room, so the height becomes 8.25. The indent
// then falls to 4 and the room grows to 52, which text about 44 px wide now fits.
juce::Font VintageLookAndFeel::getFittedButtonFont (juce::TextButton& button, int width, int height)
{
    constexpr float smallest = 8.0f;
    auto font = getTextButtonFont (button, height);
    const auto text = button.getButtonText();

    // A smaller font also narrows the indent, so the room is worked out
    // again for each height tried.
    for (int attempt = 0; attempt < 8 && font.getHeight() > smallest; ++attempt)
    {
        const float room = (float) (width - 2 * buttonTextIndent (width, height, font));
        const float needed = font.getStringWidthFloat (text);

        if (needed <= room || room <= 0.0f)
            break;

        font = font.withHeight (juce::jmax (smallest, font.getHeight() * room / needed));
    }

    return font;
}

void VintageLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    // d is the top of the 10 px lamp, which puts the lamp's centre (d + 5) on the button's
    // vertical middle.
    const auto d = h * 0.5f - 5.0f;

    g.setColour (Colour (0xFF1A1A1A));
    // A dark 12 px socket sits 1 px around the lamp on every side.
    g.fillEllipse (4.0f, d - 1.0f, 12.0f, 12.0f);

    if (button.getToggleState())
    {
        // A radial glow, centred on the lamp and fading to nothing 10 px out, is drawn only when
        // the toggle is on.
        g.setGradientFill (juce::ColourGradient (ConsoleColours::ledGreen.withAlpha ((juce::uint8) 0x4C), 10.0f, d + 5.0f,
                                                 ConsoleColours::ledGreen.withAlpha ((juce::uint8) 0), 20.0f, d + 5.0f, true));
        g.fillEllipse (2.0f, d - 3.0f, 16.0f, 16.0f);

        g.setGradientFill (juce::ColourGradient (ConsoleColours::ledGreen.brighter (0.3f), 5.0f, d,
                                                 ConsoleColours::ledGreen.darker (0.1f), 15.0f, d + 10.0f, false));
        g.fillEllipse (5.0f, d, 10.0f, 10.0f);

        g.setColour (Colours::white.withAlpha ((juce::uint8) 0x80));
        g.fillEllipse (7.5f, d + 2.0f, 3.0f, 2.5f);
    }
    else
    {
        g.setGradientFill (juce::ColourGradient (Colour (0xFF2A3A2C), 5.0f, d, Colour (0xFF1E2A1F), 15.0f, d + 10.0f, false));
        g.fillEllipse (5.0f, d, 10.0f, 10.0f);
    }

    g.setColour (Colour (0xFF4A4A4A));
    g.drawEllipse (5.0f, d, 10.0f, 10.0f, 0.6f);

    g.setColour (ConsoleColours::text);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    // The label starts 21 px in, past the lamp; on buttons under 21 px wide the text area is
    // empty.
    g.drawText (button.getButtonText(), juce::Rectangle<float> (21.0f, 0.0f, juce::jmax (w - 21.0f, 0.0f), h),
                juce::Justification::centredLeft, false);
}

//==============================================================================
void VintageLookAndFeel::drawBubble (juce::Graphics& g, juce::BubbleComponent&, const juce::Point<float>& tip,
                                     const juce::Rectangle<float>& body)
{
    g.setColour (ConsoleColours::panel);
    g.fillRoundedRectangle (body, 4.0f);

    // The arrow is drawn only when the tip lies above or below the body; a tip level with the body
    // gets none.
    const auto above = tip.y < body.getY();
    const auto below = tip.y > body.getBottom();

    if (above || below)
    {
        const auto edge = above ? body.getY() : body.getBottom();
        // The arrow's base is kept 10 px clear of the body's sides. The jmax keeps the upper limit
        // from falling below the lower on bodies under 20 px wide, where the base then sits at
        // left + 10.
        const auto bx = juce::jlimit (body.getX() + 10.0f, juce::jmax (body.getX() + 10.0f, body.getRight() - 10.0f), tip.x);
        juce::Path arrow;
        // The arrow's base lies on the body's edge and its point on the tip, filled in the body's
        // colour so the two read as one shape.
        arrow.addTriangle (bx - 5.0f, edge, bx + 5.0f, edge, tip.x, tip.y);
        g.fillPath (arrow);
    }

    g.setColour (ConsoleColours::brass.withAlpha ((juce::uint8) 0x99));
    g.drawRoundedRectangle (body.getX() + 0.5f, body.getY() + 0.5f, body.getWidth() - 1.0f, body.getHeight() - 1.0f,
                            4.0f, 1.0f);
}

//==============================================================================
juce::AlertWindow* VintageLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                          const juce::String& button1, const juce::String& button2,
                                                          const juce::String& button3, juce::MessageBoxIconType icon,
                                                          int numButtons, juce::Component* associatedComponent)
{
    // Built by the framework first; only its bounds and its buttons are changed afterwards.
    auto* alert = juce::LookAndFeel_V2::createAlertWindow (title, message, button1, button2, button3, icon,
                                                           numButtons, associatedComponent);

    // Room for the frame and the title rule: 25 px on every side, buttons moved down under the body.
    alert->setBounds (alert->getBounds().expanded (25));

    // Child bounds are relative to the window, whose corner moved 25 px up and left. So +25 across
    // keeps each button where it was on screen horizontally, and +40 down puts it 15 px lower.
    for (auto* child : alert->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            button->setBounds (button->getBounds() + juce::Point<int> (25, 40));

    // drawAlertBox reads this property back and draws the message itself.
    alert->getProperties().set (alertBodyProperty, message);
    return alert;
}

void VintageLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert,
                                       const juce::Rectangle<int>& textArea, juce::TextLayout& textLayout)
{
    const auto w = (float) alert.getWidth();
    const auto h = (float) alert.getHeight();

    paintLitPanel (g, w, h, ConsoleColours::control.brighter (0.08f), 6.0f, 1.5f, 6.0f, 2.0f);

    // The title rule sits 8 px below the text area's top, 16 px in from each side, and only on
    // windows wider than 32 px.
    const auto top = (float) textArea.getY();

    if (w > 32.0f)
    {
        g.setColour (ConsoleColours::brass.withAlpha ((juce::uint8) 0x40));
        g.fillRect (16.0f, top + 8.0f, w - 32.0f, 1.0f);
    }

    const auto titleFont = getAlertWindowTitleFont();
    // The title gets its font's height plus 4, but never more than the text area's height minus
    // 10.
    const auto titleHeight = juce::jmin ((float) textArea.getHeight() - 10.0f, titleFont.getHeight() + 4.0f);
    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    g.setFont (titleFont);
    g.drawText (alert.getName(), juce::Rectangle<float> (16.0f, top + 10.0f, w - 32.0f, titleHeight),
                juce::Justification::centred, true);

    // A window with no stored message (or an empty one) gets only the title.
    const auto body = alert.getProperties() [alertBodyProperty].toString();

    if (body.isNotEmpty())
    {
        // The gap under the title is at most 6 px, and smaller when the text area is tight.
        const auto gap = juce::jmin ((float) textArea.getHeight() - 10.0f - titleHeight, 6.0f);
        const auto bodyTop = top + 10.0f + titleHeight + gap;

        // The framework's text area reaches down over the button row (which
        // the window's growth moved 40 px lower): the body stays above the buttons.
        auto bodyBottom = (float) textArea.getBottom();

        // Each visible button pulls the limit up to 6 px above its top, so the highest button sets
        // it.
        for (auto* child : alert.getChildren())
            if (dynamic_cast<juce::TextButton*> (child) != nullptr && child->isVisible())
                bodyBottom = juce::jmin (bodyBottom, (float) child->getY() - 6.0f);

        g.setFont (getAlertWindowMessageFont());
        // The body may wrap to 10 lines within its box. A negative height is clamped to zero, so
        // nothing is drawn.
        g.drawFittedText (body, juce::Rectangle<float> (16.0f, bodyTop, w - 32.0f,
                                                        juce::jmax (bodyBottom - bodyTop, 0.0f)).toNearestInt(),
                          juce::Justification::centred, 10);
    }

    // The framework's own layout of the message is emptied: the body above is its one drawing.
    juce::AttributedString nothing;
    // A single space in a 1 px font, laid out 1 px wide, is all the framework has left to draw.
    nothing.append (" ", juce::Font (1.0f));
    textLayout.createLayout (nothing, 1.0f);
}

// Alert buttons are 32 px tall; the two message fonts are the same 12.5 px plain.
int VintageLookAndFeel::getAlertWindowButtonHeight()   { return 32; }
juce::Font VintageLookAndFeel::getAlertWindowTitleFont()   { return juce::Font (15.0f, juce::Font::bold); }
juce::Font VintageLookAndFeel::getAlertWindowMessageFont() { return juce::Font (12.5f, juce::Font::plain); }
juce::Font VintageLookAndFeel::getAlertWindowFont()        { return juce::Font (12.5f, juce::Font::plain); }

//==============================================================================
void VintageLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    paintLitPanel (g, (float) width, (float) height, ConsoleColours::control.brighter (0.05f), 4.0f, 1.0f, 4.0f, 1.0f);
}

void VintageLookAndFeel::drawPopupMenuBackgroundWithOptions (juce::Graphics& g, int width, int height,
                                                             const juce::PopupMenu::Options&)
{
    // The options are ignored: both routes draw the same background.
    drawPopupMenuBackground (g, width, height);
}

void VintageLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                            bool isActive, bool isHighlighted, bool isTicked, bool,
                                            const juce::String& text, const juce::String&, const juce::Drawable*,
                                            const Colour*)
{
    // Both framework entry points end in paintMenuItem; the shortcut text, icon and colour are not
    // drawn.
    paintMenuItem (g, area, isSeparator, isActive, isHighlighted, isTicked, text);
}

void VintageLookAndFeel::drawPopupMenuItemWithOptions (juce::Graphics& g, const juce::Rectangle<int>& area,
                                                       bool isHighlighted, const juce::PopupMenu::Item& item,
                                                       const juce::PopupMenu::Options&)
{
    paintMenuItem (g, area, item.isSeparator, item.isEnabled, isHighlighted, item.isTicked, item.text);
}

void VintageLookAndFeel::paintMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                        bool isActive, bool isHighlighted, bool isTicked, const juce::String& text)
{
    if (isSeparator)
    {
        // A separator is a 1 px line through the item's middle, 8 px in from each side, and
        // nothing else.
        g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0x4C));
        g.fillRect ((float) area.getX() + 8.0f, (float) area.getCentreY(), (float) area.getWidth() - 16.0f, 1.0f);
        return;
    }

    const auto r = area.reduced (2, 0).toFloat();
    // Disabled items are dim; enabled ones are bright while highlighted and gold otherwise.
    const auto textColour = ! isActive ? ConsoleColours::textDim
                                       : (isHighlighted ? ConsoleColours::textBright : ConsoleColours::gold);

    // Disabled items never get the highlight, even when the menu reports them highlighted.
    if (isActive && isHighlighted)
    {
        g.setColour (ConsoleColours::brass.withAlpha ((juce::uint8) 0x40));
        g.fillRoundedRectangle (r, 3.0f);
    }

    // The tick column is 16 px, or the whole item when it is narrower. The text starts 4 px after
    // it whether or not the item is ticked.
    const auto tw = juce::jmin (16.0f, r.getWidth());

    if (isTicked)
    {
        // The tick is a stroke inset 5 px in the column. On a 24 px item it runs from y + 12 down
        // to y + 18 at 35% across, then up to y + 6 at the far end.
        const auto b = juce::jmax (r.getHeight() - 12.0f, 0.0f);
        const auto e = juce::jmax (tw - 10.0f, 0.0f);
        juce::Path tick;
        tick.startNewSubPath (r.getX() + 5.0f, r.getY() + 6.0f + b * 0.5f);
        tick.lineTo (r.getX() + 5.0f + 0.35f * e, r.getY() + 6.0f + b);
        tick.lineTo (r.getX() + 5.0f + e, r.getY() + 6.0f);
        g.setColour (ConsoleColours::gold);
        g.strokePath (tick, juce::PathStrokeType (1.8f));
    }

    g.setColour (textColour);
    g.setFont (getPopupMenuFont());
    // The text's width leaves 8 px beside the column, clamped at zero, and is kept to one line.
    g.drawFittedText (text, juce::Rectangle<float> (r.getX() + tw + 4.0f, (float) area.getY(),
                                                    juce::jmax (r.getWidth() - tw - 8.0f, 0.0f),
                                                    (float) area.getHeight()).toNearestInt(),
                      juce::Justification::centredLeft, 1);
}

juce::Font VintageLookAndFeel::getPopupMenuFont()
{
    return juce::Font (13.0f, juce::Font::bold);
}

//==============================================================================
void VintageLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                       juce::ComboBox&)
{
    // Like the buttons, the face is inset 1 px on each side.
    const auto w = (float) juce::jmax (width - 2, 0);
    const auto h = (float) juce::jmax (height - 2, 0);

    g.setColour (Colour (0xFF2A2A2A));
    g.fillRoundedRectangle (1.0f, 1.0f, w, h, 3.0f);

    if (w > 4.0f)
    {
        g.setColour (Colours::black.withAlpha ((juce::uint8) 0x33));
        g.fillRect (3.0f, 2.0f, w - 4.0f, 1.0f);
    }

    g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0xB2));
    g.drawRoundedRectangle (1.0f, 1.0f, w, h, 3.0f, 1.0f);

    const auto mid = (float) height * 0.5f;
    juce::Path arrow;
    // A 7 × 4 px down arrow, vertically centred, with its right corner 5 px from the box's right
    // edge.
    arrow.addTriangle ((float) width - 12.0f, mid - 2.0f, (float) width - 5.0f, mid - 2.0f, (float) width - 8.5f, mid + 2.0f);
    g.setColour (ConsoleColours::gold.withAlpha ((juce::uint8) 0x99));
    g.fillPath (arrow);
}

void VintageLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label ends 14 px before the box's right edge, just short of the arrow, which starts 12
    // px before it.
    label.setBounds (6, 1, box.getWidth() - 20, box.getHeight() - 2);
    label.setFont (juce::Font (9.5f, juce::Font::plain));
    label.setColour (juce::Label::textColourId, ConsoleColours::text);
}

//==============================================================================
juce::Font VintageLookAndFeel::getLabelFont (juce::Label& label)
{
    // Labels inside a BubbleComponent get the gold colour as well as the 12 px bold font; other
    // labels keep their own font.
    if (dynamic_cast<juce::BubbleComponent*> (label.getParentComponent()) != nullptr)
    {
        label.setColour (juce::Label::textColourId, ConsoleColours::gold);
        return juce::Font (12.0f, juce::Font::bold);
    }

    return label.getFont();
}

namespace
{
    class KnobValueBox : public juce::Label
    {
    public:
        // Up to the nearest enabled ancestor: the knob, whose own wheel is off,
        // passes it on to the strip or panel, which scrolls.
        void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override
        {
            juce::Component::mouseWheelMove (e, wheel);
        }

        std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override
        {
            // The value box is hidden from accessibility clients, so they meet the slider rather
            // than a separate label.
            return createIgnoredAccessibilityHandler (*this);
        }
    };
}

juce::Label* VintageLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    // The V4 box is built only to read its style from; wheelPassingValueBox deletes it once it has
    // copied from it.
    return wheelPassingValueBox (std::unique_ptr<juce::Label> (LookAndFeel_V4::createSliderTextBox (slider)));
}

// Returns a new KnobValueBox, which the slider takes ownership of. It copies the styled box's
// justification and only those colours that were set on it directly.
juce::Label* VintageLookAndFeel::wheelPassingValueBox (std::unique_ptr<juce::Label> styled)
{
    auto* box = new KnobValueBox();
    box->setJustificationType (styled->getJustificationType());
    // Asks touch devices for a numeric keyboard while the value is typed.
    box->setKeyboardType (juce::TextInputTarget::decimalKeyboard);

    // Colours the styled box only inherits are not copied, so the new box keeps inheriting them
    // from its own ancestors and look.
    for (const int id : { (int) juce::Label::textColourId, (int) juce::Label::backgroundColourId,
                          (int) juce::Label::outlineColourId, (int) juce::TextEditor::textColourId,
                          (int) juce::TextEditor::backgroundColourId, (int) juce::TextEditor::outlineColourId,
                          (int) juce::TextEditor::highlightColourId })
        if (styled->isColourSpecified (id))
            box->setColour (id, styled->findColour (id));

    return box;
}

juce::Font VintageLookAndFeel::getSliderPopupFont (juce::Slider&)
{
    return juce::Font (12.0f, juce::Font::bold);
}

//==============================================================================
void VintageLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                           float minSliderPos, float maxSliderPos,
                                           juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Only vertical linear sliders get the console fader; every other style is drawn by
    // LookAndFeel_V4.
    if (style != juce::Slider::LinearVertical)
    {
        juce::LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                style, slider);
        return;
    }

    const auto inner = (float) juce::jmax (width - 4, 0);
    // The centre line of the area inset 2 px on each side; the groove is 4 px wide around it.
    const auto cx = (float) x + 2.0f + inner * 0.5f;

    const juce::Rectangle<float> groove (cx - 2.0f, (float) y + 2.0f, 4.0f, (float) juce::jmax (height - 4, 0));
    g.setColour (ConsoleColours::faderTrack.brighter (0.15f));
    g.fillRoundedRectangle (groove, 2.0f);
    g.setColour (Colours::black.withAlpha ((juce::uint8) 0x40));
    g.drawRoundedRectangle (groove, 2.0f, 1.0f);

    // The cap is up to 24 px wide and 16 px tall, centred on sliderPos: ct is 8 px above it.
    const auto cw = juce::jmin (inner, 24.0f);
    const auto cl = cx - cw * 0.5f;
    const auto ct = sliderPos - 8.0f;

    // A slider with hasAutomationProperty set gets a darker gold cap; without the property the
    // value reads as false and the normal cap colour is used.
    auto k = (bool) slider.getProperties() [hasAutomationProperty] ? ConsoleColours::gold.darker (0.2f)
                                                                    : ConsoleColours::faderCap;

    if (slider.isMouseOverOrDragging())
        k = k.brighter (0.08f);

    g.setColour (Colours::black.withAlpha ((juce::uint8) 0x40));
    g.fillRoundedRectangle (cl, ct + 1.2f, cw, 16.0f, 3.0f);

    g.setGradientFill (juce::ColourGradient (k.brighter (0.12f), 0.0f, ct, k.darker (0.12f), 0.0f, ct + 16.0f, false));
    g.fillRoundedRectangle (cl, ct, cw, 16.0f, 3.0f);

    g.setColour (ConsoleColours::outline.withAlpha ((juce::uint8) 0xCC));
    g.drawRoundedRectangle (cl, ct, cw, 16.0f, 3.0f, 1.0f);

    if (cw > 6.0f)
    {
        g.setColour (ConsoleColours::gold.withAlpha ((juce::uint8) 0x99));
        // The cap's centre line is truncated to a whole pixel row so it stays sharp, and is left
        // out on caps 6 px wide or less.
        g.fillRect (cl + 3.0f, std::trunc (ct + 8.0f), cw - 6.0f, 1.0f);
    }
}

void VintageLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float pos,
                                           float startAngle, float endAngle, juce::Slider& slider)
{
    // A 6 px margin on every side, and R 5 px inside what is left. A 60 × 72 area gives 48 × 60
    // and R 19.
    const auto areaW = (float) juce::jmax (width - 12, 0);
    const auto areaH = (float) juce::jmax (height - 12, 0);
    const auto cx = (float) x + 6.0f + areaW * 0.5f;
    const auto cy = (float) y + 6.0f + areaH * 0.5f;
    const auto R = juce::jmin (areaW, areaH) * 0.5f - 5.0f;
    // The position is clamped to 0..1, so the pointer never leaves the arc between the two angles.
    const auto A = startAngle + juce::jlimit (0.0f, 1.0f, pos) * (endAngle - startAngle);
    // Only a VintageRotarySlider can show the automation ring; other sliders always draw without
    // it.
    const auto* knob = dynamic_cast<VintageRotarySlider*> (&slider);

    // Unlike the tape knob, this look asks for the hub sheen.
    drawKnob (g, cx, cy, R, A, startAngle, endAngle, knob != nullptr && knob->automated, true);
}

namespace
{
    // The console knob in the layers it is drawn in. The body (shadow, knurl,
    // automation ring, skirt, cap, the shade on the cap and the scale) and
    // the hub do not move with the value; the cap's sheen and the pointer do.

    void drawKnobBody (juce::Graphics& g, float cx, float cy, float R, float startAngle, float endAngle, bool automated)
    {
        // Soft shadow
        for (int n = 4; n >= 0; --n)
        {
            // Five circles of radius R + s, faintest when largest. Each centre lies 0.6·s right of
            // and 1.6·s below the knob's centre: n = 0 gives s 1.5 at alpha 0.2, and n = 4 gives s
            // 6.3 at alpha 0.04.
            const auto s = 1.5f + 1.2f * (float) n;
            g.setColour (Colours::black.withAlpha ((float) (5 - n) * 0.04f));
            g.fillEllipse (cx - R - 0.4f * s, cy - R + 0.6f * s, 2.0f * (R + s), 2.0f * (R + s));
        }

        // Outer body and knurl
        const auto u = R + 1.5f;
        g.setGradientFill (juce::ColourGradient (Colour (0xFF585858), 0.0f, cy - u, Colour (0xFF222222), 0.0f, cy + u, false));
        fillCircle (g, cx, cy, u);

        // 64 radial lines alternating light and dark from R - 0.5 out to u form the knurl.
        for (int i = 0; i < 64; ++i)
        {
            const auto angle = (float) i / 64.0f * 2.0f * pi;
            g.setColour (Colour (i % 2 == 0 ? 0xCC5A5A5A : 0xCC2E2E2E));
            g.drawLine (juce::Line<float> (polar (cx, cy, R - 0.5f, angle), polar (cx, cy, u, angle)), 0.8f);
        }

        // Automation ring
        if (automated)
        {
            g.setColour (ConsoleColours::gold.withAlpha ((juce::uint8) 0x73));
            // The automation ring lies 2 px outside the knurl.
            strokeCircle (g, cx, cy, u + 2.0f, 1.2f);
        }

        // Skirt
        const auto k1 = juce::jmax (R - 2.0f, 0.0f);
        g.setGradientFill (juce::ColourGradient (Colour (0xFF5C5C5C), 0.0f, cy - k1, Colour (0xFF2A2A2A), 0.0f, cy + 1.1f * k1, false));
        // The skirt's radius is R - 2, with 36 faint spokes from 15% to 92% of it.
        fillCircle (g, cx, cy, k1);
        g.setColour (Colours::white.withAlpha ((juce::uint8) 0x05));

        for (int i = 0; i < 36; ++i)
        {
            const auto angle = (float) i / 36.0f * 2.0f * pi;
            g.drawLine (juce::Line<float> (polar (cx, cy, 0.15f * k1, angle), polar (cx, cy, 0.92f * k1, angle)), 0.5f);
        }

        // Cap
        const auto k2 = juce::jmax (R - 5.0f, 0.0f);
        g.setGradientFill (juce::ColourGradient (Colour (0xFF4E4E4E), cx - 0.2f * k2, cy - 0.8f * k2,
                                                 Colour (0xFF303030), cx + 0.2f * k2, cy + k2, false));
        // The cap sits 5 px inside R, and its light falls from the upper left.
        fillCircle (g, cx, cy, k2);
        g.setColour (Colour (0x991C1C1C));
        strokeCircle (g, cx, cy, k2, 0.8f);

        // The cap's shade, and the scale ticks around the knob
        const auto sx = cx + 0.25f * k2;
        const auto sy = cy + 0.35f * k2;
        g.setGradientFill (juce::ColourGradient (Colours::black.withAlpha ((juce::uint8) 0x0F), sx, sy,
                                                 Colours::black.withAlpha ((juce::uint8) 0), sx - 0.5f * k2, sy - 0.5f * k2, true));
        fillCircle (g, sx, sy, 0.5f * k2);

        for (int i = 0; i < 12; ++i)
        {
            // Twelve ticks spread evenly from start to end angle (i / 11). The first, sixth and
            // last two are long and bright; all start 2 px outside the knurl.
            const auto angle = startAngle + (float) i / 11.0f * (endAngle - startAngle);
            const auto major = i == 0 || i == 5 || i == 10 || i == 11;
            g.setColour (Colour (0xFF9A9888).withAlpha (major ? 0.85f : 0.35f));
            g.drawLine (juce::Line<float> (polar (cx, cy, u + 2.0f, angle), polar (cx, cy, major ? u + 5.5f : u + 3.5f, angle)),
                        major ? 1.5f : 0.8f);
        }
    }

    /** The centre of the cap's sheen, which turns a little with the value. */
    juce::Point<float> knobSheenCentre (float cx, float cy, float R, float A)
    {
        const auto k2 = juce::jmax (R - 5.0f, 0.0f);
        // The sheen turns by only 0.15 of the knob's angle. Its centre sits 0.32 of the cap's
        // radius above the knob's centre and moves at most 0.18 of the radius sideways and 0.08
        // vertically.
        const auto a2 = 0.15f * A + 3.0f * pi / 4.0f;
        return { cx + 0.18f * k2 * std::sin (a2), cy + 0.08f * k2 * std::cos (a2) - 0.32f * k2 };
    }

    // Shared by the drawing and by the cache's image margin, so sheen images always fit their
    // sheen.
    float knobSheenRadius (float R) { return 0.55f * juce::jmax (R - 5.0f, 0.0f); }

    void drawKnobSheen (juce::Graphics& g, juce::Point<float> centre, float R)
    {
        const auto L = knobSheenRadius (R);
        g.setGradientFill (juce::ColourGradient (Colours::white.withAlpha ((juce::uint8) 0x24), centre.x, centre.y,
                                                 Colours::white.withAlpha ((juce::uint8) 0), centre.x + L, centre.y, true));
        fillCircle (g, centre.x, centre.y, L);
    }

    void drawKnobPointer (juce::Graphics& g, float cx, float cy, float R, float A)
    {
        const auto k2 = juce::jmax (R - 5.0f, 0.0f);
        // The pointer reaches 3 px short of the cap's edge.
        const auto p = k2 - 3.0f;
        const auto tip = polar (cx, cy, p, A);
        const auto half = polar (cx, cy, p * 0.5f, A);
        const juce::Point<float> centre (cx, cy);
        g.setColour (Colours::white.withAlpha ((juce::uint8) 0x2E));
        // A faint 5 px line under the pointer gives it a soft edge.
        g.drawLine (juce::Line<float> (centre, tip), 5.0f);

        // Its two strokes and the tip as one shape.
        juce::Path pointer;
        // Filled once, so where the strokes and the tip's dot overlap, the 0xEB alpha is not
        // applied twice.
        pointer.addLineSegment (juce::Line<float> (centre, half), 3.0f);
        pointer.addLineSegment (juce::Line<float> (half, tip), 1.8f);
        pointer.addEllipse (tip.x - 2.5f, tip.y - 2.5f, 5.0f, 5.0f);
        g.setColour (Colours::white.withAlpha ((juce::uint8) 0xEB));
        g.fillPath (pointer);
    }

    void drawKnobHub (juce::Graphics& g, float cx, float cy, float R, bool hubSheen)
    {
        const auto k2 = juce::jmax (R - 5.0f, 0.0f);
        // The hub's radius is 24% of the cap's.
        const auto k3 = 0.24f * k2;
        g.setGradientFill (juce::ColourGradient (Colour (0xFF606060), 0.0f, cy - k3, Colour (0xFF343434), 0.0f, cy + k3, false));
        fillCircle (g, cx, cy, k3);
        g.setColour (Colour (0xFF222222));
        strokeCircle (g, cx, cy, k3, 0.8f);

        if (hubSheen)
        {
            g.setGradientFill (juce::ColourGradient (Colours::white.withAlpha ((juce::uint8) 0x1F), cx, cy - 0.6f * k3,
                                                     Colours::white.withAlpha ((juce::uint8) 0), cx, cy + 0.3f * k3, true));
            g.fillEllipse (cx - 0.7f * k3, cy - 0.8f * k3, 1.4f * k3, 1.4f * k3);
        }

        // Draws a cross-shaped slot 1.2 px thick, reaching 0.6 of the hub's radius each way. It is
        // drawn first as a shadow offset half a pixel, then on top.
        const auto slot = [&] (float dx, float dy)
        {
            g.drawLine (cx - 0.6f * k3 + dx, cy + dy, cx + 0.6f * k3 + dx, cy + dy, 1.2f);
            g.drawLine (cx + dx, cy - 0.6f * k3 + dy, cx + dx, cy + 0.6f * k3 + dy, 1.2f);
        };

        g.setColour (Colours::black.withAlpha ((juce::uint8) 0x59));
        slot (0.5f, 0.5f);
        g.setColour (Colour (0xFF1A1A1A));
        slot (0.0f, 0.0f);
    }

    /** The unmoving layers of the knobs drawn so far, kept as images by the
        knob's size, scale, ring and hub and where its centre falls within a
        pixel: a knob that automation turns on every refresh draws two images
        and its moving parts, not a hundred paths. Message thread only. */
    class KnobLayerCache
    {
    public:
        struct Layers
        {
            juce::Image body, hub;
            int bodyMargin = 0, hubMargin = 0;   // from each image's corner to the pixel holding the centre

            // The sheen drawn lazily with its centre at each quarter of a
            // pixel across and down: it moves by less than two pixels over
            // the knob's whole turn.
            static constexpr int sheenSteps = 4;
            // Indexed by fy * 4 + fx, where fx and fy are the sheen centre's quarter-pixel
            // offsets; each image stays null until first needed.
            juce::Image sheens[sheenSteps * sheenSteps];
            int sheenMargin = 0;
        };

        // A linear search over at most 48 entries, with float fields compared exactly. The
        // returned reference lasts only until the next find, since erase and push_back may move
        // the entries.
        Layers& find (float R, float fractionX, float fractionY, float startAngle, float endAngle,
                            bool automated, bool hubSheen)
        {
            const Key key { R, fractionX, fractionY, startAngle, endAngle, automated, hubSheen };
            // clock counts finds; each hit stores it, so the entry with the smallest lastUsed is
            // the one unused longest.
            ++clock;

            for (auto& entry : entries)
            {
                if (entry.key == key)
                {
                    entry.lastUsed = clock;
                    return entry.layers;
                }
            }

            // When full, the least recently used entry is dropped before the new one is added.
            if (entries.size() >= capacity)
                entries.erase (std::min_element (entries.begin(), entries.end(),
                                                 [] (const Entry& a, const Entry& b) { return a.lastUsed < b.lastUsed; }));

            // The body and hub are drawn now; the sheen images are left for drawKnob to fill as it
            // needs them.
            entries.push_back ({ key, draw (key), clock });
            return entries.back().layers;
        }

    private:
        struct Key
        {
            float R, fractionX, fractionY, startAngle, endAngle;
            bool automated, hubSheen;

            bool operator== (const Key& other) const noexcept
            {
                return R == other.R && fractionX == other.fractionX && fractionY == other.fractionY
                       && startAngle == other.startAngle && endAngle == other.endAngle
                       && automated == other.automated && hubSheen == other.hubSheen;
            }
        };

        struct Entry
        {
            Key key;
            Layers layers;
            uint64_t lastUsed = 0;
        };

        static Layers draw (const Key& key)
        {
            const auto layer = [&key] (int margin, auto&& paint)
            {
                // The image is 2·margin + 2 px square, with the knob's centre at margin plus the
                // fraction, inside the pixel at (margin, margin). For R 20 the body's margin is
                // 32, giving a 66 px image.
                const int size = 2 * margin + 2;
                juce::Image image (juce::Image::ARGB, size, size, true);
                juce::Graphics g (image);
                paint (g, (float) margin + key.fractionX, (float) margin + key.fractionY);
                return image;
            };

            // The body's image reaches as far as a knob's bounds do; the
            // shadow's faint lower edge lies beyond them.
            Layers layers;
            // Major ticks reach R + 7; the shadow's largest circle reaches about R + 16.4 below
            // the centre.
            layers.bodyMargin = (int) std::ceil (key.R + 12.0f);
            // The hub's margin covers its radius plus the slot shadow's half-pixel offset and the
            // stroke widths.
            layers.hubMargin = (int) std::ceil (0.24f * juce::jmax (key.R - 5.0f, 0.0f) + 3.0f);
            layers.body = layer (layers.bodyMargin, [&key] (juce::Graphics& g, float cx, float cy)
            {
                drawKnobBody (g, cx, cy, key.R, key.startAngle, key.endAngle, key.automated);
            });
            layers.hub = layer (layers.hubMargin, [&key] (juce::Graphics& g, float cx, float cy)
            {
                drawKnobHub (g, cx, cy, key.R, key.hubSheen);
            });
            // One pixel beyond the sheen's radius.
            layers.sheenMargin = (int) std::ceil (knobSheenRadius (key.R) + 1.0f);
            return layers;
        }

        // At most 48 distinct knob keys keep their images at once.
        static constexpr size_t capacity = 48;
        std::vector<Entry> entries;
        uint64_t clock = 0;
    };

    /** The cache serves knobs drawn on the message thread at the screen's own
        scale, where an image lands pixel for pixel; others draw every layer. */
    KnobLayerCache* knobLayerCacheFor (juce::Graphics& g)
    {
        // The cache is a function-local static, created on first use and shared by every look that
        // draws knobs.
        if (! juce::MessageManager::existsAndIsCurrentThread()
            || g.getInternalContext().getPhysicalPixelScaleFactor() != 1.0f)
            return nullptr;

        static KnobLayerCache cache;
        return &cache;
    }
}

void VintageLookAndFeel::drawKnob (juce::Graphics& g, float cx, float cy, float R, float A, float startAngle,
                                   float endAngle, bool automated, bool hubSheen)
{
    if (R <= 0.0f)
        return;

    // Knobs with a radius of 200 or more always draw directly, so no cached image grows beyond
    // about 426 px square.
    auto* cache = R < 200.0f ? knobLayerCacheFor (g) : nullptr;

    if (cache == nullptr)
    {
        drawKnobBody (g, cx, cy, R, startAngle, endAngle, automated);
        drawKnobSheen (g, knobSheenCentre (cx, cy, R, A), R);
        drawKnobPointer (g, cx, cy, R, A);
        drawKnobHub (g, cx, cy, R, hubSheen);
        return;
    }

    // The whole-pixel part places the images and the fraction selects them: cx 40.25 gives px 40
    // and 0.25, and the body image drawn at 40 - margin puts the centre back at 40.25.
    const auto px = std::floor (cx), py = std::floor (cy);
    auto& layers = cache->find (R, cx - px, cy - py, startAngle, endAngle, automated, hubSheen);

    // Images are drawn at the current colour's opacity: fully.
    g.setOpacity (1.0f);
    g.drawImageAt (layers.body, (int) px - layers.bodyMargin, (int) py - layers.bodyMargin);

    constexpr int steps = KnobLayerCache::Layers::sheenSteps;
    // The sheen centre is measured in quarter pixels. A centre x of 37.6 becomes 150.4 and rounds
    // to 150, giving fx 2 and an image offset (150 - 2) / 4 = 37. The sheen lands at 37.5, within
    // an eighth of a pixel.
    const auto sheen = knobSheenCentre (cx, cy, R, A) * (float) steps;
    const auto sx = (int) std::round (sheen.x), sy = (int) std::round (sheen.y);
    // The double modulo keeps fx and fy in 0..3 for negative positions. sx -5 gives fx 3 and a
    // whole part of -2, placing the centre at -1.25, which is -5 / 4.
    const int fx = ((sx % steps) + steps) % steps, fy = ((sy % steps) + steps) % steps;
    auto& sheenImage = layers.sheens[fy * steps + fx];
    const int m = layers.sheenMargin;

    // Each sheen image is drawn the first time its quarter-pixel offset is needed, and is kept
    // with that knob's entry.
    if (sheenImage.isNull())
    {
        sheenImage = juce::Image (juce::Image::ARGB, 2 * m + 2, 2 * m + 2, true);
        juce::Graphics sg (sheenImage);
        drawKnobSheen (sg, { (float) m + (float) fx / (float) steps, (float) m + (float) fy / (float) steps }, R);
    }

    g.drawImageAt (sheenImage, (sx - fx) / steps - m, (sy - fy) / steps - m);
    drawKnobPointer (g, cx, cy, R, A);
    // drawKnobPointer left a translucent colour set, and the hub image would otherwise be drawn at
    // that colour's opacity.
    g.setOpacity (1.0f);
    g.drawImageAt (layers.hub, (int) px - layers.hubMargin, (int) py - layers.hubMargin);
}

//==============================================================================
void VintageLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g, int w, int h,
                                                     int titleSpaceX, int titleSpaceW, const juce::Image* icon,
                                                     bool drawTitleTextOnLeft)
{
    // A zero-sized title bar is left undrawn.
    if (w * h == 0)
        return;

    juce::LookAndFeel_V4::drawDocumentWindowTitleBar (window, g, w, h, titleSpaceX, titleSpaceW, icon, drawTitleTextOnLeft);

    // The product's initial drawn again in gold over the title: a two-colour wordmark.
    const auto title = window.getName();

    // Titles that do not start with Z keep the framework's drawing unchanged.
    if (! title.startsWithChar ('Z'))
        return;

    // Where the framework placed the title text (same arithmetic as its title bar).
    const juce::Font font ((float) h * 0.65f, juce::Font::plain);
    // The text width, widened by any icon, is capped at the title space and kept inside it. The
    // icon's width is scaled to the font's height plus 4 px, and the text begins after it.
    auto textW = font.getStringWidth (title);
    auto iconW = 0;

    if (icon != nullptr && icon->getHeight() > 0)
        iconW = icon->getWidth() * (int) font.getHeight() / icon->getHeight() + 4;

    textW = juce::jmin (titleSpaceW, textW + iconW);
    auto textX = drawTitleTextOnLeft ? titleSpaceX : juce::jmax (titleSpaceX, (w - textW) / 2);

    if (textX + textW > titleSpaceX + titleSpaceW)
        textX = titleSpaceX + titleSpaceW - textW;

    textX += iconW;
    textW -= iconW;

    g.setFont (font);
    g.setColour (ConsoleColours::gold);
    // Only the first character is drawn again, at the same font and position, so it covers the
    // framework's letter in gold.
    g.drawText (title.substring (0, 1), textX, 0, textW, h, juce::Justification::centredLeft, false);
}

//==============================================================================
void VintageLookAndFeel::drawTooltip (juce::Graphics& g, const juce::String& text, int width, int height)
{
    const auto w = (float) width;
    const auto h = (float) height;

    // The whole area is filled first, so the corners outside the rounded outline stay
    // panel-coloured.
    g.fillAll (ConsoleColours::panel);

    g.setColour (ConsoleColours::brass.withAlpha ((juce::uint8) 0x80));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 4.0f, 1.0f);

    g.setColour (ConsoleColours::text);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    // The text is inset 4 px at the sides and 2 px at top and bottom, and wraps to at most 3
    // lines.
    g.drawFittedText (text, 4, 2, width - 8, height - 4, juce::Justification::centred, 3);
}

//==============================================================================
juce::AudioProcessorEditor* findParentEditor (const juce::Component* component)
{
    if (component == nullptr)
        return nullptr;

    // The search starts at the parent, so a component that is itself an editor is not returned. A
    // null component, or one with no editor above it, gives nullptr.
    for (auto* parent = component->getParentComponent(); parent != nullptr; parent = parent->getParentComponent())
        if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (parent))
            return editor;

    return nullptr;
}
