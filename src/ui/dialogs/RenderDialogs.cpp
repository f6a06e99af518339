/*
 * Runs the render path from the button to the saved file. RenderFlows::requestRender shows the
 * missing-files box first when files are unattached, then the format chooser, then the file
 * chooser, an overwrite question when an extension was added, and last a modal progress window
 * whose RenderProgressDialog renders on its own thread. Each asynchronous step checks a weak
 * pointer to the flows' alive token before touching them, and anyFlowOpen blocks a second request
 * across every RenderFlows. The render thread posts status text and its result back to the message
 * thread, where showResult closes the progress window and reports.
 */
#include "RenderDialogs.h"

#include "console/ConsoleSurface.h"
#include "engine/DiagnosticsEvents.h"
#include "files/PathBytes.h"
#include "session/RenderThreads.h"
#include "ui/controls/ConsoleDialogWindow.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
    const juce::Colour panelColour { 0xFF2A2A2A };
    const juce::Colour outlineColour { 0xFF555555 };
    const juce::Colour goldColour { 0xFFD4A862 };
    const juce::Colour textColour { 0xFFE8E0C8 };
    const juce::Colour cancelColour { juce::Colour (0xFFC73232).darker (0.3f) };

    void styleCancel (juce::TextButton& b)
    {
        b.setColour (juce::TextButton::buttonColourId, cancelColour);
        b.setColour (juce::TextButton::textColourOffId, textColour);
    }

    /** The progress window: its close button and Escape do not close it
        while the render runs; the close button cancels the render, and the
        window goes when the result has arrived. The console window's close
        button stays usable: closing the console deletes this window, whose
        dialog ends the render and waits for its thread. */
    class RenderProgressWindow : public ConsoleDialogWindow
    {
    public:
        static RenderProgressWindow* create (const juce::String& title, RenderProgressDialog* dialog)
        {
            juce::DialogWindow::LaunchOptions options;
            options.dialogTitle = title;
            options.dialogBackgroundColour = panelColour;
            options.content.setOwned (dialog);
            options.escapeKeyTriggersCloseButton = false;
            options.useNativeTitleBar = false;
            options.resizable = false;
            return new RenderProgressWindow (options);
        }

        explicit RenderProgressWindow (juce::DialogWindow::LaunchOptions& options)
            : ConsoleDialogWindow (options)
        {
        }

        // While the render runs, the close button only cancels it; the window stays until
        // showResult closes it. Once the render has stopped, the button closes the window with
        // result 0.
        void closeButtonPressed() override
        {
            if (auto* dialog = dynamic_cast<RenderProgressDialog*> (getContentComponent()))
                if (dialog->isRenderRunning())
                {
                    dialog->cancelRender();
                    return;
                }

            exitModalState (0);
        }

        bool escapeKeyPressed() override { return true; }   // Escape never closes a render
    };

    // Accepts null, so callers can pass a SafePointer's component that has already gone.
    void closeWindow (juce::DialogWindow* window)
    {
        if (window != nullptr)
            window->exitModalState (0);
    }
}

juce::String renderStatusText (double secondsDone)
{
    // Rounded to tenths before the split, so 59.96 s reads 01:00.0 rather
    // than 00:60.0.
    const auto tenths = std::llround (juce::jmax (0.0, secondsDone) * 10.0);
    // For 125.34 s: tenths = 1253, minutes = 2 and the remainder 53 gives "02:05.3"; a negative
    // time is clamped to 0 first.
    const auto minutes = (int) (tenths / 600);
    return juce::String::formatted ("Rendering... %02d:%04.1f", minutes, (double) (tenths % 600) / 10.0);
}

juce::File withRenderExtension (const juce::File& file, const RenderFormat& format)
{
    const auto extension = renderFileExtension (format);
    // For AIFF both ".aiff" and ".aif" are passed as the names to keep; every other format passes
    // only its own extension.
    const auto kept = extension == ".aiff" ? juce::StringArray { ".aiff", ".aif" } : juce::StringArray { extension };
    return PathBytes::withExtensionAdded (file, extension, kept);
}

