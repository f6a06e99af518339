#include "LongSessionBench.h"
#include "HandFedEngine.h"

#include "ThreadClock.h"
#include "console/ConsoleProcessor.h"
#include "support/LargeSessions.h"
#include "console/DiagnosticsReport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

/*  Scenario "long_session": sessions far larger than usual, timed by the
    message thread's own processor time. Prints

        long_session.tick_questions_ms:  10,000 passes, each with two lanes:
                                         one editor tick's questions about
                                         every parameter (automated? driven
                                         now?), as the base mix and the
                                         insert panels ask them
        long_session.save_xml_s:         100,000 passes: the automation's
                                         part of the saved state
        long_session.load_xml_s:         the same passes read back
        long_session.sections_save_s:    10,000 sections, every tenth with
                                         a stored mix: the session saved
        long_session.sections_load_s:    and loaded again
        long_session.sections_store_ms / sections_lock_ms:
                                         one section stored or locked among
                                         the 10,000 (the recall tables
                                         published again)
        long_session.sections_*_block_*: 128-sample blocks (2.667 ms) played
                                         on a thread of their own through the
                                         song's sections, every block in
                                         another one, while the message thread
                                         stores sections meanwhile: mean and
                                         worst thread time, worst wall time,
                                         and the blocks over their duration
                                         by each
        long_session.full_ring_report_ms: the rolling diagnostics report of
                                         a full event ring, as the engine's
                                         timer writes it

    and first, for two session files (also alone as "session_files"):
    passes_100000 (100,000 passes of one lane each) and sections_10000
    (10,000 sections, nearly all with a stored mix of every parameter and
    the desk's text), each under long_session.<session>_:

        save_s, load_s:                  saveSession and loadSession on the
                                         message thread, wall clock
        background_save_s:               the save as Save runs it, written on
                                         a thread of its own, until it lands
        save_take_ms:                    its message-thread part before the
                                         writing starts (the session taken)
        save_max_message_stall_ms:       the message thread's longest turn of
                                         its loop meanwhile (taking the
                                         session and landing the save
                                         included); save_s is the stall of a
                                         save on the message thread
        save_peak_extra_mb, load_peak_extra_mb:
                                         the process's peak memory during
                                         each above what it held before
        loaded_held_mb:                  what the loaded engine holds then
        background_load_s:               the load as Open runs it, read on a
                                         thread of its own, until the session
                                         is on the desk
        load_max_message_stall_ms:       the message thread's longest turn
                                         of its loop meanwhile (the desk's
                                         part of the load included)
*/

juce::String keptSessionsFolder;

namespace
{
    /** numPasses passes, each holding lanesPerPass lanes of three points on
        parameters taken in turn from the desk's own. */
    std::unique_ptr<juce::XmlElement> manyPasses (const ConsoleProcessor& engine, int numPasses, int lanesPerPass)
    {
        juce::StringArray ids;

        for (auto* p : engine.getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                ids.add (withId->getParameterID());

        auto automation = std::make_unique<juce::XmlElement> ("AUTOMATION");
        automation->setAttribute ("numPasses", numPasses);
        juce::Array<juce::XmlElement*> children;

        for (int p = 0; p < numPasses; ++p)
        {
            auto* pass = new juce::XmlElement ("AUTOPASS_" + juce::String (p));
            pass->setAttribute ("mode", p % 3 == 0 ? 1 : 0);

            for (int l = 0; l < lanesPerPass; ++l)
            {
                auto* lane = pass->createNewChildElement ("LANE");
                lane->setAttribute ("paramId", ids[(p * lanesPerPass + l) % ids.size()]);
                lane->setAttribute ("times", "1.0,2.0,3.0");
                lane->setAttribute ("values", "0.1,0.5,0.9");
                lane->setAttribute ("moveStarts", "1.0");
            }

            children.add (pass);
        }

        // Linked from the back: appending one by one would itself take minutes.
        for (int i = children.size(); --i >= 0;)
            automation->prependChildElement (children[i]);

        return automation;
    }


    /** A memory figure of /proc/self/status in MB: "VmHWM:" the peak
        resident memory since the last resetPeakMemory(), "VmRSS:" the
        present one. */
    double memoryMb (const std::string& key)
    {
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind (key, 0) == 0)
                return std::stod (line.substr (key.size())) / 1024.0;

        return 0.0;
    }

    double peakMemoryMb()    { return memoryMb ("VmHWM:"); }
    double currentMemoryMb() { return memoryMb ("VmRSS:"); }

