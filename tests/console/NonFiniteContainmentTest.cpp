#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

/*  One strip going wrong must not take the console with it. A single huge
    sample on a channel, an EQ band set above the Nyquist frequency of a low
    rate, or a stage state gone non-finite: every output sample stays finite,
    the strip that went wrong plays again from its next block, and every
    other strip is heard as on a twin engine that never saw the fault.
*/

namespace
{
    constexpr int blockSize = 256;
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

    using EngineTestHelpers::setParameter;

    std::unique_ptr<ConsoleProcessor> makeEngine (double rate)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk
        engine->prepareToPlay (rate, blockSize);
        return engine;
    }

    /** A device block of 8 channels: a 3 kHz tone on channel 1 (the one
        listened to) and a 1 kHz tone on channel 0 (the one that goes wrong),
        continuing from `start`. */
    juce::AudioBuffer<float> twoTones (juce::int64 start, double rate)
    {
        juce::AudioBuffer<float> buffer (8, blockSize);
        buffer.clear();

        for (int i = 0; i < blockSize; ++i)
        {
            buffer.setSample (0, i, TestSignals::tone (0.3, start + i, rate, 1000.0));
            buffer.setSample (1, i, TestSignals::tone (0.2, start + i, rate, 3000.0));
        }

        return buffer;
    }

    bool allFinite (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                if (! std::isfinite (buffer.getSample (ch, i)))
                    return false;

        return true;
    }

    float rmsDb (const juce::AudioBuffer<float>& buffer, int channel)
    {
        return 20.0f * std::log10 (buffer.getRMSLevel (channel, 0, buffer.getNumSamples()) + 1e-12f);
    }

    using EngineTestHelpers::eventsWithCode;

    /** Runs an engine and its twin block by block on the same two tones for
        `seconds`; `beforeBlock` may change the engine's input or state just
        before block b. Every output sample of the engine must be finite;
        from `compareFromSeconds` on, both master sides must be within 0.5 dB
        of the twin's in every block. */
    void expectHeardAsTheTwin (ConsoleProcessor& engine, ConsoleProcessor& twin, double rate, double seconds,
                               double compareFromSeconds,
                               const std::function<void (int, juce::AudioBuffer<float>&)>& beforeBlock,
                               const char* what)
    {
        const int blocks = (int) (seconds * rate / blockSize);
        const int compareFrom = (int) (compareFromSeconds * rate / blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < blocks; ++b)
        {
            auto input = twoTones ((juce::int64) b * blockSize, rate);
            juce::AudioBuffer<float> twinInput (input);
            beforeBlock (b, input);

            engine.processBlock (input, midi);
            twin.processBlock (twinInput, midi);

            ASSERT_TRUE (allFinite (input)) << what << ": block " << b;

            if (b >= compareFrom)
            {
                for (int side = 0; side < 2; ++side)
                    ASSERT_NEAR (rmsDb (input, side), rmsDb (twinInput, side), 0.5) << what << ": block " << b << " side " << side;
            }
        }
    }
}

//==============================================================================
TEST (NonFiniteContainment, OneHugeSampleOnAChannelLeavesTheOtherChannelsToneAtTheMaster)
{
    constexpr double rate = 48000.0;
    constexpr int spikeBlock = 20;

    struct Case { const char* what; float spike; float comp; };
    const Case cases[] {
        { "1e25, compressor off", 1e25f, 0.0f },
        { "-1e25, compressor off", -1e25f, 0.0f },
        { "2e21 into the compressor's colour", 2e21f, 0.5f },
        { "1e20 while the compressor reduces", 1e20f, 1.0f },
        { "3e38, compressor reducing", 3e38f, 1.0f },
    };

    for (const auto& c : cases)
    {
        auto engine = makeEngine (rate);
        auto twin = makeEngine (rate);

        for (auto* e : { engine.get(), twin.get() })
            setParameter (*e, "ch0_comp", c.comp);

        expectHeardAsTheTwin (*engine, *twin, rate, 0.5 + (double) (spikeBlock + 40) * blockSize / rate,
                              0.5 + (double) spikeBlock * blockSize / rate,
                              [&] (int b, juce::AudioBuffer<float>& input)
                              {
                                  if (b == spikeBlock)
                                      input.setSample (0, 100, c.spike);
                              },
                              c.what);
    }
}

