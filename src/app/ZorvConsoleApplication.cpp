#include "ZorvConsoleApplication.h"

#include "console/ConsoleProcessor.h"
#include "console/DiagnosticsReport.h"
#include "editor/ConsoleEditor.h"
#include "platform/Platform.h"
#include "platform/QuitSignals.h"
#include "session/RenderThreads.h"
#include "session/SafeFileWrite.h"
#include "ui/dialogs/SessionControls.h"

#include <cstdio>

ZorvConsoleApplication::~ZorvConsoleApplication()
{
    mainWindow.reset();
}

juce::File ZorvConsoleApplication::sessionFileFromCommandLine (const juce::String& commandLine)
{
    auto text = commandLine.trim();

    if (text.length() >= 2)
    {
        const auto first = text[0];

        if ((first == '"' || first == '\'') && text.getLastCharacter() == first)
            text = text.substring (1, text.length() - 1);
    }

    if (text.isEmpty())
        return {};

    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (text);

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile() || ! file.hasFileExtension (".zorv"))
        return {};

    return file;
}

void ZorvConsoleApplication::initialise (const juce::String& commandLine)
{
    // Interrupted or terminated, the program quits as the system's quit
    // does: the window, any render under way and the engine end in order.
    QuitSignals::install ([]
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });

    // A message thread held by a hosted plug-in (an editor that never
    // returns) cannot take that quit: the process then ends without it,
    // leaving no partial file behind and its last report written.
    QuitSignals::whenQuitIsStuck ([]
    {
        std::fputs ("Zorv Console: the window did not answer the request to quit; quitting without it.\n", stderr);
        RenderThreads::stopAll (renderStopLimitMs);
        SafeFileWrite::removeUnfinishedFiles();
        writeQuitReports();
    }, quitTakeLimitMs, MainWindow::quitWaitLimitMs * 2 + quitTakeLimitMs);

    mainWindow = std::make_unique<MainWindow> (getApplicationName());

    // With the X display gone nothing can be shown or closed in order; what
    // must not be left half done is ended first: a render under way is
    // cancelled, and its partial file removed.
    Platform::whenDisplayIsLost ([this]
    {
        std::fputs ("Zorv Console: the connection to the X display was lost; quitting.\n", stderr);

        if (mainWindow != nullptr)
        {
            if (const auto held = mainWindow->endRendersForQuit(); held.isNotEmpty())
                juce::Logger::writeToLog ("Quit: " + held);
        }
        else
        {
            RenderThreads::stopAll();
        }
    });

    const auto session = sessionFileFromCommandLine (commandLine);

    if (session != juce::File() && mainWindow->processor != nullptr)
    {
        // Opened as the Open command opens it: behind the load overlay, with
        // the window answering while the session is read.
        // Posted, so that the overlay goes up on the window as it is shown.
        if (auto* editor = dynamic_cast<ConsoleEditor*> (mainWindow->getContentComponent()))
            juce::MessageManager::callAsync ([controls = juce::Component::SafePointer<SessionControls> (&editor->sessionControls), session]
            {
                if (controls != nullptr)
                    controls->openSession (session);
            });
        else
            mainWindow->processor->loadSessionAtStartUp (session);
    }
}

void ZorvConsoleApplication::shutdown()
{
    // A chooser still open goes while the framework runs (see closeOpenFileChoosers).
    closeOpenFileChoosers();
    mainWindow.reset();
    endWindowAnimations();
}

void ZorvConsoleApplication::endWindowAnimations()
{
    juce::Desktop::getInstance().getAnimator().cancelAllAnimations (false);
}
