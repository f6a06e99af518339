#include "ZorvConsoleApplication.h"

#include "editor/ConsoleEditor.h"
#include "ui/controls/ConsoleDialogWindow.h"
#include "ui/dialogs/SessionControls.h"
#include "console/ConsoleProcessor.h"
#include "console/DiagnosticsReport.h"
#include "engine/XmlReading.h"
#include "files/OutsideFile.h"
#include "platform/Platform.h"
#include "session/SafeFileWrite.h"
#include "session/RenderThreads.h"

#include <ZorvResources.h>

#include <cstdlib>

using MainWindow = ZorvConsoleApplication::MainWindow;

namespace
{
    const juce::Colour windowBackground (0xFF1A1A1A);
    const juce::Colour classBackground (0xFF2A2A2A);
    constexpr int resizeRepaintThreshold = 64;

    /** Far more than the audio set-up and a folder name ever take. */
    constexpr juce::int64 largestSettingsBytes = 1 << 20;
}

//==============================================================================
juce::File MainWindow::getSettingsFile()
{
    const auto options = makeSettingsOptions();
    return Platform::getKnownFolder (Platform::KnownFolder::userApplicationData)
               .getChildFile (options.folderName)
               .getChildFile (options.applicationName + "." + options.filenameSuffix);
}

juce::PropertiesFile::Options MainWindow::makeSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "ZorvConsole_Standalone";
    options.filenameSuffix = "settings";
    options.folderName = "Zorv";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

