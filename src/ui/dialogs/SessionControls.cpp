/*
 * Drives the session buttons (New, Open, Save, Save As and the Desk menu) and the desktop file
 * choosers they use. Each action is a chain of asynchronous steps: an optional question box, a
 * chooser launched from a posted message, then a load or save that the surface runs in the
 * background. Every callback captures a SafePointer, so an answer that arrives after the controls
 * are gone does nothing. Loads and saves are bracketed by the started and finished hooks, and
 * isSaving() blocks New, Open, Save As and the Desk menu while a save is written; a Save pressed
 * meanwhile is queued once. The native chooser keeps each open dialog in a static list until it
 * answers, and free helpers add file extensions and ask before a file is replaced.
 */
#include "SessionControls.h"

#include "MissingFilesDialog.h"
#include "console/ConsoleSurface.h"
#include "files/PathBytes.h"
#include "platform/FileDialog.h"
#include "session/DeskUnits.h"

#include <utility>

namespace
{
    /** The choosers nativeFileChooser() opened that have not answered yet.
        Never destroyed: what is left in it at the end is closed by
        closeOpenFileChoosers() while the framework still runs. Message
        thread. */
    std::vector<std::unique_ptr<FileDialog>>& openChoosers()
    {
        static auto* choosers = new std::vector<std::unique_ptr<FileDialog>>();
        return *choosers;
    }
}

FileChooserHook nativeFileChooser()
{
    // The hook pushes each new dialog onto the open list before launching it, so the dialog stays
    // owned while its asynchronous answer is pending. The returned lambda captures nothing and can
    // be copied freely.
    return [] (const FileChooserRequest& request, std::function<void (const juce::File&)> done)
    {
        auto& open = openChoosers();
        open.push_back (std::make_unique<FileDialog> (request.title, request.start, request.patterns));
        auto* chooser = open.back().get();

        // Saving requests use saveMode and opening requests use openMode. Files are always
        // selectable, and the overwrite warning is added only when the request asks for it;
        // otherwise that part of the flags is 0.
        const auto flags = (request.forSaving ? juce::FileBrowserComponent::saveMode : juce::FileBrowserComponent::openMode)
                           | juce::FileBrowserComponent::canSelectFiles
                           | (request.warnAboutOverwriting ? juce::FileBrowserComponent::warnAboutOverwriting : 0);

        // The chooser is kept until its answer is in, then goes (its callback
        // is no longer its own by then, so it may go from inside it).
        chooser->launchAsync (flags, [chooser, done] (const FileDialog& fc)
        {
            // The result is read first, while fc is still owned by the list.
            const auto result = fc.getResult();
            auto& choosers = openChoosers();
            // Moving the entry into answered keeps the dialog alive through done(result) and
            // destroys it when this callback returns.
            std::unique_ptr<FileDialog> answered;

            // Matching by pointer picks out this dialog when several choosers are open at once. If
            // the entry is not found, answered stays empty and done still runs with the result.
            for (auto it = choosers.begin(); it != choosers.end(); ++it)
            {
                if (it->get() == chooser)
                {
                    answered = std::move (*it);
                    choosers.erase (it);
                    break;
                }
            }

            // An empty done is allowed; the answer is then dropped.
            if (done)
                done (result);
        });
    };
}

void closeOpenFileChoosers()
{
    // The pending dialogs are moved into a local, so they are destroyed when closing goes out of
    // scope, after the shared list has been cleared. clear() leaves the moved-from vector in a
    // known empty state.
    const auto closing = std::move (openChoosers());
    openChoosers().clear();
}

juce::File sessionFileFor (const juce::File& chosen)
{
    // The session extension is both the one to add and the only ending that counts as already
    // present.
    return PathBytes::withExtensionAdded (chosen, ".zorv", { ".zorv" });
}

juce::File unitFileFor (const juce::File& chosen)
{
    return PathBytes::withExtensionAdded (chosen, ".json", { ".json" });
}