// 0 means "Device Default". Then the engine's rate is used, and 44100 when the engine reports
// none: (0, 48000) gives 48000 and (0, 0) gives 44100.
double resolveRenderRate (double chosenRate, double engineRate) noexcept
{
    if (chosenRate > 0.0)
        return chosenRate;
    return engineRate > 0.0 ? engineRate : 44100.0;
}

//==============================================================================
RenderFormatChooser::RenderFormatChooser()
{
    titleLabel.setText ("Choose Render Format", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, goldColour);
    titleLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (titleLabel);

    rateLabel.setText ("Sample Rate:", juce::dontSendNotification);
    rateLabel.setFont (juce::Font (11.0f));
    rateLabel.setColour (juce::Label::textColourId, textColour);
    addAndMakeVisible (rateLabel);

    // The item ids 1 to 5 are what chosenSampleRate switches on; id 1 yields 0.
    rateBox.addItem ("Device Default", 1);
    rateBox.addItem ("44100 Hz", 2);
    rateBox.addItem ("48000 Hz", 3);
    rateBox.addItem ("88200 Hz", 4);
    rateBox.addItem ("96000 Hz", 5);
    rateBox.setSelectedId (1, juce::dontSendNotification);
    rateBox.setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xFF363636));
    rateBox.setColour (juce::ComboBox::textColourId, textColour);
    rateBox.setColour (juce::ComboBox::arrowColourId, textColour);
    addAndMakeVisible (rateBox);

    const char* names[] = { "WAV 16-bit", "WAV 24-bit", "WAV 32-bit float", "AIFF 24-bit", "FLAC 24-bit" };

    for (int i = 0; i < 5; ++i)
    {
        auto& b = formatButtons[i];
        b.setButtonText (names[i]);
        b.setColour (juce::TextButton::buttonColourId, juce::Colour (0xFF363636).brighter (0.1f));
        b.setColour (juce::TextButton::textColourOffId, textColour);
        // The button's index is sent as the format's first value, together with the rate read at
        // click time rather than when the button was built.
        b.onClick = [this, i]
        {
            if (onFormatChosen)
                onFormatChosen ({ i, chosenSampleRate() });
        };
        addAndMakeVisible (b);
    }

    styleCancel (cancelButton);
    cancelButton.onClick = [this] { if (onCancel) onCancel(); };
    addAndMakeVisible (cancelButton);

    setSize (240, 300);
}

double RenderFormatChooser::chosenSampleRate() const
{
    // Any id other than 2 to 5, including 1 for Device Default, gives 0, which resolveRenderRate
    // later replaces.
    switch (rateBox.getSelectedId())
    {
        case 2: return 44100.0;
        case 3: return 48000.0;
        case 4: return 88200.0;
        case 5: return 96000.0;
        default: return 0.0;
    }
}

void RenderFormatChooser::resized()
{
    // Rows of fixed height from the top: 8 + 28 + 6 + 26 + 8 + 5*30 + 6 + 28 = 260 px, plus an 8
    // px bottom margin, fits the 300 px height set in the constructor.
    auto area = getLocalBounds().reduced (12, 8);
    titleLabel.setBounds (area.removeFromTop (28));
    area.removeFromTop (6);
    auto rateRow = area.removeFromTop (26);
    rateLabel.setBounds (rateRow.removeFromLeft (80));
    rateBox.setBounds (rateRow.reduced (4, 1));
    area.removeFromTop (8);

    for (auto& b : formatButtons)
    {
        b.setBounds (area.removeFromTop (28).reduced (4, 2));
        area.removeFromTop (2);
    }

    area.removeFromTop (6);
    cancelButton.setBounds (area.removeFromTop (28).reduced (4, 2));
}

void RenderFormatChooser::paint (juce::Graphics& g)
{
    g.fillAll (panelColour);
    g.setColour (outlineColour);
    g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (1.0f), 6.0f, 1.5f);
}

