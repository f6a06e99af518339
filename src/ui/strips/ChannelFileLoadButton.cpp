/*
 * The drop-down menu for one channel's source file. A menu pick or a dropped file becomes a
 * background load through the console surface. On success the channel is named after the file; a
 * stereo file also loads into the partner channel, and the pair is linked and named as L and R.
 * Each background callback carries the loadRequest number it started with, and any later load,
 * unload or reset raises that number, so stale results are dropped. refreshLabel re-reads the
 * surface's slot state and the tape rule each time it runs, and lastAudioFolder is shared by every
 * channel's button.
 */
#include "ChannelFileLoadButton.h"

#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "ui/dialogs/SessionControls.h"

namespace
{
    // These are the extensions hasAudioExtension accepts, compared after lower-casing, so
    // "Take.WAV" passes. They name the same formats as chooserPatterns, so a drag and the chooser
    // accept the same files.
    const char* const audioExtensions[] = { ".wav", ".aiff", ".aif", ".flac", ".ogg", ".mp3", ".wma" };
    const char* const chooserPatterns = "*.wav;*.aiff;*.aif;*.flac;*.ogg;*.mp3;*.wma";

    // This is a 0-based index. isBlockedByTape treats indices 16 to 31 as possible tape returns.
    constexpr int firstTapeReturn = 16;
    // With a limit of 12 and 10 kept, "Drum Overheads.wav" (18 characters) shows as "Drum
    // Overh..", while "Kick.wav" is shown whole.
    constexpr int shownNameLimit = 12, shownNameKeep = 10;
}

// It stays empty until the first file is chosen or dropped, and until then handleMenuResult falls
// back to the desktop or documents folder.
juce::String ChannelFileLoadButton::lastAudioFolder;

ChannelFileLoadButton::ChannelFileLoadButton()
{
    // The item ids come from MenuIds and id 0 is left free. The box is reset to 0 after every
    // pick, so the same item can be chosen again.
    menu.addItem ("Load...", loadId);
    menu.addItem ("Unload", unloadId);
    menu.addItem ("Direct Out", directOutId);
    menu.addItem ("Reset Channel", resetId);
    // Nothing ever stays selected, so this placeholder is what the box shows. refreshLabel later
    // replaces it with the file name, "Loading..." or "Ch n".
    menu.setTextWhenNothingSelected ("---");
    menu.setJustificationType (juce::Justification::centred);
    menu.setColour (juce::ComboBox::backgroundColourId, ConsoleColours::control.brighter (0.08f));
    menu.setColour (juce::ComboBox::textColourId, ConsoleColours::textBright);
    menu.setColour (juce::ComboBox::outlineColourId, ConsoleColours::outline.withAlpha (0.4f));
    menu.setColour (juce::ComboBox::arrowColourId, ConsoleColours::gold.darker (0.2f));
    menu.onChange = [this] { handleMenuResult(); };
    addAndMakeVisible (menu);

    launchFileChooser = [this] (const juce::File& folder) { launchNativeChooser (folder); };
}

ChannelFileLoadButton::~ChannelFileLoadButton() = default;

void ChannelFileLoadButton::resized()
{
    // The box is inset one pixel on each side. jmax keeps its width from going negative on a
    // button narrower than 2 pixels.
    menu.setBounds (1, 0, juce::jmax (0, getWidth() - 2), getHeight());
}

void ChannelFileLoadButton::paintOverChildren (juce::Graphics& g)
{
    // Over the menu box, which covers the whole button.
    if (! dragHighlight)
        return;

    g.setColour (ConsoleColours::gold.withAlpha (0.3f));
    g.fillRoundedRectangle (getLocalBounds().toFloat(), 3.0f);
}

