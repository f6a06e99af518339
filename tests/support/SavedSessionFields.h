#pragma once

#include "console/ConsoleProcessor.h"
#include "console/ConsoleStateText.h"
#include "session/SessionPrint.h"
#include "AudioFileFixtures.h"
#include "EngineTestHelpers.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

/*  The fields of a saved session, taken from what the session writer wrote
    rather than from a list kept by hand: every attribute of every element
    of the document, the processor state inside "ConsoleState" opened up as
    the XML it is. A field added to the writer later is a field here.

    Each field can be changed to another value in a copy of the document,
    which an engine then opens: that engine holds the change, and a save of
    it shows whether the change was kept.
*/
namespace SavedSessionFields
{
    constexpr double rate = 48000.0;

    //==============================================================================
    // A session with some of everything a save writes.

    inline std::unique_ptr<ConsoleProcessor> deskEngine()
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->setStandaloneHost (true);
        engine->setPlayHead (&engine->getTransport());
        engine->prepareToPlay (rate, 512);
        engine->getTransport().sampleRate = rate;
        return engine;
    }

    inline juce::File writeTone (const juce::File& file, double seconds)
    {
        juce::WavAudioFormat wav;
        file.getParentDirectory().createDirectory();
        return AudioFileFixtures::writeAudioFile (wav, file, rate, 2, (int) (seconds * rate), 24,
                                                  [] (int ch, double i) { return 0.25 * std::sin (0.05 * (ch + 1) * i); });
    }

    inline void loadPasses (ConsoleProcessor& engine)
    {
        // "Ride" is off and holds a fader move; "Take" plays one lane that
        // moves from the start (so the play head sets it) and one that first
        // moves later on (so before that move the user sets it).
        const auto pass = [] (juce::XmlElement& automation, int index, const char* name, AutomationPassMode mode)
        {
            auto* p = automation.createNewChildElement ("AUTOPASS_" + juce::String (index));
            p->setAttribute ("name", name);
            p->setAttribute ("mode", (int) mode);
            return p;
        };

        const auto lane = [] (juce::XmlElement& inPass, const char* id, const char* times, const char* values)
        {
            auto* l = inPass.createNewChildElement ("LANE");
            l->setAttribute ("paramId", id);
            l->setAttribute ("stepMode", "0");
            l->setAttribute ("times", times);
            l->setAttribute ("values", values);
            l->setAttribute ("moveStarts", juce::String (times).upToFirstOccurrenceOf (",", false, false));
        };

        juce::XmlElement automation ("AUTOMATION");
        automation.setAttribute ("numPasses", 2);
        lane (*pass (automation, 0, "Ride", AutomationPassMode::Off), "ch0_fader", "0.100000,0.300000", "0.400000,0.600000");
        auto* take = pass (automation, 1, "Take", AutomationPassMode::AutoOn);
        lane (*take, "ch4_fader", "0.000000,0.900000", "0.300000,0.700000");
        lane (*take, "ch2_fader", "0.600000,0.800000", "0.200000,0.500000");
        engine.getAutomationManager().loadFromXml (&automation);
    }

    /** A session holding some of everything a save writes: files, names,
        routes, sends, links, the tape on, passes, stored sections (one
        locked, one edited without Store), the base mix, the tempo. */
    inline juce::File writeFullSession (const juce::File& folder, double position = 0.5)
    {
        auto engine = deskEngine();
        const auto song = writeTone (folder.getChildFile ("song.wav"), 1.0);
        EXPECT_TRUE (engine->loadChannelFile (0, song.getFullPathName(), -1));
        EXPECT_TRUE (engine->loadChannelFile (3, song.getFullPathName(), 1));

        engine->setEnabledChannelCount (16);
        engine->setStereoLink (2, true);
        engine->getConsoleModel().channels[1].name = "Vox";
        engine->getConsoleModel().channels[1].colourIndex = 4;
        engine->getConsoleModel().channels[2].route.set (false, 0x03);
        engine->getConsoleModel().channels[2].sendToTape = true;
        engine->getConsoleModel().channels[2].sends[0].preFader = true;
        EngineTestHelpers::setParameter (*engine, "ch2_aux1_pre", 1.0f);
        engine->getConsoleModel().buses[0].name = "Drums";
        engine->getConsoleModel().auxReturns[0].name = "Plate";
        engine->applyTapeSettings (true, tapeRoutingBuses, 2);
        EngineTestHelpers::setParameter (*engine, "ch1_fader", -4.0f);
        EngineTestHelpers::setParameter (*engine, "ch1_pan", 20.0f);
        loadPasses (*engine);

        {
            auto& arrangement = engine->getArrangementModel();
            std::vector<ArrangementSection> records (3);
            records[0].name = "Verse";
            records[1].name = "Chorus";
            records[2].name = "Outro";
            arrangement.replaceSections ({ 1.0 / 3.0, 2.0 / 3.0 }, records, 1);
            arrangement.storeSnapshot (1, *engine);
            arrangement.setSectionConsoleXml (1, ConsoleStateText::capture (*engine, {}, {}));
            EXPECT_TRUE (arrangement.setSectionLocked (1, true));
            arrangement.storeSnapshot (2, *engine);
            arrangement.setSectionConsoleXml (2, ConsoleStateText::capture (*engine, {}, {}));
            arrangement.markSectionModified (2);
            arrangement.storeBaseValues (*engine);
            arrangement.setBaseConsoleXml (ConsoleStateText::capture (*engine, {}, {}));
            arrangement.commitBase();
            arrangement.crossfadeMode = crossfade100ms;
            arrangement.loopMode = loopCurrentSection;
        }

        engine->getTransport().position = position;
        engine->getTransport().bpm = 96.0;

        const auto file = folder.getChildFile ("Full.zorv");
        EXPECT_TRUE (engine->saveSession (file)) << engine->getSessionErrorText();
        return file;
    }

    //==============================================================================
    /** A session document with its processor state opened up. */
    struct Document
    {
        std::unique_ptr<juce::XmlElement> session;
        std::unique_ptr<juce::XmlElement> state;   // null when the session holds none

        static Document read (const juce::File& file)
        {
            Document document;
            document.session = juce::parseXML (file);

            if (document.session != nullptr)
                if (auto* consoleState = document.session->getChildByName ("ConsoleState"))
                {
                    juce::MemoryBlock bytes;

                    if (bytes.fromBase64Encoding (consoleState->getStringAttribute ("data")))
                        document.state = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
                }

            return document;
        }

        Document copy() const
        {
            Document document;
            document.session = std::make_unique<juce::XmlElement> (*session);

            if (state != nullptr)
                document.state = std::make_unique<juce::XmlElement> (*state);

            return document;
        }

        bool write (const juce::File& file) const
        {
            auto written = std::make_unique<juce::XmlElement> (*session);

            if (state != nullptr)
                if (auto* consoleState = written->getChildByName ("ConsoleState"))
                {
                    juce::MemoryBlock bytes;
                    juce::AudioProcessor::copyXmlToBinary (*state, bytes);
                    consoleState->setAttribute ("data", bytes.toBase64Encoding());
                }

            return written->writeTo (file, {});
        }

        /** The whole document as text, its processor state included,
            without the attributes a session holds that are not the user's
            work (SessionLeftOuts), but for the one of `kept`. */
        juce::String text (const juce::String& keptTag = {}, const juce::String& keptAttribute = {}) const
        {
            std::function<void (juce::XmlElement&)> strip = [&] (juce::XmlElement& element)
            {
                for (int i = element.getNumAttributes(); --i >= 0;)
                {
                    const auto name = element.getAttributeName (i);

                    // The processor state's bytes: the state is compared as its XML.
                    if ((element.hasTagName ("ConsoleState") && name == "data")
                        || (SessionLeftOuts::isLeftOut (element.getTagName(), name)
                            && ! (element.hasTagName (keptTag) && name == keptAttribute)))
                        element.removeAttribute (name);
                }

                for (auto* child : element.getChildIterator())
                    strip (*child);
            };

            juce::String text;

            for (auto* part : { session.get(), state.get() })
            {
                if (part == nullptr)
                    continue;

                juce::XmlElement copy (*part);
                strip (copy);
                text << copy.toString();
            }

            return text;
        }
    };

    /** One attribute of one element: where it is (the child positions from
        the root of the session, or of the processor state), its tag and name. */
    struct Field
    {
        bool inState = false;
        std::vector<int> position;
        juce::String tag, attribute;

        /** The field's kind: repeats of one element or attribute (channel 3
            and channel 4, the stereo links 0 to 15) differ in digits only. */
        juce::String kind() const
        {
            const auto withoutDigits = [] (const juce::String& text)
            {
                return text.removeCharacters ("0123456789");
            };

            return (inState ? "state/" : "session/") + withoutDigits (tag) + "@" + withoutDigits (attribute);
        }

        juce::String describe() const
        {
            juce::String where;

            for (const int p : position)
                where << "/" << p;

            return (inState ? "state" : "session") + where + " <" + tag + "> " + attribute;
        }

        juce::XmlElement* find (Document& document) const
        {
            auto* element = inState ? document.state.get() : document.session.get();

            for (const int p : position)
                element = element != nullptr ? element->getChildElement (p) : nullptr;

            return element;
        }
    };

    /** Every attribute the document holds, in document order; the processor
        state's bytes ("ConsoleState" "data") stand for the fields inside it. */
    inline std::vector<Field> fieldsOf (const Document& document)
    {
        std::vector<Field> fields;

        std::function<void (const juce::XmlElement&, bool, std::vector<int>&)> visit
            = [&] (const juce::XmlElement& element, bool inState, std::vector<int>& position)
        {
            for (int i = 0; i < element.getNumAttributes(); ++i)
            {
                const auto name = element.getAttributeName (i);

                if (! (element.hasTagName ("ConsoleState") && name == "data"))
                    fields.push_back ({ inState, position, element.getTagName(), name });
            }

            int index = 0;

            for (auto* child : element.getChildIterator())
            {
                position.push_back (index++);
                visit (*child, inState, position);
                position.pop_back();
            }
        };

        std::vector<int> position;
        visit (*document.session, false, position);

        if (document.state != nullptr)
            visit (*document.state, true, position);

        return fields;
    }

    /** The first fields of each kind, up to `perKind` of them, in document
        order: a kind's first field may be one the engine cannot hold (the
        lock of a section without a stored mix), a later one can. */
    inline std::vector<Field> firstFieldsOfEachKind (const std::vector<Field>& fields, int perKind)
    {
        std::vector<Field> chosen;
        std::map<juce::String, int> seen;

        for (const auto& field : fields)
            if (seen[field.kind()]++ < perKind)
                chosen.push_back (field);

        return chosen;
    }

    /** What a change of the field to `other` comes to: the engine opening
        the changed document writes it back differently (its part of the
        user's work), or it does not hold the change at all. */
    enum class Outcome { refused, notKept, kept };

    inline Outcome change (ConsoleProcessor& probe, const juce::File& referenceFile, const Document& reference, const Field& field,
                           const juce::String& other, const juce::File& changedFile, const juce::File& writtenFile)
    {
        auto changed = reference.copy();
        field.find (changed)->setAttribute (field.attribute, other);

        // From the reference each time: what a document leaves as it was (a
        // part it lacks) is then the reference's, not an earlier change's.
        if (! probe.loadSession (referenceFile) || ! changed.write (changedFile) || ! probe.loadSession (changedFile)
            || ! probe.saveSession (writtenFile))
            return Outcome::refused;

        return Document::read (writtenFile).text (field.tag, field.attribute) == reference.text (field.tag, field.attribute)
                   ? Outcome::notKept : Outcome::kept;
    }

    /** Other values for a field's value, most likely kept first: a flag
        flipped, a number moved, a serial's last digit changed, a text
        lengthened. */
    inline juce::StringArray otherValues (const juce::String& value)
    {
        juce::StringArray others;
        const auto trimmed = value.trim();

        if (trimmed == "0" || trimmed == "1")
            others.add (trimmed == "0" ? "1" : "0");

        if (trimmed.isNotEmpty() && trimmed.containsOnly ("-0123456789"))
        {
            others.add (juce::String (trimmed.getLargeIntValue() + 1));
            others.add (juce::String (trimmed.getLargeIntValue() - 1));
        }
        else if (trimmed.isNotEmpty() && trimmed.containsOnly ("-0123456789.e"))
        {
            others.add (juce::String (trimmed.getDoubleValue() + 0.25));
            others.add (juce::String (trimmed.getDoubleValue() - 0.25));
        }

        if (trimmed.length() == 16 && trimmed.containsOnly ("0123456789ABCDEFabcdef"))
            others.add (trimmed.dropLastCharacters (1) + (trimmed.getLastCharacter() == '1' ? "2" : "1"));

        others.add (value + "1");
        others.add ("x");
        return others;
    }
}
