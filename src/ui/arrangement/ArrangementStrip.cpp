/*
 * Shows the whole song as a strip: the composite waveform, section status bars and labels,
 * dividers, the play head and a dragged range, with a panel of buttons on the right. Positions are
 * fractions 0..1 of the timeline. `zoom` and `viewStart` choose the visible window, and
 * positionAtX and xOfPosition convert between that window and pixels. Section data and edits go
 * through the ArrangementSurface; seeking, selection, loop mode and height reach the owner through
 * the on… callbacks. The waveform is resampled per column into visibleMin/visibleMax and drawn
 * once into a cached image, which rebuildVisibleEnvelope invalidates.
 */
#include "ArrangementStrip.h"

#include "ui/controls/AltActions.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <cmath>

namespace
{
    // Colours of the strip, by role (functions, so that they are never read
    // before the console's colours are initialised).
    namespace StripColours
    {
        juce::Colour gripLine()          { return juce::Colour (0xFF4A4A4A); }
        juce::Colour noAudioText()       { return juce::Colour (0xFF5A5A5A); }
        juce::Colour currentSection()    { return juce::Colour (0xFF4A7AB5).withAlpha (0.12f); }
        juce::Colour statusModified()    { return ConsoleColours::gold.withAlpha (0.8f); }
        juce::Colour statusLocked()      { return juce::Colour (0xFF52B85E).withAlpha (0.9f); }
        juce::Colour statusStored()      { return juce::Colour (0xFFE0E0E0).withAlpha (0.9f); }
        juce::Colour statusEmpty()       { return juce::Colour (0xFF8A3232).withAlpha (0.4f); }
        juce::Colour divider()           { return juce::Colour (0xB29090E0); }
        juce::Colour playhead()          { return juce::Colour (0xE6D4A862); }
        juce::Colour rangeFill()         { return juce::Colour (0x404A7AB5); }
        juce::Colour rangeEdge()         { return juce::Colour (0x996A9AD5); }
        juce::Colour frame()             { return juce::Colour (0xFF3A3A3A); }
        juce::Colour zoomText()          { return juce::Colour (0x80D4A862); }
        juce::Colour controlPanel()      { return juce::Colour (0xFF242424); }
        juce::Colour zoomButton()        { return juce::Colour (0xFF313131); }
        juce::Colour waveFill()          { return juce::Colour (0x8CA0A0A0); }
        juce::Colour waveOutline()       { return juce::Colour (0xCCC0C0C0); }
        juce::Colour centreLine()        { return juce::Colour (0x66606060); }
        juce::Colour lockedButton()      { return juce::Colour (0xFF3F8F4A); }
        juce::Colour lockedText()        { return juce::Colour (0xFFE8F0E0); }
        juce::Colour loopAll()           { return juce::Colour (0xFF2F5D8C); }
        juce::Colour loopSection()       { return juce::Colour (0xFF2A6E2A); }
        juce::Colour secRecOn()          { return juce::Colour (0xFF8A3232); }
    }

    void styleButton (juce::TextButton& button, juce::Colour fill, juce::Colour text)
    {
        button.setColour (juce::TextButton::buttonColourId, fill);
        button.setColour (juce::TextButton::textColourOffId, text);
        button.setColour (juce::TextButton::textColourOnId, text);
    }

    // A zoom of 1 shows the whole timeline and 512 shows 1/512 of it. A dragged range must exceed
    // 0.005 of the timeline to count.
    constexpr double minimumZoom = 1.0, maximumZoom = 512.0;
    constexpr double buttonZoomFactor = 1.4;
    constexpr double minimumRange = 0.005;
}

