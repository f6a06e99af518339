/*
 * Checks what ConsoleProcessor::prepareToPlay sets up: the rate and preparation events it logs,
 * the parameter cache and override index it builds, and ramp lengths derived from the sample rate.
 * It also covers starting values that snap to parameter and routing state without fades, insert
 * preparation, buffer sizes, tape machine setup and serial handling, unit tolerances handed to the
 * stages, and cleared envelopes. Each test takes a fresh engine from the fixture, sets parameters
 * or model fields, calls prepareToPlay (sometimes several times) and inspects the results through
 * ConsoleProbe, the insert racks and the event log. The stepsToReach helpers turn a smoother's or
 * ramp's length into a sample count the tests can compare with the rate.
 */
#include "console/ConsoleProcessor.h"
#include "support/EngineTestHelpers.h"
#include "support/FakePluginInstance.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
    using EngineTestHelpers::eventsWithCode;

    using EngineTestHelpers::setParameter;

    /** Samples a smoother needs to reach a new target. */
    int stepsToReach (juce::SmoothedValue<float> smoother, float target)
    {
        // The smoother arrives by value, so setting a target and stepping it here leaves the
        // engine's own smoother as it was; samples are counted until isSmoothing reports done, and
        // the 1,000,000 cap ends the count if it never settles.
        smoother.setTargetValue (target);
        int steps = 0;

        while (smoother.isSmoothing() && steps < 1000000)
        {
            smoother.getNextValue();
            ++steps;
        }

        return steps;
    }

    int stepsToReach (LinearRamp ramp, double target)
    {
        // Counts the same way for a LinearRamp copy, but stops only when current equals the target
        // exactly, so a ramp that lands slightly off runs to the cap.
        ramp.setTarget (target);
        int steps = 0;

        while (ramp.current != target && steps < 1000000)
        {
            ramp.getNextValue();
            ++steps;
        }

        return steps;
    }

    class EnginePreparationTest : public ::testing::Test
    {
    protected:
        // Members are destroyed in reverse order of declaration, so declaring the logs before the
        // engine keeps them alive while the engine's destructor deletes instances that still write
        // to them.
        FakePluginInstance::Log channelLog, masterLog;   // outlive the engine that deletes the instances
        std::unique_ptr<ConsoleProcessor> engine = std::make_unique<ConsoleProcessor>();
    };
}

//==============================================================================
TEST_F (EnginePreparationTest, LogsRateChangesAndEveryPreparation)
{
    engine->prepareToPlay (48000.0, 256);

    // The engine starts out at 44100 Hz, so the first preparation at 48 kHz is a change.
    auto rateChanges = eventsWithCode (*engine, RATE_CHANGED);
    ASSERT_EQ (rateChanges.size(), 1u);
    // Rates are logged in units of 100 Hz, with a as the new rate and b as the old one, so 48000
    // after 44100 gives 480 and 441.
    EXPECT_EQ (rateChanges[0].a, 480);
    EXPECT_EQ (rateChanges[0].b, 441);

    auto prepared = eventsWithCode (*engine, PREPARED);
    ASSERT_EQ (prepared.size(), 1u);
    // PREPARED carries the rate in the same units in a and the block size in b, and one entry is
    // logged on every call.
    EXPECT_EQ (prepared[0].a, 480);
    EXPECT_EQ (prepared[0].b, 256);

    // A new block size at the same rate logs a preparation but no rate change.
    engine->prepareToPlay (48000.0, 512);
    EXPECT_EQ (eventsWithCode (*engine, RATE_CHANGED).size(), 1u);
    prepared = eventsWithCode (*engine, PREPARED);
    ASSERT_EQ (prepared.size(), 2u);
    EXPECT_EQ (prepared[1].b, 512);

    // The second change is measured from the last prepared rate: 96000 after 48000 gives a of 960
    // and b of 480.
    engine->prepareToPlay (96000.0, 512);
    rateChanges = eventsWithCode (*engine, RATE_CHANGED);
    ASSERT_EQ (rateChanges.size(), 2u);
    EXPECT_EQ (rateChanges[1].a, 960);
    EXPECT_EQ (rateChanges[1].b, 480);

    EXPECT_DOUBLE_EQ (ConsoleProbe::sampleRate (*engine), 96000.0);
    EXPECT_EQ (ConsoleProbe::blockSize (*engine), 512);
}

