/*
 * Tests ChannelFileLoadButton against a real ConsoleProcessor prepared at 48 kHz, with the file
 * chooser and the loaded callback swapped for recorders inside the fixture. Files reach the button
 * through onFileChosen, loadFile or a simulated drag. Opening runs in the background, so the
 * fixture pumps the message loop until the engine reports that no channel is still loading. The
 * checks read the engine's channel file slots, the console model's names and stereo links, and the
 * text the button's menu shows. SetUp clears the static lastAudioFolder because every button
 * shares it, and a folder chosen in one test would otherwise steer the next.
 */
#include "files/CompressedFileCheck.h"
#include "console/ConsoleProcessor.h"
#include "engine/DiagnosticsEvents.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/GuiTestSupport.h"
#include "support/MessageLoop.h"
#include "support/Polling.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"
#include "ui/strips/ChannelFileLoadButton.h"
#include "ui/controls/ConsoleColours.h"
#include "ui/controls/VintageLookAndFeel.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

/*  The file buttons above the channel strips, bound to a prepared engine:
    loading by menu and by drop, stereo pairs, unloading, the shown name, the
    tape returns' refusals and the "Load Error" alert. */

namespace
{
    // Writes a 16-bit 48 kHz WAV. Each channel holds a sine scaled by 0.1 * (ch + 1), so the two
    // sides of a stereo file differ. The default of 4800 frames lasts 0.1 s, which the
    // session-length check relies on.
    juce::File writeWav (const juce::File& folder, const juce::String& name, int channels, int frames = 4800)
    {
        juce::WavAudioFormat wav;
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), 48000.0, channels, frames, 16,
                                                  [] (int ch, double i) { return 0.1 * (ch + 1) * std::sin (i * 0.05); });
    }

    class FileButtonTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine = std::make_unique<ConsoleProcessor>();
            // The basic formats must be registered before any load, or the engine cannot read the
            // WAV and FLAC fixtures.
            engine->getAudioFileFormats().registerBasicFormats();
            engine->prepareToPlay (48000.0, 512);
            folder = TestEnvironment::freshFolder ("file-buttons");
            // Static and shared by every button, so it is reset here to start each test with no
            // remembered folder.
            ChannelFileLoadButton::lastAudioFolder.clear();
        }

        /** A wired button of a channel whose chooser is replaced by a record
            of the folder it was asked to open. */
        std::unique_ptr<ChannelFileLoadButton> button (int channel)
        {
            auto b = std::make_unique<ChannelFileLoadButton>();
            b->channel = channel;
            b->processor = engine.get();
            b->setSize (80, 18);
            // Replaces the dialog so a test never blocks on it, and records the folder the button
            // asked to start in.
            b->launchFileChooser = [this] (const juce::File& start) { chooserFolders.push_back (start); };
            b->onFileLoaded = [this] { ++loadedCalls; };
            // Sets the initial caption, such as "Ch 3" for channel index 2, before any test reads
            // it.
            b->refreshLabel();
            return b;
        }

        // Replays the drag sequence a window would send. The highlight must come on when the drag
        // enters and go off again once the files are dropped.
        void drop (ChannelFileLoadButton& b, const juce::StringArray& files)
        {
            ASSERT_TRUE (b.isInterestedInFileDrag (files));
            b.fileDragEnter (files, 4, 4);
            EXPECT_TRUE (b.dragHighlight);
            b.filesDropped (files, 4, 4);
            EXPECT_FALSE (b.dragHighlight);
            waitForLoads();
        }

        /** The file chosen in the button's chooser, once it is attached (it
            is opened in the background). */
        void choose (ChannelFileLoadButton& b, const juce::File& file)
        {
            b.onFileChosen (file);
            waitForLoads();
        }

        /** Runs the message loop until no channel's file is being opened. */
        void waitForLoads()
        {
            // Polls all 32 channels instead of one because a stereo file fills two. It fails the
            // test if loading is still running after 20 s.
            EXPECT_TRUE (MessageLoop::runUntil ([&]
            {
                for (int c = 0; c < 32; ++c)
                    if (engine->isChannelFileLoading (c))
                        return false;

                return true;
            }, 20000));
        }

        // The button's menu never keeps a selection (its selected id goes back to 0), so its
        // caption is the combo's nothing-selected text.
        static juce::String shownText (ChannelFileLoadButton& b) { return b.menu.getTextWhenNothingSelected(); }

        std::unique_ptr<ConsoleProcessor> engine;
        juce::File folder;
        std::vector<juce::File> chooserFolders;
        int loadedCalls = 0;
    };

    /** The alert on top of the modal stack, once it has appeared. */
    juce::AlertWindow* waitForAlert()
    {
        juce::AlertWindow* alert = nullptr;
        // Polls the top modal component until it is an AlertWindow. Returns null if runUntil gives
        // up before one appears.
        MessageLoop::runUntil ([&] { return (alert = dynamic_cast<juce::AlertWindow*> (juce::ModalComponentManager::getInstance()->getModalComponent (0))) != nullptr; });
        return alert;
    }
}

