/*
 * Drives the console-wide commands of ConsoleProcessor through an AutomationTestRig and checks
 * each command's effect on the console model, the parameter tree, the insert slots, the tape deck
 * and the engine internals that ConsoleProbe exposes, along with the event each command logs. Each
 * test builds a fresh rig, changes state through parameters, the model or probe handles, issues
 * one command, and reads the results back. eventsWithCode filters the engine's event log by code,
 * so tests can count entries or read their a and b fields. The commands covered are setting the
 * channel count, engine and console resets, per-channel reset, tape routing, stereo link queries
 * and the combined tape settings call.
 */
#include "support/AutomationTestRig.h"
#include "support/FakePluginInstance.h"
#include "support/FaultingInsert.h"
#include "console/ConsoleSurface.h"
#include "support/ConsoleProbe.h"

/*  The console-wide commands: what each one changes and logs. */

namespace
{
    using EngineTestHelpers::eventsWithCode;

    // Takes the engine's record for the given strip kind, strip and slot, resets it and puts a
    // stub plugin in it, so reset tests have an occupied slot they can see emptied; the record is
    // returned by reference so callers can inspect it later.
    InsertSlot& plant (ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot)
    {
        auto& record = *engine.getInsertSlot (kind, strip, slot);
        record.reset();
        record.instance = std::make_unique<StubPluginInstance>();
        return record;
    }

    // Reads the live raw value of a parameter by id from the engine's parameter tree; the id must
    // exist, because the returned pointer is dereferenced directly.
    float value (ConsoleProcessor& engine, const juce::String& id) { return engine.getParameterState().getRawParameterValue (id)->load(); }
}

TEST (EngineCommands, ChannelCountIsRoundedAndLogged)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    // Requests are rounded up to the next multiple of 8 and held at 32: 1 gives 8, 9 gives 16, 24
    // stays 24, 25 gives 32 and 40 is capped at 32. The model, the count the engine applies and
    // the a field of the latest SLOT_COUNT event must all agree.
    for (const auto& [asked, expected] : { std::pair { 1, 8 }, { 9, 16 }, { 17, 24 }, { 24, 24 }, { 25, 32 }, { 40, 32 } })
    {
        engine.setEnabledChannelCount (asked);
        EXPECT_EQ (engine.getConsoleModel().enabledChannels, expected) << asked;
        EXPECT_EQ (ConsoleProbe::appliedChannelCount (engine), expected) << asked;
        EXPECT_EQ (eventsWithCode (engine, SLOT_COUNT).back().a, expected) << asked;
    }
}

TEST (EngineCommands, ResetEngineLetsAFaultedPluginRunAgainAndClearsTheFault)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // Faults slot 1 of bus 2, so that the slot has both its fault flag and its logged-NaN flag set
    // before the reset.
    auto& slot = FaultingInsert::fault (engine, InsertLocationType::bus, 2, 1);
    ASSERT_TRUE (slot.faulted);
    ASSERT_TRUE (slot.nanLogged);
    ASSERT_TRUE (ConsoleSurface (engine).hasInsertFault());
    // A fader ramp left mid-flight on channel 4 shows that the reset snaps ramps to their targets
    // rather than letting them resume.
    ConsoleProbe::channelFaderRamp (engine)[4].target = 0.5;
    ConsoleProbe::channelFaderRamp (engine)[4].countdown = 100;

    engine.resetEngine();

    EXPECT_FALSE (slot.faulted);
    EXPECT_FALSE (slot.nanLogged);
    EXPECT_EQ (slot.nonFiniteCount, 0);
    EXPECT_FALSE (ConsoleSurface (engine).hasInsertFault());
    // The ramp jumps to its 0.5 target with no countdown left, audio is no longer suspended once
    // the reset ends, and exactly one ENGINE_RESET is logged.
    EXPECT_EQ (ConsoleProbe::channelFaderRamp (engine)[4].current, 0.5);
    EXPECT_EQ (ConsoleProbe::channelFaderRamp (engine)[4].countdown, 0);
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());
    EXPECT_EQ (eventsWithCode (engine, ENGINE_RESET).size(), 1u);

    // Without a sample rate there is nothing to reset.
    ConsoleProbe::sampleRate (engine) = 0.0;
    // Raising the flag again by hand makes the no-op visible: the flag stays set and the
    // ENGINE_RESET count is still one.
    slot.faulted = true;
    engine.resetEngine();
    EXPECT_TRUE (slot.faulted);
    EXPECT_EQ (eventsWithCode (engine, ENGINE_RESET).size(), 1u);
}