TEST_F (EnginePreparationTest, FirstPreparationAtTheConstructionRateIsNoRateChange)
{
    // Preparing at the rate the engine was built with logs PREPARED but no RATE_CHANGED.
    engine->prepareToPlay (44100.0, 512);
    EXPECT_TRUE (eventsWithCode (*engine, RATE_CHANGED).empty());
    EXPECT_EQ (eventsWithCode (*engine, PREPARED).size(), 1u);
}

TEST_F (EnginePreparationTest, StandaloneHostMovesThePlayHeadToTheNewRate)
{
    engine->prepareToPlay (48000.0, 256);
    // Without the standalone flag the transport keeps 44100 whatever rate is prepared; once the
    // flag is set, preparing at 96000 moves it.
    EXPECT_DOUBLE_EQ (engine->getTransport().sampleRate.load(), 44100.0);

    engine->setStandaloneHost (true);
    engine->prepareToPlay (96000.0, 256);
    EXPECT_DOUBLE_EQ (engine->getTransport().sampleRate.load(), 96000.0);
}

//==============================================================================
TEST_F (EnginePreparationTest, ParameterCacheFollowsEachStripKindsOwnOrder)
{
    engine->prepareToPlay (48000.0, 256);

    // Layout traced from the cases: each channel takes 29 entries (ch1 starts at 29, and
    // ch31_ins7_bypass is 31 × 29 + 28 = 927). The buses start at 928 with 25 each
    // (bus7_ins3_bypass is 928 + 7 × 25 + 24 = 1127), aux returns 1 and 2 take 7 each from 1128,
    // and the master block starts at 1142.
    const struct { int index; const char* id; } cases[] {
        { 0, "ch0_inputTrimDb" },       { 1, "ch0_fader" },          { 11, "ch0_preampMode" },
        { 20, "ch0_eq_high_gain" },     { 21, "ch0_ins0_bypass" },   { 28, "ch0_ins7_bypass" },
        { 29, "ch1_inputTrimDb" },      { 927, "ch31_ins7_bypass" },
        { 928, "bus0_fader" },          { 931, "bus0_panL" },        { 940, "bus0_eq_bypass" },
        { 941, "bus0_comp_bypass" },    { 948, "bus0_comp_sc_hpf" }, { 949, "bus0_ins0_bypass" },
        { 953, "bus1_fader" },          { 1127, "bus7_ins3_bypass" },
        { 1128, "aux1_fader" },         { 1130, "aux1_pan" },        { 1131, "aux1_ins0_bypass" },
        { 1135, "aux2_fader" },         { 1141, "aux2_ins3_bypass" },
        { 1142, "master_trim" },        { 1153, "master_eq_bypass" }, { 1156, "master_comp_drive" },
        { 1162, "master_lim_bypass" },  { 1165, "master_lim_release" }, { 1166, "master_ins0_bypass" },
        { 1169, "master_ins3_bypass" },
    };

    for (const auto& c : cases)
    {
        // Each cache slot must hold the very atomic the parameter tree returns for that id, so
        // reads through the cache see the tree's live value.
        auto* expected = engine->getParameterState().getRawParameterValue (c.id);
        ASSERT_NE (expected, nullptr) << c.id;
        EXPECT_EQ (ConsoleProbe::parameterCache (*engine).values[c.index], expected) << c.index << " " << c.id;
    }

    // Every entry is bound to a distinct parameter of the tree.
    std::set<std::atomic<float>*> distinct;

    // Every slot is filled and no atomic appears twice, so the set's size equals
    // ParameterCache::size.
    for (auto* handle : ConsoleProbe::parameterCache (*engine).values)
    {
        EXPECT_NE (handle, nullptr);
        distinct.insert (handle);
    }

    EXPECT_EQ (distinct.size(), (size_t) ParameterCache::size);
}