TEST_F (FileButtonTest, MonoFileNamesTheChannelAndTheButtonShortensLongNames)
{
    auto b = button (2);
    // Channel indices are zero-based; the caption numbers them from one.
    EXPECT_EQ (shownText (*b), "Ch 3");

    // Each pair is a file name and the caption expected for it.
    const std::pair<const char*, const char*> cases[] = {
        { "abcdefgh.wav", "abcdefgh.wav" },      // 12 characters: whole
        { "abcdefghi.wav", "abcdefghi..." },     // 13: the first 10 and ".."
    };

    for (const auto& [name, shown] : cases)
    {
        choose (*b, writeWav (folder, name, 1));
        EXPECT_TRUE (engine->getChannelFileSlots()[2].isLoaded());
        // A mono file records -1 as its source channel; the stereo pair below records 0 and 1.
        EXPECT_EQ (engine->getChannelFileSlots()[2].sourceChannel.load(), -1);
        // The channel takes the file's name without its extension.
        EXPECT_EQ (engine->getConsoleModel().channels[2].name, juce::File (name).getFileNameWithoutExtension());
        EXPECT_EQ (shownText (*b), shown);
        EXPECT_EQ (b->menu.getTooltip(), name);
        EXPECT_EQ (b->menu.getSelectedId(), 0);
    }

    EXPECT_EQ (loadedCalls, 2);
    // 4800 frames at 48 kHz is 0.1 s, so the session grows past 0.09 s.
    EXPECT_GT (engine->getTransport().getSessionLength(), 0.09);
    // Pair index is channel / 2, so channel 2 belongs to pair 1. A mono load leaves that pair
    // unlinked.
    EXPECT_FALSE (engine->getConsoleModel().stereoLink[1]);
}

