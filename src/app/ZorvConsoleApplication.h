#pragma once

#include "platform/FileDialog.h"
#include "ui/controls/DelayedCalls.h"
#include "ui/dialogs/OwnedWindows.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>
#include <functional>
#include <memory>

class ConsoleProcessor;

/** The standalone application: one main window that owns the engine, the
    audio device, the player feeding the engine and the settings file. */
class ZorvConsoleApplication : public juce::JUCEApplication
{
public:
    ZorvConsoleApplication() = default;
    ~ZorvConsoleApplication() override;

    const juce::String getApplicationName() override { return "Zorv Console"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override { quit(); }

    /** The session file a start-up command line names: trimmed, one pair of
        enclosing quotes removed, and only an existing ".zorv" file (not a
        folder). Anything else gives an empty File. */
    static juce::File sessionFileFromCommandLine (const juce::String& commandLine);

    /** Ends the animations still running (a dropped drag image fading out).
        Called before JUCE shuts down: JUCE closes its X connection before
        the desktop, whose animator would then destroy their windows through
        it and crash. */
    static void endWindowAnimations();

    /** How long a quit asked for by a signal waits for the message thread
        to take it before the process ends without it. */
    static constexpr int quitTakeLimitMs = 4000;

    /** How long such a quit waits for a render to cancel before its
        partial file is removed under it. */
    static constexpr int renderStopLimitMs = 2000;

    //==============================================================================
    class MainWindow : public juce::DocumentWindow,
                       public juce::ChangeListener,
                       public juce::Timer
    {
    public:
        explicit MainWindow (const juce::String& title);
        ~MainWindow() override;

        void resized() override;
        void broughtToFront() override;
        void closeButtonPressed() override;
        void maximiseButtonPressed() override;

        /** The title bar's buttons take a click whether or not the window is
            the active one (the framework would disable them meanwhile). */
        void activeWindowStatusChanged() override;
        void changeListenerCallback (juce::ChangeBroadcaster* source) override;
        void timerCallback() override;

        void showForFirstTime();
        void uncloakAfterRestore();
        void setWindowCloaked (bool cloaked);
        void storeMaximisedState();
        void bringWindowToFront();
        juce::Image makeWindowIcon (int size, int kind);
        void saveAudioDeviceState();

        /** Writes the settings: the audio set-up and the folder the user chose
            to scan for plug-ins. */
        void saveSettings();

        /** Saves the plug-in folder once the user has chosen another one to
            scan: the next start scans it again before a session's inserts
            are restored. */
        void rememberPluginFolder();

        /** Follows the audio device, at each tick of the window's timer: a
            device that stopped by itself (its server went away) or reported
            an error is closed, so that the window says "No Audio", and
            the transport stops; the device is opened again once it can be
            found again, or when the user chooses it. */
        void watchAudioDevice();

        /** Prepares the engine again when the open device runs at another
            rate or block size than it started with (a JACK server's buffer
            size changed under the console): the player is taken off the
            device and put back, which prepares the engine at the new
            format with no block beside it, and the audio settings are told.
            Not while a render holds the engine: after it. */
        void followDeviceFormat();

        /** Puts `outer` between the audio device and the window: the device
            calls `outer` from now on, and `outer` hands each of its calls on
            to deviceBlocks(), the window's own callback, so the engine still
            plays once a device block, as the window plays it (a tool times
            the device's blocks this way). Null puts the window's callback
            straight on the device again. The window takes `outer` off the
            device before it goes; the caller keeps `outer` until then, or
            until it has routed the device back. Message thread. */
        void routeDeviceThrough (juce::AudioIODeviceCallback* outer);

        /** The window's own callback for the device's blocks: the one an
            `outer` given to routeDeviceThrough() hands its calls on to. */
        juce::AudioIODeviceCallback& deviceBlocks() noexcept { return deviceCallback; }

        /** After a change of the device manager: a device type chosen while
            no device is open opens its default output (the type's devices
            are looked for again first: a server started after the console
            is found), and a device that came (back) is logged. */
        void followDeviceChoice();

        /** How often a lost device is looked for, in timer ticks. */
        static constexpr int lostDeviceRetryTicks = 10;

        /** How long quitting waits for a render, and for the device's
            block, to come back from the engine (a hosted plug-in). */
        static constexpr int quitWaitLimitMs = 10000;

        /** How long a render's read of a file may have waited before a quit
            stops waiting for the render: its disk has stopped answering. */
        static constexpr int quitStalledReadMs = 1000;

        /** Cancels every render and waits for its thread, as long as
            quitWaitLimitMs, but no longer than it takes to see that its
            block waits for a read that does not come back. A render still
            running then is given up (its partial file deleted); its reason
            is returned, in words for the log, and empty when every render
            ended. */
        juce::String endRendersForQuit();

        /** What the engine is prepared for while no audio device is open. */
        static constexpr double fallbackSampleRate = 48000.0;
        static constexpr int fallbackBlockSize = 512;

        /** The answer to the quit prompt (1 Save, 2 Don't Save, 0 Cancel),
            asked about the session of that generation (the engine's
            sessionGeneration). An answer about a session the desk no longer
            holds is not applied: the close starts again for the one it holds. */
        void handleQuitPromptResult (int result, uint32_t askedAbout);

        /** What the save chooser gave back, for the session it was opened
            for; an empty File means it was cancelled. */
        void handleSaveChooserResult (const juce::File& chosen, uint32_t askedAbout);

        /** The settings file's location: "ZorvConsole_Standalone.settings" in
            the "Zorv" folder of the user's application data. */
        static juce::File getSettingsFile();
        static juce::PropertiesFile::Options makeSettingsOptions();

        /** Reads the settings file's values into `into`, as any file from
            outside is read: only a regular file of a sane size, never waiting
            on a special one, its XML checked before it is parsed. Each
            "VALUE" element gives its "name" its "val", or its first child
            element as one line of XML (the framework's properties format).
            Anything else reads as no settings. */
        static void readSettings (const juce::File& file, juce::PropertySet& into);

        //==============================================================================
        // Hooks with working defaults; tests replace them.

        /** Ends the application; by default the running application's
            systemRequestedQuit. */
        std::function<void()> quitApplication;

        /** Opens the "Save Zorv Session" chooser and hands its result on. */
        std::function<void (std::function<void (const juce::File&)>)> launchSaveChooser;

        /** Whether the native window is minimised; by default asks the peer. */
        std::function<bool()> isNativeWindowMinimised;

        /** Makes the engine a new window owns; when empty (the default), a
            plain ConsoleProcessor. Read by the constructor, so a test sets
            it before it makes the window. */
        static std::function<std::unique_ptr<ConsoleProcessor>()> createEngine;

        //==============================================================================
        bool shownOnce = false;
        bool lastFullScreen = false;
        juce::Rectangle<int> savedBounds;
        bool maximisedByButton = false;
        bool cloakedWhileMinimised = false;

        /** Whether the window was minimised is a question to the display
            server: while the window is shown it is asked every this many
            ticks of the 150 ms timer (cloaking a window already minimised
            may wait that long); while it is cloaked, every tick, so that a
            restored window shows at once. */
        static constexpr int minimisedQuestionTicks = 4;
        int ticksSinceMinimisedQuestion = 0;
        int lastWidth = 0, lastHeight = 0;
        std::unique_ptr<ConsoleProcessor> processor;
        juce::AudioDeviceManager deviceManager;
        juce::AudioProcessorPlayer player;
        std::unique_ptr<FileDialog> fileChooser;
        std::unique_ptr<juce::PropertiesFile> settings;

        /** The plug-in folder the settings hold. */
        juce::String savedPluginFolder;

        /** The cloak state last asked of the native window (the request is a
            no-op on X11, the state machine is not). */
        bool cloakRequested = false;

        /** How often the window became visible through showForFirstTime. */
        int timesShown = 0;

        /** How often resized() forced a full repaint. */
        int forcedRepaints = 0;

        /** A close came while a session save was being written: it is taken
            (asks, or quits) once the save has landed. */
        bool closeAfterSave = false;

        /** The window's own delayed steps (the fallback show, bringing it to
            the front, uncloaking); they end with the window. */
        DelayedCalls delayedCalls;

        /** Every other window of the program stays above this one. */
        OwnedWindows ownedWindows { *this };

        /** The device's callback: hands everything on to `player`, and
            notes a stop that the device made by itself (one on another
            thread than the message thread, where the device manager makes
            its own) or an error it reported.

            The player prepares the engine for the device's rate and block
            size when the device starts. A server can change its block size
            while it runs (JACK's buffer size, set from a control panel):
            a block larger than the engine was prepared for is then handed
            on in pieces of the prepared size, so the console plays on
            until the window prepares it again (followDeviceFormat). */
        struct DeviceCallback : public juce::AudioIODeviceCallback
        {
            explicit DeviceCallback (juce::AudioIODeviceCallback& p) : player (p) {}

            void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                                   int numOutputs, int numSamples,
                                                   const juce::AudioIODeviceCallbackContext& context) override;

            void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
            void audioDeviceStopped() override;
            void audioDeviceError (const juce::String& error) override;

            /** The device still runs at the rate and block size the engine
                was prepared for when it started. */
            bool runsAsPrepared (double rate, int blockSize) const noexcept;

            /** The most channels a block is split over; a block with more
                (no device the console opens has them) is handed on whole. */
            static constexpr int maxSplitChannels = 64;

            juce::AudioIODeviceCallback& player;
            std::atomic<bool> stoppedByItself { false };

            /** What the device ran at when it started: written on the thread
                that starts it, read on the device's. */
            std::atomic<double> preparedRate { 0.0 };
            std::atomic<int> preparedBlockSize { 0 };
        };

        DeviceCallback deviceCallback { player };

        /** What the device calls: deviceCallback, or what routeDeviceThrough() put before it. */
        juce::AudioIODeviceCallback* deviceEntry = &deviceCallback;
        int ticksSinceDeviceStopped = 0;

        /** The set-up of a device that was lost and is looked for again;
            its type is empty while none is. */
        juce::AudioDeviceManager::AudioDeviceSetup lostDeviceSetup;
        juce::String lostDeviceType;
        int ticksSinceLostDeviceLookedFor = 0;

        /** How often a lost device has been looked for since the console
            started (each look scans its type's devices). */
        int lostDeviceLooks = 0;

        /** What followDeviceChoice() saw last. */
        juce::String lastDeviceType;
        bool deviceWasOpen = false;

    private:
        /** Ends the process at once, with the settings and the diagnostics
            report written: the quit of a console whose audio or render
            thread a hosted plug-in does not give back. */
        [[noreturn]] void endWithoutTeardown (const juce::String& why);

        void saveAndQuit (const juce::File& file);

        /** The desk still holds the session of that generation; when not,
            the close starts over and false is returned. */
        bool answersTheSessionOnTheDesk (uint32_t askedAbout);
        void showSaveFailedAlert (const juce::File& file);
        void fitToMainDisplay();
        void installIcon();
        void logDeviceOpened (juce::AudioIODevice& device);

        /** Opens the current device type's default output, its devices
            looked for again first. */
        void openDefaultOutput();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};
