#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "console/ConsoleSurface.h"
#include "platform/FileDialog.h"

#include <functional>
#include <memory>

class ConsoleProcessor;

/** The drop-down above a channel strip: shows the file that feeds the
    channel, offers "Load...", "Direct Out", "Unload" and "Reset Channel", and
    takes audio files dropped from the desktop. A stereo file fills and links
    the channel's pair. While the tape machine's returns hold channels 17-32
    their buttons refuse everything but "Direct Out". Message thread only. */
class ChannelFileLoadButton : public juce::Component,
                              public juce::FileDragAndDropTarget
{
public:
    ChannelFileLoadButton();
    ~ChannelFileLoadButton() override;

    void resized() override;
    void paintOverChildren (juce::Graphics&) override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    void handleMenuResult();
    void onFileChosen (const juce::File& result);

    /** Loads a file into the channel (and its pair for a stereo file). The
        file is opened and checked in the background (a compressed file is
        decoded whole by the file checker first, a file on a slow disk or a
        stalled share takes its time) and attached when it has been, so this
        returns at once and the button shows "Loading..." meanwhile. A
        later load, unload or reset of the channel drops a load still under
        way. */
    void loadFile (const juce::File& file);
    void unloadFile();
    void resetChannel();

    /** Shows the channel's file (or "Ch n") and enables the items the tape
        rule allows.
        Called when the editor is wired, after a session load and when the
        tape returns take channels 17-32 or give them back. */
    void refreshLabel();

    bool isBlockedByTape() const;

    enum MenuIds { loadId = 1, directOutId = 2, unloadId = 3, resetId = 4 };

    /** Whether a path names a file the console loads, by its extension. */
    static bool hasAudioExtension (const juce::String& path);

    /** The name shown for a file: cut to 10 characters and ".." when longer
        than 12. */
    static juce::String shortenedName (const juce::String& fileName);

    /** The channel names of a stereo file's pair: the stem without a
        trailing " L" or " R", then " L" and " R". */
    static std::pair<juce::String, juce::String> pairNames (const juce::String& stem);

    int channel = 0;
    ConsoleProcessor* processor = nullptr;

    /** The interface's surface of the engine above (none without one). */
    ConsoleSurface surface() const noexcept { return processor != nullptr ? ConsoleSurface (*processor) : ConsoleSurface(); }

    std::function<void()> onFileLoaded;
    std::function<void (int channel)> onDirectOut;

    /** Opens the file chooser at a start folder and hands the result to
        onFileChosen; the default is the native chooser, tests replace it. */
    std::function<void (const juce::File& startFolder)> launchFileChooser;

    /** The folder of the last audio file chosen or dropped on any channel;
        lives for the run only. */
    static juce::String lastAudioFolder;

    juce::ComboBox menu;
    bool dragHighlight = false;

private:
    void launchNativeChooser (const juce::File& startFolder);
    void showLoadError (const juce::File& file, const juce::String& reason);
    void nameChannel (int index, const juce::String& name);
    void fileAttached (const juce::File& file, bool attached, const juce::String& refusal);
    void finishLoad();

    /** The channel and its partner play the two sides of one stereo file,
        linked or not. */
    bool holdsStereoFilePair (int channel) const;

    std::unique_ptr<FileDialog> fileChooser;
    int loadRequest = 0;   // counts the loads, unloads and resets asked for

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelFileLoadButton)
};
