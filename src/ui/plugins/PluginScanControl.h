#pragma once

#include "console/ConsoleSurface.h"
#include "platform/FileDialog.h"
#include "ui/controls/DelayedCalls.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class InsertLoader;

/** The full-window cover shown while plug-ins are scanned (and, with its
    own texts, while a session loads): a dark veil with a centred box of
    360 × 90 holding a title and a message. It takes every click, so nothing
    beneath can be used while it shows. Message thread only. */
class ScanOverlayComponent : public juce::Component
{
public:
    ScanOverlayComponent();

    juce::String title { "Scanning plugins please wait" };
    juce::String message { "Scanning VST3 locations." };

    void paint (juce::Graphics&) override;

    /** The box's area for an overlay of w × h (it may reach past the edges). */
    static juce::Rectangle<int> boxFor (int w, int h) { return { (w - 360) / 2, (h - 90) / 2, 360, 90 }; }

    static constexpr juce::uint32 veilColour = 0xCC000000, boxColour = 0xFF363636, edgeColour = 0xFF555555,
                                  titleColour = 0xFFD4A862, messageColour = 0xFFC8C0A8;
};

/*  The "Scan Plugins" button's work: the folder chooser, the remembered scan
    folder (the engine's scan folder, kept in the processor state), the
    overlay over the whole editor while the scan runs, the scan itself,
    queued on the editor's InsertLoader behind any load under way, the
    session's missing plug-ins loaded once the scan has found them, and the
    box that names the bundles it had to leave out.

    The console editor owns one, built with the engine, its loader and
    itself (the component the overlay covers), and points `scanButton` at
    its "Scan Plugins" button, which is disabled while the overlay shows.
    Message thread only.
*/
class PluginScanControl
{
public:
    PluginScanControl (ConsoleSurface engine, InsertLoader& loader, juce::Component& editor);
    ~PluginScanControl();

    /** Disabled while the overlay shows; may be null. */
    juce::Button* scanButton = nullptr;

    /** Called after a scan that loaded some of the session's missing
        plug-ins into their slots (the console shows them again). */
    std::function<void()> onPluginsRestored;

    /** The folder chooser: the default opens JUCE's asynchronous native
        chooser; tests answer through it. The callback gets the chosen
        folder, or a default File when cancelled. */
    std::function<void (const juce::File& startFolder, std::function<void (const juce::File&)>)> chooseFolder;

    /** The "Scan Plugins" click: offers the folder chooser, starting at the
        remembered folder when it still exists, else the user's VST3 folder. */
    void chooseScanFolder();

    /** A chosen folder: remembered, the overlay shown, and the scan started
        a moment later (so that the overlay is painted first). A cancelled
        chooser or a choice that is not a folder changes nothing. */
    void onScanFolderChosen (const juce::File& folder);

    /** Covers the whole editor with a fresh overlay. With revealAfterMs the
        overlay takes the clicks at once but shows itself only when it is
        still there after that long (a short wait does not flash the window). */
    void showOverlay (const juce::String& title, const juce::String& message, int revealAfterMs = 0);

    /** Removes the overlay and enables the button again. */
    void hideOverlay();

    /** After a scan: the "Plugins skipped" box naming each bundle the scan
        left out (crashed or hung the scanner), when there is one. */
    void nameSkippedBundles();

    /** That box's message. */
    static juce::String skippedBundlesText (const juce::StringArray& skipped);

    ScanOverlayComponent* getOverlay() const noexcept { return overlay.get(); }

    /** Where the folder chooser starts. */
    static juce::File startFolder (const InsertSurface& inserts);

    static constexpr int scanDelayMs = 80;

private:
    InsertSurface engine;
    InsertLoader& loader;
    juce::Component& editor;
    std::unique_ptr<ScanOverlayComponent> overlay;
    std::shared_ptr<FileDialog> chooser;
    DelayedCalls delayed;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanControl)
    JUCE_DECLARE_NON_COPYABLE (PluginScanControl)
};
