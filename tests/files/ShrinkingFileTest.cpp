#include "support/AudioFileFixtures.h"
#include "support/PlayingConsole.h"
#include "support/Polling.h"
#include "support/TestEnvironment.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <unistd.h>

/*  A file that shrinks on disk while a channel plays it (cut in place, as
    `truncate -s 4096` does: the open descriptor sees the shorter file) must
    leave the console running: the audio thread and the read-ahead thread
    go on through the blocks, a locate decodes again, the channel's file can
    be removed and the console stopped. Each format's reader asks its stream
    for more bytes in its own way; a reader that waits for bytes that no
    longer come would freeze the device thread for good, so a watchdog ends
    the process with a message rather than let the suite hang.
*/

namespace
{
    struct ShrinkCase
    {
        const char* name;
        std::function<juce::File (const juce::File& folder)> write;
    };

    constexpr int fileFrames = 4 * 44100;

    juce::File writeMusic (juce::AudioFormat& format, const juce::File& file, int bits, int quality = 0)
    {
        return AudioFileFixtures::writeAudioFile (format, file, 44100.0, 2, fileFrames, bits,
                                                  [] (int ch, double frame) { return AudioFileFixtures::music (ch, frame); },
                                                  quality);
    }

    /** A copy of the fixture: the fixture itself is never cut. */
    juce::File copyOf (const juce::File& fixture, const juce::File& file)
    {
        EXPECT_TRUE (fixture.copyFileTo (file)) << fixture.getFullPathName();
        return file;
    }

    std::vector<ShrinkCase> everyFormat()
    {
        return {
            { "wav",  [] (const juce::File& f) { juce::WavAudioFormat wav;      return writeMusic (wav, f.getChildFile ("music.wav"), 24); } },
            { "aiff", [] (const juce::File& f) { juce::AiffAudioFormat aiff;    return writeMusic (aiff, f.getChildFile ("music.aiff"), 16); } },
            { "flac", [] (const juce::File& f) { juce::FlacAudioFormat flac;    return writeMusic (flac, f.getChildFile ("music.flac"), 16); } },
            { "ogg",  [] (const juce::File& f) { juce::OggVorbisAudioFormat ogg; return writeMusic (ogg, f.getChildFile ("music.ogg"), 16, 5); } },
            { "mp3",  [] (const juce::File& f) { return copyOf (AudioFileFixtures::musicMp3(), f.getChildFile ("music.mp3")); } },
        };
    }

    /** Waits for the device thread to run `count` more blocks. */
    bool keepsPlaying (PlayingConsole& song, juce::int64 count)
    {
        const auto target = song.blocks.load() + count;
        return Polling::waitUntil ([&] { return song.blocks.load() >= target; }, std::chrono::seconds (30));
    }
}

TEST (ShrinkingFile, EveryFormatCutInPlaceWhilePlayingLeavesTheConsoleRunning)
{
    for (const auto& c : everyFormat())
    {
        SCOPED_TRACE (c.name);
        const auto folder = TestEnvironment::freshFolder (juce::String ("shrinking-") + c.name);
        const auto file = c.write (folder);
        ASSERT_GT (file.getSize(), 16384) << c.name;

        // A hang anywhere below ends the process with the format's name.
        const auto what = juce::String ("a console playing a shrinking ") + c.name + " file";
        const Watchdog watchdog (what.toRawUTF8(), 180);

        {
            PlayingConsole song (512, 0);
            auto& engine = song.engine;
            ASSERT_TRUE (engine.loadChannelFile (0, file.getFullPathName(), -1)) << c.name;
            song.start (true);
            ASSERT_TRUE (keepsPlaying (song, 20)) << c.name;

            // Cut in place: the channel's open readers see the file end early.
            ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), 4096), 0) << c.name;

            // Past the cut, over the loop's wrap (1.9 s) and after a locate
            // into the part that is gone.
            EXPECT_TRUE (keepsPlaying (song, 250)) << c.name << ": the device thread stopped after the cut";
            engine.getTransport().position = 1.2;
            EXPECT_TRUE (keepsPlaying (song, 50)) << c.name << ": the device thread stopped after a locate";

            // The message thread can still take the file away and load another.
            engine.clearChannelFile (0);
            EXPECT_TRUE (keepsPlaying (song, 10)) << c.name;
            EXPECT_EQ (song.nonFiniteBlocks.load(), 0) << c.name;
            song.stop();
        }
    }
}
