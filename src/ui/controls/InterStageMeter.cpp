/*
 * Moves and draws the segmented level meter. On each tick of the shared clock, MeterBallistics
 * eases both shown levels towards their targets. While the meter is on screen, and once a bar has
 * moved past 0.4 dB or settled on its target, the tick compares the segment counts it would now
 * draw with those recorded by the last whole paint, and repaints only if they differ or the size
 * has changed. paint lays the bars out with barAreas, draws each with paintBar and records what it
 * drew. segmentCount is the one rule both paths use, so the comparison and the drawing always
 * agree.
 */
#include "InterStageMeter.h"

#include "MeterBallistics.h"

#include <cmath>

InterStageMeter::InterStageMeter (bool isStereo)
    : stereo (isStereo)
{
    setInterceptsMouseClicks (false, false);
    // The clock keeps a plain pointer to this meter from here on, so the destructor's remove must
    // run before the meter goes.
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
    // Both levels move even on a mono meter and while hidden, so a meter that reappears shows its
    // current target and not the level it had when hidden.
    for (int i = 0; i < 2; ++i)
        level[i] = MeterBallistics::interStage (level[i], target[i]);

    if (! showing)
        return;

    // lastPainted moves whenever the threshold is passed, even if the segment check below then
    // skips the repaint, so the next 0.4 dB is counted from here.
    if (MeterBallistics::repaintDue (level[0], lastPainted[0], target[0], 0.4f)
        || MeterBallistics::repaintDue (level[1], lastPainted[1], target[1], 0.4f))
    {
        lastPainted[0] = level[0];
        lastPainted[1] = level[1];

        // Only a change of the drawn segments needs the pixels drawn again.
        const auto bars = barAreas();
        // After a clipped paint, paintedSize is (0, 0) and paintedSegments are -1, and neither can
        // match a real size or count, so the next due tick always repaints.
        bool same = paintedSize == juce::Point<int> (getWidth(), getHeight());

        for (int i = 0; i < bars.count && same; ++i)
            same = segmentsShownBy (bars, i) == paintedSegments[i];

        if (! same)
        {
            ++repaintRequests;
            repaint();
        }
    }
}

// A segment counts only if all of its 2 px lie within the filled length; the first one needs more
// than 2 px. Example: length 30 at 0 dB fills 30 × 60/66 ≈ 27.3 px, so segments start at 0, 3, …
// 24 (the one at 27 would end at 29), giving 9. At -60 dB the fill is 0 and the count is 0.
int InterStageMeter::segmentCount (float length, float levelDb) noexcept
{
    const auto filled = length * MeterBallistics::scaleFraction (levelDb);

    if (filled < 0.5f || length <= 0.0f)
        return 0;

    int count = 0;

    for (float start = 0.0f; start < length; start += 3.0f)
    {
        const auto fits = start == 0.0f ? filled > 2.0f : start + 2.0f <= filled;

        if (! fits)
            break;

        ++count;
    }

    return count;
}

// Bars run along the longer side and stand vertical when the sides are equal. A stereo meter
// splits the short side at its floor half: a 40 × 11 meter is horizontal with half 5, giving 38-px
// bars at y 0.5 (4 high) and y 5.5 (5 high).
InterStageMeter::Bars InterStageMeter::barAreas() const
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto horizontal = w > h;
    const auto box = [] (float x, float y, float bw, float bh)
    {
        // Sizes are clamped at zero, so a meter smaller than its insets gets empty bars and draws
        // no segments.
        return juce::Rectangle<float> (x, y, juce::jmax (bw, 0.0f), juce::jmax (bh, 0.0f));
    };

    if (! stereo)
        return { { box (1.0f, 1.0f, w - 2.0f, h - 2.0f), {} }, 1, horizontal };

    if (horizontal)
    {
        const auto half = std::floor (h / 2.0f);
        return { { box (1.0f, 0.5f, w - 2.0f, half - 1.0f), box (1.0f, half + 0.5f, w - 2.0f, h - half - 1.0f) }, 2, true };
    }

    const auto half = std::floor (w / 2.0f);
    return { { box (0.5f, 1.0f, half - 1.0f, h - 2.0f), box (half + 0.5f, 1.0f, w - half - 1.0f, h - 2.0f) }, 2, false };
}

int InterStageMeter::segmentsShownBy (const Bars& bars, int bar) const noexcept
{
    const auto& area = bars.area[bar];
    return segmentCount (bars.horizontal ? area.getWidth() : area.getHeight(), level[bar]);
}

void InterStageMeter::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setColour (juce::Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 1.5f);

    const auto bars = barAreas();
    // A clipped paint may not have drawn every segment, so it records nothing and leaves the
    // counts unknown.
    const bool whole = g.getClipBounds().contains (getLocalBounds());

    for (int i = 0; i < 2; ++i)
        paintedSegments[i] = -1;

    paintedSize = whole ? juce::Point<int> (getWidth(), getHeight()) : juce::Point<int>();

    for (int i = 0; i < bars.count; ++i)
    {
        paintBar (g, bars.area[i], level[i], bars.horizontal);

        if (whole)
            paintedSegments[i] = segmentsShownBy (bars, i);
    }
}

void InterStageMeter::paintBar (juce::Graphics& g, juce::Rectangle<float> bar, float levelDb, bool horizontal) const
{
    const auto length = horizontal ? bar.getWidth() : bar.getHeight();
    const int count = segmentCount (length, levelDb);

    for (int k = 0; k < count; ++k)
    {
        const auto start = 3.0f * (float) k;

        // Position along the bar decides the colour: green, yellow, orange, red towards the top.
        const auto p = horizontal ? start / length : (start + 2.0f) / length;
        // On a 100 px vertical bar, the segment starting at 87 has p 0.89 (orange) and the one at
        // 90 has p 0.92 (red).
        const auto colour = p < 0.6f ? 0xFF2A9A32 : p < 0.75f ? 0xFFA8A830 : p < 0.9f ? 0xFFC88030 : 0xFFCC2828;
        g.setColour (juce::Colour ((juce::uint32) colour));

        // Vertical bars grow up from the bottom: segment k covers bottom - 3k - 2 to bottom - 3k.
        if (horizontal)
            g.fillRect (bar.getX() + start, bar.getY(), 2.0f, bar.getHeight());
        else
            g.fillRect (bar.getX(), bar.getBottom() - start - 2.0f, bar.getWidth(), 2.0f);
    }
}
