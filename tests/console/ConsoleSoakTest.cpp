#include "console/ArrangementController.h"
#include "support/EngineTestHelpers.h"
#include "support/InProcessPlugin.h"
#include "support/PlayingConsole.h"
#include "support/TestPlugins.h"
#include "support/ConsoleProbe.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

/*  The whole console under load for a fixed time: a song on eight channels
    looping at the device's pace on its own thread, twenty hosted plug-ins
    (the VST3 test plug-ins where the build has them, in-process ones
    otherwise), one pass playing lanes of faders and plug-in parameters while
    another records the hand on faders and on a plug-in's knob, a plug-in
    moving its own parameter from a thread of its own, an arrangement of four
    sections with their own mixes crossfading into each other as the song
    loops, and the message thread doing the editor's work (the queued values,
    the store's settling, the arrangement controller's timer, clicks on
    sections, stores, saves of the state). Now and then the song is rendered
    offline from a render thread of its own meanwhile, once cancelled half
    way. Under ThreadSanitizer nothing may race; in every build nothing the
    hand recorded is lost, the sections' values land after their crossfades,
    every finished render reads back whole and the master stays finite. The
    misses of the audio thread's try-locks and the longest block are printed
    (figures, not checks: timing is the benchmark's business).
*/

namespace
{
    constexpr double soakSeconds = 20.0;

    // Four sections of the two-second song, each 0.5 s, crossfading over
    // 250 ms after each divider; each with its own mix of two faders, two
    // pans and the knob of channel 7's first plug-in (normalised values).
    constexpr int numSections = 4;
    constexpr double crossfadeLength = 0.25;
    const char* const sectionIds[] = { "ch6_fader", "ch7_fader", "ch6_pan", "ch7_pan" };
    constexpr float sectionMixes[numSections][5] = {
        { 0.30f, 0.80f, 0.20f, 0.90f, 0.15f },
        { 0.75f, 0.35f, 0.80f, 0.10f, 0.85f },
        { 0.50f, 0.60f, 0.35f, 0.65f, 0.40f },
        { 0.85f, 0.20f, 0.60f, 0.30f, 0.65f },
    };

    // Offline renders started at these seconds of the soak (the last one
    // cancelled half way), each as soon as the one before has finished.
    constexpr double renderStarts[] = { 3.0, 8.0, 13.0, 16.5 };
    constexpr int numRenders = (int) std::size (renderStarts);

    float realValue (ConsoleProcessor& engine, const juce::String& id)
    {
        return ArrangementModel::realValueOf (*engine.getParameterState().getParameter (id));
    }

    /** A render of the master on a thread of its own, as the render dialog runs it. */
    struct RenderRun
    {
        RenderRun (ConsoleProcessor& engine, juce::File target, bool cancelHalfWay)
            : file (std::move (target)), cancelled (cancelHalfWay)
        {
            thread = std::thread ([this, &engine]
            {
                ok = engine.renderMasterOut (RenderFormat { 1, 0.0 }, file, PlayingConsole::rate,
                                             [this] (double done, double total) { return ! (cancelled && done >= 0.5 * total); });
                finished = true;
            });
        }

        ~RenderRun()
        {
            if (thread.joinable())
                thread.join();
        }

        const juce::File file;
        const bool cancelled;
        bool ok = false;                       // the render thread's, read after the join
        std::atomic<bool> finished { false };  // set by the render thread
        std::thread thread;
    };

    struct Slot { InsertLocationType kind; int strip, slot; };

    /** Twenty slots over every strip kind. */
    std::vector<Slot> twentySlots()
    {
        std::vector<Slot> slots;

        for (int c = 0; c < 8; ++c)
            slots.push_back ({ InsertLocationType::channel, c, 0 });

        for (int c = 0; c < 4; ++c)
            slots.push_back ({ InsertLocationType::channel, c, 1 });

        for (int b = 0; b < 4; ++b)
            slots.push_back ({ InsertLocationType::bus, b, 0 });

        slots.push_back ({ InsertLocationType::auxReturn, 0, 0 });
        slots.push_back ({ InsertLocationType::auxReturn, 1, 0 });
        slots.push_back ({ InsertLocationType::master, 0, 0 });
        slots.push_back ({ InsertLocationType::master, 0, 1 });
        return slots;
    }

    juce::PluginDescription pluginForTheBuild (ConsoleProcessor& engine)
    {
        if (TestPlugins::available())
            return TestPlugins::scanForGain (engine);

        InProcessPlugin::addTo (engine);
        return InProcessGain::description();
    }

