#include "console/ArrangementController.h"
#include "console/ConsoleStateText.h"
#include "support/AudioFileFixtures.h"
#include "support/EngineTestHelpers.h"
#include "support/InProcessPlugin.h"
#include "support/SavedSessionFields.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

/*  What the save questions see as the user's work. The edits are taken from
    what the session writer wrote: every kind of attribute of a saved
    session is changed in turn, an engine opens the changed session, and the
    question must come exactly when the engine keeps the change and it is
    not one of the named left-outs. The parameters are changed on the engine
    one by one. Then the other side: nothing asks when nothing changed.
*/

namespace
{
    constexpr double rate = SavedSessionFields::rate;
    using SavedSessionFields::deskEngine;
    using SavedSessionFields::writeFullSession;
    using SavedSessionFields::writeTone;

    /** Where the device's blocks fall against the editor's tick: each block
        before a whole tick, or, as the device's thread may also run it, each
        block inside a tick, after the tick has applied the values queued so
        far and before its arrangement steps. */
    enum class Stepping { blockThenTick, blockInsideTick };

    /** One block of the device's. */
    void playBlock (ConsoleProcessor& engine)
    {
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        block.clear();
        engine.processBlock (block, midi);
    }

    /** The editor's tick: the values the blocks queued land on the
        parameters, then the arrangement follows the desk; with `inside`, a
        block of the device's runs between the two. */
    void tick (ConsoleProcessor& engine, ArrangementController& controller, const std::function<void()>& inside = {})
    {
        {
            const AutomationApplyingScope applying (engine.getAutomationManager());
            engine.getParameterQueue().drain();
        }

        engine.getAutomationManager().settle();

        if (inside)
            inside();

        controller.timerTick();
    }

    /** Live blocks as the device plays them, with the editor's tick. */
    void playBlocks (ConsoleProcessor& engine, ArrangementController& controller, int count,
                     Stepping stepping = Stepping::blockThenTick)
    {
        for (int i = 0; i < count; ++i)
        {
            if (stepping == Stepping::blockThenTick)
            {
                playBlock (engine);
                tick (engine, controller);
            }
            else
            {
                tick (engine, controller, [&] { playBlock (engine); });
            }
        }
    }
}