TEST (NonFiniteContainment, OneHugeSampleHoldsNoDynamicsStageOnAHotDesk)
{
    // The spiked channel at the most gain the desk gives it, both channels
    // through a compressing bus, every master stage in with its slowest
    // release: one sample must not hold a detector or envelope for seconds.
    constexpr double rate = 48000.0;
    constexpr int spikeBlock = 20;

    for (const float spike : { 1e25f, -3e38f })
    {
        auto engine = makeEngine (rate);
        auto twin = makeEngine (rate);

        for (auto* e : { engine.get(), twin.get() })
        {
            for (int c : { 0, 1 })
            {
                e->getConsoleModel().channels[c].route.set (false, 1);
            }

            setParameter (*e, "ch0_inputTrimDb", 18.0f);
            setParameter (*e, "ch0_preampTrim", 18.0f);
            setParameter (*e, "ch0_fader", 12.0f);
            setParameter (*e, "bus0_comp_bypass", 0.0f);
            setParameter (*e, "bus0_comp_threshold", -20.0f);
            setParameter (*e, "bus0_comp_release", 3.0f);   // 1.2 s
            setParameter (*e, "master_comp_bypass", 0.0f);
            setParameter (*e, "master_comp_threshold", -20.0f);
            setParameter (*e, "master_comp_release", 4.0f);   // 2 s
            setParameter (*e, "master_lim_bypass", 0.0f);
            setParameter (*e, "master_lim_threshold", -6.0f);
            setParameter (*e, "master_lim_release", 2.0f);    // slow
        }

        expectHeardAsTheTwin (*engine, *twin, rate, 0.5 + (double) (spikeBlock + 40) * blockSize / rate,
                              0.5 + (double) spikeBlock * blockSize / rate,
                              [&] (int b, juce::AudioBuffer<float>& input)
                              {
                                  if (b == spikeBlock)
                                      input.setSample (0, 100, spike);
                              },
                              "hot desk");
    }
}

TEST (NonFiniteContainment, HighShelfAboveTheNyquistFrequencyStaysStable)
{
    // At 22.05 and 24 kHz the 12 and 16 kHz shelf steps lie above the
    // Nyquist frequency. A +6 dB shelf up there barely touches the 1 kHz
    // tone, so the master must sound as with the shelf at 8 kHz.
    for (const double rate : { 22050.0, 24000.0 })
    {
        for (const float step : { 2.0f, 3.0f })
        {
            auto engine = makeEngine (rate);
            auto twin = makeEngine (rate);

            // The twin's shelf lies at 8 kHz, below the Nyquist frequency;
            // both shelves switch the colour stage in alike.
            for (auto* e : { engine.get(), twin.get() })
                setParameter (*e, "ch0_eq_high_gain", 6.0f);

            setParameter (*engine, "ch0_eq_high_freq", step);

            const auto what = juce::String (rate) + " Hz, step " + juce::String (step);
            expectHeardAsTheTwin (*engine, *twin, rate, 1.0, 0.3, [] (int, juce::AudioBuffer<float>&) {},
                                  what.toRawUTF8());

            EXPECT_TRUE (eventsWithCode (*engine, NAN_NUCLEAR_RESET).empty()) << what;
        }
    }
}

