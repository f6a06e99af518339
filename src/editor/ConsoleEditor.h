#pragma once

#include "ConsoleEditorLayout.h"
#include "console/ArrangementController.h"
#include "console/ConsoleSurface.h"
#include "SidePanelTabs.h"
#include "SlowFileNotice.h"
#include "SpaceBarKeys.h"

#include "ui/arrangement/ArrangementOverview.h"
#include "ui/arrangement/ArrangementStrip.h"
#include "ui/controls/AudioSettingsButton.h"
#include "ui/panels/AutomationSectionComponent.h"
#include "ui/strips/AuxReturnStripComponent.h"
#include "ui/strips/BusSectionComponent.h"
#include "ui/strips/ChannelFileLoadButton.h"
#include "ui/strips/ChannelStripComponent.h"
#include "ui/dialogs/ClosableWindow.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/DelayedCalls.h"
#include "ui/panels/FocusPanelComponent.h"
#include "ui/dialogs/HelpWindow.h"
#include "ui/plugins/InsertDrops.h"
#include "ui/plugins/InsertLoader.h"
#include "ui/plugins/InsertSlotMenus.h"
#include "ui/dialogs/LockedAutomationGate.h"
#include "ui/strips/MasterSectionComponent.h"
#include "ui/plugins/PluginScanControl.h"
#include "ui/dialogs/RenderDialogs.h"
#include "ui/dialogs/SessionControls.h"
#include "ui/plugins/PluginWindows.h"
#include "ui/strips/StripColourMenus.h"
#include "ui/panels/TapeMachinePanelComponent.h"
#include "ui/panels/TransportBarComponent.h"
#include "ui/controls/VintageLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <set>

class ConsoleProcessor;

/** The classes of the side panels and the footer strip the editor places;
    ConsoleEditorPanels.cpp makes them. */
using AutomationPanel = AutomationSectionComponent;
using TapePanel = TapeMachinePanelComponent;
using ArrangementStripPanel = ArrangementStrip;

/** A viewport that never scrolls itself by wheel: it hands the wheel event
    to its parent (the editor), which scrolls in its own steps. */
class WheelPassthroughViewport : public juce::Viewport
{
public:
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
};

/** The console's whole window content: header, the scrolled channel strips
    with their file buttons, the focus panel, the master section, the BUS,
    AUX, AUTO and TAPE side panels with their tabs, the arrangement strip and
    the transport bar. It polls the engine on its refresh timer (the engine
    never calls it) and turns the children's gestures into engine commands,
    automation touches and arrangement actions.

    Construction runs in two stages: the constructor builds the children and
    posts buildAndWireUi, which binds and wires everything, starts the timer
    and reports the first show. Message thread only.

    The code is split by concern: ConsoleEditor.cpp (construction and
    wiring), ConsoleEditorSizing.cpp (layout, paint, sizing, teardown),
    ConsoleEditorTimer.cpp (the refresh), ConsoleEditorArrangement.cpp (the
    refresh's arrangement steps), ConsoleEditorActions.cpp (global actions,
    focus, channel count, panels, wheel and keys) and ConsoleEditorPanels.cpp
    (the side panels and footer strip the editor places). */
