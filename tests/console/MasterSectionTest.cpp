#include "console/ConsoleProcessor.h"
#include "console/MasterSection.h"
#include "support/TestEnvironment.h"
#include "support/EngineTestHelpers.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 256;
    constexpr int settleBlocks = 48;

    float toDb (float gain) { return 20.0f * std::log10 (gain); }

    /** Amplitude of the `hz` component of a channel, over whole periods. */
    float toneAmplitude (const juce::AudioBuffer<float>& buffer, int channel, double hz)
    {
        double re = 0.0, im = 0.0;
        const int n = buffer.getNumSamples();

        for (int i = 0; i < n; ++i)
        {
            const double phase = 2.0 * juce::MathConstants<double>::pi * hz * i / rate;
            re += buffer.getSample (channel, i) * std::cos (phase);
            im += buffer.getSample (channel, i) * std::sin (phase);
        }

        return (float) (2.0 * std::sqrt (re * re + im * im) / n);
    }

    class MasterSectionTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            engine->getUnitCharacter() = ConsoleUnitCharacter {};   // neutral desk
            engine->prepareToPlay (rate, blockSize);
        }

        void set (const juce::String& id, float value) { EngineTestHelpers::setParameter (*engine, id, value); }

        /** One block; every listed device input carries the tone at `value`. */
        juce::AudioBuffer<float> run (std::initializer_list<int> channels = {}, float value = 0.05f, int numChannels = 8)
        {
            auto buffer = EngineTestHelpers::toneBlock (numChannels, blockSize, channels, value, samplesSent);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
            return buffer;
        }

        juce::AudioBuffer<float> settle (std::initializer_list<int> channels = {}, float value = 0.05f)
        {
            for (int i = 0; i < settleBlocks; ++i)
                run (channels, value);

            return run (channels, value);
        }

        AuxReturnSection::Readings auxReturn (int r) const { return ConsoleProbe::auxReturnSection (*engine).readings (r); }
        MasterSection::Readings master() const { return ConsoleProbe::masterSection (*engine).readings(); }

        juce::int64 samplesSent = 0;
        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    };
}

//==============================================================================
TEST_F (MasterSectionTest, SilentReturnFollowsItsOpenSendsAndASoundingReturnPassesAtUnity)
{
    // Send on at -6 dB, but nothing plays: the gate stands at the send's gain.
    set ("ch3_aux1_on", 1.0f);
    set ("ch3_aux1", -6.0f);
    run();
    EXPECT_NEAR (auxReturn (0).level, std::exp (-6.0f * 0.115129255f), 1e-6f);
    EXPECT_EQ (auxReturn (1).level, 0.0f);

    // A send beyond the enabled channels does not count; one at +6 dB is clamped to 1.
    set ("ch3_aux1_on", 0.0f);
    set ("ch20_aux2_on", 1.0f);
    set ("ch20_aux2", 6.0f);
    set ("ch1_aux2_on", 1.0f);
    set ("ch1_aux2", 6.0f);
    for (int i = 0; i < 3; ++i)
        run();   // channel 3's send ramps out over 10 ms, and the gate with it
    EXPECT_EQ (auxReturn (0).level, 0.0f);
    EXPECT_EQ (auxReturn (1).level, 1.0f);

    // With signal the return passes at unity whatever the send levels.
    set ("ch1_aux2", -40.0f);
    run ({ 1 });
    EXPECT_EQ (auxReturn (1).level, 1.0f);
}

TEST_F (MasterSectionTest, AuxReturnFaderPanAndMute)
{
    engine->getConsoleModel().channels[0].route.setToMaster (false);
    set ("ch0_aux1_on", 1.0f);
    set ("ch0_aux1", 0.0f);
    set ("ch0_aux1_pre", 1.0f);

    settle ({ 0 });
    const float centreL = engine->getMeterSnapshot().auxPeakL[0];
    EXPECT_NEAR (centreL, engine->getMeterSnapshot().auxPeakR[0], 1e-4f);

    set ("aux1_fader", -10.0f);
    set ("aux1_pan", -100.0f);
    settle ({ 0 });
    EXPECT_NEAR (engine->getMeterSnapshot().auxPeakL[0], centreL - 10.0f + 3.0103f, 0.05f);
    EXPECT_LE (engine->getMeterSnapshot().auxPeakR[0], -100.0f);

    set ("aux1_mute", 1.0f);
    settle ({ 0 });
    EXPECT_LE (engine->getMeterSnapshot().auxPeakL[0], -100.0f);
}

TEST_F (MasterSectionTest, SummingAmplifierCountsTheSoundingSources)
{
    engine->getConsoleModel().channels[0].route.setBusMask (0b01);
    engine->getConsoleModel().channels[1].route.setBusMask (0b10);
    set ("ch2_aux1_on", 1.0f);
    set ("ch2_aux1", 0.0f);

    run();
    EXPECT_EQ (master().activeSources, 1);   // nothing sounds

    run ({ 0, 1, 2 });
    EXPECT_EQ (master().activeSources, 3);   // two buses and one return

    // A return that sounds on its right side only does not count.
    set ("ch2_pan", 100.0f);
    set ("aux1_pan", 100.0f);
    set ("ch2_aux1_pre", 0.0f);
    settle ({ 2 });
    EXPECT_EQ (master().activeSources, 1);
}

