#include "console/ConsoleProcessor.h"
#include "editor/SlowFileNotice.h"
#include "support/AudioFileFixtures.h"
#include "support/FailingFolder.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

/*  The footer names the files that cannot keep up with playback: a file
    whose blocks keep finding it not there (its ring run dry: a disk too
    slow for it) is named once it has missed a few, both when several are,
    and no longer a while after it last missed one. The blocks here read a
    ring that no thread fills. */
TEST (SlowFileNotice, NamesTheFilesThatKeepFallingBehindAndLetsThemGoAfterAWhile)
{
    const auto folder = TestEnvironment::freshFolder ("slow-file-notice");
    juce::WavAudioFormat wav;
    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();

    for (const auto& [channel, name] : { std::pair<int, const char*> { 0, "drums.wav" }, { 1, "bass.wav" }, { 2, "keys.wav" } })
    {
        const auto file = AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), 48000.0, 1, 4 * 48000, 16,
                                                             [] (int, double) { return 0.25; });
        ASSERT_TRUE (engine.loadChannelFile (channel, file.getFullPathName(), -1));
    }

    std::vector<float> block (256);
    const auto fallBehind = [&] (int channel, juce::uint32 blocks)
    {
        for (juce::uint32 b = 0; b < blocks; ++b)
            engine.getChannelFileSlots()[channel].read (block.data(), 256, 2.0, 48000.0, ChannelFileSlot::Reading::realTime);
    };

    SlowFileNotice notice;
    const ConsoleSurface surface (engine);
    juce::uint32 now = 1000;
    EXPECT_EQ (notice.update (surface, now), juce::String());

    // A block or two at an unlucky moment name nothing.
    fallBehind (2, SlowFileNotice::blocksToName - 1);
    EXPECT_EQ (notice.update (surface, now += 66), juce::String());

    fallBehind (2, 1);
    EXPECT_EQ (notice.update (surface, now += 66), "Ch 3: keys.wav cannot keep up (its disk is too slow)");

    fallBehind (0, SlowFileNotice::blocksToName);
    EXPECT_EQ (notice.update (surface, now += 66), "2 files cannot keep up (their disks are too slow): Ch 1, Ch 3");

    // Falling behind again keeps a file named; a while without lets it go.
    fallBehind (2, 1);
    EXPECT_EQ (notice.update (surface, now += 3000), "2 files cannot keep up (their disks are too slow): Ch 1, Ch 3");
    EXPECT_EQ (notice.update (surface, now += 1500), "Ch 3: keys.wav cannot keep up (its disk is too slow)");
    EXPECT_EQ (notice.update (surface, now += SlowFileNotice::holdMs), juce::String());

    // A file unloaded is named no more.
    fallBehind (1, SlowFileNotice::blocksToName);
    engine.clearChannelFile (1);
    EXPECT_EQ (notice.update (surface, now += 66), juce::String());
}

/*  A file whose reads the system refuses (its share errs) is named at once,
    with the error, before the files that cannot keep up; once it has been
    opened again and a while has passed without a refused read, no more. */
TEST (SlowFileNotice, NamesAFileThatCannotBeReadWithItsErrorUntilItIsOpenedAgain)
{
    const auto share = TestEnvironment::freshFolder ("unreadable-file-notice");
    juce::WavAudioFormat wav;
    ConsoleProcessor engine;
    engine.getAudioFileFormats().registerBasicFormats();
    engine.prepareToPlay (48000.0, 256);

    const auto file = AudioFileFixtures::writeAudioFile (wav, share.getChildFile ("bass.wav"), 48000.0, 1, 4 * 48000, 16,
                                                         [] (int, double) { return 0.25; });
    ASSERT_TRUE (engine.loadChannelFile (1, file.getFullPathName(), -1));

    SlowFileNotice notice;
    const ConsoleSurface surface (engine);
    juce::uint32 now = 1000;
    EXPECT_EQ (notice.update (surface, now), juce::String());

    std::vector<float> block (256);

    {
        const FailingFolder failing (share);
        failing.fail (EIO);
        engine.getChannelFileSlots()[1].read (block.data(), 256, 3.0, 48000.0);
    }

    const auto named = "Ch 2: bass.wav cannot be read (" + juce::String (std::strerror (EIO)) + ")";
    EXPECT_EQ (notice.update (surface, now += 66), named);
    EXPECT_EQ (notice.update (surface, now += SlowFileNotice::holdMs + 1), named) << "let go while its reader is still dead";

    ASSERT_TRUE (engine.loadChannelFile (1, file.getFullPathName(), -1));
    EXPECT_EQ (notice.update (surface, now += 66), named);
    EXPECT_EQ (notice.update (surface, now += SlowFileNotice::holdMs + 1), juce::String());
}
