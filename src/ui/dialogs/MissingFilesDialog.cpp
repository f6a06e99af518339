/*
 * Builds the "Locate Missing Files" box. The constructor filters the engine's missing-file list
 * with openEntries, sets the message from messageFor and adds one Row per open entry inside a
 * vertically scrolling viewport. Each Row opens the shared file-chooser hook at a folder from
 * locateStartFolder. When the engine accepts a relink, the row marks itself Located and reports
 * through onLocated up to the dialog's onFileLocated. launch puts the dialog in a modal window
 * that owns it and, when a render waits, turns the window's result into a carry-on flag; Continue
 * and Cancel close it through dismiss.
 */
#include "MissingFilesDialog.h"

#include "ui/controls/ConsoleColours.h"
#include "ui/controls/ConsoleDialogWindow.h"

#include <algorithm>

namespace
{
    const juce::Colour textColour { 0xFFE8E0C8 };
    const juce::Colour backgroundColour { 0xFF2A2A2A };

    void styleButton (juce::TextButton& b)
    {
        b.setColour (juce::TextButton::buttonColourId, juce::Colour (0xFF363636));
        b.setColour (juce::TextButton::textColourOffId, textColour);
    }

    // Both helpers clamp the requested width to what is left, so a narrow area gives a shorter
    // slice rather than a negative one: asking 84 from a 50-wide area takes all 50 and leaves 0.
    juce::Rectangle<int> cutLeft (juce::Rectangle<int>& area, int width)  { return area.removeFromLeft (juce::jlimit (0, area.getWidth(), width)); }
    juce::Rectangle<int> cutRight (juce::Rectangle<int>& area, int width) { return area.removeFromRight (juce::jlimit (0, area.getWidth(), width)); }

    /** The window's modal result after Continue; Cancel, Escape and the
        close button give 0. */
    constexpr int carryOnResult = 1;
}

//==============================================================================
MissingFilesDialog::Row::Row (ConsoleSurface p, const MissingFileEntry& entry, FileChooserHook& chooser)
    : channel (entry.channel), storedPath (entry.storedPath), processor (p), chooseFile (chooser)
{
    // Channels are held zero-based and shown one-based, so channel 0 reads "Ch 1".
    channelLabel.setText ("Ch " + juce::String (channel + 1), juce::dontSendNotification);
    channelLabel.setColour (juce::Label::textColourId, textColour);

    // A refused file says why beside its name, and so does a file that more
    // than one could be; the whole story is its tip.
    const auto note = entry.wasRefused() ? entry.refusal : entry.unsure;
    // When a file was both refused and unsure, the refusal wins. The tip starts with the stored
    // path, then the note, then one line per candidate file.
    auto tip = entry.storedPath + (note.isNotEmpty() ? "\n" + note : juce::String());

    for (const auto& candidate : entry.candidates)
        tip << "\n" << candidate.getFullPathName();

    fileNameLabel.setText (note.isNotEmpty() ? entry.fileName + ": " + note : entry.fileName, juce::dontSendNotification);
    fileNameLabel.setTooltip (tip);
    fileNameLabel.setColour (juce::Label::textColourId, textColour);
    fileNameLabel.setAlpha (0.7f);
    statusLabel.setText (entry.wasRefused() ? "Refused" : "Missing", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, entry.wasRefused() ? juce::Colour (0xFFE0603C) : ConsoleColours::missing);
    statusLabel.setJustificationType (juce::Justification::centredRight);
    styleButton (locateButton);
    locateButton.onClick = [this] { locateClicked(); };

    // Only the first candidate's folder is kept, as locateStartFolder's second choice.
    if (! entry.candidates.isEmpty())
        candidateFolder = entry.candidates.getFirst().getParentDirectory();

    for (auto* c : std::initializer_list<juce::Component*> { &channelLabel, &fileNameLabel, &statusLabel, &locateButton })
        addAndMakeVisible (c);
}

MissingFilesDialog::Row::~Row() = default;

// Lays out from both ends: 48 px channel on the left, the 84 px button on the right, a 6 px gap,
// 78 px status, and the name gets the rest less 6 px. A 556 px row leaves 556-48-84-6-78-6 = 334
// px for the name.
void MissingFilesDialog::Row::resized()
{
    auto area = getLocalBounds();
    channelLabel.setBounds (cutLeft (area, 48));
    locateButton.setBounds (cutRight (area, 84));
    cutRight (area, 6);
    statusLabel.setBounds (cutRight (area, 78));
    area.setWidth (juce::jmax (0, area.getWidth() - 6));
    fileNameLabel.setBounds (area);
}