TEST_F (MasterSectionTest, DynamicsMetersRestAtZeroWhileTheirStageIsSwitchedOut)
{
    set ("master_comp_threshold", -40.0f);
    set ("master_lim_threshold", -20.0f);

    // Both stages in: a loud mix is compressed and limited.
    set ("master_comp_bypass", 0.0f);
    set ("master_lim_bypass", 0.0f);
    settle ({ 0, 1 }, 0.5f);
    EXPECT_LT (master().compressorGainReductionDb, -1.0f);
    EXPECT_LT (master().limiterGainReductionDb, -0.001f);

    // Switched out, the same mix shows no reduction on either meter, from
    // the first block on, although the detectors keep running.
    set ("master_comp_bypass", 1.0f);
    set ("master_lim_bypass", 1.0f);
    run ({ 0, 1 }, 0.5f);
    EXPECT_EQ (master().compressorGainReductionDb, 0.0f);
    EXPECT_EQ (master().limiterGainReductionDb, 0.0f);

    settle ({ 0, 1 }, 0.5f);
    EXPECT_EQ (master().compressorGainReductionDb, 0.0f);
    EXPECT_EQ (master().limiterGainReductionDb, 0.0f);

    // Back in, the reduction shows again.
    set ("master_comp_bypass", 0.0f);
    settle ({ 0, 1 }, 0.5f);
    EXPECT_LT (master().compressorGainReductionDb, -1.0f);
    EXPECT_EQ (master().limiterGainReductionDb, 0.0f);
}

TEST_F (MasterSectionTest, MutedMasterIsSilentAndLimiterReleaseIsRounded)
{
    set ("master_mute", 1.0f);
    // Cleared after the summing amplifier; only the dying tails of the
    // master's DC blockers remain.
    const auto out = settle ({ 0, 1 });
    EXPECT_LT (out.getMagnitude (0, 0, blockSize), 1e-12f);
    EXPECT_LT (out.getMagnitude (1, 0, blockSize), 1e-12f);

    set ("master_lim_release", 3.0f);
    run();
    EXPECT_EQ (master().limiterReleaseIndex, 3);
}

// The section alone: a tier change fades from the last block played into
// the new sound over 480 samples at 48 kHz.
TEST (MasterSectionAlone, QualityCrossfadeSpansTenMilliseconds)
{
    MasterSection master;
    master.prepare (rate, blockSize);

    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();

    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.25f, blockSize);

    master.runCrossfadeAndSafety (block, blockSize);   // the last block played: 0.25 throughout

    master.startQualityCrossfade();
    block.clear();
    master.runCrossfadeAndSafety (block, blockSize);   // the new sound is silence

    EXPECT_TRUE (master.readings().crossfading);
    EXPECT_NEAR (master.readings().crossfadePosition, (float) blockSize / 480.0f, 1e-5f);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_NEAR (block.getSample (ch, 0), 0.25f * (1.0f - 1.0f / 480.0f), 1e-5f) << ch;
        EXPECT_NEAR (block.getSample (ch, blockSize - 1), 0.25f * (1.0f - (float) blockSize / 480.0f), 1e-5f) << ch;
    }

    block.clear();
    master.runCrossfadeAndSafety (block, blockSize);

    EXPECT_FALSE (master.readings().crossfading);
    EXPECT_EQ (master.readings().crossfadePosition, 1.0f);
    EXPECT_EQ (block.getMagnitude (480 - blockSize, 2 * blockSize - 480), 0.0f);   // the new sound alone
}

TEST_F (MasterSectionTest, QualityCrossfadeFadesOnlyFromTheLastBlockPlayed)
{
    // A tier change right after a preparation, and after a block shorter than
    // the one it fades into: with silent inputs the fade has nothing but
    // silence to fade from. A loud tone played before the preparation, or
    // before the short block, must not come back.
    const auto quietAfterQualityChange = [this] (const char* what)
    {
        engine->setTapeQuality (2);

        for (int b = 0; b < 3; ++b)
        {
            const auto out = run();
            EXPECT_LT (out.getMagnitude (0, 0, blockSize), 1e-3f) << what << ": block " << b;
            EXPECT_LT (out.getMagnitude (1, 0, blockSize), 1e-3f) << what << ": block " << b;
        }
    };

    settle ({ 0, 1 }, 0.5f);
    engine->prepareToPlay (rate, blockSize);
    quietAfterQualityChange ("right after a preparation");

    // Half a second of short silent blocks lets every tail die away; the
    // samples of the last full (loud) block past their length are stale.
    settle ({ 0, 1 }, 0.5f);
    juce::MidiBuffer midi;

    for (int b = 0; b < 375; ++b)
    {
        juce::AudioBuffer<float> shortBlock (8, blockSize / 4);
        shortBlock.clear();
        engine->processBlock (shortBlock, midi);
    }

    quietAfterQualityChange ("after shorter blocks");
}

