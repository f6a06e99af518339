/*
 * Runs a plug-in scan over a folder the user picks. chooseScanFolder asks for a folder through the
 * injected chooseFolder or a FileDialog. onScanFolderChosen stores that folder on the engine,
 * covers the editor with a ScanOverlayComponent and, scanDelayMs later, starts the InsertLoader's
 * scan. The scan's completion restores the session's missing plug-ins, removes the overlay,
 * reports restores through onPluginsRestored and then names any skipped bundles. The overlay and
 * scanButton share state: showOverlay disables the button and hideOverlay enables it again.
 * Answers that can arrive after this control is gone reach it through a WeakReference and are then
 * dropped.
 */
#include "PluginScanControl.h"

#include "InsertLoader.h"

ScanOverlayComponent::ScanOverlayComponent()
{
    // Taking clicks for itself and for its children keeps everything beneath the veil from
    // responding while it shows.
    setInterceptsMouseClicks (true, true);
    setAlwaysOnTop (true);
    setWantsKeyboardFocus (true);
}

void ScanOverlayComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (veilColour));

    // boxFor centres a 360 × 90 box: an 800 × 600 overlay puts it at (220, 255).
    const auto box = boxFor (getWidth(), getHeight());
    g.setColour (juce::Colour (boxColour));
    g.fillRoundedRectangle (box.toFloat(), 8.0f);
    g.setColour (juce::Colour (edgeColour));
    g.drawRoundedRectangle (box.toFloat(), 8.0f, 1.0f);

    g.setColour (juce::Colour (titleColour));
    g.setFont (juce::Font (15.0f, juce::Font::bold));
    g.drawText (title, box.withHeight (62), juce::Justification::centred, false);

    g.setColour (juce::Colour (messageColour));
    g.setFont (juce::Font (11.0f));
    // The title is centred in the box's top 62 px and the message in a 62 px band that starts 28
    // px lower and ends at the box's bottom edge, so the message sits under the title.
    g.drawText (message, box.withY (box.getY() + 28).withHeight (62), juce::Justification::centred, false);
}

//==============================================================================
PluginScanControl::PluginScanControl (ConsoleSurface e, InsertLoader& l, juce::Component& ed)
    : engine (e.inserts()), loader (l), editor (ed)
{
}

PluginScanControl::~PluginScanControl()
{
    if (overlay != nullptr)
        editor.removeChildComponent (overlay.get());
}

juce::File PluginScanControl::startFolder (const InsertSurface& inserts)
{
    const auto chosen = inserts.scanFolder();

    // A relative path, or a folder that has since been removed, falls back to defaultScanFolder.
    if (chosen.isNotEmpty() && juce::File::isAbsolutePath (chosen) && juce::File (chosen).isDirectory())
        return juce::File (chosen);

    return inserts.defaultScanFolder();
}

void PluginScanControl::chooseScanFolder()
{
    // The folder may come back after this control is destroyed; the weak reference turns such a
    // late answer into nothing.
    const juce::WeakReference<PluginScanControl> weak (this);
    auto chosen = [weak] (const juce::File& folder)
    {
        if (auto* self = weak.get())
            self->onScanFolderChosen (folder);
    };

    if (chooseFolder != nullptr)
    {
        chooseFolder (startFolder (engine), std::move (chosen));
        return;
    }

    // The dialog is kept in a member so that it stays alive until it answers; a second click
    // replaces it.
    chooser = std::make_shared<FileDialog> ("Select folder containing your Zorv plugins", startFolder (engine), juce::String());
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [chosen] (const FileDialog& fc) { chosen (fc.getResult()); });
}

void PluginScanControl::onScanFolderChosen (const juce::File& folder)
{
    // A default File (a cancelled chooser) returns before anything is remembered or shown.
    if (folder == juce::File() || ! folder.isDirectory())
        return;

    engine.setScanFolder (folder.getFullPathName());
    showOverlay ("Scanning: " + folder.getFileName(), "Plugins loading, please wait...");

    // The delayed call captures this directly. The scan's own completion can come much later, so
    // it reaches the control through a weak reference taken here.
    delayed.callAfterDelay (scanDelayMs, [this]
    {
        const juce::WeakReference<PluginScanControl> weak (this);

        loader.scan ([weak]
        {
            if (auto* self = weak.get())
            {
                // The session's plug-ins this computer lacked until now come
                // back with their settings, while the overlay still covers the
                // console.
                const int restored = self->engine.restoreMissingPlugins();
                self->hideOverlay();

                if (restored > 0 && self->onPluginsRestored != nullptr)
                    self->onPluginsRestored();

                // The skipped-bundles box comes last, after the overlay is gone and the button is
                // enabled again.
                self->nameSkippedBundles();
            }
        });
    });
}

void PluginScanControl::showOverlay (const juce::String& title, const juce::String& message, int revealAfterMs)
{
    // A previous overlay is detached first; the assignment below then deletes it.
    if (overlay != nullptr)
        editor.removeChildComponent (overlay.get());

    overlay = std::make_unique<ScanOverlayComponent>();
    overlay->title = title;
    overlay->message = message;
    overlay->setVisible (true);
    editor.addAndMakeVisible (*overlay);
    overlay->setBounds (0, 0, editor.getWidth(), editor.getHeight());
    overlay->toFront (true);

    if (revealAfterMs > 0)
    {
        // At zero alpha the overlay is present and takes clicks. The SafePointer makes the reveal
        // do nothing if this overlay was removed or replaced in the meantime, so an old timer
        // cannot reveal a newer overlay.
        overlay->setAlpha (0.0f);
        delayed.callAfterDelay (revealAfterMs, [shown = juce::Component::SafePointer<ScanOverlayComponent> (overlay.get())]
        {
            if (shown != nullptr)
                shown->setAlpha (1.0f);
        });
    }

    if (scanButton != nullptr)
        scanButton->setEnabled (false);
}

void PluginScanControl::hideOverlay()
{
    if (overlay != nullptr)
    {
        editor.removeChildComponent (overlay.get());
        overlay.reset();
    }

    if (scanButton != nullptr)
        scanButton->setEnabled (true);

    editor.repaint();
}

juce::String PluginScanControl::skippedBundlesText (const juce::StringArray& skipped)
{
    // For {"A.vst3", "B.vst3"} the text is the heading, a blank line, then one file per line.
    return "These plugin files could not be scanned and were left out:\n\n" + skipped.joinIntoString ("\n");
}

void PluginScanControl::nameSkippedBundles()
{
    const auto skipped = engine.skippedBundles();

    if (skipped.isEmpty())
        return;

    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle ("Plugins skipped")
                                      .withMessage (skippedBundlesText (skipped))
                                      .withButton ("OK")
                                      .withAssociatedComponent (&editor),
                                  nullptr);
}
