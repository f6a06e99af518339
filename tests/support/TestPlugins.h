#pragma once

#include "console/ConsoleProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

/*  The VST3 test plug-ins built beside the tests (tests/plugins): where they
    land and how a test finds one of them. Parameters of the plug-in, in
    order: gain (0..2), mode (discrete), meter (not automatable), fault
    (none, NaN, NaN once, throw, +Inf), probe (off, block size, tempo,
    offline).
*/
namespace TestPlugins
{
    enum Parameter { gain = 0, mode, meter, fault, probe };
    enum Fault { noFault = 0, nanEveryBlock, nanOnce, throwing, infinity };

    /** What the plug-in writes into every output sample instead of its
        input: the block's sample count or the host's tempo in BPM; or, for
        probeOffline, its input in a block the host runs offline and
        silence in one it runs in real time. */
    enum Probe { probeOff = 0, probeBlockSize, probeTempo, probeOffline };

    /** The folder of the scan fixtures; none in a build without the test
        plug-ins (TestPluginFolders.cpp alone knows where the build put them). */
    juce::File scanFolder();
    inline bool available() { return scanFolder().isDirectory(); }

    /** The bundles whose factory crashes ("Zorv Crash"), never returns
        ("Zorv Hang"), forks a process that stays ("Zorv Fork") or answers
        after 2 s ("Zorv Slow"): <stem>.vst3 in their own folder, never
        scanned by scanFixtures. None lists a plug-in. */
    juce::File faultyBundle (const juce::String& stem);

    /** The copy whose block crashes the thread that runs it (SIGSEGV); its
        type name is "Zorv Crash Blk". Never scanned by scanFixtures. */
    juce::File crashingBundle();

    /** The scan fixture <stem>.vst3. */
    inline juce::File fixtureBundle (const juce::String& stem) { return scanFolder().getChildFile (stem + ".vst3"); }

    /** The copies that take their time, in a folder no scan of the fixtures
        meets: "Zorv Slow" (type "Zorv Slow Gain") spends in every block what
        its mode says, "Zorv PrepareHang" (type "Zorv Prep Hang") never comes
        back from prepareToPlay, "Zorv Busy" (type "Zorv Busy Gain") keeps its
        thread's processor busy for 30 % of every block (60 % in mode B),
        "Zorv EditorHang" (type "Zorv Edit Hang") never comes back from
        making its editor. */
    inline juce::File slowFolder() { return scanFolder().getSiblingFile ("slow"); }

    /** The time "Zorv Slow" spends in each block: its mode parameter. */
    enum SlowMode { oneSecond = 0, noTime, forEver };

    /** A temporary plug-in folder holding links to the bundles given, under
        their own names; removed with the object. */
    struct BundleFolder
    {
        explicit BundleFolder (std::initializer_list<juce::File> bundles)
        {
            folder.createDirectory();

            for (const auto& bundle : bundles)
                EXPECT_TRUE (bundle.createSymbolicLink (folder.getChildFile (bundle.getFileName()), true)) << bundle.getFullPathName();
        }

        ~BundleFolder() { folder.deleteRecursively(); }

        const juce::TemporaryFile place;
        const juce::File folder { place.getFile() };
    };