TEST_F (FileButtonTest, StereoDropFillsAndLinksThePairAndUnloadEmptiesBoth)
{
    auto left = button (4), right = button (5);
    const auto file = writeWav (folder, "drums L.wav", 2);

    // The drop lands on the odd channel 5, yet the stereo file fills pair 2, channels 4 and 5,
    // with the even channel taking source channel 0.
    drop (*right, { file.getFullPathName() });

    for (int c : { 4, 5 })
        EXPECT_TRUE (engine->getChannelFileSlots()[c].isLoaded()) << c;

    EXPECT_EQ (engine->getChannelFileSlots()[4].sourceChannel.load(), 0);
    EXPECT_EQ (engine->getChannelFileSlots()[5].sourceChannel.load(), 1);
    EXPECT_TRUE (engine->getConsoleModel().stereoLink[2]);
    EXPECT_TRUE (engine->getConsoleModel().stereoFullLink[2]);
    // exchange both reads the pending flag and clears it.
    EXPECT_TRUE (ConsoleProbe::channelFilesChangedPending (*engine).exchange (false));
    EXPECT_EQ (engine->getConsoleModel().channels[4].name, "drums L");
    EXPECT_EQ (engine->getConsoleModel().channels[5].name, "drums R");
    // The folder of the dropped file becomes the remembered folder.
    EXPECT_EQ (juce::File (ChannelFileLoadButton::lastAudioFolder), folder);

    // A mono file on one channel of the linked pair changes only that channel.
    choose (*left, writeWav (folder, "snare.wav", 1));
    EXPECT_EQ (engine->getConsoleModel().channels[4].name, "snare");
    EXPECT_EQ (engine->getConsoleModel().channels[5].name, "drums R");

    // Unloading either channel of a linked pair empties both and unlinks it.
    left->menu.setSelectedId (ChannelFileLoadButton::unloadId, juce::sendNotificationSync);
    EXPECT_EQ (left->menu.getSelectedId(), 0);

    for (int c : { 4, 5 })
    {
        EXPECT_FALSE (engine->getChannelFileSlots()[c].isLoaded()) << c;
        EXPECT_TRUE (engine->getConsoleModel().channels[c].name.isEmpty()) << c;
    }

    EXPECT_FALSE (engine->getConsoleModel().stereoLink[2]);
    EXPECT_FALSE (engine->getConsoleModel().stereoFullLink[2]);
    // With nothing loaded, the session length falls back to zero.
    EXPECT_EQ (engine->getTransport().getSessionLength(), 0.0);
    EXPECT_EQ (shownText (*left), "Ch 5");

    // A stereo file whose pair was unlinked afterwards still leaves as a whole.
    drop (*left, { file.getFullPathName() });
    // Removes both links by hand. The unload below must still clear both slots because they came
    // from one stereo file.
    engine->setStereoLink (2, false);
    engine->setStereoFullLink (2, false);
    right->unloadFile();
    EXPECT_FALSE (engine->getChannelFileSlots()[4].isLoaded());
    EXPECT_FALSE (engine->getChannelFileSlots()[5].isLoaded());
}

TEST_F (FileButtonTest, PairNamesDropATrailingSideMark)
{
    // Each case is a stem followed by the left and right names expected. A trailing L or R after a
    // space, in either case, is dropped, and extra spaces go with it. Then " L" and " R" are
    // added. "ALL" ends in L with no space before it, so it is kept whole.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        { "drums L", "drums L", "drums R" }, { "drums r", "drums L", "drums R" },
        { "pad  L", "pad L", "pad R" }, { "choir", "choir L", "choir R" }, { "ALL", "ALL L", "ALL R" },
    };

    for (const auto& [stem, l, r] : cases)
    {
        const auto names = ChannelFileLoadButton::pairNames (stem);
        EXPECT_EQ (names.first, l) << stem;
        EXPECT_EQ (names.second, r) << stem;
    }
}

TEST_F (FileButtonTest, DropLoadsTheFirstAudioFileAmongOthers)
{
    auto b = button (0);
    const auto notes = folder.getChildFile ("notes.txt");
    notes.replaceWithText ("not audio");
    const auto kick = writeWav (folder, "kick.wav", 1);

    // A list of only non-audio files draws no interest. In a mixed list the text file is skipped
    // and the WAV loads.
    EXPECT_FALSE (b->isInterestedInFileDrag ({ notes.getFullPathName() }));
    drop (*b, { notes.getFullPathName(), kick.getFullPathName() });

    EXPECT_TRUE (engine->getChannelFileSlots()[0].isLoaded());
    EXPECT_EQ (engine->getConsoleModel().channels[0].name, "kick");
    // Skipping the non-audio file raises no alert.
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
}