juce::File MissingFilesDialog::locateStartFolder (const juce::String& storedPath, const juce::File& candidateFolder)
{
    // The file's old folder; else where a file that could be it lies; else
    // the nearest folder above the old one that is still there (a project
    // moved or renamed one level up), short of the file system's root.
    const auto folder = juce::File::isAbsolutePath (storedPath) ? juce::File (storedPath).getParentDirectory() : juce::File();

    // Only an absolute stored path gives a folder. A relative one skips this step and the walk up,
    // and falls to the candidate folder or the user folders.
    if (folder != juce::File() && folder.isDirectory())
        return folder;

    if (candidateFolder != juce::File() && candidateFolder.isDirectory())
        return candidateFolder;

    // Walks up from the stored folder and stops at a folder that is its own parent, so the root is
    // never offered. For /a/b/c/x.wav with only /a left, /a/b/c and /a/b fail and /a is returned.
    for (auto above = folder; above != juce::File() && above.getParentDirectory() != above; above = above.getParentDirectory())
        if (above.isDirectory())
            return above;

    // Last resort: the user's music folder when it exists, else the home folder.
    const auto music = juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    return music.isDirectory() ? music : juce::File::getSpecialLocation (juce::File::userHomeDirectory);
}

void MissingFilesDialog::Row::locateClicked()
{
    // With no chooser hook set, Locate does nothing.
    if (! chooseFile)
        return;

    const auto start = locateStartFolder (storedPath, candidateFolder);

    // The chooser answers later. The SafePointer drops the answer if the row has been deleted in
    // the meantime, for instance when the dialog closed while the chooser was open.
    juce::Component::SafePointer<Row> safe (this);
    chooseFile ({ "Locate audio file", start, "*.wav;*.aif;*.aiff;*.flac;*.mp3;*.ogg", false }, [safe] (const juce::File& file)
    {
        if (safe != nullptr)
            safe->locateMissingFileChosen (file);
    });
}

void MissingFilesDialog::Row::locateMissingFileChosen (const juce::File& file)
{
    // A cancelled chooser gives an empty path. That, or a path that is not an existing file,
    // leaves the row as it was.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return;

    // If the engine refuses the relink, the row keeps its status and Locate stays enabled for
    // another try.
    if (! processor.relinkMissingFile (channel, file))
        return;

    statusLabel.setText ("Located", juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, juce::Colour (0xFF32CD32));
    // Locate is disabled after a success, so each row relinks once.
    locateButton.setEnabled (false);

    if (onLocated)
        onLocated();
}

//==============================================================================
juce::String MissingFilesDialog::messageFor (const std::vector<MissingFileEntry>& entries, bool beforeRender)
{
    // Only unresolved entries count. A list whose refused files have all been relinked reads as
    // plain missing.
    const bool anyRefused = std::any_of (entries.begin(), entries.end(),
                                         [] (const MissingFileEntry& e) { return ! e.resolved && e.wasRefused(); });
    const bool anyUnsure = std::any_of (entries.begin(), entries.end(),
                                        [] (const MissingFileEntry& e) { return ! e.resolved && e.unsure.isNotEmpty(); });

    // With both flags set this reads "could not be found or opened, or more than one file could be
    // the one meant".
    const juce::String notFound = juce::String ("could not be ") + (anyRefused ? "found or opened" : "found")
                                  + (anyUnsure ? ", or more than one file could be the one meant" : "");

    if (beforeRender)
        return "Some audio files of this session " + notFound
               + ", so the render would play without them. Click 'Locate...' to point each one to "
               + (anyRefused ? "a file that plays" : anyUnsure ? "its file" : "its new location")
               + ", 'Continue' to render without them, or 'Cancel' to stop the render.";

    // With neither refusals nor unsure entries, the plain wording is used and the save note is
    // left out.
    if (! anyRefused && ! anyUnsure)
        return "Some audio files referenced by this session could not be found. Click 'Locate...' to point each one "
               "to its new location, or 'Continue' to leave them empty.";

    return "Some audio files referenced by this session " + notFound + ". Click 'Locate...' to point each one to "
           + (anyRefused ? "a file that plays" : "its file") + ", or 'Continue' to leave them empty: the session keeps them for its next save.";
}

// onlyChannel below zero takes every channel. Resolved entries are dropped in either case, and
// list order is kept.
std::vector<MissingFileEntry> MissingFilesDialog::openEntries (const std::vector<MissingFileEntry>& entries, int onlyChannel)
{
    std::vector<MissingFileEntry> open;

    for (const auto& entry : entries)
        if (! entry.resolved && (onlyChannel < 0 || entry.channel == onlyChannel))
            open.push_back (entry);

    return open;
}