//==============================================================================
RenderProgressDialog::RenderProgressDialog (ConsoleProcessor* p, RenderTarget t, int i, const RenderFormat& f,
                                            const juce::File& output, double rate)
    : juce::Thread ("Render Thread"), processor (p), target (t), index (i), format (f), outputFile (output), sampleRate (rate)
{
    // selfPointer is copied into every call posted from the render thread. It reads null once the
    // dialog is deleted, so late messages are dropped.
    selfPointer = this;

    // The title names only the three targets that run() renders; any other target gets an empty
    // title.
    const bool known = t == RenderTarget::MasterOut || t == RenderTarget::BusOut || t == RenderTarget::DirectOut;
    titleLabel.setText (known ? "Rendering: " + renderTargetLabel (t, i) : juce::String(), juce::dontSendNotification);
    titleLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, goldColour);
    titleLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (titleLabel);

    statusLabel.setText ("Preparing...", juce::dontSendNotification);
    statusLabel.setFont (juce::Font (11.0f));
    statusLabel.setColour (juce::Label::textColourId, textColour);
    statusLabel.setJustificationType (juce::Justification::centred);
    addAndMakeVisible (statusLabel);

    styleCancel (cancelButton);
    cancelButton.onClick = [this] { cancelRender(); };
    addAndMakeVisible (cancelButton);

    setSize (360, 160);
}

RenderProgressDialog::~RenderProgressDialog()
{
    // Only reached while rendering when the whole interface goes away (the
    // flows keep the window until the result has arrived).
    if (isThreadRunning())
    {
        // Asks the thread to stop, then waits with no time limit, because run() still uses this
        // object's members.
        signalThreadShouldExit();
        waitForThreadToExit (-1);
    }

    // The dialog is unregistered from RenderThreads whether or not a render ever started.
    RenderThreads::remove (*this);
}

void RenderProgressDialog::startRender()
{
    // A second call while the thread runs does nothing; the dialog is registered before its thread
    // starts.
    if (! isThreadRunning())
    {
        RenderThreads::add (*this);
        startThread();
    }
}

void RenderProgressDialog::cancelRender()
{
    // This only sets the exit flag. The next progress callback then returns false, and the result
    // still arrives through onFinished.
    signalThreadShouldExit();
}

void RenderProgressDialog::run()
{
    Platform::useCrashStackOnThisThread();
    bool ok = false;

    // A render cancelled before it starts, or a target outside the three, leaves ok false, and the
    // posted result still reports a failure.
    if (processor != nullptr && ! threadShouldExit()
        && (target == RenderTarget::MasterOut || target == RenderTarget::BusOut || target == RenderTarget::DirectOut))
    {
        // Master Out always renders index 0, whatever index was given.
        ok = ConsoleSurface (*processor).renderToFile (target, target == RenderTarget::MasterOut ? 0 : index, format, outputFile,
                                                       sampleRate, [this] (double done, double total) { return renderProgressCallback (done, total); });
    }

    // The result is posted to the message thread, where the call waits for the thread to end
    // before onFinished runs.
    auto safe = selfPointer;
    juce::MessageManager::callAsync ([safe, ok]
    {
        if (safe == nullptr)
            return;

        // The thread has posted its last message and is ending.
        safe->waitForThreadToExit (-1);

        if (safe->onFinished)
            safe->onFinished (ok);
    });
}

bool RenderProgressDialog::renderProgressCallback (double secondsDone, double totalSeconds)
{
    if (threadShouldExit())
        return false;

    // Clamped to 0..1, so 30 s of 120 s gives 0.25; a total of zero or less shows an empty bar.
    progressFraction = totalSeconds > 0.0 ? (float) juce::jlimit (0.0, 1.0, secondsDone / totalSeconds) : 0.0f;

    {
        // pendingStatus is written here on the render thread and read on the message thread, so
        // both sides take statusLock.
        const juce::ScopedLock sl (statusLock);
        pendingStatus = renderStatusText (secondsDone);
    }

    // exchange returns the old flag, so only the first update since the label was last refreshed
    // posts a call. Later updates only overwrite pendingStatus, and the one queued call shows the
    // newest text.
    if (! statusPending.exchange (true))
    {
        auto safe = selfPointer;
        juce::MessageManager::callAsync ([safe]
        {
            if (safe == nullptr)
                return;

            // The flag is cleared before the text is read, so an update written after this point
            // posts a new call instead of being lost.
            safe->statusPending = false;
            juce::String text;
            {
                const juce::ScopedLock sl (safe->statusLock);
                text = safe->pendingStatus;
            }
            safe->statusLabel.setText (text, juce::dontSendNotification);
            safe->repaint();
        });
    }

    return true;
}