TEST_F (FileButtonTest, UnreadableFileShowsLoadErrorAndChangesNothing)
{
    VintageLookAndFeel look;
    // The alert carries VintageLookAndFeel's body property only when that look is the default. The
    // default is reset to null before `look` goes out of scope.
    juce::LookAndFeel::setDefaultLookAndFeel (&look);

    auto b = button (1);
    const auto broken = folder.getChildFile ("broken.wav");
    // The file starts like a WAV header but is cut short, so reading it fails.
    broken.replaceWithText ("RIFF but nothing more");
    const auto nameBefore = engine->getConsoleModel().channels[1].name;

    drop (*b, { broken.getFullPathName() });

    auto* alert = waitForAlert();
    ASSERT_NE (alert, nullptr);
    EXPECT_EQ (alert->getName(), "Load Error");
    const auto body = alert->getProperties()[VintageLookAndFeel::alertBodyProperty].toString();
    EXPECT_TRUE (body.startsWith ("Could not load audio file:\nbroken.wav\n\nThe file may be in an unsupported format.")) << body;
    // The alert text includes the reason the slot gave for refusing the file.
    EXPECT_TRUE (body.contains (engine->getChannelFileSlots()[1].refusalReason)) << body;
    alert->exitModalState (0);
    // Gives the closed alert time to leave the modal stack before the look is removed.
    MessageLoop::runFor (30);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);

    EXPECT_FALSE (engine->getChannelFileSlots()[1].isLoaded());
    EXPECT_EQ (engine->getConsoleModel().channels[1].name, nameBefore);
    EXPECT_EQ (loadedCalls, 0);
    EXPECT_EQ (shownText (*b), "Ch 2");
}

TEST_F (FileButtonTest, LoadOpensTheLastFolderOfAnyChannelAndDirectOutCallsBack)
{
    auto first = button (0), second = button (9);
    engine->stopTimer();   // its diagnostics report, written into Documents each second, would make that folder again

    // Before any file was chosen: the Desktop, else the Documents folder,
    // else the home folder; never a folder that is not there.
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    ASSERT_TRUE (home.isDirectory());

    // Folders another test made are put aside for this one.
    std::vector<std::pair<juce::File, juce::File>> putAside;

    // Moves any existing Desktop and Documents folders aside so each step controls which of them
    // exist. They are moved back after the loop.
    for (const auto& made : { desktop, documents })
        if (made.isDirectory())
        {
            const auto aside = made.getSiblingFile (made.getFileName() + " (aside)");
            ASSERT_TRUE (made.moveFileTo (aside));
            putAside.emplace_back (aside, made);
        }

    // Each step creates one more folder. With neither present the chooser starts at home; with
    // Documents only, at Documents; with both, at the Desktop.
    const struct { const juce::File* create; const juce::File& expected; } starts[] {
        { nullptr, home }, { &documents, documents }, { &desktop, desktop },
    };

    for (const auto& start : starts)
    {
        if (start.create != nullptr)
        {
            ASSERT_TRUE (start.create->createDirectory());
        }

        chooserFolders.clear();
        // Choosing Load launches the chooser once and resets the selection to 0.
        first->menu.setSelectedId (ChannelFileLoadButton::loadId, juce::sendNotificationSync);
        ASSERT_EQ (chooserFolders.size(), 1u);
        EXPECT_EQ (chooserFolders[0], start.expected);
        EXPECT_TRUE (chooserFolders[0].isDirectory());
        EXPECT_EQ (first->menu.getSelectedId(), 0);
    }

    // Removes the folders this test created before the originals are moved back into place.
    desktop.deleteRecursively();
    documents.deleteRecursively();

    for (const auto& [aside, original] : putAside)
        aside.moveFileTo (original);

    chooserFolders.clear();

    const auto sub = folder.getChildFile ("takes");
    sub.createDirectory();
    // The chosen file's folder is remembered in the shared static, so the button on channel 9
    // below starts its chooser in "takes".
    choose (*first, writeWav (sub, "take1.wav", 1));
    first->onFileChosen (juce::File());   // a cancelled chooser changes nothing
    EXPECT_EQ (engine->getConsoleModel().channels[0].name, "take1");

    second->menu.setSelectedId (ChannelFileLoadButton::loadId, juce::sendNotificationSync);
    ASSERT_EQ (chooserFolders.size(), 1u);
    EXPECT_EQ (chooserFolders[0], sub);

    int directOutChannel = -1;
    // Direct Out passes the button's own channel index to the callback.
    second->onDirectOut = [&] (int c) { directOutChannel = c; };
    second->menu.setSelectedId (ChannelFileLoadButton::directOutId, juce::sendNotificationSync);
    EXPECT_EQ (directOutChannel, 9);
    EXPECT_EQ (second->menu.getSelectedId(), 0);
}

