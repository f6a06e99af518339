/*
 * Paints the tape panel from the stored Layout and the state the timer keeps, and picks what a
 * tick repaints. paint() clips away the rails when fullyOpen, then paints each section only where
 * the clip reaches it. The wooden rails are drawn by a separate overlay child.
 * repaintWhatChanged() redraws nothing itself. It compares what was last drawn (the reel angles,
 * the pack radii, the meter segment masks, the status bits, the labels, the mode and the serial)
 * with the current state and repaints only the areas that differ. It uses the same lit and peak
 * rules and pack rounding as the painters, so the two never disagree.
 */
#include "TapeMachinePanelComponent.h"


#include <cmath>
#include <tuple>

/*  Painting of the tape panel: header, deck with its reels and tape path,
    the drive rows, the LED meters and the output block, the wooden rails,
    and the choice of what a timer tick repaints. Every section is skipped
    when the clip does not reach it, so a partial repaint costs only what it
    shows.
*/

namespace
{
    using juce::Colour;

    // The tape desk's colours, by role.
    namespace TapeColours
    {
        const Colour background     { 0xFF1E1E1E };
        const Colour headerTop      { 0xFF2D2520 };
        const Colour headerBottom   { 0xFF1A1614 };
        const Colour title          { 0xFFE8DCC8 };
        const Colour channelsTag    { 0xCC55EE77 };
        const Colour busesTag       { 0xCCEEAA33 };
        const Colour serial         { 0xFF6B5B3A };
        const Colour headerLine     { 0xCC3D2B1F };
        const Colour deck           { 0xFF141210 };
        const Colour scanLine       { 0xFF333333 };
        const Colour packLight      { 0xFF4A3225 };
        const Colour packDark       { 0xFF2A1A10 };
        const Colour packOutline    { 0xCC5A4030 };
        const Colour hubLight       { 0xFFAAAAAA };
        const Colour hubDark        { 0xFF555555 };
        const Colour hubOutline     { 0xFF888888 };
        const Colour spoke          { 0xB2444444 };
        const Colour hubCentre      { 0xFF333333 };
        const Colour tapePath       { 0xCC6B4226 };
        const Colour guide          { 0xFF888888 };
        const Colour guideRing      { 0xFFAAAAAA };
        const Colour headBlock      { 0xFF3A3A3A };
        const Colour headBlockEdge  { 0xFF5A5A5A };
        const Colour headLight      { 0xFFBBBBBB };
        const Colour headDark       { 0xFF777777 };
        const Colour headLabel      { 0xFF666666 };
        const Colour divider        { 0x993D2B1F };
        const Colour heading        { 0xFF9A8868 };
        const Colour dotLit         { 0xFF55EE77 };
        const Colour dotGlow        { 0x2644DD66 };
        const Colour dotUnlit       { 0xFF444444 };
        const Colour columnLabel    { 0xFF8A7A60 };
        const Colour scaleText      { 0xFF666655 };
        const Colour outputTitle    { 0xFFB8956A };
        const Colour outputSide     { 0xFFAA9977 };
        const Colour ledRed         { 0xFFDD3333 };
        const Colour ledAmber       { 0xFFEEAA22 };
        const Colour ledGreen       { 0xFF44BB55 };
        const Colour ledRedOff      { 0xFF331111 };
        const Colour ledAmberOff    { 0xFF332811 };
        const Colour ledGreenOff    { 0xFF112811 };
        const Colour ledOutline     { 0xFF1E1E1E };
        const Colour barGreen       { 0xFF33CC55 };
        const Colour barAmber       { 0xFFFFAA33 };
        const Colour barRed         { 0xFFFF3333 };
        const Colour railLight      { 0xFF3D2B1F };
        const Colour railDark       { 0xFF4A3425 };
        const Colour railGrain      { 0xFF5C4033 };
        const Colour railBand       { 0x0D2A1A10 };
        const Colour railEdge       { 0x406B4C36 };
        const Colour border         { 0xFF444444 };
    }

    // Reel radius in pixels. The hub is 0.22 of it (about 25.7 px), and every pack radius is
    // derived from it through packRadius().
    constexpr float reelRadius = 117.0f;
    // Segments per meter column, LED and bar alike. segmentsShown() packs them into a 32-bit half,
    // so this must stay at 32 or below.
    constexpr int segments = 24;
    // Half-width of the peak marker as a fraction of full scale. A segment is peak while |j - 24 *
    // peak| < 1.24, so two or three segments show it. Peak 0.5 gives j = 11, 12, 13; peak 0.52
    // gives j = 12, 13.
    constexpr float peakWindow = 0.05166667f;

