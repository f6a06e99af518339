/*
 * Checks ChannelSection's strips one at a time, outside the engine. The Strips fixture prepares
 * the section and every strip with one StripRest. Its run feeds one strip a block through
 * loadStrip, runMuteFaderAndSends and runPanAndRoutes, in that order, into eight bus buffers, a
 * master and two aux buffers, all cleared first. Other tests call countQuiet, skipSilentStrip,
 * resetStages and runDynamicsAndEq directly and inspect the strip's readings. Route words put the
 * master on bit 0 and bus b on bit b+1.
 */
#include "console/ChannelSection.h"
#include "support/TestSignals.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

/*  The 32 channel strips built alone, as the engine runs their steps: a
    unit's buffer loaded into a strip, then its mute, fader and aux sends,
    then its pan and routes into the buses and the master.
*/

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 16;   // every fader, send and route glide is through (85 ms)

    // A centred 0.25 tone therefore lands at about 0.25 × 0.7071 = 0.1768 on each side.
    const float centre = std::cos (juce::MathConstants<float>::pi / 4.0f);   // the equal-power pan's centre gain

    struct Strips
    {
        // The section is prepared before any strip, and every strip gets the same rest state, so
        // all 32 start alike.
        explicit Strips (const ChannelSection::StripRest& rest = {})
        {
            section->prepare (rate, blockSize);

            for (int c = 0; c < ChannelSection::numChannels; ++c)
                section->prepareStrip (c, rate, ChannelCharacter {}, rest);

            for (auto* buffer : outputs())
                buffer->setSize (2, blockSize);
        }

        // Buses 0 to 7, then the master, then the two aux buffers: 11 pointers, used to size and
        // clear them together.
        std::array<juce::AudioBuffer<float>*, 11> outputs()
        {
            return { &buses[0], &buses[1], &buses[2], &buses[3], &buses[4], &buses[5], &buses[6], &buses[7],
                     &master, &aux[0], &aux[1] };
        }

        /** One block of strip `c` from a tone at `level` on its unit's first
            side: its mute, fader and sends, then its pan and routes, into
            outputs cleared first. */
        void run (int c, float level, const ChannelSection::StripControls& controls, int routeWord)
        {
            for (auto* buffer : outputs())
                buffer->clear();

            // Resets the outputs of the sends call so that, after a block, a flag or peak gain
            // reflects only this block.
            auxActive[0] = auxActive[1] = false;
            auxPeakGain[0] = auxPeakGain[1] = 0.0f;

            auto& unit = section->unitBuffer (c);

            // Only the unit's first channel carries the tone, and samplesSent keeps its phase
            // continuous from block to block.
            for (int i = 0; i < blockSize; ++i)
                unit.setSample (0, i, TestSignals::tone (level, samplesSent + i));

            samplesSent += blockSize;

            section->loadStrip (c, unit, 0, blockSize);
            section->runMuteFaderAndSends (c, blockSize, controls, aux, auxActive, auxPeakGain);
            section->runPanAndRoutes (c, blockSize, controls.pan, routeWord, buses, master);
        }

        void settle (int c, float level, const ChannelSection::StripControls& controls, int routeWord)
        {
            for (int b = 0; b < settleBlocks; ++b)
                run (c, level, controls, routeWord);
        }

        std::unique_ptr<ChannelSection> section = std::make_unique<ChannelSection>();
        juce::AudioBuffer<float> buses[8], master, aux[2];
        bool auxActive[2] {};
        float auxPeakGain[2] {};
        juce::int64 samplesSent = 0;
    };

    constexpr int masterBit = 1;
    // For example, busBit (3) is 1 << 4 = 16, which is bus 4, and busBit (7) is 256, which is bus
    // 8.
    constexpr int busBit (int b) { return 1 << (b + 1); }
}

//==============================================================================
TEST (ChannelSection, APreparedStripStandsAtItsSwitchesWithoutAGlide)
{
    ChannelSection::StripRest rest;
    rest.inputTrimGain = 2.0f;
    rest.muted = true;
    rest.auxPre[0] = true;
    rest.auxSendGain[0] = 0.5;
    rest.routed[2] = rest.routed[8] = true;

    Strips strips;
    // The override is set before prepareStrip, so the check that it reads -1 shows that preparing
    // a strip clears it.
    strips.section->setRouteOverride (7, 5);
    strips.section->prepareStrip (7, rate, ChannelCharacter {}, rest);

    const auto r = strips.section->readings (7);
    EXPECT_EQ (r.inputTrimGain.getCurrentValue(), 2.0f);
    EXPECT_EQ (r.muteGain.getCurrentValue(), 0.0f);
    EXPECT_EQ (r.auxPre[0].current, 1.0);
    EXPECT_EQ (r.auxPre[1].current, 0.0);
    EXPECT_EQ (r.auxSend[0].current, 0.5);
    EXPECT_EQ (r.auxSend[1].current, 0.0);
    EXPECT_EQ (r.pan.getCurrentValue(), 0.0f);
    EXPECT_EQ (r.routeOverride, -1);
    EXPECT_EQ (r.quietSamples, 0);

    for (const auto* glide : { &r.inputTrimGain, &r.muteGain, &r.pan })
        EXPECT_FALSE (glide->isSmoothing());

    for (const auto& ramp : { r.auxPre[0], r.auxPre[1], r.auxSend[0], r.auxSend[1] })
        EXPECT_EQ (ramp.countdown, 0);

    for (int k = 0; k < ChannelSection::numRoutes; ++k)
    {
        // Route indices 0 to 7 are the buses and 8 is the master, so rest.routed[2] and [8] mean
        // bus 3 and the master.
        EXPECT_EQ (r.routeGain[k].getCurrentValue(), k == 2 || k == 8 ? 1.0f : 0.0f) << k;
        EXPECT_FALSE (r.routeGain[k].isSmoothing()) << k;
    }
}