TEST_F (EnginePreparationTest, ParameterCacheReadsTheLiveValues)
{
    engine->prepareToPlay (48000.0, 256);
    setParameter (*engine, "bus3_comp_ratio", 2.0f);   // a choice: the raw value is its index
    setParameter (*engine, "ch5_mute", 1.0f);

    // Reads go through the cached atomic, so a value set after preparation shows at once; a null
    // handle reads as 0 and as off.
    EXPECT_FLOAT_EQ (readParameterValue (ConsoleProbe::parameterCache (*engine).bus (3, ParameterCache::busCompRatio)), 2.0f);
    EXPECT_TRUE (isParameterOn (ConsoleProbe::parameterCache (*engine).channel (5, ParameterCache::chMute)));
    EXPECT_FALSE (isParameterOn (ConsoleProbe::parameterCache (*engine).channel (4, ParameterCache::chMute)));
    EXPECT_EQ (readParameterValue (nullptr), 0.0f);
    EXPECT_FALSE (isParameterOn (nullptr));
}

TEST_F (EnginePreparationTest, OverrideIndexCoversFadersPansAndSends)
{
    engine->prepareToPlay (48000.0, 256);

    // Override indices run in blocks: faders for 32 channels, 8 buses, 2 aux returns and the
    // master trim at 0–42, channel pans at 43–74, bus left pans at 75–82 and right pans at 83–90,
    // aux pans at 91–92, master pans at 93–94, then aux 1 sends at 95–126 and aux 2 sends at
    // 127–158.
    const struct { const char* id; int index; } cases[] {
        { "ch0_fader", 0 },     { "ch31_fader", 31 },   { "bus0_fader", 32 },  { "bus7_fader", 39 },
        { "aux1_fader", 40 },   { "aux2_fader", 41 },   { "master_trim", 42 }, { "ch0_pan", 43 },
        { "ch31_pan", 74 },     { "bus0_panL", 75 },    { "bus7_panL", 82 },   { "bus0_panR", 83 },
        { "bus7_panR", 90 },    { "aux1_pan", 91 },     { "aux2_pan", 92 },    { "master_panL", 93 },
        { "master_panR", 94 },  { "ch0_aux1", 95 },     { "ch31_aux1", 126 },  { "ch0_aux2", 127 },
        { "ch31_aux2", 158 },
    };

    for (const auto& c : cases)
    {
        auto found = ConsoleProbe::overrideIndex (*engine).find (c.id);
        ASSERT_NE (found, ConsoleProbe::overrideIndex (*engine).end()) << c.id;
        EXPECT_EQ (found->second, c.index) << c.id;
    }

    // 159 ids, one per entry of the override table.
    std::set<int> indices;

    for (const auto& [id, index] : ConsoleProbe::overrideIndex (*engine))
        indices.insert (index);

    // A map and an index set both of size 159, with ends at 0 and 158, mean the indices are
    // distinct and leave no gap.
    EXPECT_EQ (ConsoleProbe::overrideIndex (*engine).size(), 159u);
    EXPECT_EQ (indices.size(), 159u);
    EXPECT_EQ (*indices.begin(), 0);
    EXPECT_EQ (*indices.rbegin(), 158);
}

TEST_F (EnginePreparationTest, ClearsTheOverridesAndMarksEveryPluginValueUnapplied)
{
    // Stale override state and applied plugin values are planted before preparing, to show that
    // prepareToPlay wipes them.
    ConsoleProbe::overrideValues (*engine)[7] = 0.5f;
    ConsoleProbe::overrideActive (*engine)[7] = true;
    ConsoleProbe::insertLastApplied (*engine)[299][255] = 0.25f;
    ConsoleProbe::insertLastApplied (*engine)[0][0] = 0.75f;

    engine->prepareToPlay (48000.0, 256);

    for (int i = 0; i < 159; ++i)
    {
        EXPECT_EQ (ConsoleProbe::overrideValues (*engine)[i], 0.0f);
        EXPECT_FALSE (ConsoleProbe::overrideActive (*engine)[i]);
    }

    // -1e9 is the marker for an unapplied value, and every entry must carry it after preparation.
    for (auto& slot : ConsoleProbe::insertLastApplied (*engine))
        for (auto value : slot)
            ASSERT_EQ (value, -1e9f);
}