void MainWindow::readSettings (const juce::File& file, juce::PropertySet& into)
{
    juce::String text;

    if (const auto refusal = OutsideFile::readText (file, largestSettingsBytes, text, "the settings");
        refusal.isNotEmpty())
    {
        if (file.exists())
            juce::Logger::writeToLog ("The settings were not read: " + file.getFullPathName() + " " + refusal);

        return;
    }

    const auto xml = XmlReading::parse (text);

    if (xml == nullptr || ! xml->hasTagName ("PROPERTIES"))
        return;

    for (auto* value : xml->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = value->getStringAttribute ("name");

        if (name.isEmpty())
            continue;

        if (auto* child = value->getFirstChildElement())
            into.getAllProperties().set (name, child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        else
            into.getAllProperties().set (name, value->getStringAttribute ("val"));
    }
}

//==============================================================================
std::function<std::unique_ptr<ConsoleProcessor>()> MainWindow::createEngine;

MainWindow::MainWindow (const juce::String& title)
    : juce::DocumentWindow (title, windowBackground, juce::DocumentWindow::allButtons, true)
{
    quitApplication = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    launchSaveChooser = [this] (std::function<void (const juce::File&)> done)
    {
        fileChooser = std::make_unique<FileDialog> (
            "Save Zorv Session",
            Platform::getKnownFolder (Platform::KnownFolder::documents).getChildFile ("Untitled.zorv"),
            "*.zorv");

        // The overwrite question is asked by us once the final name (with its
        // ".zorv" extension) is known.
        fileChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles,
                                  [done] (const FileDialog& chooser) { done (chooser.getResult()); });
    };

    ConsoleEditor::registerFactory();
    processor = createEngine != nullptr ? createEngine() : std::make_unique<ConsoleProcessor>();
    processor->setStandaloneHost (true);
    processor->setPlayHead (&processor->getTransport());
    processor->getAudioFileFormats().registerBasicFormats();

    // The settings are written by saveAudioDeviceState() through the
    // checked writer the sessions use, never by the properties file itself,
    // and read through the guarded opener: the properties file is given no
    // file of its own to read (it would open a FIFO and wait for ever).
    auto settingsOptions = makeSettingsOptions();
    settingsOptions.doNotSave = true;
    settings = std::make_unique<juce::PropertiesFile> (juce::File(), settingsOptions);
    readSettings (getSettingsFile(), *settings);

    std::unique_ptr<juce::XmlElement> savedState;

    if (settings->containsKey ("audioDeviceState"))
        savedState = XmlReading::parse (settings->getValue ("audioDeviceState"));

    if (savedState != nullptr && ! savedState->hasTagName ("DEVICESETUP"))
        savedState.reset();

    // A folder chosen on this machine in an earlier run is trusted again, so
    // a session's inserts from it come back before any scan; a folder named
    // by a session never is.
    if (const auto folder = settings->getValue ("pluginFolder");
        folder.isNotEmpty() && juce::File::isAbsolutePath (folder) && juce::File (folder).isDirectory())
    {
        processor->setPluginFolder (folder);
        savedPluginFolder = folder;
    }

    const auto error = deviceManager.initialise (0, 2, savedState.get(), true, {}, nullptr);

    // A set-up saved without an output (a type chosen while its server was
    // not running left it so) opens the type's default output.
    if (deviceManager.getCurrentAudioDevice() == nullptr && savedState != nullptr
        && savedState->getStringAttribute ("audioOutputDeviceName").isEmpty())
        openDefaultOutput();

    deviceManager.addChangeListener (this);

    // JUCE can report no error and still have no device open (no sound card):
    // the open device is what counts.
    if (error.isNotEmpty() || deviceManager.getCurrentAudioDevice() == nullptr)
    {
        juce::Logger::writeToLog ("Audio device init: " + (error.isNotEmpty() ? error : juce::String ("no audio device could be opened")));
        processor->getDiagnosticsEvents().push (AUDIO_DEVICE_FAILED, 0, 0, 0.0f);
    }

    // The engine is prepared before the device's callback reaches it: a
    // preparation never runs beside a block.
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        const auto rate = device->getCurrentSampleRate();
        const auto bufferSize = device->getCurrentBufferSizeSamples();
        processor->setRateAndBufferSizeDetails (rate, bufferSize);
        processor->prepareToPlay (rate, bufferSize);
        processor->getTransport().sampleRate = rate;
        logDeviceOpened (*device);
    }
    else
    {
        // Without a device the console is still whole (its tape machine has
        // its serial, its stages their state); a device chosen later
        // prepares it again at its own rate.
        processor->setRateAndBufferSizeDetails (fallbackSampleRate, fallbackBlockSize);
        processor->prepareToPlay (fallbackSampleRate, fallbackBlockSize);
        processor->getTransport().sampleRate = fallbackSampleRate;
    }

    player.setProcessor (processor.get());
    processor->setBlocksFromDevice (true);
    deviceManager.addAudioCallback (deviceEntry);
    lastDeviceType = deviceManager.getCurrentAudioDeviceType();
    deviceWasOpen = deviceManager.getCurrentAudioDevice() != nullptr;

    processor->setDeviceManager (&deviceManager);

    if (auto* editor = processor->createEditorIfNeeded())
        setContentOwned (editor, true);

    setUsingNativeTitleBar (false);
    ConsoleDialogWindow::markAsConsoleWindow (*this);
    setResizable (true, false);
    setTitleBarTextCentred (false);
    setResizeLimits (800, 600, 4000, 2000);

    installIcon();
    fitToMainDisplay();

    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        setCentrePosition (display->userArea.getCentre());

    if (auto* peer = getPeer())
    {
        if (const auto frame = peer->getFrameSizeIfPresent())
            if (getY() < frame->getTop())
                setTopLeftPosition (getX(), frame->getTop());
    }

    addToDesktop (getDesktopWindowStyleFlags());
    Platform::disableWindowTransitions (getPeer());

    startTimer (150);

    juce::Component::SafePointer<MainWindow> safe (this);

    if (auto* editor = dynamic_cast<ConsoleEditor*> (getContentComponent()))
        editor->onFirstShow = [safe] { if (safe != nullptr) safe->showForFirstTime(); };

    delayedCalls.callAfterDelay (5000, [safe] { if (safe != nullptr) safe->showForFirstTime(); });
    juce::MessageManager::callAsync ([safe] { if (safe != nullptr) safe->bringWindowToFront(); });
    delayedCalls.callAfterDelay (600, [safe] { if (safe != nullptr) safe->bringWindowToFront(); });
}

