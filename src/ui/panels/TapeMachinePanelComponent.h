#pragma once

#include "ui/controls/MeterBallistics.h"
#include "ui/controls/MeterClock.h"
#include "ui/controls/TapeDriveKnob.h"
#include "ui/controls/VintageRotarySlider.h"
#include "session/DeskUnits.h"   // toHexSerial, the serial the header shows
#include "console/ConsoleSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

class ConsoleProcessor;

/** The TAPE side panel: the 16-track machine's transport with turning reels,
    its quality and speed, the "TAPE ON" switch, one input-drive knob per
    track (or per bus pair in bus mode), the track and output meters and the
    output drive.

    Construct it, give it the engine with setProcessor (or construct it with
    the engine), assign onChange, and set fullyOpen (then call resized()) as
    the side panel slides. Preferred size: preferredWidth x preferredHeight
    (820 x 842), the 792 px content between two 14 px wooden rails; smaller
    sizes scroll (the vertical bar below 842 px, the horizontal one below
    820 px while fullyOpen).

    Every tick of the meters' 33 ms clock (MeterClock) pulls everything from
    the engine, so the panel wakes the message thread and repaints together
    with the meters rather than in a turn of its own: drives, quality, speed,
    routing mode and meters from what it publishes (the transport position,
    reel length and playing flag from its published atomics, the reel speed
    from the machine's message-side speed), so changes made elsewhere show
    without notification. Only what changed is repainted.

    Message thread only. Without an engine every control is inert and the
    meters stay dark. */