    juce::Font font (float points, bool bold = false)
    {
        // Builds a font of the given height in points, bold or plain.
        return juce::Font (points, bold ? juce::Font::bold : juce::Font::plain);
    }

    void text (juce::Graphics& g, const juce::String& s, juce::Rectangle<float> area, Colour colour, juce::Font f,
               juce::Justification justification)
    {
        g.setColour (colour);
        g.setFont (f);
        // The final false means text that does not fit is clipped rather than ended with an
        // ellipsis.
        g.drawText (s, area, justification, false);
    }

    void divider (juce::Graphics& g, int x0, int y)
    {
        g.setColour (TapeColours::divider);
        // A 2 px strip starting one pixel below y, inset 8 px from both ends of the 792 px
        // content.
        g.fillRect (x0 + 8, y + 1, TapeMachinePanelComponent::contentWidth - 16, 2);
    }

    //==============================================================================
    // The LED meter painter's rules, shared by painting and the repaint check.
    bool ledLit (int j, float level) noexcept        { return (float) j / (float) segments <= level; }

    bool ledPeak (int j, float peak) noexcept
    {
        // A peak under 0.01 draws no marker, so a settled meter shows no stray peak segment at the
        // bottom.
        return peak > 0.01f && std::abs ((float) j / (float) segments - peak) < peakWindow;
    }

    // Bars are indexed from 0 and LEDs from 1. Level 0.5 lights bars 0..11 here, and LEDs 1..12
    // through ledLit, which is twelve segments either way.
    bool barLit (int v, float level) noexcept        { return v < (int) (segments * level); }
    // Exactly one bar marks the peak. Peak 0.5 marks bar 12, and any peak of 0.01 or below marks
    // none.
    bool barPeak (int v, float peak) noexcept        { return peak > 0.01f && v == (int) (segments * peak); }

    /** The lit and peak segments of one meter as drawn: lit in the low 32
        bits, peak in the high ones. */
    uint64_t segmentsShown (const TapeMachinePanelComponent::MeterState& m, bool plainBars) noexcept
    {
        // Bit s stands for segment s. LED meters are sampled at s + 1 so the mask follows the
        // 1-based LED loop in paintLedMeter().
        uint64_t lit = 0, peak = 0;

        for (int s = 0; s < segments; ++s)
        {
            const bool on = plainBars ? barLit (s, m.level) : ledLit (s + 1, m.level);
            const bool top = plainBars ? barPeak (s, m.peak) : ledPeak (s + 1, m.peak);
            lit |= (uint64_t) (on ? 1 : 0) << s;
            peak |= (uint64_t) (top ? 1 : 0) << s;
        }

        // Any change in either the lit or the peak pattern changes the 64-bit value, which is what
        // repaintWhatChanged() compares.
        return lit | (peak << 32);
    }