//==============================================================================
TEST_F (EnginePreparationTest, RampLengthsFollowTheRate)
{
    // Lengths are whole samples taken from fixed times. Faders take 5 ms (44100 × 0.005 = 220.5,
    // kept as 220; 48000 gives 240). Sends, bypasses and mutes take 10 ms (441 and 480), and input
    // trim and route changes take 20 ms (882 and 960).
    const struct { double rate; int fader; int send; int bypass; int mute; int trim; int route; } cases[] {
        { 44100.0, 220, 441, 441, 441, 882, 882 },
        { 48000.0, 240, 480, 480, 480, 960, 960 },
    };

    for (const auto& c : cases)
    {
        engine->prepareToPlay (c.rate, 256);

        EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (0).fader.steps, c.fader) << c.rate;
        EXPECT_EQ (ConsoleProbe::busSection (*engine).readings (7).faderRampSteps, c.fader) << c.rate;
        EXPECT_EQ (ConsoleProbe::auxReturnSection (*engine).readings (1).faderRampSteps, c.fader) << c.rate;
        EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().trimRampSteps, c.fader) << c.rate;
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (3).auxSend[0].steps, c.send) << c.rate;
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (3).auxPre[1].steps, c.send) << c.rate;
        EXPECT_EQ (engine->insertRacks().readings (InsertLocationType::channel, 0, 0).bypass->length, c.bypass) << c.rate;
        EXPECT_EQ (engine->insertRacks().readings (InsertLocationType::master, 0, 3).bypass->length, c.bypass) << c.rate;

        // Mute, trim and route lengths live inside their smoothers, so they are measured by
        // stepping copies to a new target; the aux send is a LinearRamp and uses the other
        // overload.
        EXPECT_EQ (stepsToReach (ConsoleProbe::channelSection (*engine).readings (2).muteGain, 0.0f), c.mute) << c.rate;
        EXPECT_EQ (stepsToReach (ConsoleProbe::channelSection (*engine).readings (2).inputTrimGain, 2.0f), c.trim) << c.rate;
        EXPECT_EQ (stepsToReach (ConsoleProbe::channelSection (*engine).readings (2).routeGain[8], 0.0f), c.route) << c.rate;
        EXPECT_EQ (stepsToReach (ConsoleProbe::channelSection (*engine).readings (4).auxSend[0], 0.5), c.send) << c.rate;
    }
}

