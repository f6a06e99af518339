/*
 * Draws a vertical level meter and moves its shown level towards the owner's target on each tick
 * of a clock shared by all meters. Each tick runs the shown level through the shared ballistics,
 * counts the peak lamp down and repaints only while the meter is on screen and the level or the
 * lamp has changed enough since the last paint. Painting stacks the caption, the Peak/RMS legend,
 * the bar and the readout down the housing, then adds the scale marks and the lamp on top. The
 * clock is held through a shared pointer, so every meter shares one instance.
 */
#include "VintageVUMeter.h"

#include "MeterBallistics.h"

#include <cmath>

VintageVUMeter::VintageVUMeter()
{
    // The meter is registered with the clock as soon as it exists and removed in the destructor,
    // so the clock never ticks a destroyed meter.
    clock->add (*this);
}

VintageVUMeter::~VintageVUMeter()
{
    clock->remove (*this);
}

juce::String VintageVUMeter::readoutText (float levelDb)
{
    // For example, -59.4 gives "-inf" and -12.34 gives "-12.3".
    return levelDb <= -59.0f ? juce::String ("-inf") : juce::String ((double) levelDb, 1);
}

juce::Rectangle<float> VintageVUMeter::readoutArea (float width, float height)
{
    // The readout sits at the bottom of the 3 px inset column: for a 60 x 200 meter the column is
    // 194 high, the readout 12, placed at y 185 and 57 wide; a meter only 10 high gets a readout 4
    // high at y 3.
    const auto readoutH = juce::jmin (juce::jmax (height - 6.0f, 0.0f), 12.0f);
    return { 1.5f, 3.0f + juce::jmax (height - 6.0f, 0.0f) - readoutH, juce::jmax (width - 3.0f, 0.0f), readoutH };
}

juce::Font VintageVUMeter::readoutFont (const juce::String& text, float areaWidth)
{
    juce::Font font (8.0f, juce::Font::plain);
    const auto natural = font.getStringWidthFloat (text);

    // A little short of the full width, so that rounding never drops the last glyph.
    const auto room = juce::jmax (areaWidth - 0.5f, 0.0f);

    // For example, text 20 px wide in a 15 px area gets room 14.5 and a horizontal scale of 0.725;
    // the positive check keeps empty text from dividing by zero.
    if (natural > room && natural > 0.0f)
        font.setHorizontalScale (room / natural);

    return font;
}

void VintageVUMeter::timerCallback()
{
    meterTick (isShowing());
}

void VintageVUMeter::meterTick (bool showing)
{
    level = MeterBallistics::vu (level, target, rmsMode);

    // The lamp state is read before the count goes down, and a change in it forces a repaint even
    // when the level has not moved.
    const auto lampLit = peakLampTicks > 0;

    if (peakLampTicks > 0)
        --peakLampTicks;

    // The last painted values change only when a paint is asked for, so a meter hidden for a while
    // repaints as soon as it is shown if the level moved meanwhile.
    if (showing && (MeterBallistics::repaintDue (level, lastPaintedLevel, target, 0.4f) || lampLit != lastPaintedLamp))
    {
        lastPaintedLevel = level;
        lastPaintedLamp = lampLit;
        repaint();
    }
}

void VintageVUMeter::mouseDown (const juce::MouseEvent&)
{
    if (onClick)
        onClick();
}