    /** Points both scan folders of the engine at the fixtures (never at the
        user's own folder) and scans. */
    inline void scanFixtures (ConsoleProcessor& engine)
    {
        engine.setPluginFolder (scanFolder().getFullPathName());
        engine.setDefaultPluginFolder (scanFolder());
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

    /** Scans the fixtures into the engine and returns the plain gain plug-in,
        the one most tests host. */
    inline juce::PluginDescription scanForGain (ConsoleProcessor& engine)
    {
        scanFixtures (engine);
        return find (engine, "Zorv Test Gain");
    }

    /** Sets a hosted parameter as the plug-in's own editor would. */
    inline void setHosted (InsertSlot& slot, int index, float normalised)
    {
        ASSERT_NE (slot.instance, nullptr);
        slot.instance->getParameters()[index]->setValueNotifyingHost (normalised);
    }

    /** The fault switch: five choices, so choice k sits at k / 4. */
    inline void setFault (InsertSlot& slot, Fault fault) { setHosted (slot, TestPlugins::fault, (float) fault / 4.0f); }

    /** The probe switch: four choices, so choice k sits at k / 3. */
    inline void setProbe (InsertSlot& slot, Probe probe) { setHosted (slot, TestPlugins::probe, (float) probe / 3.0f); }

    /** The mode switch: three choices, so choice k sits at k / 2. */
    inline void setSlowMode (InsertSlot& slot, SlowMode slowMode) { setHosted (slot, TestPlugins::mode, (float) slowMode / 2.0f); }

    /** Scans the slow copies into the engine (and nothing else) and returns
        the one whose bundle is <stem>.vst3. */
    inline juce::PluginDescription scanSlow (ConsoleProcessor& engine, const juce::String& stem)
    {
        engine.setPluginFolder (slowFolder().getFullPathName());
        engine.setDefaultPluginFolder (slowFolder());
        engine.scanPlugins();
        return find (engine, stem);
    }

    /*  The hosted state block is the VST3 host's: an XML element whose
        "IComponent" child holds, in base 64, what the plug-in wrote (its own
        XML binary, possibly followed by the wrapper's private data). */
    struct PluginXmlInState
    {
        std::unique_ptr<juce::XmlElement> host;
        juce::MemoryBlock component;
        size_t start = 0, length = 0;           // the plug-in's XML binary inside `component`
        std::unique_ptr<juce::XmlElement> plugin;
    };

    inline PluginXmlInState readPluginXml (const juce::MemoryBlock& state)
    {
        PluginXmlInState found;
        found.host = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());

        if (found.host == nullptr)
            return found;

        if (auto* component = found.host->getChildByName ("IComponent"))
            found.component.fromBase64Encoding (component->getAllSubText());

        const auto* bytes = static_cast<const uint8_t*> (found.component.getData());
        const uint8_t magic[] { 0x56, 0x43, 0x32, 0x21 };   // copyXmlToBinary's header

        for (size_t i = 0; i + 8 <= found.component.getSize(); ++i)
        {
            if (std::equal (std::begin (magic), std::end (magic), bytes + i))
            {
                const auto textLength = (size_t) juce::ByteOrder::littleEndianInt (bytes + i + 4);
                found.start = i;
                found.length = 8 + textLength + 1;
                found.plugin = juce::AudioProcessor::getXmlFromBinary (bytes + i, (int) (found.component.getSize() - i));
                break;
            }
        }

        return found;
    }

    /** The plug-in's free-text note, read from its state block. */
    inline juce::String noteOf (const InsertSlot& slot)
    {
        const auto found = readPluginXml (slot.getPluginState());
        return found.plugin != nullptr ? found.plugin->getStringAttribute ("note") : juce::String();
    }

    /** Writes a note into the plug-in through its state. */
    inline void setNote (InsertSlot& slot, const juce::String& note)
    {
        auto found = readPluginXml (slot.getPluginState());
        ASSERT_NE (found.plugin, nullptr);
        found.plugin->setAttribute ("note", note);

        juce::MemoryBlock pluginBinary, component;
        juce::AudioProcessor::copyXmlToBinary (*found.plugin, pluginBinary);
        component.append (found.component.getData(), found.start);
        component.append (pluginBinary.getData(), pluginBinary.getSize());
        component.append (static_cast<const char*> (found.component.getData()) + found.start + found.length,
                          found.component.getSize() - found.start - found.length);

        auto* element = found.host->getChildByName ("IComponent");
        element->deleteAllTextElements();
        element->addTextElement (component.toBase64Encoding());

        juce::MemoryBlock changed;
        juce::AudioProcessor::copyXmlToBinary (*found.host, changed);
        slot.instance->setStateInformation (changed.getData(), (int) changed.getSize());
        ASSERT_EQ (noteOf (slot), note);
    }
}

namespace TestPlugins
{
    /** The engine's logged events with one code, oldest first. */
    inline std::vector<DiagnosticsEvent> events (const ConsoleProcessor& engine, uint16_t code)
    {
        std::vector<DiagnosticsEvent> found;
        const auto count = juce::jmin (engine.getDiagnosticsEvents().totalCount.load(), DiagnosticsEventRing::capacity);

        for (uint32_t i = 0; i < count; ++i)
            if (engine.getDiagnosticsEvents().events[i].code == code)
                found.push_back (engine.getDiagnosticsEvents().events[i]);

        return found;
    }
}

#define ZORV_REQUIRE_TEST_PLUGINS() \
    if (! TestPlugins::available()) GTEST_SKIP() << "VST3 test plug-ins not built in this build"
