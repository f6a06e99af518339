/*
 * Moves and draws the gain-reduction meter. Each clock tick eases the shown value towards target
 * with MeterBallistics and, only while on screen, repaints after a move past 0.3 dB or on coming
 * to rest. paint draws the frame, a bar filled in proportion to value over 0..20 dB, the fixed
 * tick scale, the labels that scaleLayout leaves shown, the danger strip and the readout.
 * scaleLayout is static and depends only on the size, and its tick positions use the same
 * arithmetic as paint's, so labels and ticks line up.
 */
#include "VintageGRMeter.h"

#include "ConsoleColours.h"
#include "MeterBallistics.h"

#include <cmath>

VintageGRMeter::VintageGRMeter()
{
    setInterceptsMouseClicks (false, false);
    clock->add (*this);
}

VintageGRMeter::~VintageGRMeter()
{
    clock->remove (*this);
}

juce::String VintageGRMeter::readoutText (float reductionDb)
{
    // Below 0.05 dB the one-decimal form would read 0.0 with a minus sign in front, so a plain
    // "0.0 dB" is returned instead; 7.34 gives "-7.3 dB".
    return reductionDb < 0.05f ? juce::String ("0.0 dB") : "-" + juce::String ((double) reductionDb, 1) + " dB";
}

VintageGRMeter::ScaleLayout VintageGRMeter::scaleLayout (float w, float h)
{
    ScaleLayout layout;
    // e and f are the face inside the 2 px frame; m is the scale's length from x 10, leaving 10 px
    // on the right. Example: 120 px wide gives e 116 and m 100, a scale from 10 to 110.
    const auto e = juce::jmax (w - 4.0f, 0.0f);
    const auto f = juce::jmax (h - 4.0f, 0.0f);
    const auto m = juce::jmax (e - 16.0f, 0.0f);

    layout.barWidth = m;
    // The bar takes 30% of the face's height, at most 18 px: 60 px high gives f 56 and a 16.8 px
    // bar.
    layout.barHeight = juce::jmin (0.3f * f, 18.0f);
    layout.tickTop = layout.barHeight + 12.0f;

    // The readout sits on the labels' row, right-aligned at the scale's end,
    // and stays inside the meter.
    const juce::Font readoutFont (11.0f, juce::Font::bold);
    const auto readoutY = juce::jmin (layout.tickTop + 4.0f, h - 16.0f);
    // The readout box is up to 60 px wide, ends at the scale's end and never starts left of x 2.
    // With m 100 it spans 50..110.
    const auto readoutLeft = juce::jmax (2.0f, 10.0f + m - 60.0f);
    layout.readout = { readoutLeft, readoutY, 10.0f + m - readoutLeft, 14.0f };
    // The clash test uses the widest possible readout, so which labels show depends only on the
    // size, never on the value.
    const auto widest = readoutFont.getStringWidthFloat ("-20.0 dB");
    layout.readoutText = { 10.0f + m - widest, readoutY + 0.5f * (14.0f - readoutFont.getHeight()), widest,
                           readoutFont.getHeight() };

    for (auto v : { 0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20 })
    {
        const auto major = v == 0 || v == 5 || v == 10 || v == 20;
        const auto labelled = major || v == 2 || v == 8 || v == 15;

        if (! labelled)
            continue;

        ScaleLayout::Label label;
        label.value = v;
        label.major = major;

        // Truncation puts each tick on a whole pixel: with m 100, the 15 dB tick lands at 85.
        // paint uses the same formula for the ticks.
        const auto tx = std::trunc (10.0f + m * (float) v / 20.0f);
        const auto length = major ? 5.0f : 3.0f;
        const juce::Font font (major ? 9.0f : 7.5f, juce::Font::plain);
        const auto textWidth = font.getStringWidthFloat (juce::String (v));
        label.box = { tx - 10.0f, layout.tickTop + length + 1.0f, 20.0f, 10.0f };
        label.text = label.box.withSizeKeepingCentre (textWidth, font.getHeight());
        // The extra 2 px on each side keep a gap. The 20 label, centred at the scale's end where
        // the readout ends, is hidden whenever the two rows overlap.
        label.shown = ! label.text.intersects (layout.readoutText.expanded (2.0f, 0.0f));
        layout.labels.push_back (label);
    }

    return layout;
}

void VintageGRMeter::timerCallback()
{
    meterTick (isShowing());
}

void VintageGRMeter::meterTick (bool showing)
{
    value = MeterBallistics::gainReduction (value, target);

    // lastPainted is the baseline for the next 0.3 dB, and it moves only when a repaint is asked
    // for.
    if (showing && MeterBallistics::repaintDue (value, lastPainted, target, 0.3f))
    {
        lastPainted = value;
        repaint();
    }
}

