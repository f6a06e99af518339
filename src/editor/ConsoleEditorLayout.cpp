#include "ConsoleEditorLayout.h"

using L = ConsoleEditorLayout;

juce::Rectangle<int> ConsoleEditorLayout::channelStrip (int index) const
{
    return { index * stripWidth, fileButtonHeight, stripWidth, juce::jmax (0, stripContainerSize.y - fileButtonHeight) };
}

juce::Rectangle<int> ConsoleEditorLayout::fileButton (int index) const
{
    return { index * stripWidth + 1, 0, stripWidth - 2, fileButtonHeight };
}

int clampArrangementHeight (int preferredHeight) noexcept
{
    return juce::jlimit (L::minimumArrangementHeight, L::maximumArrangementHeight, preferredHeight);
}

ConsoleEditorLayout layOutConsoleEditor (const ConsoleEditorLayoutInput& in)
{
    ConsoleEditorLayout out;
    const int W = juce::jmax (0, in.width), H = juce::jmax (0, in.height);
    const int y = L::headerY, hh = L::headerHeight, top = L::bodyTop;

    // Header, left side; the fault label fills the middle.
    out.scanPluginsButton = { 8, y, 80, hh };
    out.resetEngineButton = { 92, y, 80, hh };
    out.channelCountButton = { 176, y, 60, hh };
    out.dawInputsLabel = { 240, y, 80, hh };
    out.wordmarkX = 320;
    const int faultX = juce::jmax (330, W / 2 + 82);
    out.faultLabel = { faultX, y, juce::jmax (60, W - faultX - 100), hh };
    out.helpButton = { W - 88, y, 80, hh };

    // Body row: columns handed out from both sides, R is what is left.
    const int B = juce::jmax (0, H - in.arrangementHeight - 72);
    out.bodyHeight = B;

    out.focusPanelVisible = in.tapePanelWidth <= 0;
    const int f = juce::jmin (out.focusPanelVisible ? L::focusPanelWidth : 0, W);
    out.focusPanel = { 0, top, f, B };
    int R = W - f;

    const int v = juce::jmin (L::stripScrollBarThickness, R);
    out.stripVScrollBar = { f, top, v, B };
    R -= v;
    const int S = f + v;

    const int m = juce::jmin (L::masterAreaWidth, R);
    const int M = S + R - m;
    R -= m;
    const int s = juce::jmin (L::masterScrollBarWidth, m);
    out.masterScrollBar = { M, top, s, B };
    out.masterViewport = { M + s, top, m - s, B };
    out.masterSectionSize = { m - s, L::masterSectionHeight };

    // Side panels from the right end of what is left: TAPE, BUS, AUX, AUTO.
    // None comes closer than the gap to the master area; BUS leaves AUTO its room.
    int left = R;

    const auto place = [&] (int width) -> juce::Rectangle<int>
    {
        const int w = juce::jmin (width, left);

        if (w <= 0)
            return {};

        const int x = S + left - w;
        left -= w;
        const int visible = w - juce::jlimit (0, w, x + w - (M - L::sidePanelGap));
        return { x, top, visible, B };
    };

    out.tapePanel = place (in.tapePanelWidth);
    out.busPanel = place (in.autoPanelWidth > 0 ? juce::jmin (in.busPanelWidth, juce::jmax (0, left - in.autoPanelWidth))
                                                : in.busPanelWidth);
    out.auxPanel = place (in.auxPanelWidth);
    out.autoPanel = place (in.autoPanelWidth);

    // Tabs in the column beside the master area, around its middle.
    const int tabX = M - L::tabWidth;
    const int mid = out.masterViewport.getY() + out.masterViewport.getHeight() / 2;
    out.busTab = { tabX, mid - 118, L::tabWidth, L::tabHeight };
    out.auxTab = { tabX, mid - 58, L::tabWidth, L::tabHeight };
    out.autoTab = { tabX, mid + 2, L::tabWidth, L::tabHeight };
    out.tapeTab = { tabX, mid + 62, L::tabWidth, L::tabHeight };

    // The strip area ends a tab column before the master area.
    const int a = left - juce::jlimit (0, left, S + left + L::tabColumnWidth - M);
    const int h = juce::jmin (L::stripScrollBarThickness, B);
    out.stripHScrollBar = { S, top + B - h, a, h };
    out.stripViewport = { S, top, a, B - h };

    out.shownChannels = juce::jlimit (1, 32, in.channelCount);
    out.stripContainerSize = { out.shownChannels * L::stripWidth, juce::jmax (B - h, L::minimumContainerHeight) };

    // Footer.
    out.transportBar = { 0, H - L::transportHeight, W, L::transportHeight };
    out.arrangementStrip = { 0, H - in.arrangementHeight - L::transportHeight, W, in.arrangementHeight };

    // Header, right side, each from the one to its right.
    out.audioSettingsButton = { out.helpButton.getX() - 78, y, 72, hh };
    out.sessionControls = { out.audioSettingsButton.getX() - 191, y, 185, hh };
    out.renderButton = { out.sessionControls.getX() - 96, y, 90, hh };

    out.watermarkVisible = W - 348 >= 200;
    out.watermark = out.watermarkVisible ? juce::Rectangle<int> { W - 348, H - 26, L::watermarkWidth, L::watermarkHeight }
                                         : juce::Rectangle<int>();
    out.overlay = { 0, 0, W, H };
    return out;
}
