/*
 * Tests that the console's audio path allocates no memory on the audio thread. Each test plays
 * blocks on a thread of its own and creates a ScopedAllocationCounter inside it. The first test
 * checks that the counter sees malloc, realloc, calloc, new and allocations made inside libFLAC.
 * engineOnEveryFormat builds a ConsoleProcessor with one file of each format on channels 0 to 7.
 * The playback tests start the transport, play blocks and locate into parts of the files not read
 * before. They require zero counted allocations and a loudest sample above 0.01, so a silent
 * engine cannot pass. Sanitizer builds set ZORV_COUNT_ALLOCATIONS to 0: the count checks are
 * skipped, but the level check still runs.
 */
#include "console/ConsoleProcessor.h"
#include "support/AllocationCounter.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"
#include "support/TestPlugins.h"

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <cstdlib>
#include <thread>

using namespace AudioFileFixtures;

// Sanitizer builds own the allocator and count nothing: they define this 0.
#ifndef ZORV_COUNT_ALLOCATIONS
 #define ZORV_COUNT_ALLOCATIONS 1
#endif

TEST (AllocationCounter, CountsEveryAllocationFunctionOfCodeAndLibraries)
{
    // With counting off, every count would read zero, so this test could only fail.
    if (! ZORV_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer runtime owns the allocator";

    std::size_t counted = 0;
    std::thread thread ([&]
    {
        ScopedAllocationCounter counter;

        void* p = std::malloc (16);
        p = std::realloc (p, 4096);
        std::free (p);
        std::free (std::calloc (4, 8));
        delete new int (3);

        // Inside a codec library: its own malloc and calloc calls.
        FLAC__stream_decoder_delete (FLAC__stream_decoder_new());

        counted = counter.count();
    });
    thread.join();

    // The shown calls allocate at least four times (malloc, realloc, calloc, new), and the FLAC
    // decoder adds its own malloc and calloc, which makes six. EXPECT_GE allows the library to
    // allocate more.
    EXPECT_GE (counted, 6u);
}

namespace
{
    /** An engine at `rate` / `blockSize` with one file of every format on
        its first channels (WAV of each depth, AIFF, FLAC, Ogg, a long MP3;
        at the engine's rate and at another), each `seconds` long. */
    std::unique_ptr<ConsoleProcessor> engineOnEveryFormat (const juce::String& folderName, double rate,
                                                           int blockSize, int seconds)
    {
        const auto folder = TestEnvironment::freshFolder (folderName);
        const auto tone = [] (int ch, double x) { return 0.4 * std::sin (x * (0.03 + 0.01 * ch)); };

        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;

        // Only 16.wav and 16.flac are at the engine's rate; the other files are at 44100 Hz, so
        // playing at 48000 also runs the resampling path. At 48 kHz for 22 s, 16.wav holds (int)
        // 48000 * 22 = 1,056,000 frames.
        const juce::File files[] = {
            writeAudioFile (wav, folder.getChildFile ("16.wav"), rate, 1, (int) rate * seconds, 16, tone),
            writeAudioFile (wav, folder.getChildFile ("24.wav"), 44100.0, 2, 44100 * seconds, 24, tone),
            writeAudioFile (wav, folder.getChildFile ("float.wav"), 44100.0, 1, 44100 * seconds, 32, tone),
            writeAudioFile (aiff, folder.getChildFile ("16.aiff"), 44100.0, 2, 44100 * seconds, 16, tone),
            writeAudioFile (flac, folder.getChildFile ("16.flac"), rate, 2, (int) rate * seconds, 16, tone),
            writeAudioFile (flac, folder.getChildFile ("24.flac"), 44100.0, 1, 44100 * seconds, 24, tone),
            writeAudioFile (ogg, folder.getChildFile ("q5.ogg"), 44100.0, 2, 44100 * seconds, 16, tone, 5),
            writeLongMp3 (folder.getChildFile ("long.mp3"), seconds),
        };

        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (rate, blockSize);
        engine->getTransport().sampleRate = rate;
        engine->setStandaloneHost (true);

        for (int c = 0; c < (int) std::size (files); ++c)
        {
            // The third argument cycles through -1, 0, 1 for c = 0..7 (c % 3 - 1), so every value
            // is tried.
            const bool loaded = engine->loadChannelFile (c, files[c].getFullPathName(), c % 3 - 1);
            EXPECT_TRUE (loaded) << files[c].getFileName() << ": " << engine->getChannelFileSlots()[c].refusalReason;

            // Returning nullptr at the first refusal lets the caller's ASSERT_NE stop the test
            // before it plays anything.
            if (! loaded)
                return nullptr;
        }

        return engine;
    }
}

TEST (FilePlaybackAllocation, PlayingAFileOfEveryFormatAllocatesNothingOnTheAudioThread)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    // Twenty-two seconds, so the locate to 20.0 s below still lands inside every file.
    auto engine = engineOnEveryFormat ("allocation", rate, blockSize, 22);
    ASSERT_NE (engine, nullptr);

    startTransport (engine->getTransport());

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;

    // Counted from the first block: a decoder that makes its tables on its
    // first read would do so here.
    std::size_t allocations = 0;
    float loudest = 0.0f;
    std::thread audioThread ([&]
    {
        ScopedAllocationCounter counter;

        // 300 blocks of 256 frames at 48 kHz is about 1.6 s of audio; the locates jump past that,
        // into stretches never decoded.
        for (int b = 0; b < 300; ++b)
        {
            // Locates into parts of the files never read before, and back.
            if (b == 60)
                engine->getTransport().position = 20.0;
            else if (b == 150)
                engine->getTransport().position = 11.5;
            else if (b == 220)
                engine->getTransport().position = 0.5;

            engine->processBlock (buffer, midi);
            loudest = juce::jmax (loudest, buffer.getMagnitude (0, blockSize));
        }

        allocations = counter.count();
    });
    audioThread.join();

    // Without counting, allocations stays at its initial 0, so only the level check means
    // anything.
    if (ZORV_COUNT_ALLOCATIONS)
    {
        EXPECT_EQ (allocations, 0u);
    }

    EXPECT_GT (loudest, 0.01f);
}