void VintageVUMeter::paint (juce::Graphics& g)
{
    using juce::Colour;

    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    // Housing
    g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x4C));
    // A dark copy of the housing shifted half a pixel right and one down gives it a shadow.
    g.fillRoundedRectangle (0.5f, 1.0f, w, h, 3.0f);
    g.setGradientFill (juce::ColourGradient (Colour (0xFF1C1C1C), 0.0f, 0.0f, Colour (0xFF161616), 0.0f, h, false));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 3.0f);
    g.setColour (Colour (0xFF4A4A4A));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 3.0f, 0.8f);

    if (w > 4.0f)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x33));
        g.fillRect (2.0f, 2.0f, w - 4.0f, 1.0f);
    }

    // Content column, stacked from the top: caption, legend, bar, readout at the bottom
    const auto cw = juce::jmax (w - 6.0f, 0.0f);
    auto remaining = juce::jmax (h - 6.0f, 0.0f);
    auto y = 3.0f;

    if (label.isNotEmpty())
    {
        // The caption takes at most 14 px and, like the legend and readout, gives up its space
        // when the meter is too short.
        const auto captionH = juce::jmin (remaining, 14.0f);
        g.setColour (Colour (0xD9D4A862));
        g.setFont (juce::Font (9.0f, juce::Font::bold));
        g.drawText (label, juce::Rectangle<float> (3.0f, y, cw, captionH), juce::Justification::centred, false);
        y += captionH + 1.0f;
        remaining = juce::jmax (remaining - captionH - 1.0f, 0.0f);
    }

    const auto legendH = juce::jmin (remaining, 10.0f);
    g.setColour (Colour (0xCC8A8878));
    g.setFont (juce::Font (7.5f, juce::Font::bold));
    g.drawText (rmsMode ? "RMS" : "PK", juce::Rectangle<float> (3.0f, y, cw, legendH), juce::Justification::centred, false);
    y += legendH;
    remaining -= legendH;

    const auto readout = readoutArea (w, h);
    const auto text = readoutText (level);
    g.setColour (Colour (0x99C8C0A8));
    g.setFont (readoutFont (text, readout.getWidth()));
    g.drawText (text, readout, juce::Justification::centred, false);
    remaining -= readout.getHeight();

    const auto top = y + 1.0f;
    const auto bw = juce::jmax (cw - 4.0f, 0.0f);
    // For a 200 px high meter with a caption: 194 left, minus 15 for the caption, 10 for the
    // legend and 12 for the readout, leaves 157; the bar starts at y 29 and is 154 high.
    const auto bh = juce::jmax (remaining - juce::jmin (remaining, 1.0f) - 2.0f, 0.0f);

    g.setColour (Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (5.0f, top, bw, bh, 2.0f);

    if (bw > 2.0f)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x40));
        g.fillRect (6.0f, top + 1.0f, bw - 2.0f, 1.0f);
    }

    // Fill from the bottom
    const auto a = MeterBallistics::scaleFraction (level);
    const auto fh = bh * a;

    // Fills under half a pixel are skipped, so a meter at the bottom of the scale shows an empty
    // bar.
    if (fh > 0.5f)
    {
        // The colour changes at the same fractions as the -6 dB and 0 dB marks below (54/66 and
        // 60/66): green under the first, amber up to the second, red above.
        const auto base = Colour (a <= 0.8181818f ? 0xFF3D7A45 : a <= 0.90909094f ? 0xFFA89838 : 0xFFC73232);
        const auto fillTop = top + bh - fh;
        g.setGradientFill (juce::ColourGradient (base.brighter (0.15f), 5.0f + bw * 0.5f, 0.0f,
                                                 base.darker (0.1f), 5.0f, 0.0f, false));
        g.fillRoundedRectangle (5.0f, fillTop, bw, fh, 1.5f);

        g.setColour (Colour (0x590E0E0E));
        // Dark lines cross the fill every 1/32 of the bar, but at least 2 px apart: 4.8 px for a
        // bar 154 high.
        const auto pitch = juce::jmax (bh / 32.0f, 2.0f);

        for (auto dy = fillTop; dy < fillTop + fh; dy += pitch)
            g.fillRect (5.5f, dy, bw - 1.0f, 1.0f);

        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x0F));
        g.fillRect (6.0f, fillTop, 1.0f, fh);
    }

    // Scale marks at 0, -6, -12, -24 and -48 dB
    g.setColour (Colour (0xFF5A5A5A));

    // Each fraction is the mark's distance above -60 dB out of the 66 dB span; for a bar 154 high
    // the 0 dB mark, 60/66 of it, lands 14 px below the top.
    for (auto fraction : { 60.0f, 54.0f, 48.0f, 36.0f, 12.0f })
        g.fillRect (4.0f, top + bh - std::trunc (fraction / 66.0f * bh), 3.0f, 1.0f);

    // Peak lamp
    const auto lw = juce::jmin (12.0f, w - 6.0f);
    const auto lx = w / 2.0f - lw / 2.0f;
    g.setColour (Colour (0xFF1A1A1A));
    g.fillRoundedRectangle (lx - 0.5f, 2.0f, lw + 1.0f, 4.0f, 1.0f);

    // Once lit, the lamp draws a faint halo larger than the lamp itself, the red lamp and a short
    // highlight along its left part; unlit, only a dark red lamp.
    if (peakLampTicks >= 1)
    {
        g.setColour (Colour (0x40C73232));
        g.fillRoundedRectangle (lx - 2.0f, 0.5f, lw + 4.0f, 7.0f, 2.0f);
        g.setColour (Colour (0xFFDD3333));
        g.fillRoundedRectangle (lx, 2.5f, lw, 3.0f, 1.0f);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x4C));
        g.fillRoundedRectangle (lx + 1.0f, 2.5f, 0.4f * lw, 1.5f, 0.5f);
    }
    else
    {
        g.setColour (Colour (0xFF3A1818));
        g.fillRoundedRectangle (lx, 2.5f, lw, 3.0f, 1.0f);
    }
}