    void paintLedMeter (juce::Graphics& g, juce::Rectangle<float> area, const TapeMachinePanelComponent::MeterState* meters,
                        int count)
    {
        // Each meter gets an equal column with 2 px of margin on each side. The two output meters
        // in 104 px get 52 px columns and 48 px bars.
        const auto columnWidth = area.getWidth() / (float) count;
        const auto barWidth = columnWidth - 4.0f;
        // Leaves 2 px at the top and bottom and a 1 px gap between each of the 24 segments. For a
        // 120 px meter that gives (120 - 4 - 23) / 24 = 3.875 px per segment.
        const auto segmentHeight = (area.getHeight() - 4.0f - (float) (segments - 1)) / (float) segments;

        for (int b = 0; b < count; ++b)
        {
            const auto x = area.getX() + columnWidth * (float) b + 2.0f;
            const auto& m = meters[b];

            // The bar widened by one pixel on each side to cover the outline stroke. A bar
            // entirely outside the clip is skipped.
            const auto bar = juce::Rectangle<float> (x - 1.0f, area.getY(), barWidth + 2.0f, area.getHeight()).getSmallestIntegerContainer();

            if (! g.clipRegionIntersects (bar))
                continue;

            // Each segment's shape is rasterised over the clip's bounds: keep
            // them to this bar.
            juce::Graphics::ScopedSaveState keep (g);
            g.reduceClipRegion (bar);

            for (int j = 1; j <= segments; ++j)
            {
                const auto fraction = (float) j / (float) segments;
                // Segment j sits j segment-heights plus j - 1 gaps above the bottom padding, so j
                // = 1 is the lowest.
                const auto y = area.getBottom() - 2.0f - (float) j * segmentHeight - (float) (j - 1);
                const juce::Rectangle<float> r (x, y, barWidth, segmentHeight);

                // Expanded by the outline's pixel so that a segment whose stroke alone reaches the
                // clip is still redrawn.
                if (! g.clipRegionIntersects (r.expanded (1.0f).getSmallestIntegerContainer()))
                    continue;
                const bool lit = ledLit (j, m.level);
                const bool peak = ledPeak (j, m.peak);
                // Colour bands by fraction of the scale: j 1..18 are green, 19..20 amber and
                // 21..24 red (21 / 24 = 0.875). The plain bars in paintMeters() use the same
                // split.
                const auto on = fraction > 0.85f ? TapeColours::ledRed : fraction > 0.75f ? TapeColours::ledAmber : TapeColours::ledGreen;

                if (lit || peak)
                {
                    // A segment lit only as peak is drawn translucent. The highlight line along
                    // its top edge is brighter for a peak segment.
                    g.setColour (lit ? on : on.withAlpha ((juce::uint8) 0x8C));
                    g.fillRoundedRectangle (r, 1.0f);
                    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (peak ? 0x38 : 0x1A)));
                    g.fillRect (r.getX() + 1.0f, r.getY(), juce::jmax (r.getWidth() - 2.0f, 0.0f), 1.0f);
                }
                else
                {
                    // Unlit segments show a dark version of their band's colour inside an outline
                    // of the background colour.
                    g.setColour (fraction > 0.85f ? TapeColours::ledRedOff : fraction > 0.75f ? TapeColours::ledAmberOff : TapeColours::ledGreenOff);
                    g.fillRoundedRectangle (r, 1.0f);
                    g.setColour (TapeColours::ledOutline);
                    g.drawRoundedRectangle (r, 1.0f, 1.0f);
                }
            }
        }
    }

    struct ScaleMark { const char* text; float fraction; };
    // Fractions follow (dB + 60) / 66 on the -60..+6 dB scale. For example, -18 dB gives 42 / 66 =
    // 0.636, and 0 dB gives 60 / 66 = 0.909.
    constexpr ScaleMark trackScale[] = { { "-\xe2\x88\x9e", 0.0f }, { "-30", 0.455f }, { "-18", 0.636f }, { "-12", 0.727f },
                                         { "-6", 0.818f }, { "0", 0.909f }, { "+6", 1.0f } };

    /** Scale texts in 22 x 8 boxes at their fractions of the bar height. */
    void paintScale (juce::Graphics& g, juce::Rectangle<float> bars, float boxX, bool withInfinity,
                     juce::Justification justification)
    {
        // The same 2 px padding at the top and bottom that the meter painters use, so the marks
        // line up with the segments.
        const auto usable = bars.getHeight() - 4.0f;

        for (const auto& mark : trackScale)
        {
            // The mark at fraction 0 is left out when withInfinity is false.
            if (! withInfinity && mark.fraction == 0.0f)
                continue;

            // Subtracting 4 centres the 8 px box on the mark's height.
            const auto y = bars.getBottom() - 2.0f - mark.fraction * usable - 4.0f;
            text (g, juce::String::fromUTF8 (mark.text), { boxX, y, 22.0f, 8.0f }, TapeColours::scaleText, font (7.0f),
                  justification);
        }
    }

    //==============================================================================
    /** The radius of a reel's tape pack, in whole pixels: the pack is redrawn
        only when it grows or shrinks by a pixel, while the hub turns alone. */
    float packRadius (float fill) noexcept
    {
        // The pack runs from the hub's edge out to the full radius. Fill 0.88 gives round(25.74 +
        // 91.26 * 0.88) = 106 px, and fill 0.18 gives 42 px.
        const auto hb = 0.22f * reelRadius;
        return std::round (hb + (reelRadius - hb) * fill);
    }

    /** One reel. `reachBeyondHub` is the repainted region's largest distance
        from the centre: the shadow and the pack's outline lie further out
        and are left alone while only the turning hub is repainted. */
    void paintReel (juce::Graphics& g, float cx, float cy, float R, float fill, float angle, float reach)
    {
        const auto hb = 0.22f * R;
        const auto pk = packRadius (fill);

        // The shadow circle is offset by (-3, +2) and is 3 px wider than the pack, so within pk -
        // 4 of the centre the pack fill covers it. A repaint of only the hub (whose half-diagonal
        // reach is below that) skips the shadow.
        if (reach > pk - 4.0f)
        {
            g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x4C));
            g.fillEllipse (cx - 3.0f - (pk + 3.0f), cy + 2.0f - (pk + 3.0f), 2.0f * (pk + 3.0f), 2.0f * (pk + 3.0f));
        }

        g.setGradientFill (juce::ColourGradient (TapeColours::packLight, cx - pk, cy, TapeColours::packDark, cx + pk, cy, false));
        g.fillEllipse (cx - pk, cy - pk, 2.0f * pk, 2.0f * pk);

        // The 1.5 px outline spans pk ± 0.75, so it is drawn only when the repainted region
        // reaches past pk - 1.
        if (reach > pk - 1.0f)
        {
            g.setColour (TapeColours::packOutline);
            g.drawEllipse (cx - pk, cy - pk, 2.0f * pk, 2.0f * pk, 1.5f);
        }

        g.setGradientFill (juce::ColourGradient (TapeColours::hubLight, cx, cy - hb, TapeColours::hubDark, cx, cy + hb, false));
        g.fillEllipse (cx - hb, cy - hb, 2.0f * hb, 2.0f * hb);
        g.setColour (TapeColours::hubOutline);
        g.drawEllipse (cx - hb, cy - hb, 2.0f * hb, 2.0f * hb, 1.0f);

        g.setColour (TapeColours::spoke);

        // Three spokes, 120 degrees apart, each running from 0.3 to 0.85 of the hub radius. The
        // angle is measured clockwise from straight up, so angle 0 puts the first spoke vertical.
        for (int k = 0; k < 3; ++k)
        {
            const auto a = angle + (float) k * juce::MathConstants<float>::twoPi / 3.0f;
            const auto dx = std::sin (a), dy = -std::cos (a);
            g.drawLine (cx + 0.3f * hb * dx, cy + 0.3f * hb * dy, cx + 0.85f * hb * dx, cy + 0.85f * hb * dy, 2.0f);
        }

        g.setColour (TapeColours::hubCentre);
        g.fillEllipse (cx - 3.0f, cy - 3.0f, 6.0f, 6.0f);
    }

    // As progress goes from 0 to 1, the left pack shrinks from 0.88 to 0.18 while the right pack
    // grows from 0.18 to 0.88. The two fills always sum to 1.06.
    float leftFill (float progress) noexcept  { return 0.88f - 0.7f * progress; }
    float rightFill (float progress) noexcept { return 0.7f * progress + 0.18f; }

}