MainWindow::~MainWindow()
{
    // A render still running uses the engine: it is cancelled and its
    // thread joined before anything here goes. Then no device block reaches
    // the engine any more, and the one inside it, if any, leaves it. Each
    // wait ends after quitWaitLimitMs whatever a hosted plug-in does.
    if (const auto held = endRendersForQuit(); held.isNotEmpty())
        endWithoutTeardown (held);

    if (processor != nullptr && ! processor->holdAudioForQuit (quitWaitLimitMs))
        endWithoutTeardown ("a hosted plug-in still holds the audio thread after " + juce::String (quitWaitLimitMs) + " ms");

    // The dialogs over the console go before what they show: the device
    // selector of the audio settings reads the device manager below.
    ConsoleDialogWindow::closeAll();

    delayedCalls.cancelAll();
    stopTimer();
    deviceManager.removeChangeListener (this);
    saveAudioDeviceState();
    deviceManager.removeAudioCallback (deviceEntry);
    player.setProcessor (nullptr);
    clearContentComponent();

    settings.reset();
    fileChooser.reset();
}

juce::String MainWindow::endRendersForQuit()
{
    const auto readStalled = [this]
    {
        return processor != nullptr && processor->renderWaitReason ((juce::uint32) quitStalledReadMs).isNotEmpty();
    };

    if (RenderThreads::stopAll (quitWaitLimitMs, readStalled))
        return {};

    // The render's block has not come back: its partial file goes now, and
    // the log says what it waits for.
    const auto waiting = processor != nullptr ? processor->renderWaitReason ((juce::uint32) quitStalledReadMs) : juce::String();

    if (processor != nullptr)
        processor->abandonRender();

    if (waiting.isNotEmpty())
        return "a render's block still waits for a read of a file. " + waiting + " Its partial file is deleted";

    return "a hosted plug-in still holds a render thread after " + juce::String (quitWaitLimitMs) + " ms; its partial file is deleted";
}

void MainWindow::endWithoutTeardown (const juce::String& why)
{
    // A thread still inside a plug-in (or a read) holds the locks (the
    // device's callback lock among them) that closing the device and
    // releasing the plug-ins wait for, and it is not ours to stop. What a
    // quit saves is saved, and the process ends here.
    juce::Logger::writeToLog ("Quit: " + why + "; the console ends without closing its audio device");
    stopTimer();
    saveAudioDeviceState();

    if (processor != nullptr)
        writeDiagnosticsReport (*processor, false);

    std::_Exit (0);
}

//==============================================================================
void MainWindow::installIcon()
{
    const auto icon = juce::ImageCache::getFromMemory (ZorvResources::icon_png, ZorvResources::icon_pngSize);

    if (! icon.isValid())
        return;

    setIcon (icon);

    if (auto* peer = getPeer())
    {
        Platform::setWindowBackground (peer, classBackground);
        makeWindowIcon (16, 0);
        makeWindowIcon (256, 1);
    }
}

juce::Image MainWindow::makeWindowIcon (int size, int kind)
{
    const auto icon = juce::ImageCache::getFromMemory (ZorvResources::icon_png, ZorvResources::icon_pngSize);

    if (! icon.isValid() || size <= 0)
        return {};

    auto scaled = icon.rescaled (size, size, juce::Graphics::highResamplingQuality);

    // X11 windows carry one icon image; the big one is the one handed over.
    if (kind == 1)
        Platform::setWindowIcon (getPeer(), scaled);

    return scaled;
}

