#pragma once

#include "engine/ConsoleProcessor.h"

#include <gtest/gtest.h>

#include <vector>

/*  The VST3 test plug-ins built beside the tests (tests/plugins): where they
    land and how a test finds one of them. Parameters of the plug-in, in
    order: gain (0..2), mode (discrete), meter (not automatable), fault
    (none, NaN, NaN once, throw, +Inf), probe (off, block size, tempo).
*/
namespace TestPlugins
{
    enum Parameter { gain = 0, mode, meter, fault, probe };
    enum Fault { noFault = 0, nanEveryBlock, nanOnce, throwing, infinity };

#ifdef ZORV_TEST_PLUGIN_DIR
    inline juce::File scanFolder() { return juce::File (ZORV_TEST_PLUGIN_DIR).getChildFile ("scan"); }
    inline bool available() { return scanFolder().isDirectory(); }
#else
    inline juce::File scanFolder() { return {}; }
    inline bool available() { return false; }
#endif

    /** Points both scan folders of the engine at the fixtures (never at the
        user's own folder) and scans. */
    inline void scanFixtures (ConsoleProcessor& engine)
    {
        engine.pluginFolder = scanFolder().getFullPathName();
        engine.defaultPluginFolder = scanFolder();
        engine.scanPlugins();
    }

    /** The scanned type whose bundle is <stem>.vst3. */
    inline juce::PluginDescription find (ConsoleProcessor& engine, const juce::String& stem)
    {
        for (const auto& description : engine.copyKnownPlugins())
            if (juce::File (description.fileOrIdentifier).getFileNameWithoutExtension() == stem)
                return description;

        ADD_FAILURE() << "no scanned test plug-in " << stem;
        return {};
    }

    /** Sets a hosted parameter as the plug-in's own editor would. */
    inline void setHosted (InsertSlot& slot, int index, float normalised)
    {
        ASSERT_NE (slot.instance, nullptr);
        slot.instance->getParameters()[index]->setValueNotifyingHost (normalised);
    }

    /** The fault switch: five choices, so choice k sits at k / 4. */
    inline void setFault (InsertSlot& slot, Fault fault) { setHosted (slot, TestPlugins::fault, (float) fault / 4.0f); }

    /** The plug-in's free-text note, read from its state block. */
    inline juce::String noteOf (const InsertSlot& slot)
    {
        const auto state = slot.getPluginState();
        auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        return xml != nullptr ? xml->getStringAttribute ("note") : juce::String();
    }

    /** Writes a note into the plug-in through its state. */
    inline void setNote (InsertSlot& slot, const juce::String& note)
    {
        const auto state = slot.getPluginState();
        auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        ASSERT_NE (xml, nullptr);
        xml->setAttribute ("note", note);
        juce::MemoryBlock changed;
        juce::AudioProcessor::copyXmlToBinary (*xml, changed);
        slot.instance->setStateInformation (changed.getData(), (int) changed.getSize());
    }
}

namespace TestPlugins
{
    /** The engine's logged events with one code, oldest first. */
    inline std::vector<DiagnosticsEvent> events (const ConsoleProcessor& engine, uint16_t code)
    {
        std::vector<DiagnosticsEvent> found;
        const auto count = juce::jmin (engine.diagnostics.totalCount.load(), DiagnosticsEventRing::capacity);

        for (uint32_t i = 0; i < count; ++i)
            if (engine.diagnostics.events[i].code == code)
                found.push_back (engine.diagnostics.events[i]);

        return found;
    }
}

#define ZORV_REQUIRE_TEST_PLUGINS() \
    if (! TestPlugins::available()) GTEST_SKIP() << "VST3 test plug-ins not built in this build"