TEST_F (EnginePreparationTest, SwitchesRoutesAndMutesStartAtTheirValuesWithoutFades)
{
    // Parameters and routes are set before the first preparation, so each gain must start at its
    // value instead of fading from a default.
    setParameter (*engine, "ch3_mute", 1.0f);
    setParameter (*engine, "bus2_mute", 1.0f);
    setParameter (*engine, "master_mute", 1.0f);
    setParameter (*engine, "ch1_aux1_pre", 1.0f);
    setParameter (*engine, "ch1_aux1_on", 1.0f);
    setParameter (*engine, "ch1_aux1", -6.0f);
    setParameter (*engine, "ch1_aux2_on", 1.0f);
    setParameter (*engine, "ch1_aux2", -60.0f);   // on, but at the bottom of its travel
    setParameter (*engine, "ch1_inputTrimDb", 6.0f);

    // Channel 0's mask 0b101 selects routes 0 and 2, and bus 4's mask 0b110000 selects routes 4
    // and 5 while the bus also goes to master.
    engine->getConsoleModel().channels[0].route.set (false, 0b00000101);
    engine->getConsoleModel().buses[4].route.setBusMask (0b00110000);   // bus 5 also names itself
    engine->getConsoleModel().buses[4].route.setToMaster (true);

    engine->prepareToPlay (48000.0, 256);

    // Muted strips start at gain 0 with no fade under way; unmuted channel 2 and bus 1 sit at 1.
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (3).muteGain.getCurrentValue(), 0.0f);
    EXPECT_FALSE (ConsoleProbe::channelSection (*engine).readings (3).muteGain.isSmoothing());
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (2).muteGain.getCurrentValue(), 1.0f);
    const auto& buses = ConsoleProbe::busSection (*engine);
    EXPECT_EQ (buses.readings (2).muteGain, 0.0f);
    EXPECT_EQ (buses.readings (1).muteGain, 1.0f);
    EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().muteGain, 0.0f);

    // The pre-fader switch and the send level are LinearRamps that land on their values with no
    // countdown. A send at -6 dB becomes 10^(-6/20) ≈ 0.501, while a send at -60 dB or one
    // switched off reads as 0.
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).auxPre[0].current, 1.0);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).auxPre[0].countdown, 0);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).auxPre[1].current, 0.0);
    EXPECT_NEAR (ConsoleProbe::channelSection (*engine).readings (1).auxSend[0].current, std::pow (10.0, -6.0 / 20.0), 1e-6);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).auxSend[0].countdown, 0);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (1).auxSend[1].current, 0.0);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (0).auxSend[0].current, 0.0);   // send switched off
    // A 6 dB input trim starts at 10^(6/20) ≈ 1.995 with no smoothing under way.
    EXPECT_NEAR (ConsoleProbe::channelSection (*engine).readings (1).inputTrimGain.getCurrentValue(), std::pow (10.0, 6.0 / 20.0), 1e-5);
    EXPECT_FALSE (ConsoleProbe::channelSection (*engine).readings (1).inputTrimGain.isSmoothing());

    // Indices 0–7 are bus routes and index 8 is the master route, as the bus's setToMaster shows
    // below; the channel's mask gives 1 at indices 0 and 2.
    const float channelRoutes[9] { 1, 0, 1, 0, 0, 0, 0, 0, 0 };

    for (int k = 0; k < 9; ++k)
    {
        EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (0).routeGain[k].getCurrentValue(), channelRoutes[k]) << k;
        EXPECT_FALSE (ConsoleProbe::channelSection (*engine).readings (0).routeGain[k].isSmoothing()) << k;
    }

    // Bus 4 keeps route 5 and master, but route 4 is its own and stays 0 even though the mask sets
    // it, so the bus does not feed itself.
    const float busRoutes[9] { 0, 0, 0, 0, 0, 1, 0, 0, 1 };

    for (int k = 0; k < 9; ++k)
        EXPECT_EQ (buses.readings (4).routeGain[k], busRoutes[k]) << k;

    // A value of -1 means no route override is active after preparation.
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).routeOverride (0), -1);
    EXPECT_EQ (buses.readings (4).routeOverride, -1);

    // Bus and master pans default to hard left and hard right (-100 and 100), and an untouched
    // channel pan starts at centre.
    EXPECT_EQ (buses.readings (0).panL, -100.0f);
    EXPECT_EQ (buses.readings (0).panR, 100.0f);
    EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().panL, -100.0f);
    EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().panR, 100.0f);
    EXPECT_EQ (ConsoleProbe::channelSection (*engine).readings (9).pan.getCurrentValue(), 0.0f);
}

TEST_F (EnginePreparationTest, BypassedInsertSlotsStartFullyBypassed)
{
    // Bypass is set on one slot of each strip kind before preparing, so each slot must start fully
    // bypassed rather than ramping.
    setParameter (*engine, "ch0_ins2_bypass", 1.0f);
    setParameter (*engine, "bus1_ins0_bypass", 1.0f);
    setParameter (*engine, "aux2_ins3_bypass", 1.0f);
    setParameter (*engine, "master_ins3_bypass", 1.0f);

    engine->prepareToPlay (48000.0, 256);

    const auto bypassOf = [this] (InsertLocationType kind, int strip, int slot)
    {
        return *engine->insertRacks().readings (kind, strip, slot).bypass;
    };

    const struct { InsertLocationType kind; int strip, slot; } bypassed[] {
        { InsertLocationType::channel, 0, 2 }, { InsertLocationType::bus, 1, 0 },
        { InsertLocationType::auxReturn, 1, 3 }, { InsertLocationType::master, 0, 3 },
    }, heard[] {
        { InsertLocationType::channel, 0, 0 }, { InsertLocationType::channel, 0, 3 }, { InsertLocationType::bus, 0, 0 },
        { InsertLocationType::auxReturn, 0, 0 }, { InsertLocationType::master, 0, 0 },
    };

    for (const auto& s : bypassed)
    {
        // A bypassed slot's crossfade sits at 1 with target 1 and nothing remaining; the slots
        // left on sit at 0.
        EXPECT_EQ (bypassOf (s.kind, s.strip, s.slot).current, 1.0) << (int) s.kind << s.strip << s.slot;
        EXPECT_EQ (bypassOf (s.kind, s.strip, s.slot).target, 1.0) << (int) s.kind << s.strip << s.slot;
        EXPECT_EQ (bypassOf (s.kind, s.strip, s.slot).remaining, 0) << (int) s.kind << s.strip << s.slot;
    }

    for (const auto& s : heard)
        EXPECT_EQ (bypassOf (s.kind, s.strip, s.slot).current, 0.0) << (int) s.kind << s.strip << s.slot;

    // Switching it off and preparing again snaps it back in.
    setParameter (*engine, "ch0_ins2_bypass", 0.0f);
    engine->prepareToPlay (48000.0, 256);
    // Preparing again drops the bypass straight to 0 with no ramp remaining.
    EXPECT_EQ (engine->insertRacks().readings (InsertLocationType::channel, 0, 2).bypass->current, 0.0);
    EXPECT_EQ (engine->insertRacks().readings (InsertLocationType::channel, 0, 2).bypass->remaining, 0);
}