//==============================================================================
juce::String TapeMachinePanelComponent::columnLabel (int column) const
{
    // Track columns are numbered from 1.
    if (! busLayout)
        return juce::String (column + 1);

    const auto fallback = "Bus " + juce::String (column + 1);

    if (processor == nullptr)
        return fallback;

    // A bus's name from the model, or "Bus n" when that name is empty or there is no engine.
    const auto& name = surface().model().buses[column].name;
    return name.isEmpty() ? fallback : name;
}

void TapeMachinePanelComponent::paint (juce::Graphics& g)
{
    // The background is filled before the rails are clipped away, so the rail strips get it too;
    // the overlay child paints over them.
    g.fillAll (TapeColours::background);

    if (fullyOpen)
        g.reduceClipRegion (railWidth, 0, getWidth() - 2 * railWidth, getHeight());

    const auto& l = layout;

    // The deck is painted before the header, so the header lies on top wherever the two overlap.
    if (g.clipRegionIntersects (l.deck))
        paintDeck (g, l);

    if (g.clipRegionIntersects (l.header))
        paintHeader (g, l);

    // The drive rows span content y 286..392, shifted by the vertical scroll offset.
    if (g.clipRegionIntersects (juce::Rectangle<int> (l.x0, 286 - l.verticalOffset, contentWidth, 106)))
        paintDriveRows (g, l);

    if (g.clipRegionIntersects (l.meterBlock))
        paintMeters (g, l);

    // The output block runs from content y 582 to the bottom of the panel, whatever the scroll.
    if (g.clipRegionIntersects (juce::Rectangle<int> (l.x0, 582 - l.verticalOffset, contentWidth, getHeight() + l.verticalOffset)))
        paintOutput (g, l);
}