//==============================================================================
ArrangementStrip::ArrangementStrip()
{
    setComponentID ("arrangementStrip");

    // One table entry per button gives its component ID and colours, so the eight buttons are set
    // up in one loop.
    struct Spec { juce::TextButton& button; const char* id; juce::Colour fill, text; };
    const Spec specs[] {
        { storeButton, "store", ConsoleColours::control, ConsoleColours::text },
        { clearButton, "clear", ConsoleColours::control, ConsoleColours::textDim },
        { lockButton, "lock", ConsoleColours::control, ConsoleColours::text },
        { addDividerButton, "addDivider", ConsoleColours::control, ConsoleColours::gold },
        { loopButton, "loop", ConsoleColours::control, ConsoleColours::text },
        { secRecButton, "secRec", ConsoleColours::control, ConsoleColours::text },
        { zoomInButton, "zoomIn", StripColours::zoomButton(), ConsoleColours::text },
        { zoomOutButton, "zoomOut", StripColours::zoomButton(), ConsoleColours::text },
    };

    for (const auto& spec : specs)
    {
        spec.button.setComponentID (spec.id);
        styleButton (spec.button, spec.fill, spec.text);
        addAndMakeVisible (spec.button);
    }

    storeButton.onClick = [this] { if (onStore) onStore(); };
    clearButton.onClick = [this] { if (onClear) onClear(); };
    addDividerButton.onClick = [this] { if (onAddDivider) onAddDivider(); };
    lockButton.onClick = [this] { toggleLock(); };
    loopButton.onClick = [this] { cycleLoop(); };
    secRecButton.onClick = [this] { toggleSecRec(); };
    // Zooming out divides by the same factor, so an in-click followed by an out-click returns to
    // the same zoom, unless a limit was hit.
    zoomInButton.onClick = [this] { zoomAboutCentre (buttonZoomFactor); };
    zoomOutButton.onClick = [this] { zoomAboutCentre (1.0 / buttonZoomFactor); };

    crossfadeLabel.setComponentID ("crossfadeLabel");
    crossfadeLabel.setText ("XFade:", juce::dontSendNotification);
    crossfadeLabel.setColour (juce::Label::textColourId, ConsoleColours::textDim);
    crossfadeLabel.setJustificationType (juce::Justification::centredRight);
    crossfadeLabel.setFont (juce::Font (9.0f));
    addAndMakeVisible (crossfadeLabel);

    crossfadeBox.setComponentID ("crossfade");
    // Item IDs start at 1, so a mode is shown as ID mode + 1; ID 0 means nothing is selected and
    // is ignored in onChange.
    crossfadeBox.addItemList ({ "Instant", "10ms", "50ms", "100ms", "250ms" }, 1);
    crossfadeBox.setSelectedId (crossfade50ms + 1, juce::dontSendNotification);
    crossfadeBox.setColour (juce::ComboBox::backgroundColourId, ConsoleColours::control);
    crossfadeBox.setColour (juce::ComboBox::textColourId, ConsoleColours::text);
    crossfadeBox.onChange = [this]
    {
        if (arrangement && crossfadeBox.getSelectedId() > 0)
            arrangement.setCrossfadeMode (crossfadeBox.getSelectedId() - 1);
    };
    addAndMakeVisible (crossfadeBox);
}

ArrangementStrip::~ArrangementStrip() = default;

//==============================================================================
void ArrangementStrip::setArrangement (ArrangementSurface surface)
{
    // The surface is tested as a boolean throughout: without one the strip draws only its waveform
    // and buttons, and edits do nothing.
    arrangement = surface;
    refreshFromArrangement();
}

void ArrangementStrip::refreshFromArrangement()
{
    if (arrangement)
    {
        // Shown without notification: picking the choice the model already
        // holds must still send a change later, and showing it sends none.
        // A mode outside the list plays as 50 ms, and is shown so.
        const int mode = arrangement.crossfadeMode();
        crossfadeBox.setSelectedId ((mode >= crossfadeInstant && mode <= crossfade250ms ? mode : crossfade50ms) + 1,
                                    juce::dontSendNotification);
        // Limited to the three states cycleLoop steps through.
        loopMode = juce::jlimit (0, 2, arrangement.loopMode());
        secRecOn = arrangement.sectionScopedRecord();
    }

    // Runs with or without an arrangement, showing whatever loop and SecRec state the strip
    // already holds.
    updateLoopButton();
    showSecRec();
    updateLockButton();
    repaint();
}

void ArrangementStrip::setOverview (OverviewData&& overview)
{
    // Takes the vectors by move, leaving the caller's overview empty.
    overviewMin = std::move (overview.min);
    overviewMax = std::move (overview.max);
    rebuildVisibleEnvelope();
    repaint();
}