TEST_F (EnginePreparationTest, HostedInsertsArePreparedAtTheEnginesRateAndBlockSize)
{
    // The slots own the fake instances, while the logs the fakes write to live in the fixture.
    engine->channelInsertSlots()[4][1].instance = std::make_unique<FakePluginInstance> (channelLog);
    engine->masterInsertSlots()[2].instance = std::make_unique<FakePluginInstance> (masterLog);

    engine->prepareToPlay (48000.0, 256);

    for (auto* log : { &channelLog, &masterLog })
    {
        // Each hosted insert gets exactly one prepare call carrying the engine's rate and block
        // size, and afterwards the instance reports them.
        EXPECT_EQ (log->prepareCalls, 1);
        EXPECT_DOUBLE_EQ (log->preparedRate, 48000.0);
        EXPECT_EQ (log->preparedBlockSize, 256);
    }

    EXPECT_DOUBLE_EQ (engine->channelInsertSlots()[4][1].instance->getSampleRate(), 48000.0);
    EXPECT_EQ (engine->masterInsertSlots()[2].instance->getBlockSize(), 256);
}

TEST_F (EnginePreparationTest, SizesEveryBuffer)
{
    // A block size of 300 makes each buffer's length traceable to this call.
    engine->prepareToPlay (48000.0, 300);

    using Buffers = std::initializer_list<const juce::AudioBuffer<float>*>;

    for (const auto* buffer : Buffers { &ConsoleProbe::channelSection (*engine).preFaderTap(), &ConsoleProbe::channelSection (*engine).unitBuffer (0), &ConsoleProbe::channelSection (*engine).unitBuffer (31),
                          &ConsoleProbe::channelSection (*engine).stripBuffer (0), &ConsoleProbe::channelSection (*engine).stripBuffer (31), &ConsoleProbe::masterSection (*engine).buffer(),
                          &ConsoleProbe::busSection (*engine).buffer (0), &ConsoleProbe::busSection (*engine).buffer (7), &ConsoleProbe::auxReturnSection (*engine).buffer (1),
                          &ConsoleProbe::masterSection (*engine).lastBlock(), &engine->insertRacks().dryBuffer() })
    {
        EXPECT_EQ (buffer->getNumChannels(), 2);
        EXPECT_EQ (buffer->getNumSamples(), 300);
    }

    // The tape track buffer and the crosstalk scratch have 16 entries, and the master dynamics dry
    // buffers match the block size.
    EXPECT_EQ (ConsoleProbe::tapeTrackBuffer (*engine).getNumChannels(), 16);
    EXPECT_EQ (ConsoleProbe::tapeTrackBuffer (*engine).getNumSamples(), 300);
    // The automation value store only needs room for at least 256 entries, so its capacity is
    // checked rather than its size.
    EXPECT_GE (ConsoleProbe::automationValues (*engine).capacity(), 256u);
    EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().compressorDrySamples, 300);
    EXPECT_EQ (ConsoleProbe::masterSection (*engine).readings().limiterDrySamples, 300);
    EXPECT_EQ (engine->getTapeDeck().crosstalkScratch.size(), 16u);
}