// Returns the first of the given locations that exists as a folder, in the order given. With none
// of them present, or an empty list, it falls back to the home directory, which is returned
// without any check.
juce::File existingUserFolder (std::initializer_list<juce::File::SpecialLocationType> kinds)
{
    for (const auto kind : kinds)
        if (const auto folder = juce::File::getSpecialLocation (kind); folder.isDirectory())
            return folder;

    return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

namespace
{
    constexpr auto sessionPatterns = "*.zorv";

    juce::File documentsFolder()
    {
        return existingUserFolder ({ juce::File::userDocumentsDirectory });
    }
}

SessionControls::SessionControls()
{
    // The five buttons are shown and wired to their handlers here; their bounds are set in
    // resized().
    for (auto* b : { &newButton, &openButton, &saveButton, &saveAsButton, &deskButton })
        addAndMakeVisible (*b);

    newButton.onClick    = [this] { newSessionClicked(); };
    openButton.onClick   = [this] { openSessionClicked(); };
    saveButton.onClick   = [this] { saveSessionClicked(); };
    saveAsButton.onClick = [this] { saveAsClicked(); };
    deskButton.onClick   = [this] { showDeskMenu(); };
}

SessionControls::~SessionControls()
{
    // The toast's hide captures this directly, and deferred loads and resets wait in the same
    // queue, so cancelling them first keeps any of them from running on a destroyed object.
    delayedCalls.cancelAll();

    // The toast lives in the parent: take it away with the controls.
    if (statusToast != nullptr)
        if (auto* parent = statusToast->getParentComponent())
            parent->removeChildComponent (statusToast.get());
}

void SessionControls::resized()
{
    // Example: a width of 503 is reduced to 501, so slot is 100. The first four buttons take 100
    // each and the last takes the 101 left. Each cell then loses one pixel on either side.
    auto area = getLocalBounds().reduced (1, 3);
    const int slot = area.getWidth() / 5;
    juce::TextButton* buttons[] = { &newButton, &openButton, &saveButton, &saveAsButton, &deskButton };

    for (int i = 0; i < 5; ++i)
    {
        // The fifth button takes whatever area remains, so any remainder from the integer division
        // goes to it.
        auto cell = i < 4 ? area.removeFromLeft (slot) : area;
        buttons[i]->setBounds (cell.reduced (1, 0));
    }
}

juce::Component* SessionControls::boxOwner()
{
    // Boxes are associated with the parent when there is one, and with the controls themselves
    // otherwise.
    if (auto* parent = getParentComponent())
        return parent;
    return this;
}

//==============================================================================
void SessionControls::showStatusToast (const juce::String& text)
{
    // The label is made once and reused for every later message.
    if (statusToast == nullptr)
    {
        statusToast = std::make_unique<juce::Label>();
        statusToast->setFont (juce::Font (14.0f, juce::Font::bold));
        statusToast->setColour (juce::Label::backgroundColourId, juce::Colour (0xEE2A6E2A));
        statusToast->setColour (juce::Label::textColourId, juce::Colour (0xFFFFFFFF));
        statusToast->setJustificationType (juce::Justification::centred);
    }

    statusToast->setText (text, juce::dontSendNotification);

    // Without a parent the text is set but nothing is shown. The toast is a child of the parent,
    // so it can be wider than the controls. Example: a 300-wide parent gives w = 280 at x = 10;
    // parents wider than 420 give 400, centred.
    if (auto* parent = getParentComponent())
    {
        statusToast->setVisible (true);
        parent->addChildComponent (statusToast.get());
        const int w = juce::jmin (parent->getWidth() - 20, 400);
        statusToast->setBounds ((parent->getWidth() - w) / 2, 40, w, 30);
        statusToast->toFront (false);
    }

    // Every toast schedules its own hide, so an earlier hide can end a later
    // toast early.
    delayedCalls.callAfterDelay (toastMs, [this]
    {
        if (statusToast != nullptr)
            statusToast->setVisible (false);
    });
}

//==============================================================================
void SessionControls::openSessionClicked()
{
    // While a save is being written, Open does nothing.
    if (processor == nullptr || isSaving())
        return;

    // Nothing to save: straight to the chooser.
    if (! surface().hasUnsavedChanges())
    {
        chooseSessionToOpen();
        return;
    }

    juce::Component::SafePointer<SessionControls> safe (this);
    // The session generation is taken when the question is asked, so the answer can be checked
    // against the session still on the desk when the box closes.
    const auto askedAbout = surface().sessionGeneration();
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::NoIcon)
                                      .withTitle ("Save Current Session?")
                                      .withMessage ("Do you want to save the current session before opening another?")
                                      .withButton ("Save")
                                      .withButton ("Don't Save")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (boxOwner()),
                                  [safe, askedAbout] (int result)
    {
        // JUCE numbers the buttons 1, 2 and, for the last one, 0. So Save is 1, Don't Save is 2,
        // and Cancel or dismissing the box is 0.
        if (safe == nullptr || safe->processor == nullptr || result == 0)
            return;

        // The answer was about a session no longer on the desk: ask again.
        if (safe->surface().sessionGeneration() != askedAbout)
        {
            safe->openSessionClicked();
            return;
        }

        if (result == 2)
        {
            safe->chooseSessionToOpen();
        }
        else if (result == 1)
        {
            const auto current = safe->surface().currentSessionFile();

            // A session that already has a file is saved over it. An unsaved one goes through Save
            // As, and the chooser for opening appears only after that save has landed.
            if (current.existsAsFile())
            {
                // A failed save stops here: opening now would throw the mix away.
                safe->saveTo (current, [safe]
                {
                    safe->showStatusToast ("Session saved");
                    safe->chooseSessionToOpen();
                });
            }
            else
            {
                safe->chooseSessionToSaveAs ([safe]
                {
                    if (safe != nullptr)
                        safe->chooseSessionToOpen();
                });
            }
        }
    });
}