//==============================================================================
TEST (SessionChanges, EveryFieldTheWriterSavesAsksUnlessItIsANamedLeftOut)
{
    // Saved with the play head in the verse, which stores no mix: there the
    // parameters' values are the user's (in the chorus, its stored mix).
    const auto folder = TestEnvironment::freshFolder ("every-field");
    const auto full = writeFullSession (folder, 0.1);

    // The session as the engine writes it back is the reference: an engine
    // opening it writes the same again.
    const auto saved = folder.getChildFile ("Saved.zorv");
    auto engine = deskEngine();
    ASSERT_TRUE (engine->loadSession (full));
    ASSERT_TRUE (engine->saveSession (saved));
    const auto reference = SavedSessionFields::Document::read (saved);
    ASSERT_NE (reference.state, nullptr);

    auto probe = deskEngine();
    const auto written = folder.getChildFile ("Written.zorv");
    ASSERT_TRUE (probe->loadSession (saved));
    ASSERT_TRUE (probe->saveSession (written));
    ASSERT_EQ (SavedSessionFields::Document::read (written).text(), reference.text());

    ASSERT_TRUE (engine->loadSession (saved));
    const auto before = engine->sessionFingerprint();
    EXPECT_FALSE (probe->sessionFingerprint().differsFrom (before)) << "the same session prints the same";

    // The session's own fields, each kind of them: changed in the document,
    // opened by the probe. Where a save of the probe writes what was saved
    // before, the engine did not keep the change and there is nothing to
    // ask; a kind is taken from the first of its fields that is kept.
    const auto changedFile = folder.getChildFile ("Changed.zorv");
    juce::StringArray asked, leftOut;

    for (const auto& field : SavedSessionFields::firstFieldsOfEachKind (SavedSessionFields::fieldsOf (reference), 3))
    {
        if (field.tag == SessionLeftOuts::parameterElement || asked.contains (field.kind()) || leftOut.contains (field.kind()))
            continue;    // the parameters are changed on the engine, below

        SCOPED_TRACE (field.describe());
        auto current = reference.copy();
        const auto value = field.find (current)->getStringAttribute (field.attribute);

        for (const auto& other : SavedSessionFields::otherValues (value))
        {
            if (SavedSessionFields::change (*probe, saved, reference, field, other, changedFile, written) != SavedSessionFields::Outcome::kept)
                continue;

            const bool isLeftOut = SessionLeftOuts::isLeftOut (field.tag, field.attribute);
            EXPECT_EQ (probe->sessionFingerprint().differsFrom (before), ! isLeftOut) << "changed to " << other;
            (isLeftOut ? leftOut : asked).add (field.kind());
            break;
        }
    }

    // The fields this session was made to hold are among those asked about:
    // the sections' names, locks and edits not stored, the base mix, a
    // channel's file, the tempo, the passes, the console model, the tape.
    for (const auto* kind : { "session/SECTION_@name", "session/SECTION_@modified", "session/SECTION_@locked",
                              "session/SECTION_@snapParamVals", "session/Sections@baseParamVals",
                              "session/Sections@baseConsoleXml", "session/Sections@dividers", "session/Channel@path",
                              "session/Transport@bpm", "state/LANE@values", "state/AUTOPASS_@mode", "state/CHANNEL_@name",
                              "state/SEND_@preFader", "state/TAPE_SYSTEM@routingMode", "state/ZORVCONSOLE_PARAMS@enabledChannels" })
        EXPECT_TRUE (asked.contains (kind)) << kind;

    for (const auto* kind : { "session/Transport@position", "session/Sections@selectedSection" })
        EXPECT_TRUE (leftOut.contains (kind)) << kind;

    // Every parameter, changed on the engine: asked about unless the play
    // head sets it where it stands (the lane that moves from the start).
    EXPECT_TRUE (engine->isParameterSetByPlayHead ("ch4_fader"));
    EXPECT_FALSE (engine->isParameterSetByPlayHead ("ch2_fader")) << "before its pass's first move";
    EXPECT_FALSE (engine->isParameterSetByPlayHead ("ch0_fader")) << "its pass is off";

    // In the chorus and the outro the desk is what they store: moving the
    // play head there changes nothing, a control moved there does.
    for (const double at : { 0.5, 0.9 })
    {
        engine->getTransport().position = at;
        EXPECT_FALSE (engine->sessionFingerprint().differsFrom (before)) << at;
        EngineTestHelpers::setParameter (*engine, "bus3_fader", -31.0f);
        EXPECT_TRUE (engine->sessionFingerprint().differsFrom (before)) << at;
        EngineTestHelpers::setParameter (*engine, "bus3_fader", 0.0f);
    }

    engine->getTransport().position = 0.1;

    for (auto* element : reference.state->getChildWithTagNameIterator (SessionLeftOuts::parameterElement))
    {
        const auto id = element->getStringAttribute ("id");
        auto* parameter = engine->getParameterState().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;

        const float old = parameter->getValue();
        parameter->setValueNotifyingHost (old > 0.5f ? 0.0f : 1.0f);
        EXPECT_EQ (engine->sessionFingerprint().differsFrom (before), ! engine->isParameterSetByPlayHead (id)) << id;
        parameter->setValueNotifyingHost (old);
    }

    EXPECT_FALSE (engine->sessionFingerprint().differsFrom (before));
}

