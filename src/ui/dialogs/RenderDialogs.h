#pragma once

#include "MissingFilesDialog.h"
#include "SessionControls.h"
#include "session/OfflineRenderer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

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
class RenderJob;

/** The progress panel that starts the render thread. The render reports
    through posted messages only; its result reaches onFinished on the
    message thread, and only while the panel exists. Cancel ends the render
    at once: where its thread has not come back shortly after (its block
    waits for a disk that has stopped answering), the render is given up,
    its partial file deleted, and its thread left to end by itself. While
    the render waits for a read, the status says which file's disk it waits
    for. */
class RenderProgressDialog : public juce::Component,
                             private juce::Timer
{
public:
    RenderProgressDialog (ConsoleProcessor* processor, RenderTarget target, int index, const RenderFormat& format,
                          const juce::File& outputFile, double sampleRate);
    ~RenderProgressDialog() override;

    void startRender();
    /** Asks the render to stop; the panel stays until the result arrives,
        which is at most cancelGraceMs later. */
    void cancelRender();
    bool isRenderRunning() const;

    void resized() override;
    void paint (juce::Graphics&) override;

    std::function<void (bool success)> onFinished;

    /** Why the render did not succeed, in words for the user; set before
        onFinished is called. */
    const juce::String& getFailureText() const noexcept { return failureText; }

    float getProgress() const noexcept;

    juce::Label titleLabel, statusLabel;
    juce::TextButton cancelButton { "Cancel" };
    juce::Rectangle<int> barBounds;

    /** How long Cancel waits for the render's thread before giving it up. */
    static constexpr int cancelGraceMs = 300;
    /** How long the render must have made no progress, and a read have
        waited, before the status names the file it waits for. */
    static constexpr int stallNoticeMs = 1000;

private:
    friend class RenderJob;

    void timerCallback() override;
    void showStatus();
    void renderReturned (bool ok, const juce::String& failure);

    ConsoleProcessor* processor;

    std::shared_ptr<RenderJob> job;
    juce::String failureText;
    bool resultGiven = false;
    double cancelledAtMs = 0.0;      // when Cancel was pressed (0: not yet)
    double lastProgressMs = 0.0;     // when the status last moved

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
    void showResultBox (RenderTarget target, bool success, const juce::File& file, const juce::String& failureText);
    /** Shows why no render starts now, when another holds the engine (a
        render under way, or one given up that has not ended yet). */
    bool refusedWhileAnotherRenders (RenderTarget target, const juce::File& file);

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