void SessionControls::chooseSessionToOpen()
{
    if (processor == nullptr)
        return;

    const auto current = surface().currentSessionFile();
    // The chooser starts in the current session's folder, or in the documents folder when the
    // session has no file yet.
    const auto start = current.existsAsFile() ? PathBytes::parentOf (current) : documentsFolder();

    juce::Component::SafePointer<SessionControls> safe (this);
    // The chooser is launched from a posted message, so it opens only after the current click or
    // box callback has returned.
    juce::MessageManager::callAsync ([safe, start]
    {
        if (safe == nullptr || ! safe->chooseFile)
            return;

        safe->chooseFile ({ "Open Zorv Session", start, sessionPatterns, false }, [safe] (const juce::File& file)
        {
            // An empty path is treated as no choice, and nothing is opened.
            if (safe != nullptr && file.getFullPathName().isNotEmpty())
                safe->openSession (file);
        });
    });
}

void SessionControls::openSession (const juce::File& file)
{
    // The started hook runs first and the load is deferred by rebuildDelayMs, so whatever the hook
    // shows can appear before the load begins.
    if (onSessionLoadStarted)
        onSessionLoadStarted();

    juce::Component::SafePointer<SessionControls> safe (this);
    delayedCalls.callAfterDelay (rebuildDelayMs, [safe, file]
    {
        if (safe != nullptr)
            safe->loadSessionWithRelink (file);
    });
}

void SessionControls::loadSessionWithRelink (const juce::File& file)
{
    if (processor == nullptr)
        return;

    // Read off the message thread: the window answers (the overlay drawn,
    // a quit taken) until the session is on the desk.
    juce::Component::SafePointer<SessionControls> safe (this);
    surface().loadSessionInBackground (file, [safe] (bool loaded)
    {
        if (safe != nullptr)
            safe->finishSessionLoad (loaded);
    });
}