void MainWindow::fitToMainDisplay()
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();

    if (display == nullptr || display->userArea.getWidth() <= 0 || display->userArea.getHeight() <= 0)
        return;

    juce::BorderSize<int> frame;

    if (auto* peer = getPeer())
        if (auto size = peer->getFrameSizeIfPresent())
            frame = *size;

    const auto width = juce::jmin (getWidth(), juce::jmax (0, display->userArea.getWidth() - frame.getLeftAndRight()));
    const auto height = juce::jmin (getHeight(), juce::jmax (0, display->userArea.getHeight() - frame.getTopAndBottom()));

    if (width != getWidth() || height != getHeight())
        setSize (width, height);
}

//==============================================================================
void MainWindow::showForFirstTime()
{
    if (shownOnce)
        return;

    shownOnce = true;

    auto scale = 1.0f;

    if (auto* peer = getPeer())
        if (peer->getPlatformScaleFactor() > 0.0)
            scale = (float) peer->getPlatformScaleFactor();

    if (auto* content = getContentComponent())
        if (content->getWidth() > 0 && content->getHeight() > 0)
            content->createComponentSnapshot (content->getLocalBounds(), true, scale);

    setWindowCloaked (true);
    setVisible (true);
    ++timesShown;

    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();

    setWindowCloaked (false);

    juce::Component::SafePointer<MainWindow> safe (this);
    delayedCalls.callAfterDelay (600, [safe] { if (safe != nullptr) safe->setWindowCloaked (false); });
}

void MainWindow::setWindowCloaked (bool cloaked)
{
    cloakRequested = cloaked;
    Platform::setWindowCloaked (getPeer(), cloaked);
}

void MainWindow::timerCallback()
{
    rememberPluginFolder();
    watchAudioDevice();

    if (closeAfterSave && (processor == nullptr || ! processor->isSavingSession()))
    {
        closeAfterSave = false;
        closeButtonPressed();
    }

    auto* peer = getPeer();

    if (peer == nullptr)
        return;

    if (! cloakedWhileMinimised && ++ticksSinceMinimisedQuestion < minimisedQuestionTicks)
        return;

    ticksSinceMinimisedQuestion = 0;
    const auto minimised = isNativeWindowMinimised ? isNativeWindowMinimised() : peer->isMinimised();

    if (minimised)
    {
        if (! cloakedWhileMinimised)
        {
            cloakedWhileMinimised = true;
            setWindowCloaked (true);
        }
    }
    else if (cloakedWhileMinimised)
    {
        uncloakAfterRestore();
    }
}

void MainWindow::uncloakAfterRestore()
{
    if (! cloakedWhileMinimised)
        return;

    cloakedWhileMinimised = false;

    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();

    juce::Component::SafePointer<MainWindow> safe (this);
    delayedCalls.callAfterDelay (60, [safe] { if (safe != nullptr) safe->setWindowCloaked (false); });
}

void MainWindow::broughtToFront()
{
    if (cloakedWhileMinimised)
        uncloakAfterRestore();
    else if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
}

void MainWindow::bringWindowToFront()
{
    // Above the other programs' windows for a moment where the native window
    // can change that in place. Where it cannot (X11), the component's own
    // setAlwaysOnTop would make a new native window for each change, and
    // what was on its way to the old one (the user's close, a click) would
    // be lost: the window keeps the native window it was made with.
    if (auto* peer = getPeer())
        if (peer->setAlwaysOnTop (true))
            peer->setAlwaysOnTop (false);

    toFront (true);

    if (auto* modal = juce::Component::getCurrentlyModalComponent())
        modal->toFront (true);
}

void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();

    // The framework disables the title bar's buttons while another window is
    // active, and learns that this one became active only on a timer after
    // the click that activated it. A click on the close button whose press
    // and release are handled together (the message thread was busy, with a
    // session loading) would meet a disabled button and be lost.
    for (auto* button : { getCloseButton(), getMinimiseButton(), getMaximiseButton() })
        if (button != nullptr)
            button->setEnabled (true);
}

