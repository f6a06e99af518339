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

namespace
{
    /*  The header row: four items from the left edge, four from the right
        edge, the fault label between them. A window too narrow for their
        natural widths narrows every item in proportion (the gaps stay), so
        that the fault label keeps its least width and no item ever lies on
        another. The fault label takes the room right of the wordmark when
        that holds its text, and otherwise the whole middle (over the
        wordmark). */
    void layOutHeader (int W, ConsoleEditorLayout& out)
    {
        const int y = L::headerY, hh = L::headerHeight;
        constexpr int margin = 8, leftGap = 4, rightGap = 6, faultGap = 6;
        constexpr int leftWidths[] { 80, 80, 60, 80 };      // scan, reset, channels, DAW inputs
        constexpr int rightWidths[] { 80, 72, 185, 90 };    // help, audio, session, render (right to left)
        constexpr int naturalItems = 80 + 80 + 60 + 80 + 80 + 72 + 185 + 90;
        constexpr int gaps = 2 * margin + 3 * leftGap + 3 * rightGap + 2 * faultGap;

        const double k = juce::jlimit (0.0, 1.0, (double) (W - gaps - L::faultLabelMinimumWidth) / naturalItems);
        const auto scaled = [k] (int natural) { return (int) (natural * k); };

        juce::Rectangle<int>* left[] { &out.scanPluginsButton, &out.resetEngineButton, &out.channelCountButton,
                                       &out.dawInputsLabel };
        int x = margin;

        for (int i = 0; i < 4; ++i)
        {
            *left[i] = { x, y, scaled (leftWidths[i]), hh };
            x += left[i]->getWidth() + leftGap;
        }

        const int leftEnd = out.dawInputsLabel.getRight();

        juce::Rectangle<int>* right[] { &out.helpButton, &out.audioSettingsButton, &out.sessionControls,
                                        &out.renderButton };
        int r = W - margin;

        for (int i = 0; i < 4; ++i)
        {
            const int w = scaled (rightWidths[i]);
            *right[i] = { r - w, y, w, hh };
            r -= w + rightGap;
        }

        out.wordmarkX = leftEnd;
        const int faultRight = out.renderButton.getX() - faultGap;

        // The wordmark keeps to the room between the two groups: moved left
        // as far as the left group allows, and left out where it would lie
        // under a button.
        const int wordmarkRoomLeft = leftEnd + 10;
        const int wordmarkX0 = juce::jmin (wordmarkLeft (W, leftEnd), faultRight - L::wordmarkTextWidth);
        out.wordmark = wordmarkX0 >= wordmarkRoomLeft ? juce::Rectangle<int> { wordmarkX0, 0, L::wordmarkTextWidth, L::bodyTop }
                                                      : juce::Rectangle<int>();

        const int besideWordmark = out.wordmark.getRight() + faultGap;
        const int faultLeft = ! out.wordmark.isEmpty() && faultRight - besideWordmark >= L::faultLabelPreferredWidth
                                  ? besideWordmark
                                  : leftEnd + faultGap;
        out.faultLabel = { faultLeft, y, juce::jmax (0, faultRight - faultLeft), hh };
    }
}

int wordmarkLeft (int width, int wordmarkX) noexcept
{
    return juce::jmax (wordmarkX + 10, width / 2 - 58);
}

ConsoleEditorLayout layOutConsoleEditor (const ConsoleEditorLayoutInput& in)
{
    ConsoleEditorLayout out;
    const int W = juce::jmax (0, in.width), H = juce::jmax (0, in.height);
    const int top = L::bodyTop;

    layOutHeader (W, out);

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

    // The strip area ends where the side panels do, short of the tab
    // column by a gap: a strip cut by the edge of the area never runs on
    // under the tabs.
    const int a = left - juce::jlimit (0, left, S + left + L::sidePanelGap - M);
    const int h = juce::jmin (L::stripScrollBarThickness, B);
    out.stripHScrollBar = { S, top + B - h, a, h };
    out.stripViewport = { S, top, a, B - h };

    out.shownChannels = juce::jlimit (1, 32, in.channelCount);
    out.stripContainerSize = { out.shownChannels * L::stripWidth, juce::jmax (B - h, L::minimumContainerHeight) };

    // Footer.
    out.transportBar = { 0, H - L::transportHeight, W, L::transportHeight };
    out.arrangementStrip = { 0, H - in.arrangementHeight - L::transportHeight, W, in.arrangementHeight };

    out.watermarkVisible = W - 348 >= 200;
    out.watermark = out.watermarkVisible ? juce::Rectangle<int> { W - 348, H - 26, L::watermarkWidth, L::watermarkHeight }
                                         : juce::Rectangle<int>();
    out.overlay = { 0, 0, W, H };
    return out;
}