//==============================================================================
TEST_F (EnginePreparationTest, TapeMachineFollowsTheTapeSystemRecord)
{
    auto& tape = engine->getConsoleModel().tapeSystem;
    tape.enabled = true;
    tape.routingMode = 2;
    tape.qualityTier = 7;      // clamped to Master
    tape.speedIndex = -3;      // clamped to 7.5 IPS

    engine->prepareToPlay (48000.0, 256);

    // An enabled record starts the machine at the prepared rate with the tape mix and fades fully
    // open, and routing mode 2 is both requested and active, so no fade-in is pending.
    EXPECT_TRUE (engine->getTapeDeck().running);
    EXPECT_EQ (engine->getTapeDeck().quality, 2);
    EXPECT_EQ (engine->getTapeDeck().speedIndex, 0);
    EXPECT_DOUBLE_EQ (engine->getTapeDeck().sampleRate, 48000.0);
    EXPECT_EQ (ConsoleProbe::tapeMixGain (*engine).getCurrentValue(), 1.0f);
    EXPECT_EQ (ConsoleProbe::tapeFadeLevels (*engine)[0], 1.0f);
    EXPECT_EQ (ConsoleProbe::requestedRoutingMode (*engine), 2);
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (*engine), 2);

    // Turning the record off and preparing again stops the machine and closes the mix and the
    // fades to 0.
    tape.enabled = false;
    tape.routingMode = 0;
    engine->prepareToPlay (48000.0, 256);
    EXPECT_FALSE (engine->getTapeDeck().running);
    EXPECT_EQ (ConsoleProbe::tapeMixGain (*engine).getCurrentValue(), 0.0f);
    EXPECT_EQ (ConsoleProbe::tapeFadeLevels (*engine)[1], 0.0f);
}

TEST_F (EnginePreparationTest, TapeSerialIsRolledOnceAndWrittenBack)
{
    ASSERT_EQ (engine->getConsoleModel().tapeSystem.serial, 0u);
    ASSERT_EQ (engine->getTapeDeck().unit.serial, 0u);

    // The first preparation with both serials at 0 rolls a nonzero serial and writes it to both
    // the deck and the model; a later preparation, even at a new rate, keeps it.
    engine->prepareToPlay (48000.0, 256);
    const auto rolled = engine->getConsoleModel().tapeSystem.serial;
    EXPECT_NE (rolled, 0u);
    EXPECT_EQ (engine->getTapeDeck().unit.serial, rolled);

    engine->prepareToPlay (44100.0, 256);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.serial, rolled);
    EXPECT_EQ (engine->getTapeDeck().unit.serial, rolled);

    // A reset record with serial 0: the machine keeps its unit, the record stays 0.
    engine->getConsoleModel().tapeSystem.serial = 0;
    engine->prepareToPlay (44100.0, 256);
    EXPECT_EQ (engine->getTapeDeck().unit.serial, rolled);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.serial, 0u);
}

TEST_F (EnginePreparationTest, StoredTapeSerialIsGivenToTheMachine)
{
    // A nonzero serial in the model is handed to the deck unchanged and drives its unit character,
    // so a TapeUnitCharacter given the same serial yields the same track 5 hiss trim.
    engine->getConsoleModel().tapeSystem.serial = 0x1234567890ABCDEFull;
    engine->prepareToPlay (48000.0, 256);

    EXPECT_EQ (engine->getTapeDeck().unit.serial, 0x1234567890ABCDEFull);
    EXPECT_EQ (engine->getConsoleModel().tapeSystem.serial, 0x1234567890ABCDEFull);

    TapeUnitCharacter expected;
    expected.setSerial (0x1234567890ABCDEFull);
    EXPECT_EQ (engine->getTapeDeck().unit.track[5].hissTrim, expected.track[5].hissTrim);
}

