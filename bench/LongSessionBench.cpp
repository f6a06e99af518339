#include "LongSessionBench.h"

#include "ThreadClock.h"
#include "engine/ConsoleProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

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
        long_session.sections_mean_block_us / sections_worst_block_us:
                                         128-sample blocks played through
                                         the song's sections (the recall's
                                         lookups every block)
*/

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
}

void runLongSessionScenario()
{
    {
        ConsoleProcessor engine;
        engine.automation.loadFromXml (manyPasses (engine, 10000, 2).get());

        juce::StringArray ids;

        for (auto* p : engine.getParameters())
            if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
                ids.add (withId->getParameterID());

        constexpr int ticks = 10;
        int automated = 0;
        const double start = threadCpuSeconds();

        for (int tick = 0; tick < ticks; ++tick)
            for (const auto& id : ids)
                automated += (engine.automation.isParameterAutomated (id) ? 1 : 0)
                           + (engine.automation.isParameterDrivenAt (id, 2.5) ? 1 : 0);

        const double tickMs = 1000.0 * (threadCpuSeconds() - start) / ticks;
        std::printf ("long_session.parameters: %d\n", ids.size());
        std::printf ("long_session.tick_questions_ms: %.3f\n", tickMs);
        std::printf ("long_session.automated_answers: %d\n", automated / ticks);
        std::fflush (stdout);
    }

    {
        ConsoleProcessor engine;
        engine.automation.loadFromXml (manyPasses (engine, 100000, 1).get());

        juce::XmlElement state ("STATE");
        double start = threadCpuSeconds();
        engine.automation.writeToXml (state);
        std::printf ("long_session.save_xml_s: %.3f\n", threadCpuSeconds() - start);
        std::fflush (stdout);

        ConsoleProcessor reader;
        start = threadCpuSeconds();
        reader.automation.loadFromXml (state.getChildByName ("AUTOMATION"));
        std::printf ("long_session.load_xml_s: %.3f\n", threadCpuSeconds() - start);
        std::printf ("long_session.passes_read: %d\n", reader.automation.getNumPasses());
        std::fflush (stdout);
    }

    {
        constexpr int numSections = 10000;
        constexpr double songSeconds = 600.0;
        ConsoleProcessor engine;
        engine.standaloneHost = true;
        engine.setPlayHead (&engine.playHead);
        engine.prepareToPlay (48000.0, 128);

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

        engine.arrangement.replaceSections (dividers, std::move (records), 0);

        const juce::TemporaryFile session (".zorv");
        double start = threadCpuSeconds();
        const bool saved = engine.saveSession (session.getFile());
        std::printf ("long_session.sections_save_s: %.3f%s\n", threadCpuSeconds() - start, saved ? "" : " (refused)");

        ConsoleProcessor reader;
        reader.standaloneHost = true;
        reader.setPlayHead (&reader.playHead);
        reader.prepareToPlay (48000.0, 128);
        start = threadCpuSeconds();
        const bool loaded = reader.loadSession (session.getFile());
        std::printf ("long_session.sections_load_s: %.3f%s\n", threadCpuSeconds() - start, loaded ? "" : " (refused)");
        std::printf ("long_session.sections_read: %d\n", reader.arrangement.getNumSections());
        std::fflush (stdout);

        reader.playHead.sessionLength = songSeconds;
        reader.playHead.position = 0.0;
        startTransport (reader.playHead);

        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        constexpr int blocks = 20000;
        double totalUs = 0.0, worstUs = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            // Jumps through the song so that every block lands in another section.
            reader.playHead.position = std::fmod (b * 0.2995, songSeconds);
            buffer.clear();
            const auto t0 = std::chrono::steady_clock::now();
            reader.processBlock (buffer, midi);
            const double us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - t0).count();
            totalUs += us;
            worstUs = std::max (worstUs, us);
        }

        std::printf ("long_session.sections_mean_block_us: %.2f\n", totalUs / blocks);
        std::printf ("long_session.sections_worst_block_us: %.2f\n", worstUs);
        std::fflush (stdout);
    }
}