void SessionControls::finishSessionLoad (bool loaded)
{
    if (processor == nullptr)
        return;

    // The console is rebuilt from the engine whether or not the load worked,
    // before any box appears.
    if (onSessionLoadFinished)
        onSessionLoadFinished();

    // A failed load reports the engine's error text, or a generic reason when the engine gives
    // none.
    if (! loaded)
    {
        juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                          .withIconType (juce::MessageBoxIconType::NoIcon)
                                          .withTitle ("Load Error")
                                          .withMessage ("Could not load session file.\n" + sessionLoadFailureReason (surface()))
                                          .withButton ("OK")
                                          .withAssociatedComponent (boxOwner()),
                                      nullptr);
        return;
    }

    // The plug-ins this computer lacks are named first; the files after.
    const auto missingPlugins = surface().inserts().missingPlugins();

    // Without missing plug-ins the files check runs at once. Otherwise it runs only after the
    // plug-ins box is dismissed, so the two boxes never show together.
    if (missingPlugins.empty())
    {
        offerMissingFiles();
        return;
    }

    juce::Component::SafePointer<SessionControls> safe (this);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Plugins Not Found")
                                      .withMessage (missingPluginsText (missingPlugins))
                                      .withButton ("OK")
                                      .withAssociatedComponent (boxOwner()),
                                  [safe] (int)
                                  {
                                      if (safe != nullptr && safe->processor != nullptr)
                                          safe->offerMissingFiles();
                                  });
}

void SessionControls::offerMissingFiles()
{
    // Nothing happens when every file is attached.
    if (! surface().hasUnattachedFiles())
        return;

    // A handler set by the owner takes over the missing-files step. Only without one does this
    // launch the box itself, and the load-finished hook then runs when the box calls back.
    if (onMissingFiles)
    {
        onMissingFiles();
        return;
    }

    juce::Component::SafePointer<SessionControls> safe (this);
    MissingFilesDialog::launch (surface(), chooseFile, [safe]
    {
        if (safe != nullptr && safe->onSessionLoadFinished)
            safe->onSessionLoadFinished();
    });
}

juce::String SessionControls::missingPluginsText (const std::vector<MissingInsert>& missing)
{
    // At most twelve plug-ins are named and the rest are counted. Example: 15 missing gives twelve
    // lines, then "and 3 more". With exactly twelve, the loop ends before the check fires, so no
    // "and 0 more" line appears.
    constexpr int listed = 12;
    juce::StringArray lines;

    for (const auto& insert : missing)
    {
        if (lines.size() == listed)
        {
            lines.add ("and " + juce::String ((int) missing.size() - listed) + " more");
            break;
        }

        // Strip and slot indices are zero-based and shown one-based: channel strip 0 reads "Ch 1",
        // and slot 2 reads "slot 3". The master kind leaves the switch and becomes "Master", with
        // no number.
        const auto strip = [&insert]() -> juce::String
        {
            switch (insert.kind)
            {
                case InsertLocationType::channel:   return "Ch " + juce::String (insert.strip + 1);
                case InsertLocationType::bus:       return "Bus " + juce::String (insert.strip + 1);
                case InsertLocationType::auxReturn: return "Aux " + juce::String (insert.strip + 1);
                case InsertLocationType::master:    break;
            }

            return "Master";
        }();

        lines.add (strip + " slot " + juce::String (insert.slot + 1) + ": " + insert.name);
    }

    return "This session's plug-ins below are not loaded: this computer does not know them "
           "(their folder has not been scanned here, or they are not installed).\n\n"
         + lines.joinIntoString ("\n")
         + "\n\nTheir slots name them in orange and the mix plays without them; saving keeps them "
           "in the session. Click 'Scan Plugins' and choose the folder that holds them to load them "
           "with their settings.";
}

//==============================================================================
void SessionControls::saveSessionClicked()
{
    if (processor == nullptr)
        return;

    // Another save is being written: this one is taken once that has
    // landed, so that edits made meanwhile are saved too.
    if (isSaving())
    {
        // Only one pending Save is kept, however often it is pressed. The landing save's callback
        // takes it up.
        saveAgainOnceLanded = true;
        return;
    }

    const auto current = surface().currentSessionFile();

    // With a file on disk, Save writes in place and shows a toast. Otherwise it behaves like Save
    // As with nothing to run afterwards.
    if (current.existsAsFile())
    {
        juce::Component::SafePointer<SessionControls> safe (this);
        saveTo (current, [safe] { safe->showStatusToast ("Session saved"); });
    }
    else
    {
        chooseSessionToSaveAs ({});
    }
}