TEST_F (FileButtonTest, TapeReturnsRefuseEverythingButDirectOut)
{
    // With tape enabled in channel routing, index 16 is a tape return; index 15 is not.
    auto tapeReturn = button (16), source = button (15);
    const auto file = writeWav (folder, "vox.wav", 1);

    engine->getConsoleModel().tapeSystem.enabled = true;
    engine->getConsoleModel().tapeSystem.routingMode = tapeRoutingChannels;
    tapeReturn->refreshLabel();
    // The blocked state is read when the label is refreshed, so both buttons refresh after the
    // model changes.
    source->refreshLabel();

    EXPECT_TRUE (tapeReturn->isBlockedByTape());
    EXPECT_FALSE (source->isBlockedByTape());

    // Maps each root menu item's text to whether it is enabled. Only Direct Out stays available.
    juce::PopupMenu* items = tapeReturn->menu.getRootMenu();
    std::map<juce::String, bool> enabled;

    for (juce::PopupMenu::MenuItemIterator it (*items); it.next();)
        enabled[it.getItem().text] = it.getItem().isEnabled;

    EXPECT_EQ (enabled, (std::map<juce::String, bool> { { "Load...", false }, { "Unload", false },
                                                        { "Direct Out", true }, { "Reset Channel", false } }));

    // Drag, drop, a direct loadFile and the Load menu are all refused. No load starts and no
    // chooser opens.
    EXPECT_FALSE (tapeReturn->isInterestedInFileDrag ({ file.getFullPathName() }));
    tapeReturn->filesDropped ({ file.getFullPathName() }, 2, 2);
    tapeReturn->loadFile (file);
    tapeReturn->menu.setSelectedId (ChannelFileLoadButton::loadId, juce::sendNotificationSync);
    EXPECT_FALSE (engine->isChannelFileLoading (16));
    waitForLoads();
    EXPECT_FALSE (engine->getChannelFileSlots()[16].isLoaded());
    EXPECT_TRUE (chooserFolders.empty());

    int directOutChannel = -1;
    tapeReturn->onDirectOut = [&] (int c) { directOutChannel = c; };
    tapeReturn->menu.setSelectedId (ChannelFileLoadButton::directOutId, juce::sendNotificationSync);
    EXPECT_EQ (directOutChannel, 16);

    engine->getConsoleModel().tapeSystem.enabled = false;
    tapeReturn->refreshLabel();
    // Once tape is disabled and the label refreshed, the channel accepts drags again.
    EXPECT_TRUE (tapeReturn->isInterestedInFileDrag ({ file.getFullPathName() }));
}

TEST_F (FileButtonTest, ResetChannelResetsALinkedPairTogether)
{
    auto b = button (6);
    // A two-channel file on channel 6 fills channels 6 and 7. Channel 8 lies outside that pair and
    // keeps its changed fader.
    choose (*b, writeWav (folder, "keys.wav", 2));
    EngineTestHelpers::setParameter (*engine, "ch6_fader", -12.0f);
    EngineTestHelpers::setParameter (*engine, "ch8_fader", -12.0f);
    engine->getConsoleModel().channels[7].colourIndex = 5;

    b->menu.setSelectedId (ChannelFileLoadButton::resetId, juce::sendNotificationSync);

    for (int c : { 6, 7 })
    {
        EXPECT_TRUE (engine->getConsoleModel().channels[c].name.isEmpty()) << c;
        EXPECT_EQ (engine->getConsoleModel().channels[c].colourIndex, 0) << c;
        auto* pan = engine->getParameterState().getParameter ("ch" + juce::String (c) + "_pan");
        EXPECT_FLOAT_EQ (pan->getValue(), pan->getDefaultValue()) << c;
    }

    auto* fader = engine->getParameterState().getParameter ("ch6_fader");
    EXPECT_FLOAT_EQ (fader->getValue(), fader->getDefaultValue());
    auto* other = engine->getParameterState().getParameter ("ch8_fader");
    EXPECT_NE (other->getValue(), other->getDefaultValue());
    // One reset event is logged for each channel of the pair.
    EXPECT_EQ (EngineTestHelpers::eventsWithCode (*engine, CONSOLE_RESET).size(), 2u);
}