TEST_F (MasterSectionTest, OutputNeverExceedsFullScale)
{
    for (int c = 0; c < 8; ++c)
        set ("ch" + juce::String (c) + "_fader", 12.0f);

    set ("master_trim", 12.0f);

    for (int b = 0; b < 20; ++b)
    {
        const auto out = run ({ 0, 1, 2, 3, 4, 5, 6, 7 }, 1.0f);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_LE (std::abs (out.getSample (ch, i)), 1.0f) << b;
    }

    // Limiting still works after a non-finite value reached the limiter's envelope.
    ConsoleProbe::safetyEnvelope (ConsoleProbe::masterSection (*engine)) = std::numeric_limits<double>::quiet_NaN();
    const auto out = run ({ 0, 1 }, 1.0f);

    for (int i = 0; i < blockSize; ++i)
        ASSERT_LE (std::abs (out.getSample (0, i)), 1.0f);

    EXPECT_TRUE (std::isfinite (master().safetyEnvelope));
}

//==============================================================================
TEST_F (MasterSectionTest, FilesThroughBusesAndSendsReachTheOutputWithTheExpectedGains)
{
    // Channel 1 plays a 3 kHz file through bus 1 (fader -6 dB) to the left;
    // channel 2 the same tone straight to the master at -12 dB, panned
    // right; channel 3 a 1.5 kHz file only through a -10 dB post-fader send
    // to aux 1, whose centred return reaches both sides. Every
    // master stage is in: EQ, vari-mu and diode limiter switched in (flat,
    // thresholds at 0 dB), trim and pan at rest.
    const auto folder = TestEnvironment::freshFolder ("endToEnd");
    const auto writeTone = [&folder] (const juce::String& name, double hz)
    {
        const auto file = folder.getChildFile (name);
        juce::AudioBuffer<float> data (1, 96000);

        for (int i = 0; i < 96000; ++i)
            data.setSample (0, i, TestSignals::tone (0.05, i, rate, hz));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, 96000);
        return file;
    };

    engine->getAudioFileFormats().registerBasicFormats();
    engine->setStandaloneHost (true);
    engine->getTransport().sampleRate = rate;
    ASSERT_TRUE (engine->loadChannelFile (0, writeTone ("bus.wav", 3000.0).getFullPathName(), -1));
    ASSERT_TRUE (engine->loadChannelFile (1, writeTone ("direct.wav", 3000.0).getFullPathName(), -1));
    ASSERT_TRUE (engine->loadChannelFile (2, writeTone ("send.wav", 1500.0).getFullPathName(), -1));

    engine->getConsoleModel().channels[0].route.set (false, 0b1);
    engine->getConsoleModel().channels[2].route.setToMaster (false);
    set ("ch0_pan", -100.0f);
    set ("bus0_fader", -6.0f);
    set ("ch1_pan", 100.0f);
    set ("ch1_fader", -12.0f);
    set ("ch2_aux1_on", 1.0f);
    set ("ch2_aux1", -10.0f);

    for (const char* id : { "master_eq_bypass", "master_comp_bypass", "master_lim_bypass" })
        set (id, 0.0f);

    set ("master_comp_threshold", 0.0f);
    set ("master_lim_threshold", 0.0f);

    startTransport (engine->getTransport());
    juce::AudioBuffer<float> out;

    for (int i = 0; i < 2 * settleBlocks; ++i)
        out = run();

    // Each strip's meter holds its level after its fader. The summing
    // amplifier lifts small signals by g / tanh g, g = 1.06 + 0.08 sqrt (n / 8),
    // with n = 2 sounding sources here (bus 1 and aux 1).
    const float summingDb = toDb (1.1f / std::tanh (1.1f));
    const float busPath = engine->getMeterSnapshot().channelPeakL[0] - 6.0f + summingDb;
    const float directPath = engine->getMeterSnapshot().channelPeakL[1] + summingDb;
    // The post-fader send takes the channel's centred pan, and the centred
    // return pans once more: 3 dB down twice.
    const float sendPath = engine->getMeterSnapshot().channelPeakL[2] - 10.0f - 2.0f * 3.0103f + summingDb;
    constexpr float toleranceDb = 0.5f;

    EXPECT_NEAR (toDb (toneAmplitude (out, 0, 3000.0)), busPath, toleranceDb);
    EXPECT_NEAR (toDb (toneAmplitude (out, 1, 3000.0)), directPath, toleranceDb);
    EXPECT_NEAR (toDb (toneAmplitude (out, 0, 1500.0)), sendPath, toleranceDb);
    EXPECT_NEAR (toDb (toneAmplitude (out, 1, 1500.0)), sendPath, toleranceDb);
    EXPECT_NEAR (directPath, busPath - 6.0f, 0.1f);
}