class TapeMachinePanelComponent : public juce::Component,
                                  public juce::ScrollBar::Listener,
                                  private MeterClock::Client
{
public:
    TapeMachinePanelComponent();
    explicit TapeMachinePanelComponent (ConsoleProcessor& engine);
    ~TapeMachinePanelComponent() override;

    static constexpr int preferredWidth = 820;
    static constexpr int preferredHeight = 842;
    static constexpr int contentWidth = 792;
    static constexpr int railWidth = 14;
    static constexpr int timerIntervalMs = MeterBallistics::tickMs;

    void setProcessor (ConsoleProcessor* engine);
    ConsoleProcessor* getProcessor() const noexcept { return processor; }

    /** Called after the user changed a drive or switched the tape. */
    std::function<void()> onChange;

    /** The side panel is fully slid open: the right rail follows the width
        and the horizontal scroll bar may show. Follow a change with resized(). */
    bool fullyOpen = false;

    //==============================================================================
    /** Where everything goes for a size, the scroll offsets asked for and the
        knob layout. Offsets come back clamped to what the size allows. */
    struct Layout
    {
        bool verticalBarVisible = false, horizontalBarVisible = false;
        juce::Rectangle<int> verticalBar, horizontalBar;
        int verticalOffset = 0, horizontalOffset = 0;
        int x0 = railWidth;     // content's left edge on screen
        int gap = 10;           // between the upper block and the output block
        juce::Rectangle<int> speedCombo, qualityCombo, tapeOnButton;
        std::array<juce::Rectangle<int>, 16> knobs;
        juce::Rectangle<int> outputKnob;

        // Areas in panel coordinates, for painting and partial repaints.
        juce::Rectangle<int> header, deck, labelRow, meterBlock, outputMeter;
        juce::Rectangle<int> leftReel, rightReel;   // whole reels with their shadows
        juce::Rectangle<int> leftHub, rightHub;     // what turns: the hubs and their spokes
    };

    static Layout computeLayout (int width, int height, int horizontalOffset, int verticalOffset, bool fullyOpen,
                                 bool busLayout);

    //==============================================================================
    /** One LED meter's ballistics, advanced once per tick. */
    struct MeterState
    {
        float level = 0.0f, peak = 0.0f;   // 0..1 of the -60..+6 dB scale
        int hold = 0;                      // ticks the peak stays
    };

    /** dB to 0..1 of the -60..+6 dB scale. */
    static float meterFraction (float dB) noexcept;

    /** Rises fast, falls slowly; the peak holds 45 ticks, then sinks. */
    static void advanceMeter (MeterState&, float fraction) noexcept;

    /** Lets a silent meter fade out. */
    static void decayMeter (MeterState&) noexcept;

    //==============================================================================
    void paint (juce::Graphics&) override;
    void resized() override;
    /** One step of the panel: what every tick of the meters' clock does. */
    void timerCallback();

    /** Leaves the meters' clock: the panel moves only when timerCallback()
        is called (the tests step it themselves). */
    void stopTicking();
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    // Children, public for the editor's and the tests' inspection.
    juce::ComboBox qualityCombo, speedCombo;
    juce::TextButton tapeOnButton { "TAPE ON" };
    std::array<TapeDriveKnob, 16> trackKnobs;
    VintageRotarySlider outputKnob;
    juce::ScrollBar verticalBar { true }, horizontalBar { false };

    // What the timer keeps, readable by the tests.
    bool busLayout = false;
    int verticalOffset = 0, horizontalOffset = 0;
    float reelAngleLeft = 0.0f, reelAngleRight = 0.0f;   // radians, below 2 pi
    float smoothedProgress = 0.0f;
    std::array<MeterState, 16> trackMeters;
    std::array<MeterState, 2> outputMeters;

    /** The "TAPE ON" click: off when on, else channel-to-tape after the
        notice the first time in a run. */
    void tapeOnClicked();

private:
    void meterTick (bool showing) override;
    const juce::Component& meterComponent() const override { return *this; }

    juce::SharedResourcePointer<MeterClock> clock;
    bool ticking = false;

    /** Paints the wooden side rails over everything. */
    struct WoodRailsOverlay : public juce::Component
    {
        explicit WoodRailsOverlay (TapeMachinePanelComponent& p) : panel (p) { setInterceptsMouseClicks (false, false); }
        void paint (juce::Graphics&) override;
        TapeMachinePanelComponent& panel;
    };

    void initialise();
    void qualityChosen();
    void speedChosen();
    void trackDriveMoved (int track);
    void outputDriveMoved();
    void enableChannelToTape();
    void refreshTooltips();
    void repaintWhatChanged (bool running);
    void notifyChange();

    void paintHeader (juce::Graphics&, const Layout&) const;
    void paintDeck (juce::Graphics&, const Layout&) const;
    void paintDriveRows (juce::Graphics&, const Layout&) const;
    void paintMeters (juce::Graphics&, const Layout&) const;
    void paintOutput (juce::Graphics&, const Layout&) const;

    bool routingModeIsBuses() const;
    bool tapeRunning() const;
    juce::String columnLabel (int column) const;

    ConsoleProcessor* processor = nullptr;
    ConsoleSurface surface() const noexcept { return processor != nullptr ? ConsoleSurface (*processor) : ConsoleSurface(); }
    Layout layout;
    int lastQualityId = -1, lastSpeedId = -1;

    // What the track knobs' tooltips were made from: the names, and whether
    // the knobs stood for buses. Made again only when one of them changes.
    std::array<juce::String, 16> tooltipNames;
    int tooltipLayout = -1;   // 1 for buses, 0 for tracks, -1 before the first
    float wheelRemainderX = 0.0f, wheelRemainderY = 0.0f;

    // What was last drawn, so that a tick repaints only what moved.
    struct Drawn
    {
        std::array<uint64_t, 18> meterSegments {};   // 16 tracks, then output L and R
        float reelAngleLeft = 0.0f, reelAngleRight = 0.0f;
        int packPixelsLeft = 0, packPixelsRight = 0;
        uint32_t statusDots = 0;
        int mode = -1;
        uint64_t serial = 0;
        juce::StringArray labels;
    };

    Drawn drawn;
    WoodRailsOverlay rails { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TapeMachinePanelComponent)
};
