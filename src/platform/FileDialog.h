#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

/*  The program's file choosers, which never fork the console.

    The framework's own chooser forks the whole process on Linux: to look
    for the desktop's dialog programs (`which zenity`, `which kdialog`), and
    again to run one. A fork write-protects every page of the process; a
    playing console's audio thread then takes a page fault at each page it
    writes (dozens a block), and its faults wait while the fork copies the
    page tables. Here the dialog programs are found by reading the folders
    of PATH, and one that is found runs as a child spawned without a copy of
    the process (posix_spawn), watched from the message loop. Without one,
    the framework's own dialog box runs inside the process.

    Used like the framework's chooser in its asynchronous form. Message
    thread only.
*/
class FileDialog
{
public:
    /** patterns: "*.wav;*.flac" (empty for any file). */
    FileDialog (const juce::String& title, const juce::File& start, const juce::String& patterns);

    /** A dialog still open goes with the object (its program is ended), and
        its callback is not called. */
    ~FileDialog();

    /** Shows the dialog; flags are juce::FileBrowserComponent's (open or
        save mode, files or folders, several files, the overwrite warning).
        `done` runs on the message thread once the dialog has closed, with
        getResult() empty when it was cancelled; the object may be deleted
        from inside it. */
    void launchAsync (int flags, std::function<void (const FileDialog&)> done);

    /** The chosen file (the first of several); empty when cancelled. */
    juce::File getResult() const;
    juce::Array<juce::File> getResults() const { return results; }

    //==============================================================================
    /** The desktop's dialog programs, and which one a chooser uses. */
    enum class Program { none, zenity, kdialog };

    struct DesktopProgram
    {
        Program program = Program::none;
        juce::File executable;
    };

    /** The program the choosers use: kdialog in a KDE session or when zenity
        is missing, else zenity, as the framework chooses; none when neither
        is an executable file in a folder of PATH. Looked up on first use by
        reading those folders: nothing is run to find it. */
    static DesktopProgram desktopProgram();

    /** Looks the program up again from the PATH in force now (tests). */
    static void lookUpDesktopProgramAgain();

    /** The program's command line for a dialog, executable first.
        ownerWindow: the X window the dialog belongs to (0: none). */
    static juce::StringArray commandLine (const DesktopProgram&, const juce::String& title, const juce::File& start,
                                          const juce::String& patterns, int flags, juce::uint64 ownerWindow);

    /** The files a program's output names: one per line (kdialog, or one
        file), or separated by ':' (zenity with several files). */
    static juce::Array<juce::File> parseOutput (const DesktopProgram&, const juce::String& output, int flags);

private:
    class Desktop;

    void finish (juce::Array<juce::File> chosen);

    const juce::String title, patterns;
    const juce::File start;
    juce::Array<juce::File> results;
    std::function<void (const FileDialog&)> onDone;

    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<juce::FileChooser> framework;

    JUCE_DECLARE_NON_COPYABLE (FileDialog)
};