//==============================================================================
void MainWindow::storeMaximisedState()
{
    getProperties().set ("zorvMaximised", maximisedByButton);

    if (auto* button = getMaximiseButton())
        button->setToggleState (true, juce::dontSendNotification);
}

void MainWindow::maximiseButtonPressed()
{
    if (! maximisedByButton)
    {
        savedBounds = getBounds();

        const auto& displays = juce::Desktop::getInstance().getDisplays();
        const auto* display = displays.getDisplayForRect (getScreenBounds());

        if (display == nullptr)
            display = displays.getPrimaryDisplay();

        if (display != nullptr)
            setBounds (display->userArea);

        maximisedByButton = true;
    }
    else
    {
        if (savedBounds.getWidth() > 0 && savedBounds.getHeight() > 0)
            setBounds (savedBounds);

        maximisedByButton = false;
    }

    storeMaximisedState();
}

void MainWindow::resized()
{
    juce::DocumentWindow::resized();
    storeMaximisedState();

    bool fullScreen = isFullScreen();

    if (auto* peer = isOnDesktop() ? getPeer() : nullptr)
        fullScreen = peer->isFullScreen();

    const bool changed = fullScreen != lastFullScreen
                      || std::abs (getWidth() - lastWidth) > resizeRepaintThreshold
                      || std::abs (getHeight() - lastHeight) > resizeRepaintThreshold;

    lastFullScreen = fullScreen;
    lastWidth = getWidth();
    lastHeight = getHeight();

    if (changed)
    {
        ++forcedRepaints;
        repaint();

        if (auto* content = getContentComponent())
            content->repaint();

        if (auto* peer = getPeer())
            peer->performAnyPendingRepaintsNow();
    }
}

//==============================================================================
void MainWindow::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &deviceManager)
        return;

    followDeviceChoice();
    saveAudioDeviceState();
}

void MainWindow::DeviceCallback::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                                    float* const* outputs, int numOutputs, int numSamples,
                                                                    const juce::AudioIODeviceCallbackContext& context)
{
    const int prepared = preparedBlockSize.load (std::memory_order_relaxed);

    if (numSamples <= prepared || prepared <= 0 || numInputs > maxSplitChannels || numOutputs > maxSplitChannels)
    {
        player.audioDeviceIOCallbackWithContext (inputs, numInputs, outputs, numOutputs, numSamples, context);
        return;
    }

    // The server's block grew beyond what the engine holds: the block is
    // played in pieces the engine holds, each starting where the last ended.
    const float* pieceInputs[maxSplitChannels] {};
    float* pieceOutputs[maxSplitChannels] {};
    const double rate = preparedRate.load (std::memory_order_relaxed);

    for (int start = 0; start < numSamples; start += prepared)
    {
        for (int i = 0; i < numInputs; ++i)
            pieceInputs[i] = inputs[i] != nullptr ? inputs[i] + start : nullptr;

        for (int i = 0; i < numOutputs; ++i)
            pieceOutputs[i] = outputs[i] != nullptr ? outputs[i] + start : nullptr;

        uint64_t pieceTimeNs = 0;
        juce::AudioIODeviceCallbackContext pieceContext;

        if (context.hostTimeNs != nullptr && rate > 0.0)
        {
            pieceTimeNs = *context.hostTimeNs + (uint64_t) ((double) start * 1.0e9 / rate);
            pieceContext.hostTimeNs = &pieceTimeNs;
        }

        player.audioDeviceIOCallbackWithContext (pieceInputs, numInputs, pieceOutputs, numOutputs,
                                                 juce::jmin (prepared, numSamples - start), pieceContext);
    }
}

void MainWindow::DeviceCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    stoppedByItself.store (false);

    // What the player prepares the engine for, as it reads it now.
    preparedRate.store (device != nullptr ? device->getCurrentSampleRate() : 0.0);
    preparedBlockSize.store (device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    player.audioDeviceAboutToStart (device);
}