void ArrangementStrip::updateLockButton()
{
    bool locked = false, lockable = false;

    if (arrangement)
    {
        const int current = arrangement.currentSection();
        locked = current >= 0 && arrangement.isSectionLocked (current);
        lockable = current >= 0 && arrangement.hasSnapshot (current);   // only a stored section locks
    }

    // The enabled state and tooltip are set only when they change.
    if (lockable != lockButton.isEnabled())
    {
        lockButton.setEnabled (lockable);
        lockButton.setTooltip (lockable ? juce::String() : juce::String ("Store the section to lock it"));
    }

    // `shownLockState` remembers what the button shows, so the text and colours are restyled only
    // on a change of lock.
    if (locked == shownLockState)
        return;

    shownLockState = locked;
    lockButton.setButtonText (locked ? "Locked" : "Lock");
    styleButton (lockButton, locked ? StripColours::lockedButton() : ConsoleColours::control,
                 locked ? StripColours::lockedText() : ConsoleColours::text);
    lockButton.repaint();
}

void ArrangementStrip::updateLoopButton()
{
    switch (loopMode)
    {
        case loopCurrentSection:
            loopButton.setButtonText ("Loop Sec");
            loopButton.setColour (juce::TextButton::buttonColourId, StripColours::loopSection());
            break;
        case loopWholeSong:
            loopButton.setButtonText ("Loop All");
            loopButton.setColour (juce::TextButton::buttonColourId, StripColours::loopAll());
            break;
        // Any other value, including the "off" state, shows the plain button.
        default:
            loopButton.setButtonText ("Loop");
            loopButton.setColour (juce::TextButton::buttonColourId, ConsoleColours::control);
            break;
    }
}

void ArrangementStrip::rebuildVisibleEnvelope()
{
    // One column per pixel of waveform, and at least one even when the strip is no wider than the
    // panel. The cached layer is dropped because the columns changed.
    ArrangementOverview::resample (overviewMin, overviewMax, zoom, viewStart,
                                   juce::jmax (getWidth() - controlPanelWidth, 1), visibleMin, visibleMax);
    waveformLayerValid = false;
}

double ArrangementStrip::clampView()
{
    zoom = juce::jlimit (minimumZoom, maximumZoom, zoom);
    // Keeps the window [viewStart, viewStart + 1/zoom] inside 0..1. For example, at zoom 4
    // viewStart can go no higher than 0.75. The returned span is unused by the callers here.
    viewStart = viewStart < 0.0 ? 0.0 : juce::jmin (viewStart, 1.0 - 1.0 / zoom);
    return 1.0 / zoom;
}

//==============================================================================
int ArrangementStrip::getWaveformWidth() const noexcept
{
    // The waveform takes everything left of the control panel, and nothing when the strip is no
    // wider than the panel.
    return getWidth() >= controlPanelWidth + 1 ? getWidth() - controlPanelWidth : 0;
}

int ArrangementStrip::getDragEdge() const noexcept
{
    return juce::jmin (getHeight(), 5);
}

double ArrangementStrip::positionAtX (int x) const noexcept
{
    const int width = getWaveformWidth();
    // For example, with width 800, zoom 2 and viewStart 0.25, x = 400 gives 0.25 + 400 / 800 / 2 =
    // 0.5. Below 2 pixels of width every x maps to viewStart.
    return width < 2 ? viewStart : viewStart + (double) x / (double) width / zoom;
}

int ArrangementStrip::xOfPosition (double position) const noexcept
{
    return (int) std::lround ((position - viewStart) * zoom * getWaveformWidth());
}

int ArrangementStrip::dividerAtX (int x, juce::Rectangle<int> area, const std::vector<double>& dividers) const
{
    for (size_t i = 0; i < dividers.size(); ++i)
    {
        // Uses the same rounding as xOfPosition, so a hit lands where the divider is drawn; the
        // first divider within dividerHitPixels wins.
        const auto drawnX = area.getX() + (int) std::lround ((dividers[i] - viewStart) * zoom * area.getWidth());

        if (std::abs (drawnX - x) <= dividerHitPixels)
            return (int) i;
    }

    return -1;
}

juce::String ArrangementStrip::shortLabel (const juce::String& label)
{
    // Longer labels are cut to 11 characters plus a dot, so "Second Chorus" (13) becomes "Second
    // Chor.".
    return label.length() > 12 ? label.substring (0, 11) + "." : label;
}

bool ArrangementStrip::insideTimeline (int x, int y) const noexcept
{
    // The top 5 px are the resize edge, and the panel is excluded. A strip under 6 px tall makes
    // bottom 5, so no point is inside.
    const int bottom = getHeight() < 6 ? 5 : getHeight();
    return x >= 0 && x < getWaveformWidth() && y >= 5 && y < bottom;
}

