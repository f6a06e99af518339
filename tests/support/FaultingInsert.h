#pragma once

#include "console/ConsoleProcessor.h"
#include "support/FakePluginInstance.h"

#include <limits>

/** A hosted plug-in that leaves a NaN in every block it processes, and the
    way to fault a slot with it as a live block does: the slot hosts it and
    runs until the engine's guard has caught enough non-finite blocks to
    fault it (lighting the fault the window reads). */
namespace FaultingInsert
{
    class NonFinitePlugin final : public StubPluginInstance
    {
    public:
        void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
        {
            buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
        }

        using StubPluginInstance::processBlock;
    };

    inline InsertSite siteOf (InsertLocationType kind)
    {
        using Site = InsertSite;

        switch (kind)
        {
            case InsertLocationType::bus:       return Site::bus;
            case InsertLocationType::auxReturn: return Site::auxReturn;
            case InsertLocationType::master:    return Site::master;
            case InsertLocationType::channel:   break;
        }

        return Site::channel;
    }

    /** Hosts a NaN-making plug-in named `name` in the slot and runs it until
        the engine faults it; returns the slot's record. */
    inline InsertSlot& fault (ConsoleProcessor& engine, InsertLocationType kind, int strip, int slot,
                              const juce::String& name = "Faulty")
    {
        auto& record = *engine.getInsertSlot (kind, strip, slot);
        record.reset();
        record.instance = std::make_unique<NonFinitePlugin>();
        record.name = name;

        juce::AudioBuffer<float> work (2, 256);

        for (int block = 0; block < 8 && ! record.faulted; ++block)
        {
            work.clear();
            engine.runInsertSlot (siteOf (kind), strip, slot, work);
        }

        return record;
    }
}