bool MainWindow::DeviceCallback::runsAsPrepared (double rate, int blockSize) const noexcept
{
    return blockSize == preparedBlockSize.load() && juce::approximatelyEqual (rate, preparedRate.load());
}

void MainWindow::DeviceCallback::audioDeviceStopped()
{
    preparedBlockSize.store (0);
    player.audioDeviceStopped();

    if (! juce::MessageManager::existsAndIsCurrentThread())
        stoppedByItself.store (true);
}

void MainWindow::DeviceCallback::audioDeviceError (const juce::String& error)
{
    player.audioDeviceError (error);
    stoppedByItself.store (true);
}

void MainWindow::watchAudioDevice()
{
    if (processor == nullptr)
        return;

    if (deviceCallback.stoppedByItself.load())
    {
        // The device's own thread may still be finishing its stop: the
        // device is closed at the next tick.
        if (++ticksSinceDeviceStopped < 2)
            return;

        ticksSinceDeviceStopped = 0;
        deviceCallback.stoppedByItself.store (false);

        if (auto* device = deviceManager.getCurrentAudioDevice())
        {
            lostDeviceSetup = deviceManager.getAudioDeviceSetup();
            lostDeviceType = device->getTypeName();
            ticksSinceLostDeviceLookedFor = 0;
            juce::Logger::writeToLog ("Audio device lost: " + lostDeviceType + " / " + device->getName());

            processor->getTransport().playing.store (false);
            processor->getDiagnosticsEvents().push (AUDIO_DEVICE_FAILED, 1, 0, 0.0f);

            // No block runs to publish levels any more: the meters fall to rest.
            resetMeterSnapshot (processor->getMeterSnapshot());

            // Closed, so that the window says "No Audio" and choosing the
            // device again opens it anew; the set-up the user chose stays.
            deviceManager.closeAudioDevice();
            deviceWasOpen = false;
            deviceManager.sendChangeMessage();
        }

        return;
    }

    ticksSinceDeviceStopped = 0;
    followDeviceFormat();

    if (lostDeviceType.isEmpty())
        return;

    // Opened again, or another type chosen, by the user.
    if (deviceManager.getCurrentAudioDevice() != nullptr || deviceManager.getCurrentAudioDeviceType() != lostDeviceType)
    {
        lostDeviceType.clear();
        return;
    }

    if (++ticksSinceLostDeviceLookedFor < lostDeviceRetryTicks)
        return;

    ticksSinceLostDeviceLookedFor = 0;
    auto* type = deviceManager.getCurrentDeviceTypeObject();

    if (type == nullptr)
        return;

    ++lostDeviceLooks;
    type->scanForDevices();

    if (! type->getDeviceNames (false).contains (lostDeviceSetup.outputDeviceName))
        return;

    if (deviceManager.setAudioDeviceSetup (lostDeviceSetup, false).isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr)
    {
        lostDeviceType.clear();
        deviceManager.sendChangeMessage();
    }
}

void MainWindow::followDeviceFormat()
{
    auto* device = deviceManager.getCurrentAudioDevice();

    // A device the player has not started on yet is prepared when it starts.
    if (device == nullptr || deviceCallback.preparedBlockSize.load() <= 0 || processor->isRendering())
        return;

    const auto rate = device->getCurrentSampleRate();
    const auto bufferSize = device->getCurrentBufferSizeSamples();

    if (rate <= 0.0 || bufferSize <= 0 || deviceCallback.runsAsPrepared (rate, bufferSize))
        return;

    juce::Logger::writeToLog ("Audio device changed its format: " + device->getName() + " now at "
                              + juce::String (rate) + " Hz, " + juce::String (bufferSize) + " samples");

    // Taken off the device, the player waits for the block under way; put
    // back, it prepares the engine as the device now runs.
    deviceManager.removeAudioCallback (deviceEntry);
    deviceManager.addAudioCallback (deviceEntry);

    // The audio settings read the device's format again.
    deviceManager.sendChangeMessage();
}