//==============================================================================
TEST (NonFiniteContainment, AStripGoneNonFiniteIsSilencedForOneBlockResetAndLoggedOnce)
{
    constexpr double rate = 48000.0;
    constexpr int poisonBlock = 30;

    // Each case puts a NaN into one strip's stage state, where it would stay
    // until the next preparation; the strip must be heard again within a
    // quarter of a second.
    struct Case
    {
        const char* what;
        std::function<void (ConsoleProcessor&)> setUp;
        std::function<void (ConsoleProcessor&)> poison;
        int stripCode;
    };

    const Case cases[] {
        { "channel 0", [] (ConsoleProcessor&) {},
          [] (ConsoleProcessor& e) { ConsoleProbe::opto (ConsoleProbe::channelSection (e), 0).dcLeft.y1 = notANumber; }, 0 },
        { "bus 3", [] (ConsoleProcessor& e) { e.getConsoleModel().channels[0].route.setBusMask (1 << 3); },
          [] (ConsoleProcessor& e) { ConsoleProbe::inputDcBlocker (ConsoleProbe::busSection (e), 3, 1).y1 = notANumber; }, 103 },
        { "aux return 2", [] (ConsoleProcessor& e) { setParameter (e, "ch0_aux2_on", 1.0f); setParameter (e, "ch0_aux2", 0.0f); },
          [] (ConsoleProcessor& e) { ConsoleProbe::inputDcBlocker (ConsoleProbe::auxReturnSection (e), 1, 0).y1 = notANumber; }, 51 },
        { "master", [] (ConsoleProcessor&) {},
          [] (ConsoleProcessor& e) { ConsoleProbe::limiter (ConsoleProbe::masterSection (e)).dc[0].y1 = notANumber; }, 200 },
        { "tape track 1", [] (ConsoleProcessor& e) { e.setChannelToTape (true); },
          [] (ConsoleProcessor& e) { e.getTapeDeck().tracks[0].magnetisation = notANumber; }, 300 },
    };

    for (const auto& c : cases)
    {
        auto engine = makeEngine (rate);
        auto twin = makeEngine (rate);

        for (auto* e : { engine.get(), twin.get() })
            c.setUp (*e);

        expectHeardAsTheTwin (*engine, *twin, rate, 0.5 + (double) (poisonBlock + 20) * blockSize / rate,
                              (double) (poisonBlock + 48) * blockSize / rate,
                              [&] (int b, juce::AudioBuffer<float>&)
                              {
                                  if (b == poisonBlock)
                                      c.poison (*engine);
                              },
                              c.what);

        const auto resets = eventsWithCode (*engine, NAN_NUCLEAR_RESET);
        ASSERT_EQ (resets.size(), 1u) << c.what;
        EXPECT_EQ (resets[0].a, c.stripCode) << c.what;
        EXPECT_TRUE (eventsWithCode (*twin, NAN_NUCLEAR_RESET).empty()) << c.what;
    }
}

TEST (NonFiniteContainment, TheOtherStripsPlayOnInTheBlockThatWasContained)
{
    constexpr double rate = 48000.0;
    auto engine = makeEngine (rate);
    auto twin = makeEngine (rate);

    // Channel 0 is routed nowhere (its meter still reads it); the master
    // hears channel 1 alone, sample for sample as on the twin.
    for (auto* e : { engine.get(), twin.get() })
        e->getConsoleModel().channels[0].route.setToMaster (false);

    juce::MidiBuffer midi;

    for (int b = 0; b < 40; ++b)
    {
        auto input = twoTones ((juce::int64) b * blockSize, rate);
        juce::AudioBuffer<float> twinInput (input);

        if (b == 30)
            ConsoleProbe::opto (ConsoleProbe::channelSection (*engine), 0).dcLeft.y1 = notANumber;

        engine->processBlock (input, midi);
        twin->processBlock (twinInput, midi);

        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_EQ (input.getSample (side, i), twinInput.getSample (side, i)) << "block " << b;
    }

    EXPECT_NEAR (engine->getMeterSnapshot().channelPeakL[0], twin->getMeterSnapshot().channelPeakL[0], 0.1f) << "channel 0 plays again";
    EXPECT_EQ (eventsWithCode (*engine, NAN_NUCLEAR_RESET).size(), 1u);
}