TEST (SessionChanges, NothingAsksWhenNothingChanged)
{
    const auto folder = TestEnvironment::freshFolder ("nothing-changed");

    auto engine = deskEngine();
    ArrangementController controller (*engine);

    // A fresh desk, as its blocks and the editor's tick keep it.
    playBlocks (*engine, controller, 20);
    EXPECT_FALSE (engine->hasUnsavedChanges()) << "a fresh desk";

    // Reopened, saved with the play head in a locked stored section, in the
    // section edited without Store and in the one that stores no mix.
    for (const double position : { 0.5, 0.8, 0.1 })
    {
        SCOPED_TRACE (position);
        const auto full = writeFullSession (folder, position);
        ASSERT_TRUE (engine->loadSession (full));
        controller.consoleReloaded();
        playBlocks (*engine, controller, 20);
        EXPECT_FALSE (engine->hasUnsavedChanges()) << "a reopened session";

        ASSERT_TRUE (engine->saveSession (full));
        playBlocks (*engine, controller, 20);
        EXPECT_FALSE (engine->hasUnsavedChanges()) << "after Save";

        ASSERT_TRUE (engine->saveSession (folder.getChildFile ("Other.zorv")));
        playBlocks (*engine, controller, 20);
        EXPECT_FALSE (engine->hasUnsavedChanges()) << "after Save As";

        bool rendered = false;
        std::thread renderThread ([&] { rendered = engine->renderMasterOut (RenderFormat { 1, 0.0 }, folder.getChildFile ("Mix.wav"), rate, {}); });
        renderThread.join();
        ASSERT_TRUE (rendered);
        playBlocks (*engine, controller, 20);
        EXPECT_FALSE (engine->hasUnsavedChanges()) << "after a render";
    }
}