class ConsoleEditor : public juce::AudioProcessorEditor,
                      public juce::DragAndDropContainer,
                      public juce::Timer,
                      public juce::ScrollBar::Listener,
                      private juce::FocusChangeListener
{
public:
    explicit ConsoleEditor (ConsoleProcessor& engine);
    ~ConsoleEditor() override;

    /** Makes ConsoleProcessor::createEditor return a ConsoleEditor. */
    static void registerFactory();

    //==============================================================================
    void mouseDown (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;

    /** A typed entry (a fader level, a knob's value box, the tempo) that
        closes takes the keyboard focus with it: while the console's window
        keeps the system's focus, the editor takes it back. */
    void globalFocusChanged (juce::Component* focusedComponent) override;
    void resized() override;
    void setScaleFactor (float newScale) override;
    void timerCallback() override;
    void scrollBarMoved (juce::ScrollBar*, double newRangeStart) override;

    //==============================================================================
    // Construction (ConsoleEditor.cpp).

    /** The second construction stage; runs once, from the message posted by
        the constructor. Ends by reporting the first show. */
    void buildAndWireUi();

    /** Called once at the end of the second stage, after the first layout.
        Set by the main window, which shows itself through it. */
    std::function<void()> onFirstShow;

    /** A channel file was loaded or unloaded through file button `channel`. */
    void onChannelFileLoaded (int channel);

    /** A strip's stereo-link button: full link and link flag of the pair,
        the odd channel's colour back to grey when unlinked. */
    void handleStereoLinkSet (int pair, bool on);

    /** A strip control's gesture start or end: automation touch, section
        check and, after a touch, the base commit. */
    void handleParameterEdited (const juce::String& parameterId, bool gestureBegins);

    /** The serial line: a fixed prefix, then both serials as 16 upper-case
        hexadecimal digits. */
    static juce::String watermarkText (uint64_t consoleSerial, uint64_t tapeSerial);

    /** The serial line of the desk's units as they are now. */
    juce::String unitWatermark() const;

    //==============================================================================
    // Layout and sizing (ConsoleEditorSizing.cpp).

    /** The layout's inputs as the editor stands now. */
    ConsoleEditorLayoutInput layoutInput() const;

    /** The arrangement strip's height for the layout (its preferred height). */
    int arrangementStripHeight() const;

    void applyResizeLimits();
    void fitToDisplay();

    /** A host scale request held to the display: at least 0.5, at most
        0.95 of the user area over 960 x 720. Without a display unchanged. */
    static float clampScaleToDisplay (float scale, const juce::Displays::Display*);

    /** The minimum editor size for a user area in editor units: 0.9 of it,
        held to 480..960 x 360..720. */
    static juce::Point<int> minimumSizeFor (juce::Rectangle<int> userArea);

    /** The editor size that keeps a window at `screenTopLeft` (editor units)
        on the user area, never larger than `current`. */
    static juce::Point<int> fittedSize (juce::Point<int> current, juce::Point<int> screenTopLeft,
                                        juce::Rectangle<int> userArea);

    void warmStripImage (int stripIndex);

    //==============================================================================
    // Refresh (ConsoleEditorTimer.cpp).

    void refreshLinkedPairs();
    void refreshAutomationIndicators();

    /** The automation panel's passes changed: its rows and every strip's
        automation marks follow. */
    void onAutomationPassesChanged();
    void updateSlotMarkers();

    /** The fault label's text for the faulted slots, and how many there are. */
    juce::String faultText (int& faultCount) const;

    /** The first and last channel whose strip column lies in the viewport. */
    juce::Range<int> visibleChannelRange() const;

    //==============================================================================
    // Actions (ConsoleEditorActions.cpp).

    enum class FocusKind { channel = 1, bus = 2, aux = 3, master = 4 };

    void setAllMute (bool on);
    void setAllSolo (bool on);
    void setAllArmed (bool on);
    void toggleChannelPairLink (int channel);

    /** A bus's Routing > "To Tape": the buses go to tape, or come back from it. */
    void toggleBusesToTape();
    void selectChannelFocus (int channel);
    void selectBusFocus (int bus);
    void selectAuxFocus (int aux);
    void selectMasterFocus();
    void refreshFocusPanelQuietly();
    void toggleMeterMode();
    void cycleChannelCount();
    void applyChannelCount (int newCount, int oldCount);

    /** The count the "Ch" button moves to from a live count. */
    static int nextChannelCount (int liveCount) noexcept;

    void toggleBusPanel();
    void toggleAuxPanel();
    void toggleAutomationPanel();
    void toggleTapePanel();

    /** Whether a side panel may open now (closing is always allowed). */
    enum class SidePanel { bus, aux, automation, tape };
    bool mayOpen (SidePanel) const noexcept;

    /** A wheel's scroll in pixels with the carried fraction: the remainder
        takes the step, the whole pixels (halves away from zero) leave it. */
    static int takeWholePixels (float& remainder, float deltaPixels) noexcept;

    void showHelpWindow();

    /** A plain space stops a playing transport, else starts it. */
    void toggleTransport();

    /** Listens for the space bar on one of the console's other windows. */
    void listenForSpaceBar (juce::Component& window);

    void dropInsert (InsertLocationType sourceKind, int sourceStrip, int sourceSlot,
                     InsertLocationType destinationKind, int destinationStrip, int destinationSlot, bool copy);

    //==============================================================================
    // Arrangement (ConsoleEditorArrangement.cpp): the operations the strips,
    // panels and timer call.

    void commitBaseMix (bool force, const juce::String& editedId);
    void checkSectionModified (const juce::String& parameterId);
    juce::uint32 hashConsoleState();
    void propagateInsertChanges();
    void pushLoopRange();
    /** Before a session load or New Session rebuilds the console: plug-in
        windows closed, the overlay over the editor. */
    void showSessionLoadOverlay();

    /** After a session load or New Session: the overlay hidden, everything
        re-read from the engine, and the keyboard focus back on the editor. */
    void refreshFromProcessor();

    /** While a save is written: the overlay over the editor (shown once
        the save has taken saveOverlayRevealMs), the audio and the plug-in
        windows going on. */
    void showSessionSaveOverlay();
    void hideSessionSaveOverlay();
    static constexpr int saveOverlayRevealMs = 150;

    void rebuildArrangementOverview();

    /** Gives the editor the keyboard focus a moment later, when it still
        exists and shows, so that the space bar reaches the transport. */
    void focusEditorSoon();

    /** An offline render runs: the play head belongs to the renderer. */
    bool isRendering() const noexcept;

    //==============================================================================
    ConsoleProcessor& processor;

    /** What the editor reads of the engine and changes it by. */
    ConsoleSurface surface { processor };

    /** What the engine flagged and the tick's steps have not handled yet:
        each step takes what it handles (takeChange). */
    ConsoleChanges unhandledChanges;

    /** The engine's changes so far, with those not yet handled. */
    ConsoleChanges& takeChanges();

    /** The arrangement work (sections, base mix, change tracking) that the
        operations below and the timer's arrangement steps hand over to. */
    ArrangementController arrangementController { processor };
    VintageLookAndFeel lookAndFeel;
    juce::TooltipWindow tooltipWindow { this, 400 };   // a child of the editor

    bool secondStageDone = false;
    bool windowFitted = false;
    int refreshRateHz = 15;
    bool automationPlaying = false;   // a pass played its automation at the last tick
    int automationFollowTicks = 0;    // ticks since then
    int tickCount = 0;
    bool tapeChannelModeShown = false;
    int shownChannelCount = -1;

    juce::TextButton scanPluginsButton { "Scan Plugins" };
    juce::TextButton helpButton { "Help" };
    juce::TextButton resetEngineButton { "Reset Engine" };
    juce::TextButton channelCountButton { "8 Ch" };
    juce::Label faultLabel;
    juce::Label dawInputsLabel;
    juce::Label watermarkLabel;
    int wordmarkX = 0;
    juce::Rectangle<int> wordmarkBounds;   // where paint draws the wordmark; empty: not drawn

    FocusPanelComponent focusPanel;
    WheelPassthroughViewport stripViewport;
    juce::Component stripContainer;
    juce::ScrollBar stripVScrollBar { true };
    juce::ScrollBar stripHScrollBar { false };
    float stripScrollRemainderX = 0.0f, stripScrollRemainderY = 0.0f, masterScrollRemainderY = 0.0f;
    BusSectionComponent busSection;
    juce::ScrollBar masterScrollBar { true };
    MasterSectionComponent masterSection;
    WheelPassthroughViewport masterViewport;
    AuxSectionComponent auxSection;
    BusTabButton busTab;
    AuxTabButton auxTab;
    AutoTabButton autoTab;
    TapeTabButton tapeTab;
    std::unique_ptr<AutomationPanel> automationSection;
    std::unique_ptr<TapePanel> tapePanel;
    bool busPanelOpen = false, auxPanelOpen = false, autoPanelOpen = false, tapePanelOpen = false;
    int busPanelWidth = 0, auxPanelWidth = 0, autoPanelWidth = 0, tapePanelWidth = 0;
    bool tapePanelFullyOpen = false;
    std::array<ChannelStripComponent, 32> channelStrips;
    FocusKind focusKind = FocusKind::channel;
    int focusIndex = 0;

    int markerRevision = -1, markerTickCount = 0, markerFocusKey = -1;
    HelpWindowController helpWindow;

    /** The plug-in pieces: the hosted editors' windows, the slot menus and
        chooser, the question before locked automation is lost, dropped
        inserts, the background loads and scans, and the "Scan Plugins"
        button's folder chooser and overlay. Declared in the order they
        depend on each other, so the loader and the scan go first. */
    PluginWindows pluginWindows { surface, *this };
    InsertSlotMenus slotMenus { processor, pluginWindows, *this };
    LockedAutomationGate automationGate { surface.automation(), *this };
    InsertDrops insertDrops { surface, pluginWindows };
    InsertLoader insertLoader { surface };
    PluginScanControl scanControl { surface, insertLoader, *this };
    juce::Component::SafePointer<ScanOverlayComponent> saveOverlay;   // the overlay of the save under way

    // The header's session commands, desk menu and render button.
    SessionControls sessionControls;
    RenderButton renderButton;

    TransportBarComponent transportBar;
    AudioSettingsButton audioSettingsButton;
    SlowFileNotice slowFileNotice;   // the footer names a file whose disk is too slow for it
    std::array<ChannelFileLoadButton, 32> fileButtons;
    std::unique_ptr<ArrangementStripPanel> arrangementStrip;

    /** Reads every loaded file for the strip's waveform on a thread of its
        own; declared after the strip so that it stops before the strip goes. */
    ArrangementOverviewBuilder overviewBuilder;
    int overviewFileLengths = 0;   // the engine's fileLengthsSettled the overview was built with

    StripColourMenus colourMenus;
    SpaceBarKeyListener spaceBarListener;
    DelayedCalls delayedCalls;   // the strip-image warm-up; ends with the editor

    /** The side-panel slide: targets in pixels, step per tick. */
    static constexpr int busPanelTarget = 998, auxPanelTarget = 190, autoPanelTarget = 270, tapePanelTarget = 850;
    static constexpr int panelSlideStep = 60;

    static constexpr int defaultWidth = 1280;
    static constexpr int defaultHeight = 960;

private:
    // Construction steps.
    void wireHeader();
    void wireFocusPanel();
    void wireChannelStrips();
    void wireBusSection();
    void wireMasterAndAux();
    void wirePlugins();
    void wireSessionArrangementAndRender();
    void fitWindowOnFirstShow();

    // Side panels and footer strip (ConsoleEditorPanels.cpp): the one place
    // that makes them and tells them about the editor.
    static std::unique_ptr<AutomationPanel> createAutomationPanel (const ConsoleSurface&);
    static std::unique_ptr<TapePanel> createTapePanel (ConsoleProcessor&);
    static std::unique_ptr<ArrangementStripPanel> createArrangementStrip (const ConsoleSurface&);
    int preferredArrangementHeight() const;
    void wirePanels();
    void refreshAutomationPanel();
    void tapePanelFullyOpenChanged();
    void setArrangementPlayhead (double fraction);
    void refreshStoreButton();

    // Timer steps (ConsoleEditorTimer.cpp).
    void markChannelStripsInView();
    void drainParameterUpdates();
    void followTapeReturnPans();
    void showChannelCount();
    void writeAutomatedRoutes();
    void takeSpaceBarPress();
    void updateRefreshRate();
    void followTapeChannelMode();
    void refreshEveryThirdTick();
    void refreshVisibleStrips (juce::Range<int> visible);
    void refreshArmButtons (juce::Range<int> visible);
    void refreshFaultLabel();
    void refreshDeviceNotice();
    void slideSidePanels();
    void feedMeters (juce::Range<int> visible, bool thirdTick);
    void followScrollBars();

    // The timer's arrangement steps (ConsoleEditorArrangement.cpp), in the
    // order the tick runs them. takeInsertParameterEdit returns false when
    // the tick ends there.
    bool takeInsertParameterEdit();
    void takeInsertsChanged();
    void takeStartupSessionLoaded();
    void takeStripResync();
    void recallSectionWhileStopped();
    void followLoopRange();
    void followSections();
    void commitBaseWhileUnstored();
    void markRecalledSectionModified();

    /** What shows an insert slot after a load or a Clear: the strips' slot
        labels, the focus panel and the editor. */
    void refreshInsertSlotViews();

    /** The slot labels of the bus strips, the master and the aux returns. */
    void refreshBusMasterAuxSlots();

    // Layout helpers.
    void applyLayout (const ConsoleEditorLayout&);
    static void showScrollRange (juce::ScrollBar&, double contentSize, double viewStart, double viewSize);
    void wheelScroll (juce::Viewport&, juce::ScrollBar&, float& remainder, float delta, bool vertical);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleEditor)
};