void SessionControls::chooseSessionToSaveAs (std::function<void()> afterSave)
{
    // Unlike Save, Save As pressed during a save is ignored, not queued.
    if (processor == nullptr || isSaving())
        return;

    const auto current = surface().currentSessionFile();
    // The chooser starts on the current file itself, or on an untitled name in the documents
    // folder.
    const auto start = current.existsAsFile() ? current : documentsFolder().getChildFile ("Untitled.zorv");

    juce::Component::SafePointer<SessionControls> safe (this);
    juce::MessageManager::callAsync ([safe, start, afterSave]
    {
        if (safe == nullptr || ! safe->chooseFile)
            return;

        safe->chooseFile ({ "Save Zorv Session", start, sessionPatterns, true }, [safe, afterSave] (const juce::File& chosen)
        {
            if (safe == nullptr || safe->processor == nullptr || chosen.getFullPathName().isEmpty())
                return;

            // The extension is added before the replace check, so the check looks at the file that
            // will actually be written.
            const auto target = sessionFileFor (chosen);

            // The chooser asks nothing, and the name may have changed after
            // it: ask before a file is replaced.
            replaceAfterAsking (target, safe->boxOwner(), [safe, target, afterSave]
            {
                if (safe != nullptr)
                    safe->saveChosenFile (target, afterSave);
            });
        });
    });
}

void SessionControls::saveChosenFile (const juce::File& target, std::function<void()> afterSave)
{
    if (processor == nullptr)
        return;

    juce::Component::SafePointer<SessionControls> safe (this);
    // saveTo shows the failure box itself. The toast and afterSave run only after a successful
    // save.
    saveTo (target, [safe, target, afterSave]
    {
        safe->showStatusToast ("Session saved as " + PathBytes::readable (PathBytes::nameOf (target)));

        if (afterSave)
            afterSave();
    });
}

void SessionControls::saveTo (const juce::File& file, std::function<void()> afterSaved)
{
    juce::Component::SafePointer<SessionControls> safe (this);
    saveInBackground (file, [safe, file, afterSaved] (bool saved)
    {
        if (safe == nullptr)
            return;

        // On failure afterSaved is dropped, so a follow-up such as opening another session never
        // runs over a mix that was not saved.
        if (! saved)
        {
            safe->showSaveFailed (file);
            return;
        }

        if (afterSaved)
            afterSaved();
    });
}

bool SessionControls::isSaving() const noexcept
{
    // With no processor this is false.
    return processor != nullptr && surface().isSavingSession();
}

bool SessionControls::saveInBackground (const juce::File& file, std::function<void (bool)> then)
{
    // When a save is already running, or there is no processor, this returns false without ever
    // calling then. Callers get no callback in that case.
    if (processor == nullptr || isSaving())
        return false;

    // The overlay first: the session taken below is the one on the desk the
    // moment the user asked, and nothing of the console's own may start
    // another save, a load or New while it is written.
    if (onSessionSaveStarted)
        onSessionSaveStarted();

    juce::Component::SafePointer<SessionControls> safe (this);
    const bool started = surface().saveSessionInBackground (file, [safe, then] (bool saved)
    {
        if (safe != nullptr && safe->onSessionSaveFinished)
            safe->onSessionSaveFinished();

        // then runs after the save-finished hook has run.
        if (then)
            then (saved);

        // A Save pressed while this one was written; after a failure the
        // box has said why, and the user decides what comes next.
        if (safe != nullptr && std::exchange (safe->saveAgainOnceLanded, false) && saved)
            safe->saveSessionClicked();
    });

    // When the surface does not start a save, the finished hook runs here, so the started hook is
    // paired with a finished one even when no save begins.
    if (! started && onSessionSaveFinished)
        onSessionSaveFinished();

    return started;
}

juce::String sessionSaveFailureReason (const ConsoleSurface& engine, const juce::File& file)
{
    // The engine's own error text wins. A generic message naming the full path is used only when
    // that text is empty.
    const auto error = engine.sessionErrorText();
    return error.isNotEmpty() ? error : "\"" + file.getFullPathName() + "\" could not be written.";
}

