#pragma once

#include "console/ConsoleProcessor.h"
#include "console/ConsoleStateText.h"

#include <vector>

/*  Desks far larger than usual, for the tests and the benchmark of session
    files: many stored sections, each as storing it on the desk leaves it.
*/
namespace LargeSessions
{
    /** An engine ready to play, with the basic audio formats. */
    inline std::unique_ptr<ConsoleProcessor> preparedEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->formatManager.registerBasicFormats();
        engine->prepareToPlay (48000.0, 512);
        return engine;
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

        engine.arrangement.replaceSections (dividers, std::move (records), 0);
    }
}