void RenderProgressDialog::resized()
{
    auto area = getLocalBounds().reduced (16, 12);
    titleLabel.setBounds (area.removeFromTop (24));
    area.removeFromTop (8);
    // barBounds is only stored here; paint draws the progress bar inside it.
    barBounds = area.removeFromTop (20);
    area.removeFromTop (8);
    statusLabel.setBounds (area.removeFromTop (20));
    area.removeFromTop (8);
    cancelButton.setBounds (area.removeFromTop (28).reduced (80, 0));
}

void RenderProgressDialog::paint (juce::Graphics& g)
{
    g.fillAll (panelColour.withAlpha (0.95f));
    g.setColour (outlineColour);
    g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (1.0f), 8.0f, 1.5f);

    auto track = barBounds.toFloat().reduced (2.0f);
    g.setColour (juce::Colour (0xFF363636).darker (0.3f));
    g.fillRoundedRectangle (track, 4.0f);

    // The render thread writes progressFraction. It is loaded once here, so the whole bar is drawn
    // from a single value.
    const float fraction = progressFraction.load();

    if (fraction > 0.0f)
    {
        g.setColour (goldColour);
        // On a 324 px track, a fraction of 0.25 fills 81 px.
        g.fillRoundedRectangle (track.withWidth (track.getWidth() * fraction), 4.0f);
    }
}

//==============================================================================
juce::String RenderFlows::lastRenderFolder;

namespace
{
    /** Every flow that exists (message thread only). */
    std::vector<const RenderFlows*>& everyFlow()
    {
        // Holds every live RenderFlows: the constructor adds each and the destructor removes it,
        // which lets anyFlowOpen see requests from other instances.
        static std::vector<const RenderFlows*> flows;
        return flows;
    }
}

RenderFlows::RenderFlows()
{
    everyFlow().push_back (this);
}

RenderFlows::~RenderFlows()
{
    auto& flows = everyFlow();
    flows.erase (std::remove (flows.begin(), flows.end(), this), flows.end());

    *alive = false;

    // An open missing-files box is dismissed with Cancel's result, so its onClosed hears false.
    if (auto* box = missingFilesBox.getComponent())
        box->dismiss (false);

    closeWindow (formatWindow.getComponent());
    // A running render keeps its window; it closes itself when the result arrives.
}

RenderProgressDialog* RenderFlows::getProgressDialog() const
{
    if (auto* window = progressWindow.getComponent())
        return dynamic_cast<RenderProgressDialog*> (window->getContentComponent());
    return nullptr;
}

bool RenderFlows::isOpen() const
{
    // choosingFile covers the file chooser, which leaves no window behind to check.
    return choosingFile || missingFilesBox != nullptr || formatWindow != nullptr || progressWindow != nullptr;
}

bool RenderFlows::anyFlowOpen()
{
    const auto& flows = everyFlow();
    return std::any_of (flows.begin(), flows.end(), [] (const RenderFlows* flow) { return flow->isOpen(); });
}