juce::String sessionLoadFailureReason (const ConsoleSurface& engine)
{
    const auto error = engine.sessionErrorText();
    // As for saving, the engine's text wins, and the generic reason applies only when it is empty.
    return error.isNotEmpty() ? error : "The file may be damaged or from an incompatible version.";
}

void SessionControls::showSaveFailed (const juce::File& file)
{
    const auto reason = sessionSaveFailureReason (surface(), file);

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Save Failed")
                                      .withMessage ("The session was not saved. " + reason)
                                      .withButton ("OK")
                                      .withAssociatedComponent (boxOwner()),
                                  nullptr);
}

//==============================================================================
void SessionControls::newSessionClicked()
{
    if (processor == nullptr || isSaving())
        return;

    juce::Component::SafePointer<SessionControls> safe (this);
    const auto askedAbout = surface().sessionGeneration();
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::NoIcon)
                                      .withTitle ("New Session")
                                      .withMessage ("Create a new empty session? Unsaved changes will be lost.")
                                      .withButton ("New Session")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (boxOwner()),
                                  [safe, askedAbout] (int result)
    {
        // Only "New Session" (1) goes on. "Cancel" is the last button, so it returns 0, as does
        // dismissing the box.
        if (safe == nullptr || safe->processor == nullptr || result != 1)
            return;

        // The answer was about a session no longer on the desk: ask again.
        if (safe->surface().sessionGeneration() != askedAbout)
        {
            safe->newSessionClicked();
            return;
        }

        if (safe->onSessionLoadStarted)
            safe->onSessionLoadStarted();

        // The reset is deferred by the same delay as a load, after the started hook has run.
        safe->delayedCalls.callAfterDelay (safe->rebuildDelayMs, [safe]
        {
            if (safe != nullptr && safe->processor != nullptr)
                safe->resetToNewSession();
        });
    });
}

void SessionControls::resetToNewSession()
{
    if (processor == nullptr)
        return;

    // The engine resets inside its audio hold, so the audio thread never
    // runs an insert that is being unloaded.
    surface().resetToNewSession();

    if (onSessionLoadFinished)
        onSessionLoadFinished();
}

//==============================================================================
juce::PopupMenu SessionControls::buildDeskMenu()
{
    // The units folder is listed afresh each time the menu opens. deskMenuUnits keeps this listing
    // so that a chosen id can be mapped back to its file.
    deskMenuUnits.clear();

    for (const auto& entry : juce::RangedDirectoryIterator (getUnitsFolder(), false, "*.json", juce::File::findFiles))
        deskMenuUnits.add (entry.getFile());

    juce::PopupMenu saved;

    // Saved units get ids from 1000 upwards in listing order, so the third file is id 1002. The
    // placeholder item 900 is disabled.
    for (int i = 0; i < deskMenuUnits.size(); ++i)
        saved.addItem (1000 + i, deskMenuUnits[i].getFileNameWithoutExtension());

    if (deskMenuUnits.isEmpty())
        saved.addItem (900, "(no saved units yet)", false);

    saved.addSeparator();
    saved.addItem (3, "Browse for a unit file...");

    const bool adopted = isPinnedUnitAdopted();
    juce::PopupMenu menu;
    menu.addItem (1, "New Unit");
    menu.addItem (2, "Save Unit...");
    menu.addSubMenu ("Load saved unit", saved);
    menu.addSeparator();
    // Recall is enabled only when a unit is pinned. Items 4 and 5 are ticked from the same flag,
    // so exactly one of them shows a tick.
    menu.addItem (6, "Recall my pinned unit", hasPinnedUnit());
    menu.addItem (4, "Pin this unit as my desk", true, adopted);
    menu.addItem (5, "Use a new unit each launch", true, ! adopted);
    return menu;
}

void SessionControls::showDeskMenu()
{
    if (processor == nullptr || isSaving())
        return;

    juce::Component::SafePointer<SessionControls> safe (this);
    buildDeskMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&deskButton), [safe] (int id)
    {
        if (safe != nullptr)
            safe->handleDeskMenuResult (id);
    });
}

