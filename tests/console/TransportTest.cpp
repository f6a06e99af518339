/*
 * Tests the standalone transport: the free functions startTransport and advanceTransport acting on
 * a StandalonePlayHead, the engine's client view of it, and its session length. An advance is
 * split into planTransportAdvance, which reads the position, and commitTransportAdvance, which
 * writes it. When the position changed in between, commit returns false and leaves the seek in
 * place. Table-driven cases pin down the rewind, loop-wrap and end-stop rules, with worked
 * positions in seconds. Other tests check what getPosition exposes to clients and that the
 * engine's session length follows its longest attached channel file.
 */
#include "console/ConsoleProcessor.h"
#include "engine/StandalonePlayHead.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

namespace
{
    // The loop fields of a play head, bundled so the test tables can give them as one value.
    struct LoopRange
    {
        bool looping;
        double start, end;
    };

    constexpr LoopRange noLoop { false, 0.0, 0.0 };

    // Writes the session length, loop fields and position straight into the play head. Playing and
    // sampleRate are left alone, so each test sets those itself.
    void configure (StandalonePlayHead& playHead, double sessionLength, LoopRange loop, double position)
    {
        playHead.sessionLength = sessionLength;
        playHead.looping = loop.looping;
        playHead.loopStart = loop.start;
        playHead.loopEnd = loop.end;
        playHead.position = position;
    }

    /** A silent 8-bit mono WAV file of the given length. */
    juce::File writeSilentWav (const juce::File& folder, const juce::String& name, double rate, double seconds)
    {
        auto file = folder.getChildFile (name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 8, {}, 0));
        // A failed writer is recorded as a test failure, but the file is still returned so the
        // caller's own assertion reports it.
        EXPECT_NE (writer, nullptr);

        if (writer != nullptr)
        {
            juce::AudioBuffer<float> silence (1, 65536);
            silence.clear();
            // For example, 90 s at 48 kHz is 4,320,000 samples: 65 full chunks of 65536 samples,
            // then 60,160 more.
            auto remaining = (juce::int64) std::llround (rate * seconds);

            while (remaining > 0)
            {
                const int chunk = (int) juce::jmin<juce::int64> (remaining, silence.getNumSamples());
                writer->writeFromAudioSampleBuffer (silence, 0, chunk);
                remaining -= chunk;
            }
        }

        return file;
    }
}

//==============================================================================
struct StartCase
{
    const char* name;
    double sessionLength;
    LoopRange loop;
    double from;
    // The position expected after startTransport. Every case also expects playing to be true.
    double expected;
};