TEST (SessionChanges, PlayingThroughTheSectionsAndAPassAsksNothingAndAnEditStillAsks)
{
    // Four sections, the second and the fourth with stored mixes of their
    // own (bus faders, a channel fader, an aux send's switch), a pass playing a lane from the
    // start; saved in a section without a stored mix and in one with it,
    // with a base mix and without one (a session made before a section
    // without a stored mix was first left). Playing through
    // the sections recalls their mixes and fills the base mix in: none of
    // that is the user's work, wherever the session was saved, and the base
    // mix is never taken from a section's stored mix. An edit in either
    // kind of section is the user's work, after a reopen in the same window
    // too.
    const auto folder = TestEnvironment::freshFolder ("play-through-sections");
    const auto song = writeTone (folder.getChildFile ("song.wav"), 2.0);

    // Played with each block before a whole tick, and with each block
    // inside a tick: the block that recalls a section's mix runs after the
    // tick applied the values queued so far, so that the tick finds the
    // blocks in the section while the desk still holds the mix of the one
    // before.
    struct Case { bool withBase; double savedAt; Stepping stepping; };
    const Case cases[] { { false, 0.1, Stepping::blockThenTick }, { false, 0.6, Stepping::blockThenTick },
                         { true, 0.1, Stepping::blockThenTick }, { true, 0.6, Stepping::blockThenTick },
                         { true, 0.1, Stepping::blockInsideTick } };

    for (const auto& [withBase, savedAt, stepping] : cases)
    {
        SCOPED_TRACE (juce::String (withBase ? "with a base mix" : "without a base mix") + ", saved at " + juce::String (savedAt)
                      + (stepping == Stepping::blockInsideTick ? ", a block inside each tick" : ""));
        const auto file = folder.getChildFile ("Sections.zorv");

        {
            auto maker = deskEngine();
            ASSERT_TRUE (maker->loadChannelFile (0, song.getFullPathName(), -1));
            SavedSessionFields::loadPasses (*maker);
            auto& arrangement = maker->getArrangementModel();
            arrangement.replaceSections ({ 0.25, 0.5, 0.75 }, std::vector<ArrangementSection> (4), 0);

            const auto setFaders = [&] (int section)
            {
                for (int b = 0; b < 8; ++b)
                    EngineTestHelpers::setParameter (*maker, "bus" + juce::String (b) + "_fader", -2.0f * (float) (b + section));

                EngineTestHelpers::setParameter (*maker, "ch1_fader", -3.0f * (float) section);

                // The second section switches channel 2's first aux send on.
                EngineTestHelpers::setParameter (*maker, "ch1_aux1_on", section == 1 ? 1.0f : 0.0f);
            };

            setFaders (0);

            if (withBase)
            {
                arrangement.storeBaseValues (*maker);
                arrangement.setBaseConsoleXml (ConsoleStateText::capture (*maker, {}, {}));
                arrangement.commitBase();
            }

            for (const int section : { 3, 1 })
            {
                setFaders (section);
                arrangement.storeSnapshot (section, *maker);
                arrangement.setSectionConsoleXml (section, ConsoleStateText::capture (*maker, {}, {}));
            }

            // The desk as the section it is saved in shows it: the second's
            // stored mix, or in the first the faders it had (its base mix).
            if (savedAt < 0.25)
                setFaders (0);

            maker->getTransport().position = savedAt;
            ASSERT_TRUE (maker->saveSession (file)) << maker->getSessionErrorText();
        }

        auto engine = deskEngine();
        ArrangementController controller (*engine);
        ASSERT_TRUE (engine->loadSession (file));
        controller.consoleReloaded();
        playBlocks (*engine, controller, 20);
        ASSERT_FALSE (engine->hasUnsavedChanges()) << "the reopened session";

        // Stopped in each section in turn, then played on round the loop of
        // the whole song: its wrap takes the play head from the fourth
        // section's stored mix to the first section, which stores none, and
        // the desk holds the fourth's mix until the blocks recall the first.
        startTransport (engine->getTransport());

        for (const double stopAt : { 0.7, 1.2, 1.7, 2.5 })
        {
            for (int b = 0; b < 400 && engine->getTransport().playing.load() && engine->getTransport().position.load() < stopAt; ++b)
            {
                playBlocks (*engine, controller, 1, stepping);

                // Not for one tick is a stored mix the base mix: a save then
                // would write it as the base.
                float bus1 = 1.0f;

                if (withBase && ! (engine->getArrangementModel().baseValue ("bus1_fader", bus1) && bus1 == -2.0f))
                    FAIL() << "the base mix took bus 2's fader at " << bus1 << " dB, at " << engine->getTransport().position.load() << " s";
            }

            engine->getTransport().playing = false;
            playBlocks (*engine, controller, 5);
            EXPECT_FALSE (engine->hasUnsavedChanges()) << "stopped at " << engine->getTransport().position.load() << " s, for " << stopAt;
            startTransport (engine->getTransport());
        }

        // The blocks enter the fourth section, and a click on the strip puts
        // the play head back in the third before the next tick: that tick
        // applies the fourth's stored mix, and must not take it for the
        // third's base mix.
        if (withBase)
        {
            const double length = engine->getTransport().sessionLength.load();
            controller.seekToPosition (1.2 / length);
            playBlocks (*engine, controller, 3);
            controller.seekToPosition ((1.5 - 256.0 / rate) / length);
            playBlocks (*engine, controller, 1);
            playBlock (*engine);
            controller.seekToPosition (1.2 / length);
            tick (*engine, controller);

            float bus1 = 1.0f;
            EXPECT_TRUE (engine->getArrangementModel().baseValue ("bus1_fader", bus1) && bus1 == -2.0f)
                << "the base mix took bus 2's fader at " << bus1 << " dB after the click";
            playBlocks (*engine, controller, 5);
        }

        engine->getTransport().playing = false;

        // The wrap left the base mix as it was saved: the first section's
        // faders, not the fourth's stored mix the desk held into the wrap.
        if (withBase)
        {
            float bus1 = 1.0f, channel1 = 1.0f;
            ASSERT_TRUE (engine->getArrangementModel().baseValue ("bus1_fader", bus1));
            ASSERT_TRUE (engine->getArrangementModel().baseValue ("ch1_fader", channel1));
            EXPECT_FLOAT_EQ (bus1, -2.0f);
            EXPECT_FLOAT_EQ (channel1, 0.0f);
        }

        // An edit, by hand, in a section with a stored mix and in one
        // without, each clicked on the strip.
        for (const int section : { 1, 2 })
        {
            SCOPED_TRACE ("section " + juce::String (section));
            ASSERT_TRUE (engine->loadSession (file));
            controller.consoleReloaded();
            playBlocks (*engine, controller, 5);
    
            const auto [start, end] = engine->getArrangementModel().getSectionTimeRange (section, engine->getTransport().sessionLength.load());
            engine->getTransport().position = (start + end) / 2.0;
            engine->getArrangementModel().setCurrentSection (section);
            controller.selectSection (section);
            playBlocks (*engine, controller, 5);
            EXPECT_FALSE (engine->hasUnsavedChanges()) << "the section only clicked";

            auto* fader = engine->getParameterState().getParameter ("bus2_fader");
            controller.parameterGesture ("bus2_fader", true);
            fader->setValueNotifyingHost (fader->convertTo0to1 (-30.0f));
            controller.parameterGesture ("bus2_fader", false);
            playBlocks (*engine, controller, 5);
            EXPECT_TRUE (engine->hasUnsavedChanges());
        }
    }
}