void RenderFlows::requestRender (RenderTarget target, int index)
{
    // A request is ignored while any flow, in any RenderFlows, has a box, chooser or render open,
    // so only one render path runs at a time.
    if (processor == nullptr || anyFlowOpen())
        return;

    // Only Master Out requests are logged, here and when the format dialog shows.
    if (target == RenderTarget::MasterOut)
        ConsoleSurface (*processor).logEvent (RENDER_REQUESTED, (int) target, index, 0.0f);

    // Files of the session that are not attached would render as silence:
    // the box names them first, and the render waits for its answer. A
    // channel's Direct Out plays that channel's file alone.
    const int onlyChannel = target == RenderTarget::DirectOut ? index : -1;

    // Resolved entries do not count. For a channel's Direct Out, onlyChannel limits the check to
    // that channel's file.
    if (! MissingFilesDialog::openEntries (ConsoleSurface (*processor).missingFiles(), onlyChannel).empty())
    {
        std::weak_ptr<bool> flowsAlive = alive;
        // The format dialog follows only after Continue; Cancel, Escape or a closed box ends the
        // request there.
        missingFilesBox = MissingFilesDialog::launch (ConsoleSurface (*processor), chooseFile,
            [this, flowsAlive]
            {
                if (! flowsAlive.expired() && onFilesLocated)
                    onFilesLocated();
            },
            [this, flowsAlive, target, index] (bool carryOn)
            {
                if (! flowsAlive.expired() && carryOn)
                    showFormatDialog (target, index);
            },
            onlyChannel);
        return;
    }

    showFormatDialog (target, index);
}

void RenderFlows::showFormatDialog (RenderTarget target, int index)
{
    // This guard keeps a second format window or a format window during a render from opening.
    if (processor == nullptr || formatWindow != nullptr || progressWindow != nullptr)
        return;

    // Nothing to render: said now, not after the format and the file.
    if (const auto nothing = ConsoleSurface (*processor).nothingToRenderReason(); nothing.isNotEmpty())
    {
        // The failure is reported at once with an empty file, before any format or file is asked
        // for.
        showResult (target, false, {}, "The render failed. " + nothing);
        return;
    }

    auto chooser = std::make_unique<RenderFormatChooser>();
    std::weak_ptr<bool> flowsAlive = alive;

    chooser->onCancel = [this, flowsAlive]
    {
        if (! flowsAlive.expired())
            closeWindow (formatWindow.getComponent());
    };
    chooser->onFormatChosen = [this, flowsAlive, target, index] (const RenderFormat& format)
    {
        if (flowsAlive.expired())
            return;

        // The chooser's window closes first and the next step is posted, so the file chooser opens
        // only after this click's handling has returned.
        closeWindow (formatWindow.getComponent());
        juce::MessageManager::callAsync ([this, flowsAlive, target, index, format]
        {
            if (! flowsAlive.expired())
                formatChosen (target, index, format);
        });
    };

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Render Format";
    options.dialogBackgroundColour = panelColour;
    options.content.setOwned (chooser.release());
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    formatWindow = ConsoleDialogWindow::launchAsync (options);   // the console's close button closes it

    if (target == RenderTarget::MasterOut)
        ConsoleSurface (*processor).logEvent (RENDER_DIALOG_SHOWN, (int) target, index, 0.0f);
}

void RenderFlows::formatChosen (RenderTarget target, int index, const RenderFormat& format)
{
    if (processor == nullptr || ! chooseFile)
        return;

    const auto extension = renderFileExtension (format);

    auto folder = existingUserFolder ({ juce::File::userDesktopDirectory, juce::File::userDocumentsDirectory });
    juce::String title = "Save Render Output";

    // Master Out starts in the folder of its last render while that folder still exists; the other
    // targets always start in the default folder.
    if (target == RenderTarget::MasterOut)
    {
        if (lastRenderFolder.isNotEmpty() && juce::File (lastRenderFolder).isDirectory())
            folder = juce::File (lastRenderFolder);
    }
    else
    {
        title = target == RenderTarget::DirectOut ? "Save Direct Out" : "Save Bus Out";
    }

    std::weak_ptr<bool> flowsAlive = alive;
    // This flag marks the flow open while the file chooser shows; the chooser's answer clears it.
    choosingFile = true;
    chooseFile ({ title, folder.getChildFile (renderDefaultFileName (target, index) + extension), "*" + extension, true,
                  target == RenderTarget::MasterOut },
                [this, flowsAlive, target, index, format] (const juce::File& chosen)
                {
                    if (flowsAlive.expired())
                        return;

                    choosingFile = false;
                    startRender (target, index, format, chosen);
                });
}