//==============================================================================
bool ChannelFileLoadButton::hasAudioExtension (const juce::String& path)
{
    // The name is what follows the last '/' or '\\', so either separator works; with neither,
    // lastIndexOfChar gives -1 and the whole path is the name. For example, "a.b/c" yields "c",
    // which has no dot, and "mix.final.WAV" yields ".wav".
    const auto name = path.substring (juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\')) + 1);
    const auto dot = name.lastIndexOfChar ('.');

    if (dot < 0)
        return false;

    const auto extension = name.substring (dot).toLowerCase();

    for (auto* e : audioExtensions)
        if (extension == e)
            return true;

    return false;
}

juce::String ChannelFileLoadButton::shortenedName (const juce::String& fileName)
{
    return fileName.length() > shownNameLimit ? fileName.substring (0, shownNameKeep) + ".." : fileName;
}

// For example, "vox l" and "Vox" both give "vox L"/"vox R" and "Vox L"/"Vox R". The suffix is
// matched without regard to case, and any trailing space left before it is trimmed.
std::pair<juce::String, juce::String> ChannelFileLoadButton::pairNames (const juce::String& stem)
{
    auto base = stem;

    if (base.endsWithIgnoreCase (" L") || base.endsWithIgnoreCase (" R"))
        base = base.dropLastCharacters (2).trimEnd();

    return { base + " L", base + " R" };
}

bool ChannelFileLoadButton::isBlockedByTape() const
{
    // Without an engine, or outside indices 16 to 31, nothing is blocked.
    if (processor == nullptr || channel < firstTapeReturn || channel > 31)
        return false;

    const auto& tape = surface().model().tapeSystem;
    return tape.enabled && tape.routingMode == tapeRoutingChannels;
}

//==============================================================================
void ChannelFileLoadButton::handleMenuResult()
{
    const auto id = menu.getSelectedId();
    // The selection is reset without notification, so this handler is not re-entered and the
    // placeholder shows again.
    menu.setSelectedId (0, juce::dontSendNotification);

    if (id == 0)
        return;

    // On a tape-return channel only Direct Out goes through, which matches the items refreshLabel
    // disables.
    if (isBlockedByTape() && id != directOutId)
        return;

    switch (id)
    {
        case loadId:
        {
            // The last folder of any channel, else the first of the user's
            // folders that exists, as every other chooser starts.
            const juce::File last (lastAudioFolder);
            const auto folder = lastAudioFolder.isNotEmpty() && juce::File::isAbsolutePath (lastAudioFolder) && last.isDirectory()
                                    ? last
                                    : existingUserFolder ({ juce::File::userDesktopDirectory, juce::File::userDocumentsDirectory });

            // With no launcher set, Load does nothing.
            if (launchFileChooser)
                launchFileChooser (folder);
            break;
        }

        case directOutId:
            if (onDirectOut)
                onDirectOut (channel);
            break;

        case unloadId:  unloadFile(); break;
        case resetId:   resetChannel(); break;
        default:        break;
    }
}

void ChannelFileLoadButton::launchNativeChooser (const juce::File& startFolder)
{
    // The dialog is kept in a member so it outlives this call while it is open. Launching again
    // replaces the previous dialog.
    fileChooser = std::make_unique<FileDialog> ("Load Audio File", startFolder, chooserPatterns);

    // If the button is deleted before the user answers, the SafePointer turns the callback into a
    // no-op.
    juce::Component::SafePointer<ChannelFileLoadButton> safeThis (this);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [safeThis] (const FileDialog& chooser)
                              {
                                  if (safeThis != nullptr)
                                      safeThis->onFileChosen (chooser.getResult());
                              });
}

void ChannelFileLoadButton::onFileChosen (const juce::File& result)
{
    // A cancelled chooser gives an empty path, and the remembered folder is left as it was.
    if (result.getFullPathName().isEmpty())
        return;

    lastAudioFolder = result.getParentDirectory().getFullPathName();
    loadFile (result);
}

void ChannelFileLoadButton::showLoadError (const juce::File& file, const juce::String& reason)
{
    auto text = "Could not load audio file:\n" + file.getFileName() + "\n\nThe file may be in an unsupported format.";

    if (reason.isNotEmpty())
        text << "\n\n" << reason;

    // The editor is preferred as the alert's anchor, with the button itself as the fallback when
    // no editor is found.
    juce::Component* over = findParentEditor (this);
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::NoIcon)
                                      .withTitle ("Load Error")
                                      .withMessage (text)
                                      .withButton ("OK")
                                      .withAssociatedComponent (over != nullptr ? over : this),
                                  nullptr);
}