void VintageGRMeter::paint (juce::Graphics& g)
{
    using juce::Colour;

    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto e = juce::jmax (w - 4.0f, 0.0f);
    const auto f = juce::jmax (h - 4.0f, 0.0f);

    g.setColour (Colour (0xFF1A1A1A));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);
    g.setGradientFill (juce::ColourGradient (Colour (0xFF1E1E1E), 0.0f, 2.0f, Colour (0xFF252525), 0.0f, f + 2.0f, false));
    g.fillRoundedRectangle (2.0f, 2.0f, e, f, 3.0f);

    if (e > 4.0f)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x4C));
        g.fillRect (4.0f, 3.0f, e - 4.0f, 1.0f);
    }

    // Bar
    const auto m = juce::jmax (e - 16.0f, 0.0f);
    const auto barH = juce::jmin (0.3f * f, 18.0f);
    g.setColour (Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (10.0f, 8.0f, m, barH, 2.0f);
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x80));
    g.drawRoundedRectangle (10.0f, 8.0f, m, barH, 2.0f, 0.8f);

    // Nothing is filled below 0.05 dB, which matches the readout's plain 0.0.
    if (value > 0.05f)
    {
        // Example: value 7 on m 100 fills 35 px, ending in the middle (6..12 dB) colour. Values
        // past 20 fill the whole bar.
        const auto t = juce::jlimit (0.0f, 1.0f, value / 20.0f) * m;
        const auto end = Colour (value < 6.0f ? 0xFFC49045 : value < 12.0f ? 0xFFCC6633 : 0xFFC73232);
        g.setGradientFill (juce::ColourGradient (ConsoleColours::gold, 10.0f, 0.0f, end, 10.0f + t, 0.0f, false));
        g.fillRoundedRectangle (10.0f, 8.0f, t, barH, 2.0f);

        if (t > 2.0f)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1F));
            g.fillRect (11.0f, 9.0f, t - 2.0f, 1.0f);
        }

        if (barH > 2.0f)
        {
            g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x26));

            // Dark grooves fall every 4 px inside the fill, and never at its start or its last
            // pixel. A fill of 35 px gets grooves at x 14, 18 … 38.
            for (int i = 1; i <= (int) (t / 4.0f) - 1; ++i)
                if (10.0f + 4.0f * (float) i < 9.0f + t)
                    g.fillRect (10.0f + 4.0f * (float) i, 9.0f, 1.0f, barH - 2.0f);
        }
    }

    // Scale
    const auto scale = scaleLayout (w, h);
    const auto tickTop = scale.tickTop;

    for (auto v : { 0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20 })
    {
        const auto major = v == 0 || v == 5 || v == 10 || v == 20;
        // The same truncated positions as scaleLayout's labels, so ticks and labels stay aligned.
        const auto tx = std::trunc (10.0f + m * (float) v / 20.0f);
        g.setColour (Colour (major ? 0xFF8A8878 : 0xFF5A5A5A));
        g.fillRect (tx, tickTop, 1.0f, major ? 5.0f : 3.0f);
    }

    for (const auto& label : scale.labels)
    {
        if (! label.shown)
            continue;

        g.setColour (Colour (label.major ? 0xFFC8C0A8 : 0xFF6A6A5A));
        g.setFont (juce::Font (label.major ? 9.0f : 7.5f, juce::Font::plain));
        g.drawText (juce::String (label.value), label.box, juce::Justification::centred, false);
    }

    g.setColour (Colour (0xFF8A8878));
    g.setFont (juce::Font (8.0f, juce::Font::bold));
    g.drawText ("GR dB", juce::Rectangle<float> (10.0f, barH + 26.0f, 30.0f, 10.0f), juce::Justification::centredLeft, false);

    // Danger zone from 12 dB on
    g.setColour (Colour (0x33C73232));
    // Starts at 0.6 of the scale, which is the 12 dB mark, and runs to the end, 2 px above the
    // bar's top.
    g.fillRect (10.0f + 0.6f * m, 6.0f, 0.4f * m, 2.0f);

    g.setColour (Colour (0xFFC8C0A8));
    g.setFont (juce::Font (11.0f, juce::Font::bold));
    // Drawn right-aligned in the layout's box, so the text ends where the scale ends, as the label
    // check assumed.
    g.drawText (readoutText (value), scale.readout, juce::Justification::centredRight, false);

    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x08));
    g.drawRoundedRectangle (2.5f, 2.5f, e - 1.0f, f - 1.0f, 3.0f, 0.5f);
}