void RenderFlows::startRender (RenderTarget target, int index, const RenderFormat& format, const juce::File& chosen)
{
    // An empty path, as a cancelled chooser gives, ends the flow here.
    if (chosen.getFullPathName().isEmpty() || processor == nullptr)
        return;

    const auto file = withRenderExtension (chosen, format);

    // A chooser asks (if at all) about the name it showed; an extension
    // added after it names a file the user never picked.
    if (file != chosen)
    {
        // The render starts only if replaceAfterAsking calls back, and only while the flows still
        // exist.
        std::weak_ptr<bool> flowsAlive = alive;
        replaceAfterAsking (file, owner, [this, flowsAlive, target, index, format, file]
        {
            if (! flowsAlive.expired())
                renderTo (target, index, format, file);
        });
        return;
    }

    renderTo (target, index, format, file);
}

void RenderFlows::renderTo (RenderTarget target, int index, const RenderFormat& format, const juce::File& file)
{
    if (processor == nullptr)
        return;

    // Only Master Out remembers its folder, which formatChosen offers next time.
    if (target == RenderTarget::MasterOut)
        lastRenderFolder = PathBytes::parentOf (file).getFullPathName();

    // Every flow writes the rate chosen in the format dialog, else the rate
    // the engine runs at.
    const double rate = resolveRenderRate (format.sampleRate, ConsoleSurface (*processor).sampleRate());

    // The window created below takes ownership of the dialog through setOwned.
    auto* dialog = new RenderProgressDialog (processor, target, index, format, file, rate);
    std::weak_ptr<bool> flowsAlive = alive;
    juce::Component::SafePointer<RenderProgressDialog> safeDialog (dialog);

    // With the flows gone no showResult will follow, so the dialog closes its own window instead.
    dialog->onFinished = [this, flowsAlive, safeDialog, target, file] (bool success)
    {
        if (! flowsAlive.expired())
        {
            // The render's thread has ended: its statistics are settled.
            showResult (target, success, file,
                        processor != nullptr ? ConsoleSurface (*processor).lastRenderFailure() : juce::String());
            return;
        }

        if (safeDialog != nullptr)
            closeWindow (safeDialog->findParentComponentOfClass<juce::DialogWindow>());
    };

    const juce::String title = target == RenderTarget::MasterOut ? "Rendering..."
                             : target == RenderTarget::DirectOut ? "Rendering Direct Out..."
                                                                 : "Rendering Bus Out...";
    auto* window = RenderProgressWindow::create (title, dialog);
    progressWindow = window;
    window->setVisible (true);
    // The third argument deletes the window when its modal state ends, taking the dialog it owns
    // with it.
    window->enterModalState (true, nullptr, true);
    // The render starts only after the window is showing and modal.
    dialog->startRender();
}

void RenderFlows::showResult (RenderTarget target, bool success, const juce::File& file, const juce::String& failureText)
{
    // When the render never started, for example with nothing to render, no progress window exists
    // and this receives null.
    closeWindow (progressWindow.getComponent());

    auto options = juce::MessageBoxOptions()
                       .withIconType (juce::MessageBoxIconType::NoIcon)
                       .withTitle (success ? "Render Complete" : "Render Failed")
                       .withMessage (success ? "Saved to:\n" + PathBytes::readable (file)
                                     : failureText.isNotEmpty() ? failureText
                                                                : juce::String ("The render was cancelled or failed."))
                       .withButton ("OK");

    // Results for Bus Out and Direct Out are tied to owner; Master Out's box is shown without an
    // associated component.
    if (target != RenderTarget::MasterOut && owner != nullptr)
        options = options.withAssociatedComponent (owner);

    juce::AlertWindow::showAsync (options, nullptr);

    // onRenderResult is also called for the early nothing-to-render failure, with an empty file.
    if (onRenderResult)
        onRenderResult (success, file);
}

//==============================================================================
RenderButton::RenderButton()
{
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xFF363636).brighter (0.05f));
    button.setColour (juce::TextButton::textColourOffId, goldColour.darker (0.2f));
    button.onClick = [this] { flows.requestMasterOutRender(); };
    addAndMakeVisible (button);
}

void RenderButton::resized()
{
    button.setBounds (getLocalBounds());
}