void MainWindow::routeDeviceThrough (juce::AudioIODeviceCallback* outer)
{
    auto* entry = outer != nullptr ? outer : &deviceCallback;

    if (entry == deviceEntry)
        return;

    // Off the device, the old entry waits for the block under way; the new
    // one starts the player again, which prepares the engine with no block
    // beside it. Only one of them is ever on the device: two would play the
    // engine twice a block.
    deviceManager.removeAudioCallback (deviceEntry);
    deviceEntry = entry;
    deviceManager.addAudioCallback (deviceEntry);
}

void MainWindow::followDeviceChoice()
{
    if (processor == nullptr)
        return;

    const auto typeName = deviceManager.getCurrentAudioDeviceType();
    const bool typeChosen = typeName != lastDeviceType;
    lastDeviceType = typeName;

    if (typeChosen && deviceManager.getCurrentAudioDevice() == nullptr)
        openDefaultOutput();

    auto* device = deviceManager.getCurrentAudioDevice();

    if (device != nullptr && ! deviceWasOpen)
    {
        lostDeviceType.clear();
        logDeviceOpened (*device);
    }

    deviceWasOpen = device != nullptr;
}

void MainWindow::openDefaultOutput()
{
    auto* type = deviceManager.getCurrentDeviceTypeObject();

    if (type == nullptr)
        return;

    // The type's list of devices was made when the console started, or when
    // the type was last shown: a server started since is looked for first.
    type->scanForDevices();
    const auto outputs = type->getDeviceNames (false);

    if (outputs.isEmpty())
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = outputs[juce::jlimit (0, outputs.size() - 1, type->getDefaultDeviceIndex (false))];
    setup.inputDeviceName.clear();
    setup.useDefaultOutputChannels = true;
    deviceManager.setAudioDeviceSetup (setup, true);
}

void MainWindow::logDeviceOpened (juce::AudioIODevice& device)
{
    const auto rate = device.getCurrentSampleRate();
    const auto bufferSize = device.getCurrentBufferSizeSamples();
    processor->getDiagnosticsEvents().push (AUDIO_DEVICE_OPENED, (int) (rate / 100.0), bufferSize, 0.0f);
    juce::Logger::writeToLog ("Audio device opened: " + device.getTypeName() + " / " + device.getName()
                              + " at " + juce::String (rate) + " Hz, " + juce::String (bufferSize) + " samples");
}

void MainWindow::saveAudioDeviceState()
{
    if (settings == nullptr)
        return;

    if (auto state = deviceManager.createStateXml())
    {
        settings->setValue ("audioDeviceState",
                            state->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
        saveSettings();
    }
}

void MainWindow::rememberPluginFolder()
{
    if (settings == nullptr || processor == nullptr || processor->getPluginFolder() == savedPluginFolder)
        return;

    savedPluginFolder = processor->getPluginFolder();
    settings->setValue ("pluginFolder", savedPluginFolder);
    saveSettings();
}

void MainWindow::saveSettings()
{
    if (settings == nullptr)
        return;

    const auto file = getSettingsFile();
    file.getParentDirectory().createDirectory();

    if (auto xml = settings->createXml ("PROPERTIES"))
        if (SafeFileWrite::writeText (file, xml->toString(), "\n").failed())
            juce::Logger::writeToLog ("The settings could not be saved: " + file.getFullPathName());
}

//==============================================================================
void MainWindow::closeButtonPressed()
{
    // The dialogs that let this close through (the audio settings, the
    // missing files, the render's format and progress windows: a render
    // under way ends with its window) go first, and the close goes on as
    // without them.
    ConsoleDialogWindow::closeAll();

    // A save being written is the session's to finish first: the close
    // waits for it (the question after it knows what it saved).
    if (processor != nullptr && processor->isSavingSession())
    {
        closeAfterSave = true;
        return;
    }

    // Nothing to save: no question.
    if (processor == nullptr || ! processor->hasUnsavedChanges())
    {
        quitApplication();
        return;
    }

    // The question is about the session on the desk now: its answer goes
    // to that session alone (a session loading meanwhile may land before it).
    juce::Component::SafePointer<MainWindow> safe (this);
    const auto askedAbout = processor->getSessionGeneration();

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::InfoIcon)
                                      .withTitle ("Quit Zorv Console")
                                      .withMessage ("Do you want to save before exiting?")
                                      .withButton ("Save")
                                      .withButton ("Don't Save")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (this),
                                  [safe, askedAbout] (int result)
                                  {
                                      if (safe != nullptr)
                                          safe->handleQuitPromptResult (result, askedAbout);
                                  });
}