TEST (SessionChanges, AValueSetBackToItsSectionsStoredValueAsksWhenTheSessionWasSavedWithAnother)
{
    // Saved in a stored section with an edit it does not store (the trim
    // at -3 dB where the section stores 0 dB, the fader at -10 dB where it
    // stores -20 dB): reopened, the desk holds the edit. Setting the value
    // back to what the section stores is an edit all the same: a save would
    // write the stored value over the one saved.
    const auto folder = TestEnvironment::freshFolder ("set-back-to-stored");
    const auto song = writeTone (folder.getChildFile ("song.wav"), 2.0);

    struct Case { const char* id; float stored, saved; };

    for (const auto& [id, stored, saved] : { Case { "ch0_inputTrimDb", 0.0f, -3.0f }, Case { "ch0_fader", -20.0f, -10.0f } })
    {
        SCOPED_TRACE (id);
        const auto file = folder.getChildFile ("Edited.zorv");

        {
            auto maker = deskEngine();
            ASSERT_TRUE (maker->loadChannelFile (0, song.getFullPathName(), -1));
            auto& arrangement = maker->getArrangementModel();
            arrangement.replaceSections ({ 0.5 }, std::vector<ArrangementSection> (2), 1);
            arrangement.storeBaseValues (*maker);
            arrangement.setBaseConsoleXml (ConsoleStateText::capture (*maker, {}, {}));
            arrangement.commitBase();

            EngineTestHelpers::setParameter (*maker, id, stored);
            arrangement.storeSnapshot (1, *maker);
            arrangement.setSectionConsoleXml (1, ConsoleStateText::capture (*maker, {}, {}));
            EngineTestHelpers::setParameter (*maker, id, saved);
            arrangement.markSectionModified (1);

            maker->getTransport().position = 1.5;
            ASSERT_TRUE (maker->saveSession (file)) << maker->getSessionErrorText();
        }

        auto engine = deskEngine();
        ArrangementController controller (*engine);
        ASSERT_TRUE (engine->loadSession (file));
        controller.consoleReloaded();
        playBlocks (*engine, controller, 5);
        ASSERT_NEAR (engine->rawParameterValue (id, 1.0f), saved, 1.0e-4f) << "the edit reopened";
        ASSERT_FALSE (engine->hasUnsavedChanges()) << "the reopened session";

        auto* parameter = engine->getParameterState().getParameter (id);
        controller.parameterGesture (id, true);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (stored));
        controller.parameterGesture (id, false);
        playBlocks (*engine, controller, 5);
        ASSERT_NEAR (engine->rawParameterValue (id, 1.0f), stored, 1.0e-4f);
        EXPECT_TRUE (engine->hasUnsavedChanges()) << "set back to the stored value";

        // Saved so, the session is unchanged again.
        ASSERT_TRUE (engine->saveSession (file));
        playBlocks (*engine, controller, 5);
        EXPECT_FALSE (engine->hasUnsavedChanges()) << "after Save";
    }
}