TEST (FileButtonGallery, States)
{
    // Renders four buttons side by side into a PNG: an empty channel, a loaded channel with a long
    // name, a drag-highlighted channel and a tape-blocked return (index 16).
    auto engine = std::make_unique<ConsoleProcessor>();
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (48000.0, 512);
    const auto folder = TestEnvironment::freshFolder ("file-button-gallery");
    VintageLookAndFeel look;

    juce::Component row;
    row.setLookAndFeel (&look);
    // Four 96-pixel cells plus an 8-pixel margin: 392 pixels wide.
    row.setSize (4 * 96 + 8, 30);
    std::vector<std::unique_ptr<ChannelFileLoadButton>> buttons;

    for (int i = 0; i < 4; ++i)
    {
        auto b = std::make_unique<ChannelFileLoadButton>();
        b->channel = i == 3 ? 16 : i;
        b->processor = engine.get();
        b->setBounds (4 + i * 96, 6, 90, 18);
        row.addAndMakeVisible (*b);
        buttons.push_back (std::move (b));
    }

    buttons[1]->onFileChosen (writeWav (folder, "lead vocal take 3.wav", 1));
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return ! engine->isChannelFileLoading (1); }, 20000));
    // A drag enters with no drop after it, so the third button stays highlighted in the picture.
    buttons[2]->fileDragEnter ({}, 0, 0);
    engine->getConsoleModel().tapeSystem.enabled = true;
    engine->getConsoleModel().tapeSystem.routingMode = tapeRoutingChannels;

    for (auto& b : buttons)
        b->refreshLabel();

    juce::Image image (juce::Image::ARGB, row.getWidth(), row.getHeight(), true);
    {
        juce::Graphics g (image);
        // The image starts cleared to transparent. The panel colour is filled behind the snapshot
        // so the PNG looks as it does in the console.
        g.fillAll (ConsoleColours::panel);
        g.drawImageAt (GuiTest::snapshot (row), 0, 0);
    }

    // Detaches the look before it is destroyed at the end of the test.
    row.setLookAndFeel (nullptr);
    ASSERT_TRUE (GuiTest::writePng (image, GuiTest::galleryFolder().getChildFile ("file-buttons.png")));
}

