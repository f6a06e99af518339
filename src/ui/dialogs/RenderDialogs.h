#pragma once

#include "MissingFilesDialog.h"
#include "SessionControls.h"
#include "session/OfflineRenderer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>

class ConsoleProcessor;

/** "Rendering... mm:ss.s" for so many rendered seconds. */
juce::String renderStatusText (double secondsDone);

/** The file as the user named it, with the format's extension added unless
    the name already ends in one of the format's (".wav"; ".aiff" or ".aif";
    ".flac"): a name with a dot of its own keeps it ("Kick v1.1.wav"). */
juce::File withRenderExtension (const juce::File& file, const RenderFormat& format);

/** The rate a render writes: the chosen one, else the engine's, else 44100. */
double resolveRenderRate (double chosenRate, double engineRate) noexcept;

//==============================================================================
/** The modal "Choose Render Format" panel: a sample-rate box, five format
    buttons and "Cancel". */
class RenderFormatChooser : public juce::Component
{
public:
    RenderFormatChooser();

    void resized() override;
    void paint (juce::Graphics&) override;

    std::function<void (const RenderFormat&)> onFormatChosen;
    std::function<void()> onCancel;

    /** 44100, 48000, 88200 or 96000 for the rate items, 0 for "Device Default". */
    double chosenSampleRate() const;

    juce::Label titleLabel, rateLabel;
    juce::ComboBox rateBox;
    juce::TextButton formatButtons[5];
    juce::TextButton cancelButton { "Cancel" };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RenderFormatChooser)
};

//==============================================================================
/** The progress panel that owns the render thread. The render reports
    through posted messages only; its result reaches onFinished on the
    message thread, and only while the panel exists. */
class RenderProgressDialog : public juce::Component,
                             private juce::Thread
{
public:
    RenderProgressDialog (ConsoleProcessor* processor, RenderTarget target, int index, const RenderFormat& format,
                          const juce::File& outputFile, double sampleRate);
    ~RenderProgressDialog() override;

    void startRender();
    /** Asks the render to stop; the panel stays until the result arrives. */
    void cancelRender();
    bool isRenderRunning() const { return isThreadRunning(); }

    void resized() override;
    void paint (juce::Graphics&) override;

    std::function<void (bool success)> onFinished;

    float getProgress() const noexcept { return progressFraction.load(); }

    juce::Label titleLabel, statusLabel;
    juce::TextButton cancelButton { "Cancel" };
    juce::Rectangle<int> barBounds;

private:
    void run() override;
    bool renderProgressCallback (double secondsDone, double totalSeconds);

    ConsoleProcessor* processor;
    const RenderTarget target;
    const int index;
    const RenderFormat format;
    const juce::File outputFile;
    const double sampleRate;

    // Written by the render thread, read by paint on the message thread.
    std::atomic<float> progressFraction { 0.0f };
    // Written by the render thread, cleared by the message thread once the
    // status message is shown: at most one status message waits at a time.
    std::atomic<bool> statusPending { false };
    // Set by the render thread, read by the message thread: the status text.
    juce::CriticalSection statusLock;
    juce::String pendingStatus;

    /** Made on the message thread; the render thread only copies it to post
        its messages, which then do nothing once the panel is gone. */
    juce::Component::SafePointer<RenderProgressDialog> selfPointer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RenderProgressDialog)
};

//==============================================================================
/** The three render flows (Master Out, a channel's Direct Out, a bus's Bus
    Out): the "Locate Missing Files" box while any of the session's files is
    not attached, format dialog, output chooser, progress window and result
    box; a session with nothing to render gets the result box at once, with
    the reason. Each dialog it opens is remembered by a safe pointer and
    closed by it, never by whatever happens to be the topmost modal window. */
class RenderFlows
{
public:
    RenderFlows();
    ~RenderFlows();

    ConsoleProcessor* processor = nullptr;
    /** Owner of the result boxes of Direct Out and Bus Out (the editor). */
    juce::Component* owner = nullptr;
    FileChooserHook chooseFile = nativeFileChooser();
    /** Called with the result after the result box has been opened. */
    std::function<void (bool success, const juce::File&)> onRenderResult;
    /** Called after each file the missing-files box attached (the editor
        shows it on its channel). */
    std::function<void()> onFilesLocated;

    void requestMasterOutRender()        { requestRender (RenderTarget::MasterOut, 0); }
    void requestDirectOutRender (int channel) { requestRender (RenderTarget::DirectOut, channel); }
    void requestBusOutRender (int bus)   { requestRender (RenderTarget::BusOut, bus); }
    /** Starts a flow, unless one of the console's flows (this one or
        another's: Master Out, Direct Out, Bus Out) is open: its box, format
        dialog, output chooser or progress window. The desktop's chooser is a
        program of its own, and the console stays clickable behind it. */
    void requestRender (RenderTarget target, int index);

    /** True while this flow has a window or its output chooser open. */
    bool isOpen() const;

    /** True while any of the console's flows is open. */
    static bool anyFlowOpen();

    /** The windows of the running flow, null when closed. */
    MissingFilesDialog* getMissingFilesBox() const { return missingFilesBox.getComponent(); }
    juce::DialogWindow* getFormatWindow() const    { return formatWindow.getComponent(); }
    juce::DialogWindow* getProgressWindow() const  { return progressWindow.getComponent(); }
    RenderProgressDialog* getProgressDialog() const;

    /** The folder of the last Master Out file (empty until one). */
    static juce::String lastRenderFolder;

private:
    void showFormatDialog (RenderTarget target, int index);
    void formatChosen (RenderTarget target, int index, const RenderFormat& format);
    void startRender (RenderTarget target, int index, const RenderFormat& format, const juce::File& chosen);
    void renderTo (RenderTarget target, int index, const RenderFormat& format, const juce::File& file);
    void showResult (RenderTarget target, bool success, const juce::File& file, const juce::String& failureText);

    juce::Component::SafePointer<MissingFilesDialog> missingFilesBox;
    juce::Component::SafePointer<juce::DialogWindow> formatWindow, progressWindow;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    bool choosingFile = false;   // the output chooser is open

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RenderFlows)
};

/** The header's "Master Out" button. */
class RenderButton : public juce::Component
{
public:
    RenderButton();
    void resized() override;

    juce::TextButton button { "Master Out" };
    RenderFlows flows;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RenderButton)
};