void TapeMachinePanelComponent::paintHeader (juce::Graphics& g, const Layout& l) const
{
    const auto top = (float) -l.verticalOffset;
    const auto x0 = (float) l.x0;

    g.setGradientFill (juce::ColourGradient (TapeColours::headerTop, 0.0f, top, TapeColours::headerBottom, 0.0f, top + 36.0f, false));
    g.fillRect (juce::Rectangle<float> (x0, top, (float) contentWidth, 36.0f));

    text (g, "Tape Machine", { x0 + 16.0f, top, 140.0f, 36.0f }, TapeColours::title, font (18.0f, true),
          juce::Justification::centredLeft);

    if (processor != nullptr)
    {
        const auto& tape = surface().model().tapeSystem;
        // While the tape is off, the last routing mode is shown instead. A mode that is neither
        // channels nor buses shows no tag.
        const int mode = tape.enabled ? tape.routingMode : tape.lastRoutingMode;

        if (mode == tapeRoutingChannels)
            text (g, "CHANNELS", { x0 + 160.0f, top, 80.0f, 36.0f }, TapeColours::channelsTag, font (10.0f, true),
                  juce::Justification::centredLeft);
        else if (mode == tapeRoutingBuses)
            text (g, "BUSES", { x0 + 160.0f, top, 80.0f, 36.0f }, TapeColours::busesTag, font (10.0f, true),
                  juce::Justification::centredLeft);

        text (g, "S/N " + toHexSerial (tape.serial), { x0 + 245.0f, top, 140.0f, 36.0f }, TapeColours::serial,
              font (9.0f), juce::Justification::centredLeft);
    }

    g.setColour (TapeColours::headerLine);
    g.fillRect (juce::Rectangle<float> (x0, top + 34.0f, (float) contentWidth, 2.0f));
}

void TapeMachinePanelComponent::paintDeck (juce::Graphics& g, const Layout& l) const
{
    g.setColour (TapeColours::deck);
    g.fillRect (l.deck);

    // Scan lines, only those inside the clip.
    const auto clip = g.getClipBounds().getIntersection (l.deck);

    // The start is aligned to an even row counted from the deck's top. A partial repaint therefore
    // draws scan lines on the same rows as a full paint.
    for (int y = l.deck.getY() + ((clip.getY() - l.deck.getY()) & ~1); y < clip.getBottom(); y += 2)
    {
        // Alpha varies with y between 0.005 and 0.025, which is about 1 to 6 out of 255.
        const auto alpha = (juce::uint8) juce::roundToInt (255.0 * (0.015 + 0.01 * std::sin (0.3 * y)));
        g.setColour (TapeColours::scanLine.withAlpha (alpha));
        g.fillRect (clip.getX(), y, clip.getWidth(), 1);
    }

    // The horizontal centre of the 792 px content. The reel centres sit 1.25 radii (146.25 px) to
    // either side of it.
    const auto cx = (float) l.x0 + 396.0f;
    const auto cy = 161.0f - (float) l.verticalOffset;
    const auto leftX = cx - 1.25f * reelRadius, rightX = cx + 1.25f * reelRadius;
    const auto fl = leftFill (smoothedProgress), fr = rightFill (smoothedProgress);

    // How far from a reel's centre the repainted region reaches: the hub's
    // corners when it is all that is repainted, else the whole reel.
    const auto reach = [&g] (juce::Rectangle<int> reel, juce::Rectangle<int> hub)
    {
        // The parts of the reel's rectangle outside the hub. If the clip touches any of them, the
        // returned reach is the reel's full width, which passes both of paintReel()'s thresholds.
        juce::RectangleList<int> outside (reel);
        outside.subtract (hub);

        for (const auto& r : outside)
            if (g.clipRegionIntersects (r))
                return (float) reel.getWidth();

        // Half the hub rectangle's diagonal, the farthest point from the centre that a hub-only
        // repaint can touch.
        return (float) hub.getWidth() * 0.5f * juce::MathConstants<float>::sqrt2;
    };

    for (auto [reel, hub, x, fill, angle] : { std::tuple { l.leftReel, l.leftHub, leftX, fl, reelAngleLeft },
                                              std::tuple { l.rightReel, l.rightHub, rightX, fr, reelAngleRight } })
    {
        if (! g.clipRegionIntersects (reel))
            continue;

        // Restores the clip after each reel, so the reduction to one reel does not hide the other
        // or the tape path.
        juce::Graphics::ScopedSaveState keep (g);
        const auto reached = reach (reel, hub);
        g.reduceClipRegion (reel);
        paintReel (g, x, cy, reelRadius, fill, angle, reached);
    }

    // The guides, the head block and the path between the packs.
    if (! g.clipRegionIntersects (juce::Rectangle<float> (leftX, cy - 20.0f, rightX - leftX, 40.0f).getSmallestIntegerContainer()))
        return;

    // Tape path over the guides and the head block.
    const auto leftEdge = leftX + packRadius (fl);
    // The tape leaves each pack at its current rounded radius, so the path moves with the packs.
    // repaintWhatChanged() repaints both reels when either radius changes by a pixel.
    const auto rightEdge = rightX - packRadius (fr);

    g.setColour (TapeColours::tapePath);
    // Four segments: from the left pack up to the left guide 4 px higher, on to the head block's
    // edge, then mirrored on the right. The path leaves the head block's 60 px span undrawn.
    g.drawLine (leftEdge, cy, cx - 60.0f, cy - 4.0f, 2.5f);
    g.drawLine (cx - 60.0f, cy - 4.0f, cx - 30.0f, cy - 4.0f, 2.5f);
    g.drawLine (cx + 30.0f, cy - 4.0f, cx + 60.0f, cy - 4.0f, 2.5f);
    g.drawLine (cx + 60.0f, cy - 4.0f, rightEdge, cy, 2.5f);

    for (auto gx : { cx - 60.0f, cx + 60.0f })
    {
        g.setColour (TapeColours::guide);
        g.fillEllipse (gx - 6.0f, cy - 16.0f, 12.0f, 12.0f);
        g.setColour (TapeColours::guideRing);
        g.drawEllipse (gx - 6.0f, cy - 16.0f, 12.0f, 12.0f, 1.0f);
    }

    g.setColour (TapeColours::headBlock);
    g.fillRoundedRectangle (cx - 30.0f, cy - 13.0f, 60.0f, 18.0f, 3.0f);
    g.setColour (TapeColours::headBlockEdge);
    g.drawRoundedRectangle (cx - 30.0f, cy - 13.0f, 60.0f, 18.0f, 3.0f, 1.0f);

    const char* heads[] = { "E", "R", "P" };

    for (int j = 0; j < 3; ++j)
    {
        // Three 6 px heads at 16 px spacing, centred on the block.
        const auto hx = cx - 24.0f + 16.0f * (float) j;
        g.setGradientFill (juce::ColourGradient (TapeColours::headLight, 0.0f, cy - 8.0f, TapeColours::headDark, 0.0f, cy, false));
        g.fillRect (hx, cy - 8.0f, 6.0f, 8.0f);
        text (g, heads[j], { hx - 4.0f, cy + 5.0f, 14.0f, 8.0f }, TapeColours::headLabel, font (7.0f),
              juce::Justification::centred);
    }
}