TEST (SessionChanges, PlayingIntoASectionWhoseStoredDeskDiffersAsksNothingAndADeskEditStillAsks)
{
    // Two sections of a 1 s song: the first stores no mix (its base mix is
    // the desk), the second stores the desk with one record changed. Saved
    // in either section, the session is played into the other one and
    // stopped there: the desk its recall put on is not the user's work.
    // A desk record the user changes there still is.
    const auto folder = TestEnvironment::freshFolder ("play-into-stored-desk");
    const auto song = writeTone (folder.getChildFile ("song.wav"), 1.0);

    struct Change { const char* name; std::function<void (ConsoleProcessor&)> apply; };

    const Change changes[] = {
        { "a route to a bus", [] (ConsoleProcessor& e) { e.getConsoleModel().channels[0].route.set (false, 0x02); } },
        { "the tape on", [] (ConsoleProcessor& e) { e.setBusToTape (true); } },
        { "a send pre-fader", [] (ConsoleProcessor& e) { e.getConsoleModel().channels[0].sends[0].preFader = true; } },
        { "a send's target", [] (ConsoleProcessor& e) { e.getConsoleModel().channels[0].sends[1].busTarget = 3; } },
        { "a send to tape", [] (ConsoleProcessor& e) { e.getConsoleModel().channels[2].sendToTape = true; } },
        { "a stereo link", [] (ConsoleProcessor& e) { e.setStereoLink (2, true); } },
        { "an insert bypassed", [] (ConsoleProcessor& e)
          {
              e.channelInsertSlots()[0][0].bypassed = true;
              EngineTestHelpers::setParameter (e, "ch0_ins0_bypass", 1.0f);
          } },
    };

    const auto engineWithInsert = [&song]
    {
        auto engine = deskEngine();
        InProcessPlugin::addTo (*engine);
        EXPECT_TRUE (engine->loadChannelFile (0, song.getFullPathName(), -1));
        return engine;
    };

    for (const auto& change : changes)
    {
        for (const double savedAt : { 0.25, 0.75 })
        {
            SCOPED_TRACE (juce::String (change.name) + ", saved at " + juce::String (savedAt) + " s");
            const auto file = folder.getChildFile ("Desks.zorv");

            {
                auto maker = engineWithInsert();
                ASSERT_TRUE (maker->loadChannelInsert (0, 0, InProcessGain::description()));
                auto& arrangement = maker->getArrangementModel();
                arrangement.replaceSections ({ 0.5 }, std::vector<ArrangementSection> (2), savedAt < 0.5 ? 0 : 1);
                arrangement.storeBaseValues (*maker);
                arrangement.setBaseConsoleXml (ConsoleStateText::capture (*maker, {}, {}));
                arrangement.commitBase();

                change.apply (*maker);
                arrangement.storeSnapshot (1, *maker);
                arrangement.setSectionConsoleXml (1, ConsoleStateText::capture (*maker, {}, {}));

                // The desk as the section it is saved in shows it.
                if (savedAt < 0.5)
                {
                    ASSERT_TRUE (ConsoleStateText::apply (*maker, arrangement.getBaseConsoleXml(), 0.0));

                    for (const auto& [id, value] : arrangement.getBaseValues())
                        EngineTestHelpers::setParameter (*maker, id, value);
                }

                maker->getTransport().position = savedAt;
                ASSERT_TRUE (maker->saveSession (file)) << maker->getSessionErrorText();
            }

            auto engine = engineWithInsert();
            ArrangementController controller (*engine);
            ASSERT_TRUE (engine->loadSession (file));
            controller.consoleReloaded();
            playBlocks (*engine, controller, 5);
            ASSERT_FALSE (engine->hasUnsavedChanges()) << "the reopened session";

            // Played from the start of the other section to its middle.
            engine->getTransport().position = savedAt < 0.5 ? 0.5 : 0.0;
            startTransport (engine->getTransport());
            const double stopAt = savedAt < 0.5 ? 0.75 : 0.25;

            for (int b = 0; b < 400 && engine->getTransport().position.load() < stopAt; ++b)
                playBlocks (*engine, controller, 1);

            engine->getTransport().playing = false;
            playBlocks (*engine, controller, 5);
            EXPECT_FALSE (engine->hasUnsavedChanges()) << "stopped at " << engine->getTransport().position.load() << " s";

            // A route changed by hand there.
            engine->getConsoleModel().channels[5].route.set (false, 0x10);
            controller.commitBaseMix (false, {});
            playBlocks (*engine, controller, 5);
            EXPECT_TRUE (engine->hasUnsavedChanges()) << "a route changed by hand";
        }
    }
}
