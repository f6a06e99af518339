/*
 * Draws a one- or two-bar segmented level meter. The shared meter clock calls meterTick, which
 * eases each shown level towards the owner's target through MeterBallistics and asks for a repaint
 * only when a bar has moved visibly. paint splits the component between the bars, and paintBar
 * draws each bar as 2-pixel segments coloured by where they sit along it. The meter is registered
 * with the clock from its constructor to its destructor.
 */
#include "InterStageMeter.h"

#include "MeterBallistics.h"

#include <cmath>

InterStageMeter::InterStageMeter (bool isStereo)
    : stereo (isStereo)
{
    // Display only: presses fall through to the component beneath.
    setInterceptsMouseClicks (false, false);
    clock->add (*this);
}

InterStageMeter::~InterStageMeter()
{
    clock->remove (*this);
}

void InterStageMeter::timerCallback()
{
    meterTick (isShowing());
}

void InterStageMeter::meterTick (bool showing)
{
    // Levels keep easing even while hidden, so a meter that comes back on screen shows the current
    // level and not a stale one.
    for (int i = 0; i < 2; ++i)
        level[i] = MeterBallistics::interStage (level[i], target[i]);

    if (! showing)
        return;

    // Redraws only when a bar has moved more than 0.4 dB since the last paint; smaller steps of
    // the ballistics draw nothing.
    if (std::abs (level[0] - lastPainted[0]) > 0.4f || std::abs (level[1] - lastPainted[1]) > 0.4f)
    {
        lastPainted[0] = level[0];
        lastPainted[1] = level[1];
        repaint();
    }
}

void InterStageMeter::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setColour (juce::Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 1.5f);

    // A stereo meter is split across its shorter side: two rows when wider than tall, two columns
    // otherwise. `box` clamps negative sizes to zero for a tiny component.
    const auto horizontal = w > h;
    const auto box = [] (float x, float y, float bw, float bh)
    {
        return juce::Rectangle<float> (x, y, juce::jmax (bw, 0.0f), juce::jmax (bh, 0.0f));
    };

    if (! stereo)
    {
        paintBar (g, box (1.0f, 1.0f, w - 2.0f, h - 2.0f), level[0], horizontal);
    }
    else if (horizontal)
    {
        const auto half = std::floor (h / 2.0f);
        paintBar (g, box (1.0f, 0.5f, w - 2.0f, half - 1.0f), level[0], true);
        paintBar (g, box (1.0f, half + 0.5f, w - 2.0f, h - half - 1.0f), level[1], true);
    }
    else
    {
        const auto half = std::floor (w / 2.0f);
        paintBar (g, box (0.5f, 1.0f, half - 1.0f, h - 2.0f), level[0], false);
        paintBar (g, box (half + 0.5f, 1.0f, w - half - 1.0f, h - 2.0f), level[1], false);
    }
}

void InterStageMeter::paintBar (juce::Graphics& g, juce::Rectangle<float> bar, float levelDb, bool horizontal) const
{
    const auto length = horizontal ? bar.getWidth() : bar.getHeight();
    const auto filled = length * MeterBallistics::scaleFraction (levelDb);

    // Under half a pixel of fill nothing is drawn.
    if (filled < 0.5f || length <= 0.0f)
        return;

    // Segments are 2 px long on a 3 px pitch, and the loop stops at the first that would overrun
    // the fill. For example, with length 60 and fill 30 the segments start at 0, 3, … 27 (27 + 2 ≤
    // 30); the one at 30 is refused, so ten are drawn.
    for (float start = 0.0f; start < length; start += 3.0f)
    {
        const auto fits = start == 0.0f ? filled > 2.0f : start + 2.0f <= filled;

        if (! fits)
            break;

        // Position along the bar decides the colour: green, yellow, orange, red towards the top.
        const auto p = horizontal ? start / length : (start + 2.0f) / length;
        const auto colour = p < 0.6f ? 0xFF2A9A32 : p < 0.75f ? 0xFFA8A830 : p < 0.9f ? 0xFFC88030 : 0xFFCC2828;
        g.setColour (juce::Colour ((juce::uint32) colour));

        if (horizontal)
            g.fillRect (bar.getX() + start, bar.getY(), 2.0f, bar.getHeight());
        else
            g.fillRect (bar.getX(), bar.getBottom() - start - 2.0f, bar.getWidth(), 2.0f);
    }
}
