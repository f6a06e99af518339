#pragma once

#include "console/ConsoleProcessor.h"
#include "console/ConsoleStateText.h"

#include <vector>

/*  Desks far larger than usual, for the tests and the benchmark of session
    files: many automation passes, or many stored sections, each as storing
    it on the desk leaves it.
*/
namespace LargeSessions
{
    /** An engine ready to play, with the basic audio formats. */
    inline std::unique_ptr<ConsoleProcessor> preparedEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        return engine;
    }

    /** The identifiers of the engine's parameters, in their order. */
    inline juce::StringArray parameterIds (const ConsoleProcessor& engine)
    {
        juce::StringArray ids;

        for (auto* p : engine.getParameters())
            if (auto* withId = dynamic_cast<juce::RangedAudioParameter*> (p))
                ids.add (withId->getParameterID());

        return ids;
    }

    /** numPasses passes of one lane each, every pass with its own points. */
    inline void giveManyPasses (ConsoleProcessor& engine, int numPasses)
    {
        const auto ids = parameterIds (engine);
        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", numPasses);
        std::vector<juce::XmlElement*> passes;

        for (int p = 0; p < numPasses; ++p)
        {
            auto* pass = new juce::XmlElement ("AUTOPASS_" + juce::String (p));
            pass->setAttribute ("name", "Pass " + juce::String (p));
            pass->setAttribute ("mode", p % 3);
            auto* lane = pass->createNewChildElement ("LANE");
            lane->setAttribute ("paramId", ids[p % ids.size()]);
            lane->setAttribute ("times", juce::String (p % 97) + ".5," + juce::String (p % 97 + 1) + ".25");
            lane->setAttribute ("values", "0." + juce::String (p % 10) + ",0.75");
            passes.push_back (pass);
        }

        for (auto it = passes.rbegin(); it != passes.rend(); ++it)
            automation.prependChildElement (*it);

        engine.getAutomationManager().loadFromXml (&automation);
    }

    /** numSections sections of equal length: every one but each seventh
        with a stored mix (its own value of "ch0_fader") and every fifth of
        those locked; every one but each eleventh with a desk text. Whole,
        a mix holds every parameter and the text is the desk's own; else a
        mix holds the first 64 parameters and the texts are short. */
    inline void giveStoredSections (ConsoleProcessor& engine, int numSections, bool whole = true)
    {
        ParameterValueMap mix;

        for (auto* p : engine.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
                if (whole || mix.size() < 64)
                    mix[ranged->getParameterID()] = ArrangementModel::realValueOf (*ranged);

        mix["ch0_fader"] = 0.0f;
        const auto desk = whole ? ConsoleStateText::capture (engine, {}, {}) : juce::String ("<CONSOLE/>");
        std::vector<double> dividers;
        std::vector<ArrangementSection> records ((size_t) numSections);

        for (int k = 1; k < numSections; ++k)
            dividers.push_back ((double) k / numSections);

        for (int k = 0; k < numSections; ++k)
        {
            auto& record = records[(size_t) k];
            record.name = "Verse " + juce::String (k);
            record.hasSnapshot = k % 7 != 3;

            if (record.hasSnapshot)
            {
                mix["ch0_fader"] = -0.01f * (float) k;
                record.snapshot = mix;
                record.locked = k % 5 == 0;
            }

            record.consoleXml = k % 11 == 0 ? juce::String() : desk;
        }

        engine.getArrangementModel().replaceSections (dividers, std::move (records), 0);
    }
}