bool MainWindow::answersTheSessionOnTheDesk (uint32_t askedAbout)
{
    if (processor == nullptr || processor->getSessionGeneration() == askedAbout)
        return true;

    // Another session came onto the desk since the question: the answer
    // was about one that is gone. The close starts again for this one.
    closeButtonPressed();
    return false;
}

void MainWindow::handleQuitPromptResult (int result, uint32_t askedAbout)
{
    if (result == 0 || processor == nullptr || ! answersTheSessionOnTheDesk (askedAbout))
        return;

    if (result == 2)
    {
        quitApplication();
        return;
    }

    if (result != 1)
        return;

    const auto current = processor->getCurrentSessionFile();

    if (current.getFullPathName().isNotEmpty() && ! current.isDirectory())
    {
        saveAndQuit (current);
        return;
    }

    juce::Component::SafePointer<MainWindow> safe (this);
    launchSaveChooser ([safe, askedAbout] (const juce::File& chosen)
    {
        if (safe != nullptr)
            safe->handleSaveChooserResult (chosen, askedAbout);
    });
}

void MainWindow::handleSaveChooserResult (const juce::File& chosen, uint32_t askedAbout)
{
    // Cancelling the chooser returns to the running console.
    if (chosen.getFullPathName().isEmpty() || processor == nullptr || ! answersTheSessionOnTheDesk (askedAbout))
        return;

    const auto target = sessionFileFor (chosen);

    juce::Component::SafePointer<MainWindow> safe (this);
    replaceAfterAsking (target, this, [safe, target, askedAbout]
    {
        if (safe != nullptr && safe->answersTheSessionOnTheDesk (askedAbout))
            safe->saveAndQuit (target);
    });
}

void MainWindow::saveAndQuit (const juce::File& file)
{
    juce::Component::SafePointer<MainWindow> safe (this);
    const auto landed = [safe, file] (bool saved)
    {
        if (safe == nullptr)
            return;

        // The close this save answers is the one any close meanwhile asked for.
        safe->closeAfterSave = false;

        if (saved)
        {
            safe->quitApplication();
            return;
        }

        // The mix is still only in memory: keep running and say why.
        safe->showSaveFailedAlert (file);
    };

    // Written behind the console's overlay (once the console is built), the
    // window answering; the quit waits for the file.
    auto* editor = dynamic_cast<ConsoleEditor*> (getContentComponent());
    const bool started = editor != nullptr && editor->sessionControls.processor != nullptr
                             ? editor->sessionControls.saveInBackground (file, landed)
                             : processor->saveSessionInBackground (file, landed);

    // Another save is being written: the close comes again after it.
    if (! started)
        closeAfterSave = true;
}

void MainWindow::showSaveFailedAlert (const juce::File& file)
{
    const auto reason = sessionSaveFailureReason (ConsoleSurface (*processor), file);

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Save Failed")
                                      .withMessage ("The session was not saved. " + reason
                                                    + "\n\nZorv Console keeps running so that nothing is lost.")
                                      .withButton ("OK")
                                      .withAssociatedComponent (this),
                                  nullptr);
}