void TapeMachinePanelComponent::paintDriveRows (juce::Graphics& g, const Layout& l) const
{
    const int v = l.verticalOffset;
    divider (g, l.x0, 286 - v);

    text (g, busLayout ? "BUS INPUT DRIVE" : "TRACK INPUT DRIVE",
          { (float) l.x0, (float) (290 - v), (float) contentWidth, 16.0f }, TapeColours::heading, font (10.0f, true),
          juce::Justification::centred);

    // The dots are lit only while the tape is enabled. In bus layout every dot lights, and
    // otherwise only those of active tracks.
    const bool on = processor != nullptr && surface().model().tapeSystem.enabled;
    const int columns = busLayout ? 8 : 16;
    // Sixteen columns of 49 px (784 px) for tracks, or eight of 99 px (792 px) for buses.
    const float columnWidth = busLayout ? 99.0f : 49.0f;
    const auto rowTop = (float) (374 - v);

    for (int c = 0; c < columns; ++c)
    {
        const auto centre = (float) l.x0 + columnWidth * ((float) c + 0.5f);
        const bool lit = on && (busLayout || surface().model().tapeSystem.trackActive[c]);

        if (lit)
        {
            g.setColour (TapeColours::dotGlow);
            g.fillEllipse (centre - 4.5f, rowTop + 1.0f, 9.0f, 7.0f);
        }

        g.setColour (lit ? TapeColours::dotLit : TapeColours::dotUnlit);
        g.fillEllipse (centre - 2.5f, rowTop + 2.0f, 5.0f, 5.0f);

        text (g, columnLabel (c), { centre - columnWidth * 0.5f, rowTop + 7.0f, columnWidth, 11.0f },
              TapeColours::columnLabel, font (busLayout ? 9.0f : 8.0f, true), juce::Justification::centred);
    }
}

