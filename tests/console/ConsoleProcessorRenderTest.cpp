#include "console/ConsoleProcessor.h"
#include "support/AudioFileFixtures.h"
#include "support/Polling.h"
#include "support/SessionEngine.h"
#include "support/SlowFolder.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

/*  Who holds the engine for a render: one render at a time, a second one
    refused with its reason while the first goes on undisturbed, and a
    render whose source disk has stopped answering given up at once, its
    partial file deleted, the engine held until its thread comes back.
*/

namespace
{
    constexpr auto generous = std::chrono::seconds (60);

    juce::File toneFile (const juce::File& folder, const juce::String& name, double seconds)
    {
        juce::WavAudioFormat wav;
        return AudioFileFixtures::writeAudioFile (wav, folder.getChildFile (name), 48000.0, 1, (int) (48000.0 * seconds), 24,
                                                  [] (int, double i) { return 0.25 * std::sin (0.05 * i); });
    }

    juce::int64 framesIn (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        return reader != nullptr ? reader->lengthInSamples : -1;
    }

    const RenderFormat wav16 { 0, 0.0 };
}

TEST (OneRenderAtATime, ASecondRenderWhileOneRunsIsRefusedWithItsReasonAndTheFirstEndsWhole)
{
    // Two renders inside the engine's one render pipeline at once hung the
    // console (or crashed it): the second is refused before it touches
    // anything of the first, on one thread and on several.
    for (const int threads : { 1, 0 })
    {
        SCOPED_TRACE (threads == 1 ? "one thread" : "one per core");
        const auto source = TestEnvironment::freshFolder ("one-render-src");
        const auto out = TestEnvironment::freshFolder ("one-render-out");
        auto engine = sessionEngine (48000.0, 512, { toneFile (source, "tone.wav", 2.0) });
        engine->setRenderThreads (threads);

        std::atomic<bool> firstInside { false }, secondTried { false };
        bool firstResult = false;
        juce::String firstFailure;

        std::thread first ([&]
        {
            firstResult = engine->renderToFile (RenderTarget::MasterOut, 0, wav16, out.getChildFile ("first.wav"), 48000.0,
                                                [&] (double, double)
                                                {
                                                    firstInside = true;

                                                    while (! secondTried.load())
                                                        std::this_thread::yield();

                                                    return true;
                                                },
                                                &firstFailure);
        });

        ASSERT_TRUE (Polling::waitUntil ([&] { return firstInside.load(); }, generous));
        EXPECT_TRUE (engine->renderUnderWayReason().contains ("first.wav")) << engine->renderUnderWayReason();

        juce::String secondFailure;
        bool secondResult = true;
        std::thread second ([&]
        {
            secondResult = engine->renderToFile (RenderTarget::BusOut, 1, wav16, out.getChildFile ("second.wav"), 48000.0, {},
                                                 &secondFailure);
        });
        second.join();
        secondTried = true;
        first.join();

        EXPECT_FALSE (secondResult);
        EXPECT_TRUE (secondFailure.startsWith ("The render did not start. Another render is under way: Master Out into \"first.wav\"."))
            << secondFailure;
        EXPECT_TRUE (firstResult) << firstFailure;
        EXPECT_TRUE (firstFailure.isEmpty()) << firstFailure;
        EXPECT_EQ (framesIn (out.getChildFile ("first.wav")), 2 * 48000);
        EXPECT_EQ (TestEnvironment::fileNamesIn (out), juce::StringArray ("first.wav"));
        EXPECT_FALSE (engine->isRendering());
        EXPECT_TRUE (engine->renderUnderWayReason().isEmpty());

        // The engine is free again for the next render.
        bool third = false;
        std::thread ([&] { third = engine->renderMasterOut (wav16, out.getChildFile ("third.wav"), 48000.0, {}); }).join();
        EXPECT_TRUE (third);
    }
}