void ChannelFileLoadButton::nameChannel (int index, const juce::String& name)
{
    surface().setChannelName (index, name);
}

void ChannelFileLoadButton::loadFile (const juce::File& file)
{
    // These are the same guards as in unload and reset: no engine, a blocked tape return or an
    // index outside 0 to 31 ends the call silently.
    if (processor == nullptr || isBlockedByTape() || ! juce::isPositiveAndBelow (channel, 32))
        return;

    // The file is opened off the message thread (a slow disk or a stalled
    // share, a compressed file's whole-file check): the window goes on
    // answering, and the button says that the channel is loading.
    const int request = ++loadRequest;
    juce::Component::SafePointer<ChannelFileLoadButton> safeThis (this);

    surface().loadChannelFileInBackground (channel, file.getFullPathName(), [safeThis, file, request] (bool attached, const juce::String& refusal)
    {
        if (safeThis != nullptr && safeThis->loadRequest == request)
            safeThis->fileAttached (file, attached, refusal);
    });

    // The label is refreshed at once so the box can show the slot's loading state while the open
    // runs.
    refreshLabel();
}

void ChannelFileLoadButton::fileAttached (const juce::File& file, bool attached, const juce::String& refusal)
{
    if (! attached)
    {
        refreshLabel();
        showLoadError (file, refusal);
        return;
    }

    const auto stem = file.getFileNameWithoutExtension();

    // A file with fewer than two channels just names this channel after its stem.
    if (surface().channelFile (channel).numChannels < 2)
    {
        nameChannel (channel, stem);
        finishLoad();
        return;
    }

    // A stereo file: the partner plays its other side, opened off the
    // message thread in turn.
    const int partner = channel ^ 1;
    // The partner load keeps the same request number rather than taking a new one, so the same
    // later load, unload or reset drops both halves.
    const int request = loadRequest;
    juce::Component::SafePointer<ChannelFileLoadButton> safeThis (this);

    surface().loadChannelFileInBackground (partner, file.getFullPathName(), [safeThis, file, request, stem] (bool partnerAttached, const juce::String& partnerRefusal)
    {
        if (safeThis == nullptr || safeThis->loadRequest != request)
            return;

        auto& self = *safeThis;
        // For example, a drop on channel 7 gives left 6, right 7 and pair 3. A drop on channel 6
        // gives the same values.
        const int left = self.channel & ~1, right = left + 1, pair = self.channel / 2;

        if (! partnerAttached)
        {
            // The same file cannot be opened twice: the channel plays it alone.
            self.surface().clearChannelFile (self.channel);
            self.refreshLabel();
            self.showLoadError (file, partnerRefusal);
            return;
        }

        // The even channel plays side 0 and the odd channel side 1, whichever of the two received
        // the file. Both the full link and the stereo link are then set on the pair.
        self.surface().setChannelFileSource (left, 0);
        self.surface().setChannelFileSource (right, 1);
        self.surface().setStereoFullLink (pair, true);
        self.surface().setStereoLink (pair, true);

        // For example, the stem "Piano" names channel 6 "Piano L" and channel 7 "Piano R".
        const auto [leftName, rightName] = pairNames (stem);
        self.nameChannel (left, leftName);
        self.nameChannel (right, rightName);
        self.finishLoad();
    });

    refreshLabel();
}

void ChannelFileLoadButton::finishLoad()
{
    surface().updateSessionLength();
    surface().requestStripResync();   // the editor re-reads the linked strips
    refreshLabel();

    if (onFileLoaded)
        onFileLoaded();
}

bool ChannelFileLoadButton::holdsStereoFilePair (int c) const
{
    // For example, channel 4 on side 0 and channel 5 on side 1 of the same path count as a pair.
    // Two channels on the same side, or with a negative side, do not.
    const auto slot = surface().channelFile (c), partner = surface().channelFile (c ^ 1);
    const auto side = slot.sourceChannel, partnerSide = partner.sourceChannel;

    return slot.loaded && partner.loaded && slot.path == partner.path
        && side >= 0 && partnerSide >= 0 && side != partnerSide;
}