TEST (ChannelSection, RoutesCarryThePannedStripToTheirBusesAndTheMasterOnly)
{
    // left and right are the pan law's gains, so a routed output should read 0.25 times each of
    // them and every unrouted output 0.
    const struct { const char* what; int routeWord; float pan; float left; float right; } cases[] {
        { "master, centred", masterBit, 0.0f, centre, centre },
        { "bus 4, hard left", busBit (3), -100.0f, 1.0f, 0.0f },
        { "buses 1 and 8 and the master, hard right", busBit (0) | busBit (7) | masterBit, 100.0f, 0.0f, 1.0f },
        { "nowhere", 0, 0.0f, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        Strips strips;
        ChannelSection::StripControls controls;
        controls.pan = controls.sendPan = c.pan;
        strips.settle (3, 0.25f, controls, c.routeWord);

        for (int k = 0; k < ChannelSection::numRoutes; ++k)
        {
            // Maps route index k onto the route word: k below 8 tests busBit (k), and k = 8 tests
            // the master bit.
            const bool routed = k < 8 ? (c.routeWord & busBit (k)) != 0 : (c.routeWord & masterBit) != 0;
            const auto& out = k < 8 ? strips.buses[k] : strips.master;

            EXPECT_NEAR (TestSignals::amplitude (out, 0), routed ? 0.25f * c.left : 0.0f, 1e-4f) << c.what << ", route " << k;
            EXPECT_NEAR (TestSignals::amplitude (out, 1), routed ? 0.25f * c.right : 0.0f, 1e-4f) << c.what << ", route " << k;
        }
    }
}

TEST (ChannelSection, TheFaderSetsThePostFaderSendAndLeavesThePreFaderSendAlone)
{
    // -20 dB is a gain of 0.1, so the post-fader send is 0.25 × 0.1 × centre. The pre-fader send
    // is 0.25 on both sides, with neither fader nor pan applied.
    const struct { const char* what; bool pre; float faderDb; float send; } cases[] {
        { "post-fader, fader at 0 dB", false, 0.0f, 0.25f * centre },
        { "post-fader, fader at -20 dB", false, -20.0f, 0.025f * centre },
        { "pre-fader, fader at -20 dB", true, -20.0f, 0.25f },
    };

    for (const auto& c : cases)
    {
        ChannelSection::StripRest rest;
        rest.auxPre[1] = c.pre;
        Strips strips (rest);

        ChannelSection::StripControls controls;
        controls.faderDb = c.faderDb;
        controls.auxOn[1] = true;
        controls.auxPre[1] = c.pre;
        controls.auxDb[1] = 0.0f;
        strips.settle (5, 0.25f, controls, masterBit);

        EXPECT_NEAR (TestSignals::amplitude (strips.aux[1], 0), c.send, 1e-4f) << c.what;
        EXPECT_NEAR (TestSignals::amplitude (strips.aux[1], 1), c.send, 1e-4f) << c.what;
        EXPECT_EQ (TestSignals::amplitude (strips.aux[0], 0), 0.0f) << c.what;   // the other send is off
        EXPECT_TRUE (strips.auxActive[1]) << c.what;
        EXPECT_FALSE (strips.auxActive[0]) << c.what;
        // A send at 0 dB gives a peak gain of exactly 1.
        EXPECT_EQ (strips.auxPeakGain[1], 1.0f) << c.what;
        EXPECT_NEAR (TestSignals::amplitude (strips.master, 0), 0.25f * centre * juce::Decibels::decibelsToGain (c.faderDb),
                     1e-4f) << c.what;
    }
}

TEST (ChannelSection, EachSideOfALinkedPairSendsToItsOwnSideOnly)
{
    for (int c : { 8, 9 })
    {
        Strips strips;
        ChannelSection::StripControls controls;
        controls.linked = true;
        controls.auxOn[0] = true;
        strips.settle (c, 0.25f, controls, masterBit);

        // c & 1 is 0 for strip 8 and 1 for strip 9, so the even strip should reach only aux side 0
        // and the odd strip only side 1.
        const int own = c & 1;
        EXPECT_NEAR (TestSignals::amplitude (strips.aux[0], own), 0.25f, 1e-4f) << c;
        EXPECT_EQ (TestSignals::amplitude (strips.aux[0], 1 - own), 0.0f) << c;
    }
}

TEST (ChannelSection, AClosedStripFadesOutAndItsSendsStop)
{
    Strips strips;
    ChannelSection::StripControls controls;
    controls.auxOn[0] = true;
    strips.settle (0, 0.25f, controls, masterBit);
    ASSERT_GT (TestSignals::amplitude (strips.master, 0), 0.1f);

    controls.open = false;
    strips.run (0, 0.25f, controls, masterBit);
    // One block after closing, the master lies strictly between full level (0.25 × 0.7071) and
    // zero.
    EXPECT_LT (TestSignals::amplitude (strips.master, 0), 0.25f * centre);   // fading, not cut
    EXPECT_GT (TestSignals::amplitude (strips.master, 0), 0.0f);

    strips.settle (0, 0.25f, controls, masterBit);
    EXPECT_EQ (TestSignals::amplitude (strips.master, 0), 0.0f);
    EXPECT_EQ (TestSignals::amplitude (strips.aux[0], 0), 0.0f);
    EXPECT_FALSE (strips.auxActive[0]);
    // Once settled, both mute gain and fader stand at exactly 0, not just near it.
    EXPECT_EQ (strips.section->readings (0).muteGain.getCurrentValue(), 0.0f);
    EXPECT_EQ (strips.section->readings (0).fader.current, 0.0);
}

TEST (ChannelSection, AStripQuietForASecondStopsUntilItsUnitSoundsAgain)
{
    Strips strips;
    const int blocksInASecond = (int) rate / blockSize;   // 187.5: the 188th block makes the second

    for (int b = 0; b < blocksInASecond; ++b)
        ASSERT_TRUE (strips.section->countQuiet (4, 5, true, blockSize)) << b;

    EXPECT_FALSE (strips.section->countQuiet (4, 5, true, blockSize));
    // 188 blocks × 256 = 48128 samples, the first count at or above 48000 at this rate.
    EXPECT_EQ (strips.section->readings (5).quietSamples, (blocksInASecond + 1) * blockSize);   // the pair counts as one

    // Passing false for the third argument, where the preceding calls passed true, clears both
    // counts to 0 and lets the strip run again.
    EXPECT_TRUE (strips.section->countQuiet (4, 5, false, blockSize));
    EXPECT_EQ (strips.section->readings (4).quietSamples, 0);
    EXPECT_EQ (strips.section->readings (5).quietSamples, 0);
}

TEST (ChannelSection, ASkippedStripGlidesOnToWhereItsControlsPutIt)
{
    Strips strips;
    ChannelSection::StripControls controls;
    controls.faderDb = -6.0f;
    controls.pan = 40.0f;
    controls.auxPre[0] = true;

    // 5 ms is 240 samples at 48 kHz, so after a 100-sample skip the fader glide still has a
    // countdown left.
    strips.section->skipSilentStrip (2, 100, controls);
    EXPECT_GT (strips.section->readings (2).fader.countdown, 0);   // the fader glides over 5 ms

    // 20 blocks are 5120 samples, longer than any glide, so every reading should stand at its
    // target.
    strips.section->skipSilentStrip (2, 20 * blockSize, controls);

    const auto r = strips.section->readings (2);
    // -6 dB is a gain of about 0.501.
    EXPECT_NEAR (r.fader.current, juce::Decibels::decibelsToGain (-6.0), 1e-6);
    EXPECT_EQ (r.pan.getCurrentValue(), 40.0f);
    EXPECT_EQ (r.auxPre[0].current, 1.0);
    EXPECT_EQ (r.muteGain.getCurrentValue(), 1.0f);

    controls.open = false;
    // A closed strip, even while skipped, takes fader and mute to 0 within the skip.
    strips.section->skipSilentStrip (2, 20 * blockSize, controls);
    EXPECT_EQ (strips.section->readings (2).fader.current, 0.0);
    EXPECT_EQ (strips.section->readings (2).muteGain.getCurrentValue(), 0.0f);
}

TEST (ChannelSection, AStripWhoseStagesWentNonFinitePlaysCleanOnceReset)
{
    Strips strips;
    const ParameterCache unbound;   // every control at 0
    // One strip, 6, serves as both the audio channel and the parameter channel, and the count
    // passed is 1.
    const int channels[] { 6 }, parameterChannels[] { 6 };

    auto& strip = strips.section->stripBuffer (6);

    const auto runCore = [&] (float sample)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (strip.getWritePointer (ch), sample, blockSize);

        strips.section->runDynamicsAndEq (channels, parameterChannels, 1, blockSize, unbound);
    };

    const auto isFinite = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                if (! std::isfinite (strip.getSample (ch, i)))
                    return false;

        return true;
    };

    runCore (std::numeric_limits<float>::quiet_NaN());
    // A clean input after the NaN block still comes out non-finite, which shows the fault is held
    // in the stages' state, not in the input.
    runCore (0.1f);
    ASSERT_FALSE (isFinite());   // the stages hold the fault

    // Only the reset stages of strip 6 are cleared, and the next clean block must then come out
    // finite.
    strips.section->resetStages (6);
    runCore (0.1f);
    EXPECT_TRUE (isFinite());
}