MissingFilesDialog::MissingFilesDialog (ConsoleSurface processor, FileChooserHook chooser, bool beforeRender, int onlyChannel)
    : chooseFile (std::move (chooser))
{
    // The entries are filtered once, here. Later relinks change a row's status but never the
    // number of rows.
    const auto entries = openEntries (processor.missingFiles(), onlyChannel);
    messageLabel.setText (messageFor (entries, beforeRender), juce::dontSendNotification);
    messageLabel.setJustificationType (juce::Justification::topLeft);
    messageLabel.setColour (juce::Label::textColourId, textColour);
    addAndMakeVisible (messageLabel);

    // false keeps the viewport from deleting content, which is a member; the destructor detaches
    // it again before the members go.
    viewport.setViewedComponent (&content, false);
    viewport.setScrollBarsShown (true, false);
    addAndMakeVisible (viewport);

    for (const auto& entry : entries)
    {
        // Each row holds a reference to this dialog's chooseFile, so the rows rely on the dialog
        // outliving them, which its rows vector ensures.
        auto row = std::make_unique<Row> (processor, entry, chooseFile);
        // onFileLocated is read when a row reports, not now, so launch can set it after
        // construction.
        row->onLocated = [this] { if (onFileLocated) onFileLocated(); };
        content.addAndMakeVisible (*row);
        rows.push_back (std::move (row));
    }

    styleButton (continueButton);
    continueButton.onClick = [this] { dismiss (true); };
    addAndMakeVisible (continueButton);

    styleButton (cancelButton);
    cancelButton.onClick = [this] { dismiss (false); };
    addChildComponent (cancelButton);
    cancelButton.setVisible (beforeRender);

    // Three rows give 3*28 + 134 = 218 px; twelve rows cap the list at 280 for 414 px, and the
    // rest scroll.
    setSize (dialogWidth, heightForRows ((int) rows.size()));
}

MissingFilesDialog::~MissingFilesDialog()
{
    viewport.setViewedComponent (nullptr, false);
}

void MissingFilesDialog::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MissingFilesDialog::resized()
{
    // Margins of 12, a 56 px message, 8 px gap, a 36 px button row at the bottom, another 8 px
    // gap, and the viewport in what is left. Each jmin keeps a small window from producing
    // negative heights.
    auto area = getLocalBounds().reduced (12);
    area.setSize (juce::jmax (0, area.getWidth()), juce::jmax (0, area.getHeight()));

    messageLabel.setBounds (area.removeFromTop (juce::jmin (56, area.getHeight())));
    area.removeFromTop (juce::jmin (8, area.getHeight()));
    auto buttonRow = area.removeFromBottom (juce::jmin (36, area.getHeight()));
    continueButton.setBounds (cutRight (buttonRow, 110));
    cutRight (buttonRow, 8);
    cancelButton.setBounds (cutRight (buttonRow, 110));
    area.removeFromBottom (juce::jmin (8, area.getHeight()));
    viewport.setBounds (area);

    // Rows are as wide as the viewport less the scroll bar's thickness, so the vertical bar never
    // covers the Locate buttons.
    const int contentWidth = juce::jmax (0, viewport.getWidth() - viewport.getScrollBarThickness());
    content.setSize (contentWidth, rowPitch * (int) rows.size());

    // Rows sit rowPitch apart with a 2 px top offset, so row 2 starts at y = 2*28 + 2 = 58 and is
    // 24 px high.
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i]->setBounds (0, rowPitch * (int) i + 2, contentWidth, rowHeight);
}

void MissingFilesDialog::dismiss (bool carryOn)
{
    // Works only when the dialog sits inside a DialogWindow. The result 1 or 0 is what launch's
    // callback turns into carryOn.
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
        window->exitModalState (carryOn ? carryOnResult : 0);
}

juce::Component::SafePointer<MissingFilesDialog> MissingFilesDialog::launch (ConsoleSurface processor, FileChooserHook chooser,
                                                                             std::function<void()> onFileLocated,
                                                                             std::function<void (bool carryOn)> onClosed,
                                                                             int onlyChannel)
{
    // Whether Cancel shows depends on onClosed being set: only a caller that waits on the answer
    // gets it.
    auto dialog = std::make_unique<MissingFilesDialog> (processor, std::move (chooser), onClosed != nullptr, onlyChannel);
    dialog->onFileLocated = std::move (onFileLocated);
    // The SafePointer is taken before ownership passes to the window, and it reads null once the
    // window has deleted the dialog.
    juce::Component::SafePointer<MissingFilesDialog> safe (dialog.get());

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Locate Missing Files";
    options.dialogBackgroundColour = backgroundColour;
    options.content.setOwned (dialog.release());
    options.componentToCentreAround = nullptr;
    // Escape acts as the close button, which ends the modal state with 0 and so with carryOn
    // false.
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    auto* window = ConsoleDialogWindow::launchAsync (options);

    // Modal result 1 (Continue) maps to true. 0 from Cancel, Escape or the close button maps to
    // false.
    if (onClosed != nullptr)
        juce::ModalComponentManager::getInstance()->attachCallback (
            window, juce::ModalCallbackFunction::create ([onClosed] (int result) { onClosed (result == carryOnResult); }));

    return safe;
}