void ChannelFileLoadButton::unloadFile()
{
    if (processor == nullptr || isBlockedByTape() || ! juce::isPositiveAndBelow (channel, 32))
        return;

    // Raising the counter drops any load still under way on this button.
    ++loadRequest;

    const int pair = channel / 2;
    auto surface = this->surface();
    const auto& model = surface.model();

    // A linked pair, or an unlinked pair that still holds both sides of one stereo file, is
    // cleared, renamed and unlinked as a whole. This way no half of a stereo file is left behind.
    if (model.stereoLink[pair] || model.stereoFullLink[pair] || holdsStereoFilePair (channel))
    {
        for (int c : { pair * 2, pair * 2 + 1 })
        {
            surface.clearChannelFile (c);
            surface.setChannelName (c, {});
        }

        surface.setStereoLink (pair, false);
        surface.setStereoFullLink (pair, false);
    }
    else
    {
        surface.clearChannelFile (channel);
        surface.setChannelName (channel, {});
    }

    refreshLabel();

    if (onFileLoaded)
        onFileLoaded();
}

void ChannelFileLoadButton::resetChannel()
{
    if (processor == nullptr || isBlockedByTape() || ! juce::isPositiveAndBelow (channel, 32))
        return;

    ++loadRequest;

    const int pair = channel / 2;

    // Reset follows only the link flags. Unlike unload, an unlinked pair holding a stereo file
    // resets just this channel.
    if (surface().model().stereoLink[pair] || surface().model().stereoFullLink[pair])
    {
        surface().resetChannel (pair * 2);
        surface().resetChannel (pair * 2 + 1);
    }
    else
    {
        surface().resetChannel (channel);
    }

    refreshLabel();

    if (onFileLoaded)
        onFileLoaded();
}

void ChannelFileLoadButton::refreshLabel()
{
    if (processor == nullptr || ! juce::isPositiveAndBelow (channel, 32))
        return;

    const auto allowed = ! isBlockedByTape();
    menu.setItemEnabled (loadId, allowed);
    menu.setItemEnabled (unloadId, allowed);
    menu.setItemEnabled (resetId, allowed);
    // Direct Out stays enabled even while the tape holds the channel.
    menu.setItemEnabled (directOutId, true);

    const auto slot = surface().channelFile (channel);

    if (slot.loading)
    {
        menu.setTextWhenNothingSelected ("Loading...");
        menu.setTooltip ("The file is being opened");
    }
    else if (slot.loaded)
    {
        menu.setTextWhenNothingSelected (shortenedName (slot.fileName));
        menu.setTooltip (slot.fileName);
    }
    else
    {
        // An empty channel shows its 1-based number, so channel 0 reads "Ch 1".
        menu.setTextWhenNothingSelected ("Ch " + juce::String (channel + 1));
        menu.setTooltip ({});
    }

    menu.setSelectedId (0, juce::dontSendNotification);
}

//==============================================================================
bool ChannelFileLoadButton::isInterestedInFileDrag (const juce::StringArray& files)
{
    // Tape returns refuse every drag, so no highlight appears. Otherwise one file with an audio
    // extension among those dragged is enough.
    if (isBlockedByTape())
        return false;

    for (const auto& f : files)
        if (hasAudioExtension (f))
            return true;

    return false;
}

void ChannelFileLoadButton::fileDragEnter (const juce::StringArray&, int, int)
{
    dragHighlight = true;
    repaint();
}

void ChannelFileLoadButton::fileDragExit (const juce::StringArray&)
{
    dragHighlight = false;
    repaint();
}

void ChannelFileLoadButton::filesDropped (const juce::StringArray& files, int, int)
{
    // The highlight is cleared before the checks below, so it never stays on after a refused drop.
    dragHighlight = false;
    repaint();

    if (processor == nullptr || isBlockedByTape())
        return;

    // The first file that names an audio file is the one loaded; the others
    // (and any text file dropped with it) are passed over.
    for (const auto& f : files)
    {
        if (hasAudioExtension (f))
        {
            const juce::File file (f);
            lastAudioFolder = file.getParentDirectory().getFullPathName();
            loadFile (file);
            return;
        }
    }
}