    /** Starts a new peak at the present memory (Linux: clear_refs 5). */
    void resetPeakMemory()
    {
        std::ofstream ("/proc/self/clear_refs") << "5";
    }

    double wallSecondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    /** Saves the engine's session, loads it into a fresh engine on the
        message thread, then again through the background load while the
        message loop runs. Prints, under long_session.<name>_: the save and
        load times (wall clock), the memory each took above what the
        process held before it, and the message thread's longest stretch
        without turning its loop during the background load. */
    void printSessionFile (const char* name, ConsoleProcessor& engine)
    {
        const juce::TemporaryFile session (".zorv");
        const auto prefix = juce::String ("long_session.") + name + "_";
        const auto print = [&prefix] (const char* figure, const juce::String& value)
        {
            std::printf ("%s%s: %s\n", prefix.toRawUTF8(), figure, value.toRawUTF8());
            std::fflush (stdout);
        };

        double before = currentMemoryMb();
        resetPeakMemory();
        auto start = std::chrono::steady_clock::now();
        const bool saved = engine.saveSession (session.getFile());
        print ("save_s", juce::String (wallSecondsSince (start), 3) + (saved ? "" : " (refused)"));
        print ("save_peak_extra_mb", juce::String (peakMemoryMb() - before, 1));
        print ("file_mb", juce::String ((double) session.getFile().getSize() / (1024.0 * 1024.0), 1));

        if (keptSessionsFolder.isNotEmpty())
            session.getFile().copyFileTo (juce::File (keptSessionsFolder).getChildFile (juce::String (name) + ".zorv"));

        {
            // The save as the Save command runs it: the session taken on the
            // message thread, the file written on a thread of its own while
            // the message loop turns. The longest turn is the longest the
            // window could not answer (taking the session and landing the
            // save are the message thread's own parts); save_s above is what
            // a save on the message thread alone holds it for.
            const juce::TemporaryFile background (".zorv");
            bool finished = false, written = false;
            start = std::chrono::steady_clock::now();
            const bool started = engine.saveSessionInBackground (background.getFile(), [&] (bool ok) { written = ok; finished = true; });
            const double takeMs = 1000.0 * wallSecondsSince (start);
            double longestMs = takeMs;

            while (started && ! finished && wallSecondsSince (start) < 600.0)
            {
                const auto turn = std::chrono::steady_clock::now();
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                longestMs = std::max (longestMs, 1000.0 * wallSecondsSince (turn));
            }

            print ("background_save_s", juce::String (wallSecondsSince (start), 3) + (written ? "" : " (refused)"));
            print ("save_take_ms", juce::String (takeMs, 1));
            print ("save_max_message_stall_ms", juce::String (longestMs, 1));
        }

        {
            auto reader = std::make_unique<ConsoleProcessor>();
            before = currentMemoryMb();
            resetPeakMemory();
            start = std::chrono::steady_clock::now();
            const bool loaded = reader->loadSession (session.getFile());
            print ("load_s", juce::String (wallSecondsSince (start), 3) + (loaded ? "" : " (refused)"));
            print ("load_peak_extra_mb", juce::String (peakMemoryMb() - before, 1));
            print ("loaded_held_mb", juce::String (currentMemoryMb() - before, 1));
        }

        {
            // The load as the Open command runs it: read on its own thread
            // while the message loop turns; the longest turn is the longest
            // the window could not answer (putting the session on the desk
            // is the message thread's own part).
            auto reader = std::make_unique<ConsoleProcessor>();
            bool finished = false, loaded = false;
            start = std::chrono::steady_clock::now();
            reader->loadSessionInBackground (session.getFile(), [&] (bool ok) { loaded = ok; finished = true; });
            double longestMs = 1000.0 * wallSecondsSince (start);

            while (! finished && wallSecondsSince (start) < 600.0)
            {
                const auto turn = std::chrono::steady_clock::now();
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
                longestMs = std::max (longestMs, 1000.0 * wallSecondsSince (turn));
            }

            print ("background_load_s", juce::String (wallSecondsSince (start), 3) + (loaded ? "" : " (refused)"));
            print ("load_max_message_stall_ms", juce::String (longestMs, 1));
        }
    }