TEST_F (FileButtonTest, CompressedFileIsCheckedInTheBackgroundThenAttached)
{
    // The checker decodes a compressed file whole before it is attached; for
    // a long file that takes seconds, which the window must not wait for.
    auto& verifier = CompressedFileVerifier::instance();
    // Points the verifier at the checker executable named by the build.
    verifier.setCheckerExecutable (juce::File (ZORV_FILE_CHECKER));
    juce::FlacAudioFormat flac;
    // Five seconds of mono FLAC, long enough that the check takes noticeable time.
    const auto file = AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("Long Take.flac"), 48000.0, 1, 48000 * 5, 16,
                                                         [] (int, double i) { return 0.2 * std::sin (i * 0.03); });
    auto b = button (4);

    // loadFile returns before the check ends, so the slot must still be empty here.
    b->loadFile (file);
    EXPECT_FALSE (engine->getChannelFileSlots()[4].isLoaded()) << "the check ran while the window waited";
    EXPECT_EQ (loadedCalls, 0);

    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine->getChannelFileSlots()[4].isLoaded(); }, 120000));
    EXPECT_EQ (engine->getConsoleModel().channels[4].name, "Long Take");
    // "Long Take.flac" has 14 characters, so the caption is cut to its first ten plus "..", giving
    // "Long Take...".
    EXPECT_EQ (shownText (*b), "Long Take...");
    EXPECT_EQ (loadedCalls, 1);

    // An unload before the check is done drops the load.
    const auto other = AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("Other.flac"), 48000.0, 1, 48000, 16,
                                                          [] (int, double i) { return 0.1 * std::sin (i * 0.02); });
    b->loadFile (other);
    b->unloadFile();
    // verify blocks until the background check of the same file is done. The message loop then
    // runs so any attach still queued would happen, and the test requires that none does.
    EXPECT_TRUE (verifier.verify (other).ok);   // waits for the background check
    MessageLoop::runFor (500);
    EXPECT_FALSE (engine->getChannelFileSlots()[4].isLoaded());
    EXPECT_EQ (shownText (*b), "Ch 5");
}

TEST_F (FileButtonTest, ALongMp3NamesItsFileAsSoonAsItIsAttached)
{
    // Nothing about an MP3 file is measured after it is attached: the button
    // names the file at once, and the file plays.
    CompressedFileVerifier::instance().setCheckerExecutable (juce::File (ZORV_FILE_CHECKER));
    // A 20-minute MP3 fixture.
    const auto file = AudioFileFixtures::writeLongMp3 (folder.getChildFile ("Take.mp3"), 20 * 60);
    auto b = button (6);

    b->loadFile (file);
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine->getChannelFileSlots()[6].isLoaded(); }, 120000));
    // "Take.mp3" has under 13 characters, so the caption shows it whole.
    EXPECT_EQ (shownText (*b), "Take.mp3");
}

TEST_F (FileButtonTest, AFileOnAStalledShareLoadsWithoutHoldingTheWindow)
{
    // The share holds every read of the file: the choice returns to the
    // window at once, the button says the channel is loading, and the file
    // is attached once the share answers.
    const auto shareFolder = TestEnvironment::freshFolder ("file-buttons-share");
    const auto file = writeWav (shareFolder, "far away.wav", 1);
    auto b = button (3);
    // Wraps the folder so reads of its files block while it is stalled.
    const SlowFolder share (shareFolder);
    share.stall();

    std::atomic<bool> returned { false }, heldTooLong { false };
    // If onFileChosen has not returned after 10 s, the guard flags the failure and releases the
    // share so the test can finish instead of hanging.
    std::thread guard ([&]
    {
        if (! Polling::waitUntil ([&] { return returned.load(); }, std::chrono::seconds (10)))
        {
            heldTooLong = true;
            share.release();
        }
    });

    b->onFileChosen (file);
    returned = true;
    guard.join();

    ASSERT_FALSE (heldTooLong) << "the window waited for the stalled share";
    EXPECT_EQ (shownText (*b), "Loading...");
    // Waits until a background read is actually blocked on the share. The checks that follow then
    // prove nothing was attached while it waited.
    EXPECT_TRUE (Polling::waitUntil ([] { return SlowFolder::aReadWaits(); }, std::chrono::seconds (10)));
    MessageLoop::runFor (50);
    EXPECT_FALSE (engine->getChannelFileSlots()[3].isLoaded());
    EXPECT_EQ (loadedCalls, 0);

    // Releasing the share lets the blocked read finish and the file attach.
    share.release();
    ASSERT_TRUE (MessageLoop::runUntil ([&] { return engine->getChannelFileSlots()[3].isLoaded(); }, 20000));
    EXPECT_EQ (engine->getConsoleModel().channels[3].name, "far away");
    EXPECT_EQ (shownText (*b), "far away.wav");
    EXPECT_EQ (loadedCalls, 1);
}