void TapeMachinePanelComponent::paintMeters (juce::Graphics& g, const Layout& l) const
{
    const auto block = l.meterBlock.toFloat();

    if (! busLayout)
    {
        paintLedMeter (g, block, trackMeters.data(), 16);
        paintScale (g, block, block.getRight() - 26.0f, true, juce::Justification::centredRight);
        return;
    }

    // Plain bars per bus pair, with room for the L and R marks below.
    const auto barsHeight = block.getHeight() - 27.0f;
    const auto segmentHeight = (barsHeight - (float) (segments - 1)) / (float) segments;
    const auto bottom = block.getY() + 4.0f + barsHeight;

    for (int t = 0; t < 16; ++t)
    {
        // Each bus pair takes a 99 px column. Even tracks are its left bar and odd tracks sit 48.5
        // px to the right.
        const auto x = block.getX() + 2.0f + 99.0f * (float) (t / 2) + (t % 2 == 0 ? 0.0f : 48.5f);
        const auto& m = trackMeters[(size_t) t];

        if (! g.clipRegionIntersects (juce::Rectangle<float> (x, block.getY(), 46.0f, block.getHeight()).getSmallestIntegerContainer()))
            continue;

        for (int s = 0; s < segments; ++s)
        {
            const bool lit = barLit (s, m.level) || barPeak (s, m.peak);
            // Bars 0..17 are green, 18..19 amber and 20..23 red, the same bands as the LED
            // colours.
            const auto on = s < 18 ? TapeColours::barGreen : s < 20 ? TapeColours::barAmber : TapeColours::barRed;
            const auto off = s < 18 ? TapeColours::ledGreenOff : s < 20 ? TapeColours::ledAmberOff : TapeColours::ledRedOff;
            g.setColour (lit ? on : off);
            g.fillRect (juce::Rectangle<float> (x, bottom - (float) (s + 1) * segmentHeight - (float) s, 45.5f, segmentHeight));
        }

        text (g, t % 2 == 0 ? "L" : "R", { x, block.getBottom() - 17.0f, 46.0f, 8.0f }, TapeColours::scaleText,
              font (7.0f), juce::Justification::centred);
    }

    paintScale (g, { block.getX(), block.getY() + 2.0f, block.getWidth(), barsHeight + 4.0f },
                block.getX() + 766.0f - 22.0f, true, juce::Justification::centredRight);
}

void TapeMachinePanelComponent::paintOutput (juce::Graphics& g, const Layout& l) const
{
    const auto x0 = (float) l.x0;
    // The output block's contents shift down by the layout's gap, while its divider stays at 582.
    const auto y0 = (float) (l.gap - l.verticalOffset);
    divider (g, l.x0, 582 - l.verticalOffset);

    text (g, "OUTPUT", { x0, 586.0f + y0, (float) contentWidth, 16.0f }, TapeColours::outputTitle, font (11.0f, true),
          juce::Justification::centred);

    // The 104 px meter is centred in the content: 344 + 52 = 396.
    const juce::Rectangle<float> meter (x0 + 344.0f, 602.0f + y0, 104.0f, 120.0f);
    paintLedMeter (g, meter, outputMeters.data(), 2);

    text (g, "L", { x0 + 328.0f, 656.0f + y0, 14.0f, 12.0f }, TapeColours::outputSide, font (11.0f, true),
          juce::Justification::centredRight);
    text (g, "R", { x0 + 450.0f, 656.0f + y0, 14.0f, 12.0f }, TapeColours::outputSide, font (11.0f, true),
          juce::Justification::centredLeft);
    paintScale (g, meter, x0 + 466.0f, false, juce::Justification::centredLeft);

    text (g, "DRIVE", { x0, 722.0f + y0, (float) contentWidth, 14.0f }, TapeColours::columnLabel, font (10.0f),
          juce::Justification::centred);
}

void TapeMachinePanelComponent::WoodRailsOverlay::paint (juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    // When fully open, the right rail follows the panel's width. Otherwise it sits just past the
    // content at 14 + 792 = 806.
    const int rightX = panel.fullyOpen ? W - railWidth : railWidth + contentWidth;
    const auto clip = g.getClipBounds();

    const auto rail = [&] (int x, float phase, bool innerOnRight)
    {
        const juce::Rectangle<int> area (x, 0, railWidth, H);

        if (! g.clipRegionIntersects (area))
            return;

        g.setGradientFill (juce::ColourGradient (TapeColours::railLight, (float) x, 0.0f, TapeColours::railDark,
                                                 (float) (x + railWidth), 0.0f, false));
        g.fillRect (area);

        // Rounded down to a multiple of 3 so the grain lines fall on the same rows in partial and
        // full repaints.
        const int firstY = juce::jmax (0, clip.getY() - clip.getY() % 3);

        for (int y = firstY; y < juce::jmin (H, clip.getBottom()); y += 3)
        {
            // Each grain line's alpha lies between 0.15 and 0.35 and depends only on y. The line
            // shifts sideways by up to 2 px along a sine, and the clip to the rail's area trims
            // the shift.
            const auto alpha = 0.15f + 0.2f * (float) ((y * -79) & 255) / 255.0f;
            const auto shift = 2.0f * std::sin (0.02f * (float) y + phase);
            g.setColour (TapeColours::railGrain.withAlpha (alpha));
            g.fillRect (juce::Rectangle<float> ((float) x + shift, (float) y, (float) railWidth, 1.0f)
                            .getIntersection (area.toFloat()));
        }

        g.setColour (TapeColours::railBand);

        // Two rows out of every eleven get the faint band.
        for (int y = juce::jmax (0, clip.getY()); y < juce::jmin (H, clip.getBottom()); ++y)
            if (y % 11 < 2)
                g.fillRect (x, y, railWidth, 1);

        g.setColour (TapeColours::railEdge);
        // A 2 px edge on the rail's side that faces the content.
        g.fillRect (innerOnRight ? x + railWidth - 2 : x, clip.getY(), 2, clip.getHeight());
    };

    // The two rails use different sine phases, so their grain does not run in step.
    rail (0, 0.0f, true);
    rail (rightX, 1.5f, false);

    g.setColour (TapeColours::border);
    g.drawRect (getLocalBounds(), 1);
}

