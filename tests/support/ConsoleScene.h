#pragma once

#include "console/ConsoleProcessor.h"

#include <stdexcept>

/*  The desk at work, as the benchmark and the whole-console regression test
    set it up: every kind of stage can be switched in on its own, over the
    routes that move the data (sends, pans, bus routes and a chain of buses
    feeding one another).
*/
namespace ConsoleScene
{
    /** Sets a parameter in its own units; an unknown id is a broken scene. */
    inline void set (ConsoleProcessor& engine, const juce::String& id, float value)
    {
        auto* parameter = engine.getParameterState().getParameter (id);

        if (parameter == nullptr)
            throw std::invalid_argument (("no parameter " + id).toStdString());

        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    inline juce::String channelId (int c, const char* key)  { return "ch" + juce::String (c) + "_" + key; }
    inline juce::String busId (int b, const char* key)      { return "bus" + juce::String (b) + "_" + key; }

    /** Sends, pans and routes of every channel, and the buses feeding one
        another down a chain: the desk's data paths with no stage at work. */
    inline void workTheRoutes (ConsoleProcessor& engine, bool keepTapeReturnPans = false)
    {
        for (int c = 0; c < 32; ++c)
        {
            set (engine, channelId (c, "aux1_on"), 1.0f);
            set (engine, channelId (c, "aux1"), -12.0f);
            set (engine, channelId (c, "aux2_on"), 1.0f);
            set (engine, channelId (c, "aux2_pre"), 1.0f);
            set (engine, channelId (c, "aux2"), -18.0f);

            if (! (keepTapeReturnPans && c >= 16))
                set (engine, channelId (c, "pan"), (float) (c * 6 - 93));

            engine.getConsoleModel().channels[c].route.setBusMask ((uint8_t) (1 << (c % 8)));
        }

        for (int b = 0; b < 7; ++b)
            engine.getConsoleModel().buses[b].route.setBusMask ((uint8_t) (1 << (b + 1)));
    }

    inline void workThePreamps (ConsoleProcessor& engine)
    {
        for (int c = 0; c < 32; ++c)
        {
            set (engine, channelId (c, "preampMode"), c % 2 == 0 ? 1.0f : 2.0f);   // Warm, Hot
            set (engine, channelId (c, "preampTrim"), 6.0f);
        }
    }

    inline void workTheChannelCompressors (ConsoleProcessor& engine)
    {
        for (int c = 0; c < 32; ++c)
            set (engine, channelId (c, "comp"), 0.6f);
    }

    inline void workTheChannelEqs (ConsoleProcessor& engine)
    {
        for (int c = 0; c < 32; ++c)
        {
            set (engine, channelId (c, "eq_hpf"), 2.0f);
            set (engine, channelId (c, "eq_low_gain"), 4.0f);
            set (engine, channelId (c, "eq_mid_gain"), -3.0f);
            set (engine, channelId (c, "eq_high_gain"), 5.0f);
        }
    }

    /** Every channel stage at work. */
    inline void workTheChannels (ConsoleProcessor& engine, bool keepTapeReturnPans = false)
    {
        workTheRoutes (engine, keepTapeReturnPans);
        workThePreamps (engine);
        workTheChannelCompressors (engine);
        workTheChannelEqs (engine);
    }

    inline void workTheBusEqs (ConsoleProcessor& engine)
    {
        for (int b = 0; b < 8; ++b)
        {
            set (engine, busId (b, "eq_bypass"), 0.0f);
            set (engine, busId (b, "eq_hpf"), 1.0f);
            set (engine, busId (b, "eq_low_gain"), 3.0f);
            set (engine, busId (b, "eq_mid_gain"), -2.0f);
            set (engine, busId (b, "eq_high_gain"), 4.0f);
        }
    }

    inline void workTheBusCompressors (ConsoleProcessor& engine)
    {
        for (int b = 0; b < 8; ++b)
        {
            set (engine, busId (b, "comp_bypass"), 0.0f);
            set (engine, busId (b, "comp_threshold"), -20.0f);
            set (engine, busId (b, "comp_makeup"), 4.0f);
        }
    }

    /** Every bus at work, feeding one another down a chain. */
    inline void workTheBuses (ConsoleProcessor& engine)
    {
        workTheBusEqs (engine);
        workTheBusCompressors (engine);

        for (int b = 0; b < 7; ++b)
            engine.getConsoleModel().buses[b].route.setBusMask ((uint8_t) (1 << (b + 1)));
    }

    /** Both aux returns fed and every master stage switched in. */
    inline void workTheMaster (ConsoleProcessor& engine)
    {
        for (const char* id : { "master_eq_bypass", "master_comp_bypass", "master_lim_bypass" })
            set (engine, id, 0.0f);

        set (engine, "master_eq_low_gain", 2.0f);
        set (engine, "master_eq_high_gain", 1.5f);
        set (engine, "master_comp_threshold", -18.0f);
        set (engine, "master_comp_drive", 4.0f);
        set (engine, "master_lim_threshold", -6.0f);
    }

}