TEST (EngineCommands, ResetConsoleReturnsTheWholeDeskToANewConsole)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // Dirties every area the reset covers: a channel insert and a master insert, non-default
    // faders and EQ bypass, a name, a stereo link, the channel count, tape routing and a tape
    // drive setting.
    plant (engine, InsertLocationType::channel, 3, 0);
    plant (engine, InsertLocationType::master, 0, 2);
    rig.set ("ch3_fader", -20.0f);
    rig.set ("bus5_fader", -10.0f);
    rig.set ("master_eq_bypass", 0.0f);
    engine.getConsoleModel().channels[3].name = "Gtr";
    engine.getConsoleModel().stereoLink[2] = true;
    engine.setEnabledChannelCount (24);
    engine.setBusToTape (true);
    engine.getTapeDeck().setBankTrackDriveDb (1, 4, 6.0f);
    // The unit serial is captured because a console reset must keep the same tape unit rather than
    // roll a new one.
    const auto unitSerial = engine.getTapeDeck().unit.serial;
    ASSERT_NE (unitSerial, 0u);

    engine.resetConsole();

    EXPECT_EQ (engine.channelInsertSlots()[3][0].instance, nullptr);
    EXPECT_EQ (engine.masterInsertSlots()[2].instance, nullptr);
    // Parameters return to their defaults: faders to 0 and the master EQ bypass to on.
    EXPECT_EQ (value (engine, "ch3_fader"), 0.0f);
    EXPECT_EQ (value (engine, "bus5_fader"), 0.0f);
    EXPECT_EQ (value (engine, "master_eq_bypass"), 1.0f);
    EXPECT_TRUE (engine.getConsoleModel().channels[3].name.isEmpty());
    EXPECT_FALSE (engine.getConsoleModel().stereoLink[2]);
    // The channel count goes back to 8, tape routing goes to mode 0 and the deck stops, yet both
    // the model's serial and the deck's serial still hold the captured unit.
    EXPECT_EQ (engine.getConsoleModel().enabledChannels, 8);
    EXPECT_EQ (ConsoleProbe::appliedChannelCount (engine), 8);
    EXPECT_FALSE (engine.getConsoleModel().tapeSystem.enabled);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.routingMode, 0);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.serial, unitSerial);
    EXPECT_EQ (engine.getTapeDeck().unit.serial, unitSerial);
    EXPECT_FALSE (engine.getTapeDeck().running.load());
    EXPECT_EQ (engine.getTapeDeck().bankTrackDriveDb[1][4], 0.0f);
    EXPECT_EQ (ConsoleProbe::activeRoutingMode (engine), 0);
    EXPECT_EQ (ConsoleProbe::tapeMixGain (engine).getCurrentValue(), 0.0f);
    EXPECT_FALSE (ConsoleProbe::bulkOperationActive (engine));
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());

    // A whole-console reset logs one CONSOLE_RESET with a set to 1, and it also runs exactly one
    // engine reset.
    const auto resets = eventsWithCode (engine, CONSOLE_RESET);
    ASSERT_EQ (resets.size(), 1u);
    EXPECT_EQ (resets[0].a, 1);
    EXPECT_EQ (eventsWithCode (engine, ENGINE_RESET).size(), 1u);
}

TEST (EngineCommands, ResetChannelTouchesOnlyThatChannel)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    plant (engine, InsertLocationType::channel, 5, 0);
    plant (engine, InsertLocationType::channel, 5, 7);
    plant (engine, InsertLocationType::channel, 6, 0);
    rig.set ("ch5_fader", -12.0f);
    rig.set ("ch6_fader", -12.0f);
    engine.getConsoleModel().channels[5].name = "Bass";
    engine.getConsoleModel().channels[5].route.setBusMask (3);
    engine.getConsoleModel().stereoLink[2] = true;

    // Only indices inside the strip range act, so the one valid call accounts for the single
    // CONSOLE_RESET checked below.
    engine.resetChannel (5);
    engine.resetChannel (32);   // ignored
    engine.resetChannel (-1);   // ignored

    EXPECT_EQ (engine.channelInsertSlots()[5][0].instance, nullptr);
    EXPECT_EQ (engine.channelInsertSlots()[5][7].instance, nullptr);
    // Channel 6's insert and fader and the link of pair 2 are untouched; the reset is confined to
    // one strip's inserts, parameters, name and bus routing.
    EXPECT_NE (engine.channelInsertSlots()[6][0].instance, nullptr);
    EXPECT_EQ (value (engine, "ch5_fader"), 0.0f);
    EXPECT_EQ (value (engine, "ch6_fader"), -12.0f);
    EXPECT_TRUE (engine.getConsoleModel().channels[5].name.isEmpty());
    EXPECT_EQ (engine.getConsoleModel().channels[5].route.busMask(), 0);
    EXPECT_TRUE (engine.getConsoleModel().stereoLink[2]);
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());

    // A per-channel reset logs a as 2 and the channel index in b, which tells it apart from the
    // whole-console reset's a of 1.
    const auto resets = eventsWithCode (engine, CONSOLE_RESET);
    ASSERT_EQ (resets.size(), 1u);
    EXPECT_EQ (resets[0].a, 2);
    EXPECT_EQ (resets[0].b, 5);
}