//==============================================================================
TEST_F (EnginePreparationTest, StagesTakeTheDesksTolerances)
{
    // Setting serial 42 and calling derive gives the desk unit fixed tolerances that preparation
    // copies into the stages.
    engine->getUnitCharacter().serial = 42;
    engine->getUnitCharacter().derive();
    engine->prepareToPlay (48000.0, 256);

    const auto& unit = engine->getUnitCharacter();

    for (int c : { 0, 17, 31 })
    {
        // The channel opto colour bias is c1 × 2.5, the opto threshold offset is c0 × 0.8 and the
        // plain colour bias is c1 itself. Buses take their own t6, the master takes its t6, and
        // aux returns take 0.6 of the master's t6.
        EXPECT_DOUBLE_EQ (ConsoleProbe::channelSection (*engine).readings (c).optoColourBias, unit.channel[c].c1 * 2.5);
        EXPECT_DOUBLE_EQ (ConsoleProbe::channelSection (*engine).readings (c).optoThresholdOffsetDb, unit.channel[c].c0 * 0.8);
        EXPECT_DOUBLE_EQ (ConsoleProbe::channelSection (*engine).readings (c).colourBias, unit.channel[c].c1);
    }

    for (int b : { 0, 7 })
        EXPECT_DOUBLE_EQ (ConsoleProbe::busSection (*engine).readings (b).inputBias, unit.bus[b].t6);

    const auto master = ConsoleProbe::masterSection (*engine).readings();
    EXPECT_DOUBLE_EQ (master.inputBias, unit.master.t6);
    EXPECT_DOUBLE_EQ (ConsoleProbe::auxReturnSection (*engine).readings (1).inputBias, unit.master.t6 * 0.6);
    // The master compressor and limiter threshold offsets are the master's t4 scaled by 0.3 and by
    // 0.15.
    EXPECT_DOUBLE_EQ (master.compressorThresholdOffsetDb, unit.master.t4 * 0.3);
    EXPECT_DOUBLE_EQ (master.limiterThresholdOffsetDb, unit.master.t4 * 0.15);

    // Shared detector coefficients.
    EXPECT_DOUBLE_EQ (ConsoleProbe::inputStageAttackCoeff (*engine), 1.0 - std::exp (-1.0 / (48000.0 * 0.002)));
    EXPECT_DOUBLE_EQ (master.safetyReleaseCoeff, std::exp (-1.0 / (48000.0 * 0.05)));
}

TEST_F (EnginePreparationTest, ClearsTheEnvelopes)
{
    // A tone on channel 1, routed to bus 7 and sent to aux return 1 as well,
    // leaves the bus's, the return's, the master's and the safety limiter's
    // followers up.
    engine->getConsoleModel().channels[0].route.set (true, 1 << 6);
    // The route is set before preparing so it takes effect at once, and the aux send is switched
    // on and set to 0 dB afterwards.
    engine->prepareToPlay (48000.0, 256);
    setParameter (*engine, "ch0_aux1_on", 1.0f);
    setParameter (*engine, "ch0_aux1", 0.0f);
    juce::int64 samplesSent = 0;

    // Four blocks of tone let every follower rise above 0.
    for (int b = 0; b < 4; ++b)
    {
        auto buffer = EngineTestHelpers::toneBlock (8, 256, { 0 }, 0.5f, samplesSent);
        juce::MidiBuffer midi;
        engine->processBlock (buffer, midi);
    }

    const auto& master = ConsoleProbe::masterSection (*engine);
    const auto& returns = ConsoleProbe::auxReturnSection (*engine);
    const auto& buses = ConsoleProbe::busSection (*engine);
    // Asserting the rise first stops the later zero checks from passing on followers that never
    // moved.
    ASSERT_GT (master.readings().safetyEnvelope, 0.0);
    ASSERT_GT (master.readings().inputEnvelope, 0.0);
    ASSERT_GT (returns.readings (0).inputEnvelope, 0.0);
    ASSERT_GT (buses.readings (6).inputEnvelope, 0.0);

    // Preparing again at the same rate still resets every one of these envelopes to 0.
    engine->prepareToPlay (48000.0, 256);

    EXPECT_EQ (master.readings().safetyEnvelope, 0.0);
    EXPECT_EQ (buses.readings (6).inputEnvelope, 0.0);
    EXPECT_EQ (master.readings().inputEnvelope, 0.0);
    EXPECT_EQ (returns.readings (0).inputEnvelope, 0.0);
}