TEST (FilePlaybackAllocation, AnMp3AttachedToAPlayingEngineAllocatesNothingOnTheAudioThread)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    const auto folder = TestEnvironment::freshFolder ("allocation-mp3");
    // Two minutes, so the locate to 30 s below falls far past the part played first.
    const auto file = writeLongMp3 (folder.getChildFile ("two minutes.mp3"), 120);

    auto engine = std::make_unique<ConsoleProcessor>();
    engine->getAudioFileFormats().registerBasicFormats();
    engine->prepareToPlay (rate, blockSize);
    engine->getTransport().sampleRate = rate;
    engine->setStandaloneHost (true);
    ASSERT_TRUE (engine->loadChannelFile (0, file.getFullPathName(), -1)) << engine->getChannelFileSlots()[0].refusalReason;
    startTransport (engine->getTransport());

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    std::size_t allocations = 0;
    float loudest = 0.0f;

    std::thread audioThread ([&]
    {
        ScopedAllocationCounter counter;

        // Plays from the start, then from a place never read before.
        for (int b = 0; b < 50; ++b)
            engine->processBlock (buffer, midi);

        // After 50 blocks (about 0.27 s at 48 kHz), a jump to a place the decoder has not reached.
        engine->getTransport().position = 30.0;

        for (int b = 0; b < 200; ++b)
        {
            engine->processBlock (buffer, midi);
            loudest = juce::jmax (loudest, buffer.getMagnitude (0, blockSize));
        }

        allocations = counter.count();
    });
    audioThread.join();

    if (ZORV_COUNT_ALLOCATIONS)
    {
        EXPECT_EQ (allocations, 0u);
    }

    EXPECT_GT (loudest, 0.01f);
}

TEST (FilePlaybackAllocation, HostedPluginsAndTheFirstBlocksAfterPreparationAllocateNothingOnTheAudioThread)
{
    if (! ZORV_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer runtime owns the allocator";

    // The plug-in test needs the built test plug-ins; this guard must run before scanForGain.
    ZORV_REQUIRE_TEST_PLUGINS();

    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    auto engine = engineOnEveryFormat ("allocation-plugins", rate, blockSize, 8);
    ASSERT_NE (engine, nullptr);

    ASSERT_TRUE (engine->setChannelToTape (true));

    // One VST3 insert on a channel, a bus and the master.
    const auto gain = TestPlugins::scanForGain (*engine);
    ASSERT_TRUE (engine->loadChannelInsert (0, 0, gain));
    ASSERT_TRUE (engine->loadBusInsert (0, 0, gain));
    ASSERT_TRUE (engine->loadMasterInsert (0, gain));

    // The plug-in itself allocates in every block (the framework's VST3
    // wrapper inside it does): that is the plug-in's business. What the
    // console does around it, its host side included, is counted.
    {
        const auto module = TestPlugins::scanFolder().getChildFile ("Zorv Test Gain.vst3/Contents/x86_64-linux/Zorv Test Gain.so");
        // RTLD_NOLOAD only returns a handle if the plug-in is already in the process from the
        // inserts loaded above, so this maps nothing new. dlclose drops only the reference taken
        // here.
        auto* handle = ::dlopen (module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE (handle, nullptr);
        // The address of GetPluginFactory names the plug-in's module, whose own allocations are
        // then left out of the count.
        ScopedAllocationCounter::exemptModuleOf (::dlsym (handle, "GetPluginFactory"));
        ::dlclose (handle);
    }

    // The device starts again: counting begins with the first block after it.
    engine->prepareToPlay (rate, blockSize);
    startTransport (engine->getTransport());

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    std::size_t firstBlocks = 0, allocations = 0;
    float loudest = 0.0f;

    std::thread audioThread ([&]
    {
        ScopedAllocationCounter counter;

        for (int b = 0; b < 600; ++b)
        {
            // Read after 50 blocks, so that allocations made while starting up after preparation
            // are reported on their own.
            if (b == 50)
                firstBlocks = counter.count();

            // A locate to 5 s, inside the 8-second files, halfway through the 600 blocks.
            if (b == 300)
                engine->getTransport().position = 5.0;

            engine->processBlock (buffer, midi);
            loudest = juce::jmax (loudest, buffer.getMagnitude (0, blockSize));
        }

        allocations = counter.count();
    });
    audioThread.join();

    ScopedAllocationCounter::exemptModuleOf (nullptr);

    EXPECT_EQ (firstBlocks, 0u) << "the first 50 blocks after preparation";
    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (loudest, 0.01f);
}
