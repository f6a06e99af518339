#pragma once

#include "SessionControls.h"
#include "console/ConsoleSurface.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

/** "Locate Missing Files": one row per audio file of the session that is
    still not attached (the engine's open missingFiles entries): "Missing"
    for a file not found (or not for sure: more than one file could be
    meant, which it says), "Refused" with the reason for one that was found
    and could not be opened. Each row has "Locate..." to point it to a file
    that plays; "Continue" closes and leaves the rest empty. Anything that
    holds the engine may open it (after a load, before a render). Opened
    before a render it also offers "Cancel", which ends the render there.
    Message thread only. */
class MissingFilesDialog : public juce::Component
{
public:
    static constexpr int rowPitch = 28;
    static constexpr int rowHeight = 24;
    static constexpr int dialogWidth = 580;

    /** The dialog's height for so many rows: the list shows up to ten
        before it scrolls. */
    static int heightForRows (int numRows) noexcept { return juce::jmin (rowPitch * numRows, 280) + 134; }

    class Row : public juce::Component
    {
    public:
        Row (ConsoleSurface processor, const MissingFileEntry& entry, FileChooserHook& chooseFile);
        ~Row() override;

        void resized() override;

        void locateClicked();
        void locateMissingFileChosen (const juce::File& file);

        const int channel;
        const juce::String storedPath;
        std::function<void()> onLocated;

        juce::Label channelLabel, fileNameLabel, statusLabel;
        juce::TextButton locateButton { "Locate..." };

    private:
        ConsoleSurface processor;
        FileChooserHook& chooseFile;
        juce::File candidateFolder;    // where a file that could be the one meant lies

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Row)
    };

    /** The message above the rows: it names refusals when there are any,
        and says what Continue and Cancel do to a render it comes before. */
    static juce::String messageFor (const std::vector<MissingFileEntry>& entries, bool beforeRender = false);

    /** One row per open entry of the engine's missingFiles, in list order
        (only those of one channel when onlyChannel is one: a channel's
        Direct Out plays no other file); "Cancel" beside "Continue" when it
        comes before a render. */
    MissingFilesDialog (ConsoleSurface processor, FileChooserHook chooseFile, bool beforeRender = false, int onlyChannel = -1);

    /** Where "Locate..." starts: the missing file's folder, else the folder
        of a file that could be it, else the nearest folder above the missing
        one that exists. */
    static juce::File locateStartFolder (const juce::String& storedPath, const juce::File& candidateFolder);

    /** The open entries the box lists: all, or one channel's. */
    static std::vector<MissingFileEntry> openEntries (const std::vector<MissingFileEntry>& entries, int onlyChannel = -1);
    ~MissingFilesDialog() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Called after each file that was relinked. */
    std::function<void()> onFileLocated;

    /** Opens the dialog in its own modal window, deleted when dismissed.
        The returned pointer is null once it has gone. With onClosed (a
        render waits on the box) it offers "Cancel" too, and onClosed hears
        true after "Continue" and false after "Cancel", Escape, the window's
        close button or the window's going otherwise. */
    static juce::Component::SafePointer<MissingFilesDialog> launch (ConsoleSurface processor, FileChooserHook chooseFile,
                                                                    std::function<void()> onFileLocated,
                                                                    std::function<void (bool carryOn)> onClosed = {},
                                                                    int onlyChannel = -1);

    /** Closes the window this dialog lives in: with Continue's result, or
        with Cancel's. */
    void dismiss (bool carryOn = true);

    juce::Label messageLabel;
    juce::Viewport viewport;
    juce::Component content;
    std::vector<std::unique_ptr<Row>> rows;
    juce::TextButton continueButton { "Continue" };
    juce::TextButton cancelButton { "Cancel" };

private:
    FileChooserHook chooseFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MissingFilesDialog)
};