    /** A lane written into a pass as a loaded state would hold it. */
    void writeLane (juce::XmlElement& pass, const juce::String& id, const char* times, const char* values)
    {
        auto* lane = pass.createNewChildElement ("LANE");
        lane->setAttribute ("paramId", id);
        lane->setAttribute ("times", times);
        lane->setAttribute ("values", values);
    }
}

TEST (ConsoleSoak, TwentyPluginsAutomationSectionsAndRendersAtDevicePace)
{
    PlayingConsole song (512, 8);
    auto& engine = song.engine;
    auto& store = engine.getAutomationManager();
    auto& playHead = engine.getTransport();
    auto& arrangement = engine.getArrangementModel();
    const auto plugin = pluginForTheBuild (engine);
    const bool vst3 = TestPlugins::available();

    for (const auto& s : twentySlots())
        ASSERT_TRUE (engine.loadInsertPlugin (s.kind, s.strip, s.slot, plugin)) << (int) s.kind << " " << s.strip;

    // Pass 1 plays faders and plug-in knobs; pass 2 records channels 0-3.
    {
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 2);
        auto* playing = automation.createNewChildElement ("AUTOPASS_0");
        playing->setAttribute ("mode", (int) AutomationPassMode::AutoOn);
        writeLane (*playing, "ch4_fader", "0.0,0.5,1.0,1.5", "0.7,0.3,0.8,0.5");
        writeLane (*playing, "ch5_fader", "0.2,1.2", "0.6,0.75");
        writeLane (*playing, "bus2_fader", "0.0,1.8", "0.5,0.8");
        writeLane (*playing, *engine.getInsertLaneId (InsertLocationType::channel, 5, 0, 0), "0.0,0.9,1.8", "0.2,0.6,0.4");
        writeLane (*playing, *engine.getInsertLaneId (InsertLocationType::master, 0, 1, 0), "0.3,1.3", "0.5,0.45");
        auto* recording = automation.createNewChildElement ("AUTOPASS_1");
        recording->setAttribute ("mode", (int) AutomationPassMode::Recording);
        store.loadFromXml (&automation);
    }

    for (int c = 0; c < 4; ++c)
        store.setChannelArmed (c, true);

    auto& knob = *engine.channelInsertSlots()[0][0].instance->getParameters()[0];
    auto& selfMoving = *engine.channelInsertSlots()[2][0].instance->getParameters()[0];
    auto& sectionKnob = *engine.channelInsertSlots()[6][0].instance->getParameters()[0];

    // The arrangement, set up with the transport stopped as the user would:
    // dividers at the play head, each section selected, mixed and stored.
    ArrangementController controller (engine);
    const double length = playHead.sessionLength.load();
    ASSERT_GT (length, 1.9);
    const double sectionLength = length / numSections;
    const double blockSeconds = song.blockSize / PlayingConsole::rate;

    playHead.playing.store (false);
    arrangement.crossfadeMode = crossfade250ms;
    controller.setArrangementLoopMode (loopWholeSong);

    for (int d = 1; d < numSections; ++d)
    {
        controller.seekToPosition ((double) d / numSections);
        controller.addDividerAtPlayhead();
    }

    ASSERT_EQ (arrangement.getNumSections(), numSections);
    std::array<float, numSections> storedKnob {};

    for (int s = 0; s < numSections; ++s)
    {
        arrangement.setCurrentSection (s);
        controller.selectSection (s);

        for (int k = 0; k < 4; ++k)
            engine.getParameterState().getParameter (sectionIds[k])->setValueNotifyingHost (sectionMixes[s][k]);

        sectionKnob.setValueNotifyingHost (sectionMixes[s][4]);
        controller.storeCurrentSection();
        storedKnob[(size_t) s] = sectionKnob.getValue();
        ASSERT_TRUE (arrangement.hasSnapshot (s));
    }

    controller.timerTick();
    ASSERT_TRUE (playHead.looping.load());
    ASSERT_DOUBLE_EQ (playHead.loopEnd.load(), length);

    // A plug-in moving its own parameter from its own thread.
    std::atomic<bool> pluginThreadRuns { true };
    std::thread pluginThread ([&]
    {
        for (int i = 0; pluginThreadRuns.load(); ++i)
        {
            selfMoving.setValueNotifyingHost (0.4f + 0.1f * (float) (i % 5));
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });

    controller.seekToPosition (0.0);
    startTransport (playHead);
    song.start (true);

    const auto renderFolder = TestEnvironment::freshFolder ("soak-renders");
    std::unique_ptr<RenderRun> render;
    int rendersStarted = 0, rendersFinished = 0, rendersCancelled = 0;
    std::vector<juce::File> renderedFiles;
    std::map<juce::String, AutomationLane> lanesBeforeRender;
    bool loopingBeforeRender = false;
    double loopStartBeforeRender = 0.0, loopEndBeforeRender = 0.0;

    // Where the values may be checked: blocks the device has run since the
    // last edit that changes what the sections recall (a click, a store, a
    // restart after a render), which must have reached the desk first. A
    // message thread that stalled (a loaded machine, a sanitizer) finds the
    // parameter queue full: its drain applies the older values, and the
    // newest, kept aside for room, arrive with the blocks and the drain
    // after it; that drain counts as such an edit.
    juce::int64 quietSince = 0;
    int textSection = -1;
    juce::String lastEvent = "the start";    // for the messages
    int recallChecks = 0, knobChecks = 0, blendsSeen = 0, clicks = 0, stores = 0, fullDrains = 0;
    std::array<int, numSections> checksPerSection {};
    juce::StringArray recallFaults;

    const auto sectionAt = [&] (double position) { return juce::jlimit (0, numSections - 1, (int) (position / sectionLength)); };

    // The message thread: the editor's timer every 10 ms; the hand, on the
    // ticks without a render's window up (it is modal), moves a fader or a
    // knob every 10 ticks, clicks a section every 150, stores every 400 and
    // saves every 200. A slow build (a sanitizer's) plays on past the soak's
    // time until the hand has done its share.
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
    int gestures = 0, saves = 0;
    juce::StringArray touchedIds;

    // The message thread's 10 ms between ticks: its loop runs meanwhile (a
    // VST3 plug-in's preparation on the render thread waits for it).
    const auto idle = [] { juce::MessageManager::getInstance()->runDispatchLoopUntil (10); };

    const auto handDone = [&] { return saves > 5 && clicks >= 8 && stores >= 2; };

    for (int handTicks = 0; elapsed() < soakSeconds || ! handDone() || rendersStarted < numRenders || render != nullptr;)
    {
        if (elapsed() > 20.0 * soakSeconds)
        {
            ADD_FAILURE() << "the soak did not finish its work";
            break;
        }

        const auto blocksBefore = song.blocks.load();
        const double before = playHead.position.load();
        const bool playing = playHead.playing.load();

        {
            const AutomationApplyingScope applying (store);
            const bool full = engine.getParameterQueue().getNumPending() >= ParameterUpdateQueue::capacity - 1;
            engine.getParameterQueue().drain();

            if (full)
            {
                quietSince = song.blocks.load();
                ++fullDrains;
            }
        }

        store.settle();
        const int textBefore = controller.playheadSection;
        controller.timerTick();

        // The section whose console-state text (the knob's value) the timer
        // applied as the play head entered it. Stopped, the timer only
        // follows the play head without applying anything, so a section
        // played from where the transport was stopped keeps the text before.
        if (playing && controller.playheadSection != textBefore)
            textSection = controller.playheadSection;

        // After a crossfade has landed (or the loop has wrapped into the first
        // section) the desk holds the play head's section, while the play head
        // stayed in it up to the drain.
        if (playing && ! engine.isRendering() && render == nullptr && blocksBefore >= quietSince + 2)
        {
            const int section = sectionAt (before);
            const double sectionStart = section * sectionLength;
            const double landed = section > 0 ? sectionStart + crossfadeLength : 0.0;
            float live[4];

            for (int k = 0; k < 4; ++k)
                live[k] = realValue (engine, sectionIds[k]);

            const float liveKnob = sectionKnob.getValue();
            const double after = playHead.position.load();
            const bool stayed = after >= before && sectionAt (after) == section;

            if (stayed && before >= landed + 2.0 * blockSeconds)
            {
                ++recallChecks;
                ++checksPerSection[(size_t) section];

                for (int k = 0; k < 4; ++k)
                {
                    const auto stored = arrangement.getSnapshotValue (section, sectionIds[k]);

                    if (! stored.has_value() || std::abs (*stored - live[k]) > 0.01f)
                        recallFaults.add (juce::String (sectionIds[k]) + " at " + juce::String (before, 3) + " s: "
                                          + juce::String (live[k]) + " instead of "
                                          + (stored.has_value() ? juce::String (*stored) : juce::String ("nothing")) + ", after " + lastEvent);
                }

                if (textSection == section)
                {
                    ++knobChecks;

                    if (std::abs (liveKnob - storedKnob[(size_t) section]) > 1.0e-4f)
                        recallFaults.add ("the knob at " + juce::String (before, 3) + " s: " + juce::String (liveKnob)
                                          + " instead of " + juce::String (storedKnob[(size_t) section]) + ", after " + lastEvent);
                }
            }
            else if (stayed && section > 0 && before < landed)
            {
                // Inside the crossfade: a fader between the two sections' values.
                const auto from = arrangement.getSnapshotValue (section - 1, "ch6_fader");
                const auto to = arrangement.getSnapshotValue (section, "ch6_fader");

                if (from.has_value() && to.has_value() && std::abs (*from - *to) > 1.0f
                    && live[0] > juce::jmin (*from, *to) + 0.1f && live[0] < juce::jmax (*from, *to) - 0.1f)
                    ++blendsSeen;
            }
        }

        // A finished render: its file, the transport and loop it leaves (the
        // song plays on as it played before), the recorded lanes untouched.
        if (render != nullptr && render->finished.load())
        {
            render->thread.join();
            const bool wasCancel = render->cancelled;

            if (wasCancel)
            {
                EXPECT_FALSE (render->ok);
                EXPECT_FALSE (render->file.exists()) << "a cancelled render leaves no file";
                ++rendersCancelled;
            }
            else
            {
                EXPECT_TRUE (render->ok) << render->file.getFullPathName();
                ++rendersFinished;
                renderedFiles.push_back (render->file);
            }

            EXPECT_TRUE (playHead.playing.load());
            EXPECT_EQ (playHead.looping.load(), loopingBeforeRender);
            EXPECT_EQ (playHead.loopStart.load(), loopStartBeforeRender);
            EXPECT_EQ (playHead.loopEnd.load(), loopEndBeforeRender);

            store.settle();
            const auto lanes = store.copyPasses()[1].lanes;
            EXPECT_EQ (lanes.size(), lanesBeforeRender.size());

            for (const auto& [id, lane] : lanesBeforeRender)
            {
                const auto found = lanes.find (id);

                if (found == lanes.end())
                {
                    ADD_FAILURE() << id << " lost its lane in a render";
                    continue;
                }

                EXPECT_EQ (found->second.points.size(), lane.points.size()) << id;

                for (size_t i = 0; i < lane.points.size() && i < found->second.points.size(); ++i)
                {
                    EXPECT_EQ (found->second.points[i].time, lane.points[i].time) << id << " point " << i;
                    EXPECT_EQ (found->second.points[i].value, lane.points[i].value) << id << " point " << i;
                }
            }

            render.reset();
            textSection = -1;
            lastEvent = "a render";
            quietSince = song.blocks.load();
            idle();
            continue;
        }

        if (render != nullptr)
        {
            // The render's window is modal: the hand waits.
            idle();
            continue;
        }

        if (rendersStarted < numRenders && elapsed() >= renderStarts[rendersStarted])
        {
            loopingBeforeRender = playHead.looping.load();
            loopStartBeforeRender = playHead.loopStart.load();
            loopEndBeforeRender = playHead.loopEnd.load();
            store.settle();
            lanesBeforeRender = store.copyPasses()[1].lanes;

            const bool cancel = rendersStarted == numRenders - 1;
            render = std::make_unique<RenderRun> (engine, renderFolder.getChildFile ("render" + juce::String (rendersStarted) + ".wav"),
                                                  cancel);
            ++rendersStarted;
            idle();
            continue;
        }

        const int tick = handTicks++;

        if (tick % 10 == 0)
        {
            const int which = (tick / 10) % 5;
            const float value = 0.2f + 0.15f * (float) ((tick / 10) % 4);

            if (which == 4)
            {
                knob.beginChangeGesture();
                knob.setValueNotifyingHost (value);
                knob.endChangeGesture();
            }
            else
            {
                const auto id = "ch" + juce::String (which) + "_fader";
                controller.parameterGesture (id, true);
                engine.getParameterState().getParameter (id)->setValueNotifyingHost (value);
                controller.parameterGesture (id, false);
                touchedIds.addIfNotAlreadyThere (id);
            }

            ++gestures;
        }

        if (tick % 150 == 75)
        {
            // A click on a section, past its crossfade: the play head jumps
            // there and the section is recalled.
            const int section = clicks % numSections;
            controller.seekToPosition ((section + 0.75) / numSections);
            arrangement.setCurrentSection (section);
            controller.selectSection (section);
            textSection = section;
            quietSince = song.blocks.load();
            ++clicks;
            lastEvent = "a click on section " + juce::String (section) + " from " + juce::String (before, 3) + " s";
        }

        if (tick % 400 == 250)
        {
            // A pan moved by hand and the mix stored over the selected section.
            auto* pan = engine.getParameterState().getParameter ("ch7_pan");
            controller.parameterGesture ("ch7_pan", true);
            pan->setValueNotifyingHost (0.1f + 0.2f * (float) (stores % 5));
            controller.parameterGesture ("ch7_pan", false);
            const int current = arrangement.getCurrentSection();
            controller.storeCurrentSection();

            if (current >= 0 && current < numSections)
                storedKnob[(size_t) current] = sectionKnob.getValue();

            quietSince = song.blocks.load();
            ++stores;
            lastEvent = "a store of section " + juce::String (current) + " at " + juce::String (playHead.position.load(), 3) + " s";
        }

        if (tick % 200 == 100)
        {
            juce::MemoryBlock state;
            engine.getStateInformation (state);
            EXPECT_GT (state.getSize(), 0u);
            ++saves;
        }

        idle();
    }

    // A render still running (a soak cut short) may need the message loop
    // to finish: its plug-ins' preparation takes the message manager's lock.
    while (render != nullptr && ! render->finished.load())
        idle();

    render.reset();
    song.stop();
    pluginThreadRuns = false;
    pluginThread.join();
    store.settle();

    const auto blocks = song.blocks.load();
    std::printf ("soak: %s plug-ins, %lld blocks, longest block %.0f us (period %.0f us), %d gestures, %d saves, "
                 "%d section clicks, %d stores, %d recall checks (%d of the knob), %d crossfade blends seen, "
                 "%d renders finished, %d cancelled, %lld silent device blocks, %d drains of a full queue, "
                 "view try-lock misses %u, dropped recorded values %u\n",
                 vst3 ? "VST3" : "in-process", (long long) blocks, song.longestBlockMicroseconds.load(),
                 1.0e6 * blockSeconds, gestures, saves, clicks, stores, recallChecks, knobChecks, blendsSeen,
                 rendersFinished, rendersCancelled, (long long) song.silentBlocks.load(), fullDrains,
                 store.viewTryLockMisses.load(), store.droppedRecordedValues.load());

    EXPECT_EQ (song.nonFiniteBlocks.load(), 0);
    EXPECT_GT (blocks, 100);
    EXPECT_GT (saves, 5);

    // Every section was seen landing, and nothing else was on the desk then.
    EXPECT_TRUE (recallFaults.isEmpty()) << recallFaults.size() << " values off their section, the first: "
                                         << recallFaults.joinIntoString ("; ").substring (0, 2000);
    EXPECT_GT (blendsSeen, 0);
    EXPECT_GT (knobChecks, 0);

    for (int s = 0; s < numSections; ++s)
        EXPECT_GT (checksPerSection[(size_t) s], 0) << "section " << s;

    // Every finished render holds the whole song, finite and audible.
    EXPECT_EQ (rendersFinished, numRenders - 1);
    EXPECT_EQ (rendersCancelled, 1);

    for (const auto& file : renderedFiles)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        ASSERT_NE (reader, nullptr) << file.getFullPathName();
        EXPECT_EQ (reader->numChannels, 2u);
        EXPECT_EQ (reader->lengthInSamples, (juce::int64) (PlayingConsole::rate * length));

        juce::AudioBuffer<float> data (2, (int) reader->lengthInSamples);
        reader->read (&data, 0, data.getNumSamples(), 0, true, true);
        int nonFinite = 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < data.getNumSamples(); ++i)
                nonFinite += std::isfinite (data.getSample (ch, i)) ? 0 : 1;

        EXPECT_EQ (nonFinite, 0) << file.getFullPathName();
        EXPECT_GT (data.getRMSLevel (0, 0, data.getNumSamples()), 0.001f) << file.getFullPathName();
    }

    // Only the finished renders' files are left in the folder.
    EXPECT_EQ (renderFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), (int) renderedFiles.size());

    // Nothing the plug-in's own thread handed over was dropped, and every
    // control the hand moved has its lane in the recording pass (the
    // plug-in's own moves are no hand's: they are handed over, not kept).
    EXPECT_EQ (store.droppedRecordedValues.load(), 0u);
    const auto passes = store.copyPasses();
    ASSERT_EQ (passes.size(), 2u);
    touchedIds.add (*engine.getInsertLaneId (InsertLocationType::channel, 0, 0, 0));

    for (const auto& id : touchedIds)
    {
        const auto lane = passes[1].lanes.find (id);
        ASSERT_NE (lane, passes[1].lanes.end()) << id;
        EXPECT_FALSE (lane->second.points.empty()) << id;
    }

    // The playing pass was not written into.
    EXPECT_EQ (passes[0].lanes.count ("ch0_fader"), 0u);
}