//==============================================================================
void ArrangementStrip::resized()
{
    const int w = getWidth(), h = getHeight();
    const int panel = juce::jmin (w, controlPanelWidth);
    const int top = getDragEdge();
    const int inner = juce::jmax (panel - 8, 0);
    const int avail = juce::jmax (h - top - 4, 0);
    const int panelLeft = w - panel + 4;

    // Button height and gap scale with the height left for the two rows: 57 px gives 18 and 3, and
    // 114 px gives 36 and 6, within 18..42 and 3..8.
    const int bh = juce::jlimit (18, 42, (int) std::lround (avail / 57.0 * 18.0));
    const int gap = juce::jlimit (3, 8, (int) std::lround (avail / 57.0 * 3.0));

    // Centres the two rows and the gap between them vertically in the panel.
    const int y1 = top + 2 + (avail - 2 * bh - gap) / 2;
    // The first row's widths add up to 254 (four of 48 and one of 62) plus four gaps, centred in
    // the panel's inner width.
    int x = panelLeft + (inner - 4 * gap - 254) / 2;

    const std::pair<juce::TextButton*, int> firstRow[] { { &addDividerButton, 48 }, { &storeButton, 48 },
                                                         { &clearButton, 48 }, { &loopButton, 48 }, { &secRecButton, 62 } };

    for (auto [button, width] : firstRow)
    {
        button->setBounds (x, y1, width, bh);
        x += width + gap;
    }

    const int y2 = y1 + bh + gap;
    // The second row spans 200 px plus two gaps: zoom buttons, label, crossfade box and lock
    // button, placed at fixed offsets.
    x = panelLeft + (inner - 2 * gap - 200) / 2;
    zoomOutButton.setBounds (x, y2, 22, bh);
    zoomInButton.setBounds (x + 24, y2, 22, bh);
    crossfadeLabel.setBounds (x + 50 + gap, y2, 36, bh);
    crossfadeBox.setBounds (x + 88 + gap, y2, 64, bh);
    lockButton.setBounds (x + 152 + 2 * gap, y2, 48, bh);
    crossfadeLabel.setFont (juce::Font (juce::jlimit (9.0f, 12.0f, (float) bh * 0.55f)));

    // A new width changes the column count, so the envelope is resampled here.
    rebuildVisibleEnvelope();
}

//==============================================================================
void ArrangementStrip::paint (juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const int top = getDragEdge();
    const int width = getWaveformWidth();
    // Section labels sit in the ruler row under the drag edge, and the waveform starts below it at
    // y0.
    const int rulerRow = juce::jmin (h - top, rulerHeight);
    const int y0 = top + rulerHeight;
    const int h0 = juce::jmax (h - top - rulerHeight, 0);

    g.fillAll (ConsoleColours::well);
    g.setColour (ConsoleColours::panel);
    g.fillRect (0, 0, w, top);
    g.setColour (StripColours::gripLine());
    g.drawLine ((float) (w / 2 - 20), (float) top / 2.0f, (float) (w / 2 + 20), (float) top / 2.0f);

    // With no overview, or one not yet delivered, the message stands in for the waveform.
    if (visibleMin.empty() || visibleMax.empty())
    {
        g.setColour (StripColours::noAudioText());
        g.setFont (juce::Font (10.0f));
        g.drawText ("No audio loaded", juce::Rectangle<int> (0, y0, width, h0), juce::Justification::centred, false);
    }
    else
    {
        paintWaveformLayer (g, y0, h0);
    }

    if (arrangement)
    {
        paintSections (g, y0, h0);

        g.setColour (StripColours::divider());

        for (const auto position : arrangement.dividers())
        {
            const int x = xOfPosition (position);

            // Dividers outside the visible window are skipped.
            if (x < 0 || x > width)
                continue;

            g.fillRect (x, y0, 1, h0);
            juce::Path marker;
            marker.addTriangle ((float) x - 3.0f, (float) y0, (float) x + 3.0f, (float) y0, (float) x, (float) y0 + 5.0f);
            g.fillPath (marker);
        }
    }

    if (const int x = xOfPosition (playhead); x >= 0 && x <= width)
    {
        g.setColour (StripColours::playhead());
        g.fillRect (x, y0, 1, h0);
    }

    // The range is drawn only during a range drag. Its ends are clipped to the waveform and its
    // fill is at least 1 px wide.
    if (dragMode == stripDragRange)
    {
        const int xa = xOfPosition (rangeStart), xb = xOfPosition (rangeEnd);
        const int left = juce::jmax (0, juce::jmin (xa, xb));
        const int right = juce::jmin (width, juce::jmax (xa, xb));
        g.setColour (StripColours::rangeFill());
        g.fillRect (left, y0, juce::jmax (1, right - left), h0);
        g.setColour (StripColours::rangeEdge());
        g.fillRect (left, y0, 1, h0);
        g.fillRect (right, y0, 1, h0);
    }

    g.setColour (StripColours::frame());
    g.drawRect (0, top, width, h - top, 1);

    // The zoom readout appears above the same 1.01 threshold that turns a drag into a pan.
    if (zoom > 1.01)
    {
        g.setColour (StripColours::zoomText());
        g.setFont (juce::Font (8.0f));
        g.drawText ("x" + juce::String (zoom, 1), juce::Rectangle<int> (width - 30, top, 28, rulerRow),
                    juce::Justification::centredRight, false);
    }

    // The panel is painted after the timeline, so nothing of the waveform shows beneath the
    // buttons.
    const int panel = juce::jmin (w, controlPanelWidth);
    g.setColour (StripColours::controlPanel());
    g.fillRect (w - panel, top, panel, h - top);
    g.setColour (StripColours::frame());
    g.drawRect (w - panel, top, panel, h - top, 1);
}

