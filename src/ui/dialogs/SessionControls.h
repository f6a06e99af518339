#pragma once

#include "console/ConsoleSurface.h"
#include "ui/controls/DelayedCalls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

class ConsoleProcessor;

/** What a file chooser is asked for: its title, where it starts, its
    patterns and whether it picks a file to write. */
struct FileChooserRequest
{
    juce::String title;
    juce::File start;
    juce::String patterns;
    bool forSaving = false;
    bool warnAboutOverwriting = false;
};

/** Shows a chooser and later calls `done` with the chosen file (an empty
    File when the user cancelled). Replaceable so that tests answer it. */
using FileChooserHook = std::function<void (const FileChooserRequest&, std::function<void (const juce::File&)> done)>;

/** Calls `replace` at once where the target does not exist; otherwise asks
    "Replace Existing File?" (with the owner's window) and calls it on
    Replace. For a target the chooser did not ask about: one it asks nothing
    for, or a name the console changed after it (an extension added). */
void replaceAfterAsking (const juce::File& target, juce::Component* owner, std::function<void()> replace);

/** The session file for a name chosen in a save chooser: ".zorv" added
    unless the name already ends in it ("Song v1.2" writes "Song v1.2.zorv"). */
juce::File sessionFileFor (const juce::File& chosen);

/** The unit file for a name chosen in the "Save unit..." chooser: ".json"
    added unless the name already ends in it, so the desk menu lists it. */
juce::File unitFileFor (const juce::File& chosen);

/** The asynchronous chooser (FileDialog: the desktop's dialog, or the
    framework's own); the chooser lives until its answer has been delivered,
    or until closeOpenFileChoosers(). */
FileChooserHook nativeFileChooser();

/** Closes every chooser of nativeFileChooser() still open, without an
    answer. Called when the program quits, before the framework shuts down:
    where no native dialog is at hand the framework's own dialog box lives
    inside its chooser, and the framework's modal-component manager would
    otherwise delete it at shutdown as a window of its own. Message thread. */
void closeOpenFileChoosers();

/** The first of the user's folders of these kinds that exists, else the
    home folder: a chooser opened in a folder that is not there lists
    nothing, and a file saved there fails. */
juce::File existingUserFolder (std::initializer_list<juce::File::SpecialLocationType> kinds);

/** Why a session save failed, in words for the user: the engine's reason,
    or that the file could not be written. */
juce::String sessionSaveFailureReason (const ConsoleSurface& engine, const juce::File& file);

/** Why a session load failed, in words for the user: the engine's reason,
    or that the file may be damaged. */
juce::String sessionLoadFailureReason (const ConsoleSurface& engine);

/** The header's session commands: "New", "Open", "Save", "Save As" and
    "Desk". Every rebuild of the console is bracketed by
    onSessionLoadStarted (the editor closes plug-in windows and shows its
    overlay) and onSessionLoadFinished (the editor refreshes everything from
    the engine; also called after a failed load, before its error box).
    Message thread only; every box and chooser is asynchronous. */
class SessionControls : public juce::Component
{
public:
    SessionControls();
    ~SessionControls() override;

    void resized() override;

    /** Null until the editor assigns it; every command does nothing meanwhile. */
    ConsoleProcessor* processor = nullptr;

    std::function<void()> onSessionLoadStarted;
    std::function<void()> onSessionLoadFinished;

    /** Around every save: the editor shows its overlay, and hides it once
        the save has landed (before the toast or "Save Failed"). */
    std::function<void()> onSessionSaveStarted;
    std::function<void()> onSessionSaveFinished;

    /** Called after a load that left files missing or refused (after
        onSessionLoadFinished); unset, the "Locate Missing Files" dialog opens. */
    std::function<void()> onMissingFiles;

    /** Every chooser goes through here. */
    FileChooserHook chooseFile = nativeFileChooser();

    /** Pause between onSessionLoadStarted and the load or reset, so that the
        overlay paints before the message thread is busy. */
    int rebuildDelayMs = 80;
    /** How long a toast stays up. */
    int toastMs = 1500;

    void newSessionClicked();
    void openSessionClicked();
    /** Saves to the current session file (Save As without one). Pressed
        while a save is being written, it is taken once that one has landed. */
    void saveSessionClicked();
    void saveAsClicked() { chooseSessionToSaveAs ({}); }

    /** The desk menu ("Desk"): unit commands. The saved units are listed
        when the menu is built and kept for its result. */
    void showDeskMenu();
    juce::PopupMenu buildDeskMenu();
    void handleDeskMenuResult (int id);

    void chooseSessionToOpen();
    void chooseSessionToSaveAs (std::function<void()> afterSave);
    /** Opens a chosen session: onSessionLoadStarted, then after
        rebuildDelayMs the load. */
    void openSession (const juce::File& file);

    /** Reads the session off the message thread (the window goes on
        answering meanwhile), then finishSessionLoad once it is on the desk. */
    void loadSessionWithRelink (const juce::File& file);

    /** Writes the session as it stands now to the file behind the overlay
        (onSessionSaveStarted, onSessionSaveFinished): it is taken at once
        and written off the message thread while the window answers and the
        audio plays on. `then` hears whether it was written once the save
        has landed. False, with nothing done, while another save is under
        way. */
    bool saveInBackground (const juce::File& file, std::function<void (bool saved)> then);

    /** A save is under way: the session commands wait for it. */
    bool isSaving() const noexcept;

    /** What follows every load, whichever way the session was opened (the
        Open command or the command line): the console rebuilt through
        onSessionLoadFinished, then "Load Error" with the engine's reason
        when it failed; otherwise the "Plugins Not Found" box naming the
        plug-ins this computer could not load, when there are any, and
        after it the files the load could not attach. */
    void finishSessionLoad (bool loaded);

    /** After a load: the "Locate Missing Files" dialog (or onMissingFiles)
        when any of the session's files is not attached. */
    void offerMissingFiles();

    /** The "Plugins Not Found" box's message: each slot whose plug-in this
        computer could not load ("Ch 1 slot 1: Zorv Test Gain"), and what to
        do about them. */
    static juce::String missingPluginsText (const std::vector<MissingInsert>& missing);

    /** The empty desk of "New Session", then onSessionLoadFinished. */
    void resetToNewSession();

    void showStatusToast (const juce::String& text);
    juce::Label* getStatusToast() const noexcept { return statusToast.get(); }

    juce::TextButton newButton { "New" }, openButton { "Open" }, saveButton { "Save" },
                     saveAsButton { "Save As" }, deskButton { "Desk" };

private:
    /** The surface of the engine assigned (none while there is none). */
    ConsoleSurface surface() const noexcept { return processor != nullptr ? ConsoleSurface (*processor) : ConsoleSurface(); }

    /** Saves in the background; afterSaved follows a save that was written,
        and a failed one says why in "Save Failed" and goes no further. */
    void saveTo (const juce::File& file, std::function<void()> afterSaved);
    void saveChosenFile (const juce::File& target, std::function<void()> afterSave);
    void showSaveFailed (const juce::File& file);
    juce::Component* boxOwner();

    void loadUnit (const juce::File& file);

    juce::Array<juce::File> deskMenuUnits;
    bool saveAgainOnceLanded = false;   // Save pressed while a save was written
    std::unique_ptr<juce::Label> statusToast;
    DelayedCalls delayedCalls;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionControls)
};
