#pragma once

#include "console/ConsoleProcessor.h"
#include "Polling.h"
#include "TestSignals.h"
#include "ConsoleProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <vector>

/*  Small helpers the engine tests share: setting a parameter by id as the
    user would, and building device blocks that carry the test tone.
*/
namespace EngineTestHelpers
{
    /** Waits until every loaded file is as ready at the play head as the
        first block of a start asks, asking each slot as a device's stopped
        blocks do (a ring that is only part full would keep its file silent
        for that block, and a read-ahead slowed by a busy machine could let
        some files in later than the others). Only while no block runs. */
    inline bool waitForFilesReady (ConsoleProcessor& engine)
    {
        const auto reading = engine.areBlocksFromDevice() ? ChannelFileSlot::Reading::realTime
                                                          : ChannelFileSlot::Reading::live;

        return Polling::waitUntil ([&]
        {
            bool ready = true;

            for (auto& slot : engine.getChannelFileSlots())
                if (slot.isLoaded())
                    ready = slot.cue (ConsoleProbe::blockSize (engine), engine.getTransport().position.load(), ConsoleProbe::sampleRate (engine), 0.0, reading) && ready;

            return ready;
        }, std::chrono::seconds (20));
    }

    /** While the transport plays: waits, for `timeout` at most, until the
        rings of the files named (every loaded one when none is named) hold
        `frames` after the play head, as a device's next block would find
        them after its period. Blocks run back to back outrun a read-ahead
        that a loaded machine slows; the test's next block then goes out
        with its files behind it. */
    inline bool waitForRingsAhead (ConsoleProcessor& engine, juce::int64 frames, std::chrono::milliseconds timeout,
                                   std::initializer_list<int> channels = {})
    {
        return Polling::waitUntil ([&]
        {
            if (channels.size() == 0)
            {
                for (auto& slot : engine.getChannelFileSlots())
                    if (slot.isLoaded() && slot.framesAhead() < frames)
                        return false;

                return true;
            }

            for (const int c : channels)
                if (engine.getChannelFileSlots()[(size_t) c].framesAhead() < frames)
                    return false;

            return true;
        }, timeout);
    }

    /** The engine brought to rest with its files ready at the play head, as
        a render finds it. Only while no block runs. */
    inline bool bringToRestWithFilesReady (ConsoleProcessor& engine)
    {
        engine.bringToRest();
        return waitForFilesReady (engine);
    }

    /** Sets a parameter in its own units, notifying listeners. */
    inline void setParameter (ConsoleProcessor& engine, const juce::String& id, float value)
    {
        auto* parameter = engine.getParameterState().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    /** The logged events of one code, oldest first. */
    inline std::vector<DiagnosticsEvent> eventsWithCode (const ConsoleProcessor& engine, uint16_t code)
    {
        std::vector<DiagnosticsEvent> found;
        const auto total = engine.getDiagnosticsEvents().totalCount.load();

        for (uint32_t i = 0; i < total && i < DiagnosticsEventRing::capacity; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                found.push_back (engine.getDiagnosticsEvents().events[i]);

        return found;
    }

    /** A device block of numChannels x numSamples: every listed channel
        carries the tone at `level`, continuing from samplesSent (which
        advances); the others are silent. */
    inline juce::AudioBuffer<float> toneBlock (int numChannels, int numSamples, std::initializer_list<int> channels,
                                               float level, juce::int64& samplesSent)
    {
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        buffer.clear();

        for (int c : channels)
            if (c >= 0 && c < numChannels)
                for (int i = 0; i < numSamples; ++i)
                    buffer.setSample (c, i, TestSignals::tone (level, samplesSent + i));

        samplesSent += numSamples;
        return buffer;
    }

    /** An engine that has played a tone on channels 1 and 2 for a while. */
    inline std::unique_ptr<ConsoleProcessor> playingEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->prepareToPlay (48000.0, 512);

        setParameter (*engine, "ch0_inputTrimDb", 3.0f);
        setParameter (*engine, "ch0_pan", -30.0f);
        setParameter (*engine, "ch0_comp", 0.42f);
        setParameter (*engine, "ch0_eq_hpf", 2.0f);
        setParameter (*engine, "ch0_eq_mid_freq", 1.0f);
        setParameter (*engine, "ch0_aux1", -12.5f);
        setParameter (*engine, "bus0_eq_low_freq", 220.0f);
        setParameter (*engine, "bus0_comp_threshold", -12.0f);
        setParameter (*engine, "bus0_comp_ratio", 2.0f);
        setParameter (*engine, "ch1_pan", 30.0f);

        juce::int64 samplesSent = 0;

        for (int block = 0; block < 40; ++block)
        {
            auto buffer = toneBlock (8, 512, { 0, 1 }, 0.5f, samplesSent);
            juce::MidiBuffer midi;
            engine->processBlock (buffer, midi);
        }

        return engine;
    }
    /** Three sections of the session, cut at a third and two thirds and
        switched at once: the first stores channel 1's fader at 0 dB, the
        second at -20 dB, the third no mix. The second is selected. */
    inline void cutIntoThreeSectionsOfTheFader (ConsoleProcessor& engine)
    {
        std::vector<ArrangementSection> sections (3);

        for (int s = 0; s < 3; ++s)
        {
            sections[(size_t) s].name = "Section " + juce::String (s + 1);
            sections[(size_t) s].hasSnapshot = s < 2;

            if (s < 2)
                sections[(size_t) s].snapshot = ParameterValueMap { { "ch0_fader", s == 0 ? 0.0f : -20.0f } };
        }

        engine.getArrangementModel().crossfadeMode = crossfadeInstant;
        engine.getArrangementModel().replaceSections ({ 1.0 / 3.0, 2.0 / 3.0 }, sections, 1);
        engine.getArrangementModel().refreshRecallTables();
    }
}