TEST (OneRenderAtATime, ARenderWhoseSourceDiskStallsIsGivenUpAtOnceAndHoldsTheEngineUntilItReturns)
{
    const auto source = TestEnvironment::freshFolder ("stalled-render-src");
    const auto out = TestEnvironment::freshFolder ("stalled-render-out");
    std::vector<juce::File> files;

    for (int c = 0; c < 4; ++c)
        files.push_back (toneFile (source, "take" + juce::String (c + 1) + ".wav", 3.0));

    auto engine = sessionEngine (48000.0, 512, files);
    const SlowFolder slow (source);

    // Half a second in, the files' disk stops answering. Another thread's
    // read of the disk (the read-ahead's, a scan's) waits from then on; the
    // render, between its blocks here, waits for nothing yet.
    std::atomic<bool> stalled { false }, lookedAt { false };
    std::thread otherReader;
    juce::String namedForAnotherThreadsRead = "(not looked at)";
    engine->onRenderBlock = [&] (double seconds)
    {
        if (seconds < 0.5 || stalled.exchange (true))
            return;

        slow.stall();
        otherReader = std::thread ([&]
        {
            auto opening = OutsideFile::open (files[0], 1 << 30);
            char bytes[16];
            if (opening.ok())
                opening.stream->read (bytes, sizeof (bytes));
        });

        if (Polling::waitUntil ([] { return SlowFolder::aReadWaits(); }, generous))
            namedForAnotherThreadsRead = engine->renderWaitReason (0);

        lookedAt = true;
    };

    bool result = true;
    juce::String failure;
    std::thread render ([&]
    {
        result = engine->renderToFile (RenderTarget::MasterOut, 0, wav16, out.getChildFile ("mix.wav"), 48000.0, {}, &failure);
    });

    // However the test ends, the stalled reads are let go and the render
    // waited for.
    const auto joinRender = [&]
    {
        slow.release();
        if (render.joinable()) render.join();
        if (otherReader.joinable()) otherReader.join();
    };
    const juce::ScopeGuard joinAtTheEnd { joinRender };

    // The render's block stalls once it has played what the ring held.
    ASSERT_TRUE (Polling::waitUntil ([&] { return lookedAt.load() && engine->renderWaitReason (0).isNotEmpty(); }, generous));
    EXPECT_EQ (namedForAnotherThreadsRead, "") << "a read the render does not wait for is not its wait";
    ASSERT_EQ (TestEnvironment::fileNamesIn (out).size(), 1) << "the partial file";

    // The engine names the file it waits for, to the render's window and to
    // anyone asking for another render.
    const auto waiting = engine->renderWaitReason (0);
    EXPECT_TRUE (waiting.startsWith ("Waiting for \"take")) << waiting;
    EXPECT_TRUE (waiting.contains (source.getFullPathName())) << waiting;

    // Given up: the partial file goes now, while the read still waits.
    EXPECT_TRUE (engine->abandonRender());
    EXPECT_TRUE (TestEnvironment::fileNamesIn (out).isEmpty()) << TestEnvironment::fileNamesIn (out).joinIntoString (", ");
    EXPECT_TRUE (SlowFolder::aReadWaits());
    EXPECT_TRUE (engine->isRendering()) << "the engine stays held until the render returns";

    ASSERT_TRUE (Polling::waitUntil ([&] { return engine->renderWaitReason (250).isNotEmpty(); }, generous));
    const auto refusal = engine->renderUnderWayReason();
    EXPECT_TRUE (refusal.startsWith ("The render did not start. A cancelled render is still ending: Master Out into \"mix.wav\"."))
        << refusal;
    EXPECT_TRUE (refusal.contains ("Waiting for \"take")) << refusal;

    juce::String refused;
    std::thread ([&] { engine->renderToFile (RenderTarget::MasterOut, 0, wav16, out.getChildFile ("other.wav"), 48000.0, {}, &refused); }).join();
    EXPECT_TRUE (refused.startsWith ("The render did not start. A cancelled render is still ending")) << refused;
    EXPECT_TRUE (refused.contains ("Waiting for \"take")) << refused;
    EXPECT_FALSE (out.getChildFile ("other.wav").exists());

    // The disk answers again: the render ends as cancelled, writing nothing.
    joinRender();
    EXPECT_FALSE (result);
    EXPECT_EQ (failure, "The render was cancelled.");
    EXPECT_TRUE (TestEnvironment::fileNamesIn (out).isEmpty());
    EXPECT_FALSE (engine->isRendering());
    EXPECT_TRUE (engine->renderUnderWayReason().isEmpty());
    EXPECT_FALSE (engine->abandonRender()) << "nothing left to give up";

    engine->onRenderBlock = nullptr;
    bool again = false;
    std::thread ([&] { again = engine->renderMasterOut (wav16, out.getChildFile ("mix.wav"), 48000.0, {}); }).join();
    EXPECT_TRUE (again);
    EXPECT_EQ (framesIn (out.getChildFile ("mix.wav")), 3 * 48000);
}