void ArrangementStrip::paintWaveformLayer (juce::Graphics& g, int y0, int h0)
{
    const int width = getWaveformWidth();

    if (width <= 0 || h0 <= 0)
        return;

    // The layer is made in physical pixels, so a high-DPI screen gets a sharp waveform; the scale
    // is never below 1.
    const auto scale = juce::jmax (1.0f, g.getInternalContext().getPhysicalPixelScaleFactor());
    const int layerW = juce::roundToInt ((float) width * scale);
    const int layerH = juce::roundToInt ((float) h0 * scale);

    // The cached image is reused unless it was invalidated or its top, scale or size changed.
    // waveformRenders counts the redraws.
    if (! waveformLayerValid || waveformLayerY != y0 || waveformLayerScale != scale
        || waveformLayer.getWidth() != layerW || waveformLayer.getHeight() != layerH)
    {
        waveformLayer = juce::Image (juce::Image::ARGB, layerW, layerH, true);
        juce::Graphics layer (waveformLayer);
        // Scales up and shifts by -y0, so paintWaveform's component coordinates land at row 0 of
        // the image.
        layer.addTransform (juce::AffineTransform::scale (scale).translated (0.0f, (float) -y0 * scale));
        paintWaveform (layer, y0, h0);
        waveformLayerValid = true;
        waveformLayerY = y0;
        waveformLayerScale = scale;
        ++waveformRenders;
    }

    // The inverse transform puts the image back at y0 in logical pixels.
    g.drawImageTransformed (waveformLayer, juce::AffineTransform::scale (1.0f / scale).translated (0.0f, (float) y0));
}

void ArrangementStrip::paintWaveform (juce::Graphics& g, int y0, int h0)
{
    const auto columns = juce::jmin (visibleMin.size(), visibleMax.size());
    const float centre = (float) y0 + (float) h0 * 0.5f;
    // An overview value of 1.0 reaches 42% of the height from the centre, which leaves a margin
    // above and below.
    const float scale = (float) h0 * 0.42f;

    juce::Path outline;
    // Runs along the maxima left to right and back along the minima right to left, forming one
    // closed shape. paint calls this only when the columns are not empty.
    outline.startNewSubPath (0.0f, centre - scale * visibleMax[0]);

    for (size_t i = 1; i < columns; ++i)
        outline.lineTo ((float) i, centre - scale * visibleMax[i]);

    for (size_t i = columns; i-- > 0;)
        outline.lineTo ((float) i, centre - scale * visibleMin[i]);

    outline.closeSubPath();
    g.setColour (StripColours::waveFill());
    g.fillPath (outline);
    g.setColour (StripColours::waveOutline());
    g.strokePath (outline, juce::PathStrokeType (0.75f));

    g.setColour (StripColours::centreLine());
    g.fillRect (0, (int) std::floor (centre), getWaveformWidth(), 1);
}

