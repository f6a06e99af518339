#pragma once

#include "ArrangementOverview.h"
#include "automation/ArrangementModel.h"
#include "console/ArrangementSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

/** The gesture a press on the strip has started. */
enum StripDragMode { stripDragNone = 0, stripDragDivider = 1, stripDragPan = 2, stripDragRange = 3,
                     stripDragPending = 4, stripDragHeight = 5 };

/** The timeline along the bottom of the console window, above the transport
    bar, through which the user cuts the session into sections: the
    waveform of everything loaded, the sections with their status colours
    and names, the dividers, the play head and a range being dragged out;
    on its right the section controls ("+Div", "Store", "Clear", "Loop",
    "Sec Rec", the zoom buttons, the crossfade choice and "Lock").

    It edits the engine's arrangement itself for dividers, locks, the
    crossfade mode, section names and section-scoped recording, and hands
    everything else to its owner through the callbacks. Inert (no model
    actions, no callbacks) until `arrangement` and the callbacks are set.
    Message thread only.

    Construct it, call setArrangement with the engine's arrangement, set the
    callbacks, and give it the full window width and `preferredHeight`
    (62..400 px, chosen by dragging the top edge; onHeightChanged asks for a
    new layout). The waveform area is the width less the 310 px control
    panel; below 311 px of width only the controls show. */
class ArrangementStrip : public juce::Component
{
public:
    static constexpr int controlPanelWidth = 310;
    static constexpr int minimumHeight = 62;
    static constexpr int maximumHeight = 400;
    static constexpr int rulerHeight = 16;
    static constexpr int dividerHitPixels = 8;
    static constexpr int clickSlopPixels = 5;   // more than this turns a press into a drag
    static constexpr int panSlopPixels = 3;     // a pan this short still counts as a click

    ArrangementStrip();
    ~ArrangementStrip() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** Points the strip at an engine's arrangement (or none) and shows its state. */
    void setArrangement (ArrangementSurface surface);

    /** Shows the model's crossfade mode, loop mode and section-scoped
        recording switch without sending any change, updates the Lock button
        and repaints. Call after the arrangement has been loaded or reset. */
    void refreshFromArrangement();

    /** Takes a newly built overview and shows it. */
    void setOverview (OverviewData&& overview);

    void updateLockButton();
    void updateLoopButton();
    void rebuildVisibleEnvelope();

    /** The visible fraction 1/zoom, after keeping zoom in 1..512 and the view inside the session. */
    double clampView();

    /** The first divider drawn within 8 px (inclusive) of x in the area, else -1. */
    int dividerAtX (int x, juce::Rectangle<int> area, const std::vector<double>& dividers) const;

    /** Geometry of the current size. */
    int getWaveformWidth() const noexcept;
    int getDragEdge() const noexcept;
    double positionAtX (int x) const noexcept;
    int xOfPosition (double position) const noexcept;

    /** A section label as drawn: 13 or more characters become the first 11 and ".". */
    static juce::String shortLabel (const juce::String& label);

    //==============================================================================
    ArrangementSurface arrangement;

    std::function<void (double)> onSeek;
    std::function<void (int)> onSectionSelected;
    std::function<void()> onStore;
    std::function<void()> onClear;
    std::function<void()> onAddDivider;
    std::function<void (int)> onLoopModeChanged;
    std::function<void (int)> onHeightChanged;

    std::vector<float> overviewMin, overviewMax;
    std::vector<float> visibleMin, visibleMax;

    /** How often the waveform was drawn into its layer: once per envelope,
        size and scale, however often the play head moves over it. */
    int getWaveformRenderCount() const noexcept { return waveformRenders; }

    double playhead = 0.0;
    double zoom = 1.0;
    double viewStart = 0.0;
    int loopMode = loopOff;
    bool secRecOn = false;
    int preferredHeight = minimumHeight;

    int dragMode = stripDragNone;
    int dragDivider = -1;
    double dragStartView = 0.0;
    int dragStartX = 0;
    bool panned = false;
    double clickPosition = 0.0, rangeStart = 0.0, rangeEnd = 0.0;
    int dragStartScreenY = 0;
    int dragStartHeight = minimumHeight;

    juce::TextButton storeButton { "Store" }, clearButton { "Clear" }, addDividerButton { "+Div" },
                     loopButton { "Loop" }, secRecButton { "Sec Rec" }, lockButton { "Lock" },
                     zoomInButton { "+" }, zoomOutButton { "-" };

    int storeButtonState = -1;
    bool shownLockState = false;

    juce::Label crossfadeLabel;
    juce::ComboBox crossfadeBox;

private:
    bool insideTimeline (int x, int y) const noexcept;
    void zoomAboutCentre (double factor);
    void viewChanged();
    void toggleLock();
    void cycleLoop();
    void toggleSecRec();
    void showSecRec();
    void finishRange();
    void click();
    void renameSection (int index);
    void paintWaveform (juce::Graphics&, int y0, int h0);

    /** Draws the waveform layer (built again only when the envelope, the
        size or the display scale changed); a repaint of a few columns
        composites just those columns of it. */
    void paintWaveformLayer (juce::Graphics&, int y0, int h0);

    juce::Image waveformLayer;        // the waveform of the area (0, y0, width, h0), transparent elsewhere
    bool waveformLayerValid = false;
    int waveformLayerY = 0;
    float waveformLayerScale = 1.0f;
    int waveformRenders = 0;
    void paintSections (juce::Graphics&, int y0, int h0);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ArrangementStrip)
};