//==============================================================================
void TapeMachinePanelComponent::repaintWhatChanged (bool running)
{
    const auto& l = layout;

    // Reels: a pack that grew or shrank by a pixel redraws both reels and
    // the tape path between them; otherwise only the turning hubs.
    const int packLeft = (int) packRadius (leftFill (smoothedProgress));
    const int packRight = (int) packRadius (rightFill (smoothedProgress));

    if (packLeft != drawn.packPixelsLeft || packRight != drawn.packPixelsRight)
    {
        // One region covering both reels, which also covers the tape path between them.
        repaint (l.leftReel.getUnion (l.rightReel));
    }
    else
    {
        if (reelAngleLeft != drawn.reelAngleLeft)   repaint (l.leftHub);
        if (reelAngleRight != drawn.reelAngleRight) repaint (l.rightHub);
    }

    // Stored for the next tick whether or not anything was repainted.
    drawn.packPixelsLeft = packLeft;
    drawn.packPixelsRight = packRight;
    drawn.reelAngleLeft = reelAngleLeft;
    drawn.reelAngleRight = reelAngleRight;

    // Meters: only the columns whose lit segments changed.
    for (int t = 0; t < 16; ++t)
    {
        // The bus layout draws plain bars, so its masks use the bar rules.
        const auto shown = segmentsShown (trackMeters[(size_t) t], busLayout);

        if (shown != drawn.meterSegments[(size_t) t])
        {
            drawn.meterSegments[(size_t) t] = shown;
            // The repaint rectangle for one meter. In bus layout it matches the pair positions in
            // paintMeters(), with the odd bar 48 px in. For tracks it steps 49.5 px per column.
            // Either way the rectangle is 51 px wide.
            const auto column = busLayout ? juce::Rectangle<int> (l.x0 + 99 * (t / 2) + (t % 2 == 0 ? 0 : 48), l.meterBlock.getY(), 51, l.meterBlock.getHeight())
                                          : juce::Rectangle<int> (l.x0 + (int) (49.5f * (float) t), l.meterBlock.getY(), 51, l.meterBlock.getHeight());
            repaint (column);
        }
    }

    for (int side = 0; side < 2; ++side)
    {
        const auto shown = segmentsShown (outputMeters[(size_t) side], false);

        if (shown != drawn.meterSegments[(size_t) (16 + side)])
        {
            drawn.meterSegments[(size_t) (16 + side)] = shown;
            // The left or right half of the output meter's area, 52 px each, starting 16 px in.
            repaint (l.outputMeter.withTrimmedLeft (16 + 52 * side).withWidth (52));
        }
    }

    // Status dots and column labels, the mode tag and the serial.
    uint32_t dots = running ? 1u : 0u;
    const auto& tape = surface().model().tapeSystem;

    dots |= tape.enabled ? 2u : 0u;
    for (int t = 0; t < 16; ++t)
        dots |= (tape.trackActive[t] ? 1u : 0u) << (t + 2);

    juce::StringArray labels;
    // Labels are collected only in bus layout. In track layout the list stays empty, and the
    // numbers come from the column index.
    if (busLayout)
        for (int c = 0; c < 8; ++c)
            labels.add (columnLabel (c));

    // A change in any dot or bus name repaints the whole label row.
    if (dots != drawn.statusDots || labels != drawn.labels)
    {
        drawn.statusDots = dots;
        drawn.labels = labels;
        repaint (l.labelRow);
    }

    // Uses the same choice of mode as paintHeader(). drawn.mode starts at -1, so the header
    // repaints on the first call.
    const int mode = tape.enabled ? tape.routingMode : tape.lastRoutingMode;

    if (mode != drawn.mode || tape.serial != drawn.serial)
    {
        drawn.mode = mode;
        drawn.serial = tape.serial;
        repaint (l.header);
    }
}