TEST (TransportTest, StartRewindsOnlyAtTheSessionOrLoopEnd)
{
    // 5 ms before an end rewinds and 20 ms before does not. The loop end takes precedence over the
    // session end. A session length of 0 means no end. Loops not in force, or only 10 ms long, are
    // ignored.
    const StartCase cases[] = {
        { "5 ms before the session end rewinds to 0", 60.0, noLoop, 59.995, 0.0 },
        { "20 ms before the session end stays", 60.0, noLoop, 59.98, 59.98 },
        { "past the session end rewinds to 0", 60.0, noLoop, 75.0, 0.0 },
        { "without a session end nothing rewinds", 0.0, noLoop, 500.0, 500.0 },
        { "5 ms before the loop end jumps to the loop start", 0.0, { true, 10.0, 20.0 }, 19.995, 10.0 },
        { "the loop wins over the session end", 20.0, { true, 10.0, 20.0 }, 19.995, 10.0 },
        { "a loop range that is not in force is ignored", 0.0, { false, 10.0, 20.0 }, 19.995, 19.995 },
        { "a 10 ms loop range is ignored", 0.0, { true, 10.0, 10.01 }, 10.005, 10.005 },
        { "inside the loop nothing moves", 0.0, { true, 10.0, 20.0 }, 15.0, 15.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StandalonePlayHead playHead;
        configure (playHead, c.sessionLength, c.loop, c.from);

        startTransport (playHead);

        EXPECT_TRUE (playHead.playing.load());
        EXPECT_DOUBLE_EQ (playHead.position.load(), c.expected);
    }
}

//==============================================================================
struct AdvanceCase
{
    const char* name;
    double sampleRate;
    double sessionLength;
    LoopRange loop;
    double from;
    int numSamples;
    double expected;
    bool stillPlaying;
};

TEST (TransportTest, AdvanceMovesWrapsAndStops)
{
    // A rate of 0 or below advances at 44.1 kHz, so 44100 samples is 1 s. 19.999 + 512/48000 is
    // about 20.0097, and it lands exactly on 10.0 with the overshoot dropped. 59.99 + 1024/44100
    // is about 60.023, which clamps to 60 and stops.
    const AdvanceCase cases[] = {
        { "one second at 48 kHz", 48000.0, 0.0, noLoop, 2.0, 48000, 3.0, true },
        { "a rate of 0 advances at 44.1 kHz", 0.0, 0.0, noLoop, 2.0, 44100, 3.0, true },
        { "a negative rate advances at 44.1 kHz", -48000.0, 0.0, noLoop, 2.0, 44100, 3.0, true },
        { "the loop end wraps exactly to the loop start", 48000.0, 0.0, { true, 10.0, 20.0 }, 19.999, 512, 10.0, true },
        { "a 10 ms loop is ignored", 48000.0, 0.0, { true, 10.0, 10.01 }, 10.005, 4800, 10.105, true },
        { "the session end stops exactly there", 44100.0, 60.0, noLoop, 59.99, 1024, 60.0, false },
        { "a loop ending beyond the session end never wraps", 48000.0, 60.0, { true, 50.0, 70.0 }, 59.999, 512, 60.0, false },
        { "without a session end it never stops", 44100.0, 0.0, noLoop, 1.0e6, 44100, 1.0e6 + 1.0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        StandalonePlayHead playHead;
        configure (playHead, c.sessionLength, c.loop, c.from);
        playHead.sampleRate = c.sampleRate;
        playHead.playing = true;

        advanceTransport (playHead, c.numSamples);

        EXPECT_DOUBLE_EQ (playHead.position.load(), c.expected);
        EXPECT_EQ (playHead.playing.load(), c.stillPlaying);
    }
}

// Playing is never set here, so the advance leaves the position where it was.
TEST (TransportTest, StoppedTransportDoesNotMove)
{
    StandalonePlayHead playHead;
    configure (playHead, 60.0, noLoop, 12.5);

    advanceTransport (playHead, 48000);

    EXPECT_DOUBLE_EQ (playHead.position.load(), 12.5);
    EXPECT_FALSE (playHead.playing.load());
}

TEST (TransportTest, PlayingThroughTheEndStopsAndTheNextStartBeginsAtZero)
{
    StandalonePlayHead playHead;
    // 512/32768 is exactly 1/64, and a binary float holds it exactly, so 64 blocks sum to exactly
    // 1.0 with no rounding drift.
    playHead.sampleRate = 32768.0;   // blocks of exactly 1/64 s
    configure (playHead, 1.0, noLoop, 0.0);
    startTransport (playHead);

    int blocks = 0;

    // The cap of 1000 blocks stops the loop if the transport never stops on its own.
    while (playHead.playing.load() && blocks < 1000)
    {
        advanceTransport (playHead, 512);
        ++blocks;
    }

    EXPECT_EQ (blocks, 64);
    EXPECT_DOUBLE_EQ (playHead.position.load(), 1.0);

    startTransport (playHead);
    EXPECT_DOUBLE_EQ (playHead.position.load(), 0.0);
    EXPECT_TRUE (playHead.playing.load());
}

//==============================================================================
// A seek from the message thread lands between the block's reading and its
// writing of the position: the seek must stand.

TEST (TransportTest, SeekBetweenReadAndWriteOfAnAdvanceIsKept)
{
    StandalonePlayHead playHead;
    playHead.sampleRate = 48000.0;
    configure (playHead, 0.0, noLoop, 30.0);
    playHead.playing = true;

    // The plan reads 30.0 and would write 30.01.
    const auto advance = planTransportAdvance (playHead, 480);
    playHead.position = 5.0;   // the seek
    // The seek changed the position after the plan read it, so commit returns false and writes
    // nothing.
    EXPECT_FALSE (commitTransportAdvance (playHead, advance));
    EXPECT_DOUBLE_EQ (playHead.position.load(), 5.0);
    EXPECT_TRUE (playHead.playing.load());

    // The next block moves on from the seek.
    advanceTransport (playHead, 480);
    // 5.0 + 480/48000 = 5.01.
    EXPECT_DOUBLE_EQ (playHead.position.load(), 5.01);
}

TEST (TransportTest, SeekBackJustBeforeTheSessionEndKeepsPlaying)
{
    StandalonePlayHead playHead;
    playHead.sampleRate = 48000.0;
    configure (playHead, 60.0, noLoop, 59.999);
    playHead.playing = true;

    const auto advance = planTransportAdvance (playHead, 480);
    // 59.999 + 0.01 passes 60, so the plan would stop the transport at the end.
    EXPECT_TRUE (advance.stopsAtEnd);
    playHead.position = 10.0;   // the seek
    // Because the seek landed first, both the planned stop and the planned position are dropped
    // and playback continues from 10.
    commitTransportAdvance (playHead, advance);

    EXPECT_DOUBLE_EQ (playHead.position.load(), 10.0);
    EXPECT_TRUE (playHead.playing.load());
}

TEST (TransportTest, SeekBeforeTheReadIsAdvancedFrom)
{
    StandalonePlayHead playHead;
    playHead.sampleRate = 48000.0;
    configure (playHead, 0.0, noLoop, 30.0);
    playHead.playing = true;

    playHead.position = 5.0;
    const auto advance = planTransportAdvance (playHead, 480);
    // The plan read the seeked position, so the commit goes through: 5.0 + 0.01 = 5.01.
    EXPECT_TRUE (commitTransportAdvance (playHead, advance));
    EXPECT_DOUBLE_EQ (playHead.position.load(), 5.01);
}

TEST (TransportTest, SeeksFromAnotherThreadAreNeverUndoneByTheAdvance)
{
    // The block thread advances continuously while another thread seeks to
    // ever later positions; once a seek has landed, the position may only
    // move on from it, never back to where the advance had read it.
    StandalonePlayHead playHead;
    playHead.sampleRate = 48000.0;
    playHead.playing = true;

    std::atomic<bool> done { false };
    std::atomic<int> advances { 0 };
    // Advances one sample at a time, so it makes as many read-and-write pairs as possible while
    // seeks land.
    std::thread block ([&]
    {
        while (! done.load())
        {
            advanceTransport (playHead, 1);
            ++advances;
        }
    });

    int undone = 0;

    for (int seek = 1; seek <= 20000; ++seek)
    {
        // Each seek is 1000 s past the last. One-sample advances only move forward, so a position
        // below the target can only come from a stale advance being written back.
        const double target = 1000.0 * seek;
        playHead.position = target;

        // Let any advance that was under way finish before looking.
        const int seen = advances.load();

        // Waiting for two more advances lets any advance that read the old position finish, and
        // then one more that started after the seek.
        while (advances.load() < seen + 2)
            std::this_thread::yield();

        if (playHead.position.load() < target)
            ++undone;
    }

    done = true;
    block.join();
    EXPECT_EQ (undone, 0);
}

//==============================================================================
TEST (TransportTest, ClientsSeeTimeTempoAndPlayStateOnly)
{
    StandalonePlayHead playHead;
    playHead.sampleRate = 44100.0;
    configure (playHead, 60.0, { true, 1.0, 2.0 }, 1.5);

    auto info = playHead.getPosition();
    ASSERT_TRUE (info.hasValue());
    // 1.5 s × 44100 = 66150 samples.
    EXPECT_EQ (*info->getTimeInSamples(), 66150);
    EXPECT_DOUBLE_EQ (*info->getTimeInSeconds(), 1.5);
    EXPECT_DOUBLE_EQ (*info->getBpm(), 120.0);
    EXPECT_FALSE (info->getIsPlaying());
    EXPECT_FALSE (info->getIsRecording());
    // Looping is configured on, yet the client view reports no looping and no loop points.
    EXPECT_FALSE (info->getIsLooping());
    EXPECT_FALSE (info->getLoopPoints().hasValue());
    EXPECT_FALSE (info->getTimeSignature().hasValue());
    EXPECT_FALSE (info->getPpqPosition().hasValue());
    EXPECT_FALSE (info->getPpqPositionOfLastBarStart().hasValue());
    EXPECT_FALSE (info->getBarCount().hasValue());
    EXPECT_FALSE (info->getFrameRate().hasValue());
    EXPECT_FALSE (info->getHostTimeNs().hasValue());

    playHead.playing = true;
    playHead.bpm = 96.0;
    info = playHead.getPosition();
    EXPECT_TRUE (info->getIsPlaying());
    EXPECT_DOUBLE_EQ (*info->getBpm(), 96.0);
    // Clients may read the transport but cannot control it.
    EXPECT_FALSE (playHead.canControlTransport());
}

TEST (TransportTest, TimeInSamplesTruncatesTowardZero)
{
    StandalonePlayHead playHead;
    playHead.sampleRate = 48000.0;

    // 10.9 samples becomes 10, and -10.9 becomes -10, not the -11 that flooring would give.
    const std::pair<double, juce::int64> cases[] = {
        { 1.0 / 48000.0 * 10.9, 10 },
        { -1.0 / 48000.0 * 10.9, -10 },
        { 0.0, 0 },
    };

    for (const auto& [seconds, samples] : cases)
    {
        playHead.position = seconds;
        EXPECT_EQ (*playHead.getPosition()->getTimeInSamples(), samples) << seconds;
    }
}

TEST (TransportTest, NonFinitePositionReportsZeroSamples)
{
    StandalonePlayHead playHead;

    // NaN, infinity, and 1e300 s (a sample count far beyond the int64 range at any rate of 1 Hz or
    // more) all report 0.
    for (double bad : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1.0e300 })
    {
        playHead.position = bad;
        EXPECT_EQ (*playHead.getPosition()->getTimeInSamples(), 0) << bad;
    }
}

TEST (TransportTest, EngineTransportStartsStoppedAt120Bpm)
{
    ConsoleProcessor engine;
    // The engine's own transport is installed as its play head, so the client view below reads
    // that transport.
    engine.setPlayHead (&engine.getTransport());

    auto* clientView = engine.getPlayHead();
    ASSERT_NE (clientView, nullptr);
    auto info = clientView->getPosition();
    ASSERT_TRUE (info.hasValue());
    EXPECT_DOUBLE_EQ (*info->getBpm(), 120.0);
    EXPECT_DOUBLE_EQ (*info->getTimeInSeconds(), 0.0);
    EXPECT_FALSE (info->getIsPlaying());
    EXPECT_DOUBLE_EQ (engine.getTransport().getSessionLength(), 0.0);
    EXPECT_FALSE (engine.getTransport().looping.load());
}

//==============================================================================
TEST (TransportTest, SessionLengthFollowsTheLongestChannelFile)
{
    ConsoleProcessor engine;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto folder = TestEnvironment::freshFolder ("session-length");

    // With no files attached, the session length is 0.
    engine.updateSessionLength();
    EXPECT_DOUBLE_EQ (engine.getTransport().getSessionLength(), 0.0);

    ASSERT_TRUE (engine.getChannelFileSlots()[0].attach (writeSilentWav (folder, "ninety.wav", 48000.0, 90.0), formats));
    // The two files use different sample rates, so a length of 120 s shows that the length is
    // taken in seconds and not in samples.
    ASSERT_TRUE (engine.getChannelFileSlots()[5].attach (writeSilentWav (folder, "twominutes.wav", 44100.0, 120.0), formats));
    engine.updateSessionLength();
    EXPECT_DOUBLE_EQ (engine.getTransport().getSessionLength(), 120.0);

    // Session length changes only when updateSessionLength is called, so the test calls it after
    // each attach and clear.
    engine.getChannelFileSlots()[5].clear();
    engine.updateSessionLength();
    // With the 120 s file gone, the 90 s file sets the length.
    EXPECT_DOUBLE_EQ (engine.getTransport().getSessionLength(), 90.0);

    engine.getChannelFileSlots()[0].clear();
    engine.updateSessionLength();
    EXPECT_DOUBLE_EQ (engine.getTransport().getSessionLength(), 0.0);
}