void ArrangementStrip::paintSections (juce::Graphics& g, int y0, int h0)
{
    const int width = getWaveformWidth();
    const int top = getDragEdge();
    const int rulerRow = juce::jmin (getHeight() - top, rulerHeight);
    const auto view = arrangement.view();
    const auto& bounds = view.bounds;
    const int current = view.currentSection;

    // The play head repaints a few columns a tick: only the sections over
    // them are drawn (a section draws nothing beyond its own columns but the
    // few pixels of its status bar when it is narrower than that bar).
    const auto clip = g.getClipBounds();
    const int left = juce::jmax (0, clip.getX() - 4), right = juce::jmin (width, clip.getRight());

    // Section i spans bounds[i] to bounds[i + 1], so there is one fewer section than bounds.
    for (int i = 0; i + 1 < (int) bounds.size(); ++i)
    {
        const int x1 = xOfPosition (bounds[(size_t) i]);
        const int x2 = xOfPosition (bounds[(size_t) i + 1]);

        if (x2 < left || x1 > right)
            continue;

        const bool isCurrent = i == current;

        if (isCurrent)
        {
            g.setColour (StripColours::currentSection());
            // The current section is filled at least 1 px wide, even when it collapses to a single
            // column.
            g.fillRect (x1, y0, x2 - x1 < 2 ? 1 : juce::jmax (x2 - x1, 1), h0);
        }

        const auto& section = view.sections[(size_t) i];
        const bool stored = section.stored;

        // A modified stored section shows as modified even when it is locked; a section never
        // stored shows as empty.
        if (stored && section.modified)
            g.setColour (StripColours::statusModified());
        else if (stored)
            g.setColour (section.locked ? StripColours::statusLocked() : StripColours::statusStored());
        else
            g.setColour (StripColours::statusEmpty());

        // The status bar is 3 px tall, inset 2 px on each side, and at least 1 px wide.
        g.fillRect (x1 + 2, y0 + 1, juce::jmax (x2 - x1 - 4, 1), 3);

        const auto label = shortLabel (section.label);

        if (label.isNotEmpty())
        {
            // The label is centred over its section in the ruler row, no wider than the section or
            // 80 px.
            const int labelWidth = juce::jmin (x2 - x1, 80);
            g.setColour (ConsoleColours::text.withAlpha (isCurrent ? 0.9f : 0.5f));
            g.setFont (juce::Font (9.0f, isCurrent ? juce::Font::bold : juce::Font::plain));
            g.drawText (label, juce::Rectangle<int> ((x1 + x2) / 2 - labelWidth / 2, top, labelWidth, rulerRow),
                        juce::Justification::centred, false);
        }
    }
}

//==============================================================================
void ArrangementStrip::mouseMove (const juce::MouseEvent& e)
{
    setMouseCursor (e.y < 5 ? juce::MouseCursor::UpDownResizeCursor : juce::MouseCursor::NormalCursor);
}

void ArrangementStrip::mouseDown (const juce::MouseEvent& e)
{
    // Only a left press on the top 5 px starts a height drag, and it takes priority over
    // everything below.
    if (e.y < 5 && e.mods.isLeftButtonDown())
    {
        dragMode = stripDragHeight;
        dragStartScreenY = e.getScreenY();
        dragStartHeight = preferredHeight;
        return;
    }

    if (! arrangement || ! insideTimeline (e.x, e.y))
        return;

    const double position = positionAtX (e.x);
    // The area starts at x = 0, so dividerAtX measures in the same pixels as the divider drawing.
    const juce::Rectangle<int> area (0, 0, getWaveformWidth(), getHeight());

    // An alt action only removes the divider under the pointer; elsewhere it does nothing.
    if (AltActions::isAltAction (e.mods))
    {
        const int hit = dividerAtX (e.x, area, arrangement.dividers());

        if (hit >= 0)
        {
            arrangement.removeDivider (hit);   // refused beside a locked section
            repaint();
        }

        return;
    }

    if (const int hit = dividerAtX (e.x, area, arrangement.dividers()); hit >= 0)
    {
        if (e.mods.isLeftButtonDown())
        {
            dragMode = stripDragDivider;
            dragDivider = hit;
        }
        else if (e.mods.isRightButtonDown())
        {
            arrangement.removeDivider (hit);
            repaint();
        }

        return;
    }

    // A plain left press is held as pending: mouseDrag turns it into a pan or a range once it
    // moves past the slop, and mouseUp otherwise treats it as a click.
    if (e.mods.isLeftButtonDown())
    {
        dragMode = stripDragPending;
        clickPosition = rangeStart = rangeEnd = position;
        dragStartView = viewStart;
        dragStartX = e.x;
        panned = false;
        repaint();
    }
}

void ArrangementStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (dragMode == stripDragHeight)
    {
        // Dragging up makes the strip taller. For example, a start height of 120 dragged 30 px up
        // gives 150, within minimumHeight..maximumHeight. The owner hears only actual changes.
        const int height = juce::jlimit (minimumHeight, maximumHeight, dragStartHeight + dragStartScreenY - e.getScreenY());

        if (height != preferredHeight)
        {
            preferredHeight = height;

            if (onHeightChanged)
                onHeightChanged (height);
        }

        return;
    }

    // Clamped to the timeline, so a range end or divider dragged past either end stops at 0 or 1.
    const double q = juce::jlimit (0.0, 1.0, positionAtX (e.x));

    if (dragMode == stripDragPending)
    {
        if (std::abs (e.x - dragStartX) <= clickSlopPixels)
            return;

        // When zoomed in, a drag pans; at full view it marks a range from the press position.
        dragMode = zoom > 1.01 ? stripDragPan : stripDragRange;
    }

    if (dragMode == stripDragPan)
    {
        const int d = e.x - dragStartX;

        // `panned` turns true only past panSlopPixels; a pan that never went that far is treated
        // as a click on release.
        if (std::abs (d) > panSlopPixels)
            panned = true;

        const double width = getWidth() < controlPanelWidth + 2 ? 1.0 : (double) getWaveformWidth();
        // The view moves against the drag. For example, at width 800 and zoom 4, dragging 200 px
        // right moves viewStart back by 200 / 800 / 4 = 0.0625; viewChanged then clamps it.
        viewStart = dragStartView - (double) d / width / zoom;
        viewChanged();
    }
    else if (dragMode == stripDragRange)
    {
        rangeEnd = q;
        repaint();
    }
    else if (dragMode == stripDragDivider && arrangement)
    {
        // The model keeps the divider 0.002 from each neighbour, refuses it
        // beside a locked section and leaves it where it is when the
        // neighbours are too close to leave any room.
        arrangement.moveDivider (dragDivider, q);
        repaint();
    }
}

void ArrangementStrip::mouseUp (const juce::MouseEvent&)
{
    if (dragMode == stripDragHeight)
    {
        dragMode = stripDragNone;
        return;
    }

    // Without an arrangement a range drag ends with nothing done.
    if (dragMode == stripDragRange && arrangement)
        finishRange();
    else if (dragMode == stripDragPending || (dragMode == stripDragPan && ! panned))
        click();

    // Every release ends the drag and clears the divider and pan state.
    dragMode = stripDragNone;
    dragDivider = -1;
    panned = false;
    repaint();
}

void ArrangementStrip::finishRange()
{
    const double a = juce::jmin (rangeStart, rangeEnd);
    const double b = juce::jmax (rangeStart, rangeEnd);

    // Ranges of 0.005 of the timeline or less are ignored, so a shaky click does not cut a sliver.
    if (b - a <= minimumRange)
        return;

    // Refused where a locked section overlaps the range.
    const int section = arrangement.cutRange (a, b);

    // A negative index means the cut was refused; no seek or selection follows.
    if (section < 0)
        return;

    if (onSeek)
        onSeek (a);

    if (onSectionSelected)
        onSectionSelected (section);
}

void ArrangementStrip::click()
{
    // The seek happens even without an arrangement; the section at the click becomes current only
    // with one.
    if (onSeek)
        onSeek (clickPosition);

    if (! arrangement)
        return;

    const int section = arrangement.sectionIndexAt (clickPosition);
    arrangement.setCurrentSection (section);

    if (onSectionSelected)
        onSectionSelected (section);
}

void ArrangementStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (! insideTimeline (e.x, e.y))
        return;

    if (e.mods.isShiftDown())
    {
        const double anchor = positionAtX (e.x);
        // Shift+wheel zooms about the pointer: the position under x is put back under x at the new
        // zoom. The factors 1.25 and 0.8 are reciprocal, so one notch in and one out return to the
        // same zoom.
        zoom *= wheel.deltaY > 0.0f ? 1.25 : 0.8;
        const int width = getWaveformWidth();
        viewStart = width > 0 ? anchor - (double) e.x / (double) width / zoom : anchor;
    }
    else
    {
        // A plain wheel scrolls a tenth of the visible span; up or right moves towards the start.
        viewStart += (wheel.deltaY > 0.0f || wheel.deltaX > 0.0f ? -0.1 : 0.1) / zoom;
    }

    viewChanged();
}

void ArrangementStrip::mouseDoubleClick (const juce::MouseEvent& e)
{
    if (! arrangement || ! insideTimeline (e.x, e.y))
        return;

    // Double-clicking inside a section renames it.
    const int section = arrangement.sectionIndexAt (positionAtX (e.x));

    if (section >= 0)
        renameSection (section);
}

void ArrangementStrip::renameSection (int index)
{
    const auto message = "Enter name for section " + juce::String (index + 1) + ":";
    // The window is allocated here and handed to the modal state with deletion on dismissal, so it
    // is not deleted by the strip.
    auto* window = new juce::AlertWindow ("Rename Section", message, juce::MessageBoxIconType::NoIcon, this);
    window->getProperties().set (VintageLookAndFeel::alertBodyProperty, message);
    window->addTextEditor ("name", arrangement.sectionLabel (index), "Name:");
    window->addButton ("OK", 1, juce::KeyPress (juce::KeyPress::returnKey));
    window->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));

    juce::Component::SafePointer<ArrangementStrip> safe (this);

    window->enterModalState (true, juce::ModalCallbackFunction::create ([safe, window, index] (int result)
    {
        // The safe pointer drops the result when the strip is gone before the window is answered.
        if (safe == nullptr)
            return;

        const auto name = window->getTextEditorContents ("name");

        // Only OK with a non-empty name renames the section, and only while an arrangement is
        // still connected; an empty name keeps the old one.
        if (result == 1 && safe->arrangement && name.isNotEmpty())
            safe->arrangement.setSectionName (index, name);

        safe->repaint();
    }), true);
}

//==============================================================================
void ArrangementStrip::zoomAboutCentre (double factor)
{
    // The new zoom is kept in bounds before the view moves, so that a click
    // at either limit leaves the view where it is.
    const double old = zoom;
    const double next = juce::jlimit (minimumZoom, maximumZoom, old * factor);
    // Keeps the centre of the view fixed. For example, viewStart 0.2 at zoom 2 has its centre at
    // 0.45; at zoom 2.8 the view starts at 0.45 - 0.5 / 2.8 ≈ 0.271. At a limit next equals old
    // and the view stays.
    viewStart = viewStart + 0.5 / old - 0.5 / next;
    zoom = next;
    viewChanged();
}

void ArrangementStrip::viewChanged()
{
    // Clamping first makes the resampled envelope match the view that is finally shown.
    clampView();
    rebuildVisibleEnvelope();
    repaint();
}

void ArrangementStrip::toggleLock()
{
    if (! arrangement)
        return;

    const int current = arrangement.currentSection();

    // The same rule that enables the lock button: only a stored current section can be locked.
    if (current < 0 || ! arrangement.hasSnapshot (current))
        return;

    arrangement.setSectionLocked (current, ! arrangement.isSectionLocked (current));
    updateLockButton();
    repaint();
}

void ArrangementStrip::cycleLoop()
{
    // Steps 0 → 1 → 2 → 0, starting from the clamped value if loopMode was out of range.
    loopMode = (juce::jlimit (0, 2, loopMode) + 1) % 3;
    updateLoopButton();

    if (onLoopModeChanged)
        onLoopModeChanged (loopMode);
}

void ArrangementStrip::toggleSecRec()
{
    // The button flips even with no arrangement; the model hears of it only when one is connected.
    secRecOn = ! secRecOn;
    showSecRec();

    if (arrangement)
        arrangement.setSectionScopedRecord (secRecOn);
}

void ArrangementStrip::showSecRec()
{
    secRecButton.setColour (juce::TextButton::buttonColourId, secRecOn ? StripColours::secRecOn() : ConsoleColours::control);
}