    /** The automation step's processor time per 128-sample block while
        numPasses passes of manyPasses play (one lane each, a third of the
        passes on): a block of the console holding them less the same block
        of a twin without them, blocks interleaved, the play head running
        through the moves again and again. */
    void printAutomationStep (int numPasses)
    {
        constexpr int blockSize = 128;
        constexpr double rate = 48000.0;
        ConsoleProcessor automated, plain;

        for (auto* engine : { &automated, &plain })
        {
            prepareHandFedEngine (*engine, rate, blockSize);
            engine->getTransport().sessionLength = 10.0;
            startTransport (engine->getTransport());
        }

        if (numPasses > 0)
            automated.getAutomationManager().loadFromXml (manyPasses (automated, numPasses, 1).get());

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        auto timeBlock = [&buffer, &midi] (ConsoleProcessor& engine, double position)
        {
            engine.getTransport().position = position;
            buffer.clear();
            const double start = threadCpuSeconds();
            engine.processBlock (buffer, midi);
            return 1.0e6 * (threadCpuSeconds() - start);
        };

        constexpr int blocks = 6000;
        double automatedUs = 0.0, plainUs = 0.0, worstUs = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            const double position = std::fmod (b * blockSize / rate, 4.0);
            const double a = timeBlock (automated, position);
            const double p = timeBlock (plain, position);
            automatedUs += a;
            plainUs += p;
            worstUs = std::max (worstUs, a - p);

            if (b % 25 == 0)
            {
                const AutomationApplyingScope applying (automated.getAutomationManager());
                automated.getParameterQueue().drain();
                plain.getParameterQueue().drain();
            }
        }

        std::printf ("long_session.automation_%d_passes_work_per_block_us: %.2f\n", numPasses, (automatedUs - plainUs) / blocks);
        std::printf ("long_session.automation_%d_passes_worst_extra_block_us: %.2f\n", numPasses, worstUs);
        std::fflush (stdout);
    }
}

void runSessionFilesScenario()
{
    {
        ConsoleProcessor engine;
        engine.getAutomationManager().loadFromXml (manyPasses (engine, 100000, 1).get());
        printSessionFile ("passes_100000", engine);
    }

    {
        ConsoleProcessor engine;
        LargeSessions::giveStoredSections (engine, 10000);
        printSessionFile ("sections_10000", engine);
    }
}

