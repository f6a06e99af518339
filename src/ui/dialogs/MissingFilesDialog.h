#pragma once

#include "SessionControls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

class ConsoleProcessor;
struct MissingFileEntry;

/** "Locate Missing Files": one row per audio file a session load could not
    find, each with "Locate..." to point it to its new place, and "Continue"
    to close and leave the rest empty. Message thread only. */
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
        Row (ConsoleProcessor& processor, const MissingFileEntry& entry, FileChooserHook& chooseFile);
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
        ConsoleProcessor& processor;
        FileChooserHook& chooseFile;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Row)
    };

    /** One row per entry of the engine's missingFiles, in list order. */
    MissingFilesDialog (ConsoleProcessor& processor, FileChooserHook chooseFile);
    ~MissingFilesDialog() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Called after each file that was relinked. */
    std::function<void()> onFileLocated;

    /** Opens the dialog in its own modal window, deleted when dismissed.
        The returned pointer is null once it has gone. */
    static juce::Component::SafePointer<MissingFilesDialog> launch (ConsoleProcessor& processor, FileChooserHook chooseFile,
                                                                    std::function<void()> onFileLocated);

    /** Closes the window this dialog lives in (Continue). */
    void dismiss();

    juce::Label messageLabel;
    juce::Viewport viewport;
    juce::Component content;
    std::vector<std::unique_ptr<Row>> rows;
    juce::TextButton continueButton { "Continue" };

private:
    FileChooserHook chooseFile;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MissingFilesDialog)
};