void SessionControls::handleDeskMenuResult (int id)
{
    if (processor == nullptr)
        return;

    juce::Component::SafePointer<SessionControls> safe (this);

    switch (id)
    {
        case 1:
            // The load-finished hook runs after each choice that replaces the unit (new, recalled,
            // loaded). Pinning and the launch setting do not call it.
            ConsoleSurface (*processor).rollNewUnit();
            if (onSessionLoadFinished)
                onSessionLoadFinished();
            break;

        case 2:
            // Without a chooser hook, Save Unit and Browse do nothing.
            if (chooseFile)
                chooseFile ({ "Save unit...", getUnitsFolder().getChildFile (defaultUnitFileName (ConsoleSurface (*processor).unitSerials().console)),
                              "*.json", true },
                            [safe] (const juce::File& chosen)
                            {
                                if (safe == nullptr || safe->processor == nullptr || chosen.getFullPathName().isEmpty())
                                    return;

                                // The menu lists the units folder's ".json" files: a name
                                // typed without it gets it, and the file it then names was
                                // not the one picked, so it is asked about.
                                const auto file = unitFileFor (chosen);
                                const auto save = [safe, file]
                                {
                                    if (safe != nullptr && safe->processor != nullptr)
                                        ConsoleSurface (*safe->processor).saveUnitFile (file, file.getFileNameWithoutExtension());
                                };

                                // A name that already ends in ".json" is saved at once, with no
                                // further question. Only a changed name goes through the replace
                                // check.
                                if (file == chosen)
                                    save();
                                else
                                    replaceAfterAsking (file, safe->boxOwner(), save);
                            });
            break;

        case 3:
            if (chooseFile)
                chooseFile ({ "Load unit...", documentsFolder(), "*.json", false }, [safe] (const juce::File& file)
                {
                    if (safe != nullptr && file.getFullPathName().isNotEmpty())
                        safe->loadUnit (file);
                });
            break;

        case 4:
            ConsoleSurface (*processor).pinCurrentUnit();
            break;

        case 5:
            setNewUnitEachLaunch();
            break;

        case 6:
            if (ConsoleSurface (*processor).recallPinnedUnit() && onSessionLoadFinished)
                onSessionLoadFinished();
            break;

        default:
            // Only ids in the unit range map to a file. 0 (menu dismissed) and the other ids fall
            // through here and do nothing.
            if (id >= 1000 && id - 1000 < deskMenuUnits.size())
                loadUnit (deskMenuUnits[id - 1000]);
            break;
    }
}

void SessionControls::loadUnit (const juce::File& file)
{
    if (processor == nullptr)
        return;

    // Only a file the surface accepts replaces the unit. A refused file gets the box below, and
    // the unit on the desk stays as it was.
    if (ConsoleSurface (*processor).loadUnitFile (file))
    {
        if (onSessionLoadFinished)
            onSessionLoadFinished();
        return;
    }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::NoIcon)
                                      .withTitle ("Not a Unit File")
                                      .withMessage ("That file is not an Zorv Console unit file.")
                                      .withButton ("OK")
                                      .withAssociatedComponent (boxOwner()),
                                  nullptr);
}

//==============================================================================
void replaceAfterAsking (const juce::File& target, juce::Component* owner, std::function<void()> replace)
{
    // A target that does not exist is replaced at once, before this returns. Otherwise replace
    // runs later, and only on "Replace" (1); "Cancel" (0) or dismissing the box drops it.
    if (! target.exists())
    {
        replace();
        return;
    }

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Replace Existing File?")
                                      .withMessage ("\"" + PathBytes::readable (PathBytes::nameOf (target)) + "\" already exists in \""
                                                    + PathBytes::readable (PathBytes::parentOf (target))
                                                    + "\". Do you want to replace it?")
                                      .withButton ("Replace")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (owner),
                                  [replace = std::move (replace)] (int result)
    {
        if (result == 1)
            replace();
    });
}