void runLongSessionScenario()
{
    runSessionFilesScenario();

    // The automation step of a block, side by side for 0, 10,000 and 100,000 passes.
    for (const int numPasses : { 0, 10000, 100000 })
        printAutomationStep (numPasses);

    {
        ConsoleProcessor engine;
        engine.getAutomationManager().loadFromXml (manyPasses (engine, 10000, 2).get());

        juce::StringArray ids;

        for (auto* p : engine.getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                ids.add (withId->getParameterID());

        constexpr int ticks = 10;
        int automated = 0;
        const double start = threadCpuSeconds();

        for (int tick = 0; tick < ticks; ++tick)
            for (const auto& id : ids)
                automated += (engine.getAutomationManager().isParameterAutomated (id) ? 1 : 0)
                           + (engine.getAutomationManager().isParameterDrivenAt (id, 2.5) ? 1 : 0);

        const double tickMs = 1000.0 * (threadCpuSeconds() - start) / ticks;
        std::printf ("long_session.parameters: %d\n", ids.size());
        std::printf ("long_session.tick_questions_ms: %.3f\n", tickMs);
        std::printf ("long_session.automated_answers: %d\n", automated / ticks);
        std::fflush (stdout);
    }

    {
        ConsoleProcessor engine;
        engine.getAutomationManager().loadFromXml (manyPasses (engine, 100000, 1).get());

        juce::XmlElement state ("STATE");
        double start = threadCpuSeconds();
        engine.getAutomationManager().writeToXml (state);
        std::printf ("long_session.save_xml_s: %.3f\n", threadCpuSeconds() - start);
        std::fflush (stdout);

        ConsoleProcessor reader;
        start = threadCpuSeconds();
        reader.getAutomationManager().loadFromXml (state.getChildByName ("AUTOMATION"));
        std::printf ("long_session.load_xml_s: %.3f\n", threadCpuSeconds() - start);
        std::printf ("long_session.passes_read: %d\n", reader.getAutomationManager().getNumPasses());
        std::fflush (stdout);
    }

    {
        constexpr int numSections = 10000;
        constexpr double songSeconds = 600.0;
        ConsoleProcessor engine;
        prepareHandFedEngine (engine, 48000.0, 128);

        ParameterValueMap mix;

        for (auto* p : engine.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                mix[ranged->getParameterID()] = ArrangementModel::realValueOf (*ranged);

        std::vector<double> dividers;
        std::vector<ArrangementSection> records ((size_t) numSections);

        for (int k = 1; k < numSections; ++k)
            dividers.push_back ((double) k / numSections);

        for (int k = 0; k < numSections; k += 10)
        {
            records[(size_t) k].snapshot = mix;
            records[(size_t) k].hasSnapshot = true;
        }

        engine.getArrangementModel().replaceSections (dividers, std::move (records), 0);

        const juce::TemporaryFile session (".zorv");
        double start = threadCpuSeconds();
        const bool saved = engine.saveSession (session.getFile());
        std::printf ("long_session.sections_save_s: %.3f%s\n", threadCpuSeconds() - start, saved ? "" : " (refused)");

        ConsoleProcessor reader;
        prepareHandFedEngine (reader, 48000.0, 128);
        start = threadCpuSeconds();
        const bool loaded = reader.loadSession (session.getFile());
        std::printf ("long_session.sections_load_s: %.3f%s\n", threadCpuSeconds() - start, loaded ? "" : " (refused)");
        std::printf ("long_session.sections_read: %d\n", reader.getArrangementModel().getNumSections());
        std::fflush (stdout);

        // Message-thread edits among the 10,000 sections.
        constexpr int edits = 20;
        start = threadCpuSeconds();

        for (int i = 0; i < edits; ++i)
            reader.getArrangementModel().storeSnapshot (1000 + 37 * i, reader);

        std::printf ("long_session.sections_store_ms: %.3f\n", 1000.0 * (threadCpuSeconds() - start) / edits);
        start = threadCpuSeconds();

        for (int i = 0; i < edits; ++i)
            reader.getArrangementModel().setSectionLocked (1000 + 37 * (i / 2), i % 2 == 0);

        std::printf ("long_session.sections_lock_ms: %.3f\n", 1000.0 * (threadCpuSeconds() - start) / edits);
        std::fflush (stdout);

        reader.getTransport().sessionLength = songSeconds;
        reader.getTransport().position = 0.0;
        startTransport (reader.getTransport());

        constexpr int blocks = 20000;
        constexpr double blockUs = 1.0e6 * 128 / 48000.0;
        double totalCpuUs = 0.0, worstCpuUs = 0.0, worstWallUs = 0.0;
        int overByCpu = 0, overByWall = 0;
        std::atomic<bool> playing { true };

        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (2, 128);
            juce::MidiBuffer midi;

            for (int b = 0; b < blocks; ++b)
            {
                // Jumps through the song so that every block lands in another section.
                reader.getTransport().position = std::fmod (b * 0.2995, songSeconds);
                buffer.clear();
                const auto wall = std::chrono::steady_clock::now();
                const double cpu = threadCpuSeconds();
                reader.processBlock (buffer, midi);
                const double cpuUs = 1.0e6 * (threadCpuSeconds() - cpu);
                const double wallUs = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - wall).count();
                totalCpuUs += cpuUs;
                worstCpuUs = std::max (worstCpuUs, cpuUs);
                worstWallUs = std::max (worstWallUs, wallUs);
                overByCpu += cpuUs > blockUs ? 1 : 0;
                overByWall += wallUs > blockUs ? 1 : 0;
            }

            playing = false;
        });

        // The message thread meanwhile, as the editor's tick: the recalled
        // values applied, the tables the audio thread has let go of freed,
        // and a section stored now and then.
        for (int i = 0; playing.load(); ++i)
        {
            {
                const AutomationApplyingScope applying (reader.getAutomationManager());
                reader.getParameterQueue().drain();
            }

            reader.getArrangementModel().refreshRecallTables();

            if (i % 4 == 0)
                reader.getArrangementModel().storeSnapshot ((7 * i) % numSections, reader);

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }

        audio.join();
        std::printf ("long_session.sections_mean_block_cpu_us: %.2f\n", totalCpuUs / blocks);
        std::printf ("long_session.sections_worst_block_cpu_us: %.2f\n", worstCpuUs);
        std::printf ("long_session.sections_worst_block_wall_us: %.2f\n", worstWallUs);
        std::printf ("long_session.sections_blocks_over_by_cpu: %d of %d\n", overByCpu, blocks);
        std::printf ("long_session.sections_blocks_over_by_wall: %d of %d\n", overByWall, blocks);
        std::fflush (stdout);

        for (uint32_t i = 0; i < DiagnosticsEventRing::capacity; ++i)
            reader.getDiagnosticsEvents().push (SECTION_ADDED, (int) i, 0, 0.0f);

        start = threadCpuSeconds();
        writeDiagnosticsReport (reader, false);
        std::printf ("long_session.full_ring_report_ms: %.1f\n", 1000.0 * (threadCpuSeconds() - start));
        std::fflush (stdout);
    }
}