TEST (EngineCommands, ATapeUnitRolledByRoutingGetsItsHissSeedsAtOnce)
{
    AutomationTestRig rig;
    auto& engine = rig.console();
    // Zeroing both serials and preparing the deck gives a baseline hiss seed for a unit with no
    // serial.
    engine.getConsoleModel().tapeSystem.serial = 0;
    engine.getTapeDeck().unit.serial = 0;
    engine.getTapeDeck().prepare (AutomationTestRig::rate);
    const auto neutralSeed = engine.getTapeDeck().tracks[0].hissGenerator.s0;

    // Routing buses to tape rolls a fresh serial, writes it to both the model and the deck, and
    // re-seeds the hiss generators within the same call, without waiting for a later prepare.
    engine.setBusToTape (true);

    ASSERT_NE (engine.getConsoleModel().tapeSystem.serial, 0u);
    EXPECT_EQ (engine.getConsoleModel().tapeSystem.serial, engine.getTapeDeck().unit.serial);
    const auto seedAfterRoll = engine.getTapeDeck().tracks[0].hissGenerator.s0;
    EXPECT_NE (seedAfterRoll, neutralSeed);

    // The seeds are the new unit's: preparing again gives the same ones.
    engine.getTapeDeck().prepare (AutomationTestRig::rate);
    EXPECT_EQ (engine.getTapeDeck().tracks[0].hissGenerator.s0, seedAfterRoll);
    EXPECT_FALSE (ConsoleProbe::audioSuspended (engine).load());
}

TEST (EngineCommands, LinkQueriesAndTapeSettingsInOneCall)
{
    AutomationTestRig rig;
    auto& engine = rig.console();

    // A plain link makes the pair only pair-linked, while a full link reports as both pair-linked
    // and fully linked; indices 16 and -1 lie outside the pairs and read as unlinked.
    engine.setStereoLink (3, true);
    engine.setStereoFullLink (5, true);
    EXPECT_TRUE (engine.isStereoPairLinked (3));
    EXPECT_FALSE (engine.isStereoFullLinked (3));
    EXPECT_TRUE (engine.isStereoPairLinked (5));
    EXPECT_TRUE (engine.isStereoFullLinked (5));
    EXPECT_FALSE (engine.isStereoPairLinked (16));
    EXPECT_FALSE (engine.isStereoFullLinked (-1));

    auto& tape = engine.getConsoleModel().tapeSystem;

    // Channels, then buses (channel mode goes off first), then off.
    engine.applyTapeSettings (true, 1, 7);
    // The speed index is clamped into range, so 7 becomes 2; routing mode 1 sends channels to tape
    // and raises the enabled channel count to 32.
    EXPECT_EQ (tape.speedIndex, 2);
    EXPECT_TRUE (tape.enabled);
    EXPECT_EQ (tape.routingMode, 1);
    EXPECT_EQ (engine.getConsoleModel().enabledChannels, 32);

    engine.applyTapeSettings (true, 2, 2);
    EXPECT_EQ (tape.routingMode, 2);
    EXPECT_EQ (engine.getConsoleModel().enabledChannels, 8);   // the channel mode gave the count back
    // Leaving channel mode also clears channel 0's send to tape.
    EXPECT_FALSE (engine.getConsoleModel().channels[0].sendToTape);

    // The ROUTING_CHANGED count is taken first so that a repeat of identical settings can be shown
    // to log nothing.
    const auto routingEvents = eventsWithCode (engine, ROUTING_CHANGED).size();
    engine.applyTapeSettings (true, 2, 2);          // nothing to change
    EXPECT_EQ (eventsWithCode (engine, ROUTING_CHANGED).size(), routingEvents);

    // Disabling forces routing mode 0 and clamps the speed of -3 to 0, while lastRoutingMode
    // remembers mode 2.
    engine.applyTapeSettings (false, 2, -3);
    EXPECT_EQ (tape.speedIndex, 0);
    EXPECT_FALSE (tape.enabled);
    EXPECT_EQ (tape.routingMode, 0);
    EXPECT_EQ (tape.lastRoutingMode, 2);
}
