#include "ConsoleProcessor.h"
#include "ConsoleStateText.h"
#include "engine/ContentHash.h"
#include "files/PathBytes.h"
#include "platform/Platform.h"
#include "session/SafeFileWrite.h"
#include "session/SessionFile.h"

#include <charconv>
#include <functional>
#include <thread>
#include <utility>

/*  Writing the ".zorv" session file, and the print of what it would hold
    that the save questions compare (the reader is in
    ConsoleProcessorSession.cpp).

    A save takes what it writes on the message thread, as the session
    stands at that moment: the processor state without its passes (the
    plug-ins give their states there), copies of the passes and of the
    sections' records, the session's own small elements, and the start of
    the print. Making the document from them, writing it through a
    temporary file beside the target and finishing the print need nothing
    of the engine, so a background save does them on a thread of its own
    while the desk, the user and the audio go on. The save then lands on
    the message thread: the current session file and the session as saved
    are recorded for the session it was taken from.
*/

namespace
{
    /** The values' identifiers as a "|" list. */
    template <typename Values>
    juce::String joinIds (const Values& values)
    {
        juce::MemoryOutputStream text;
        bool first = true;

        for (const auto& [id, value] : values)
        {
            if (! std::exchange (first, false))
                text << '|';

            text << id;
        }

        return text.toUTF8();
    }

    /** The values' numbers as a "|" list, each with six decimals as
        juce::String (value, 6) writes it. */
    template <typename Values>
    juce::String joinNumbers (const Values& values)
    {
        juce::MemoryOutputStream text;
        char number[64];
        bool first = true;

        for (const auto& [id, value] : values)
        {
            if (! std::exchange (first, false))
                text << '|';

            // Without a stream per number: thousands of sections hold a
            // million of them. The same digits, in every locale.
            const auto written = std::to_chars (number, number + sizeof (number), (double) value, std::chars_format::fixed, 6);
            text.write (number, (size_t) (written.ptr - number));
        }

        return text.toUTF8();
    }

    /** A divider's position as text that reads back as the same double:
        six decimals where they are enough (as older sessions wrote every
        divider), else the shortest decimals that are. */
    juce::String dividerText (double position)
    {
        char text[64];
        auto written = std::to_chars (text, text + sizeof (text), position, std::chars_format::fixed, 6);
        double back = 0.0;

        if (std::from_chars (text, written.ptr, back).ec != std::errc() || back != position)
            written = std::to_chars (text, text + sizeof (text), position, std::chars_format::fixed);

        return juce::String (text, (size_t) (written.ptr - text));
    }

    /** A size in whole megabytes (of 1024 × 1024 bytes), or kilobytes
        below one, as the user reads it. */
    juce::String megabytes (juce::int64 bytes)
    {
        return bytes >= 1024 * 1024 ? juce::String (bytes / (1024 * 1024)) + " MB" : juce::String (bytes / 1024) + " KB";
    }

    /** "ChannelFiles": one "Channel" per loaded slot, in channel order. */
    void writeChannelFiles (juce::XmlElement& root, const ChannelFileSlot (&slots)[32],
                            const std::vector<MissingFileEntry>& unattached)
    {
        auto* files = root.createNewChildElement ("ChannelFiles");

        for (int c = 0; c < (int) std::size (slots); ++c)
        {
            auto& slot = slots[c];

            if (! slot.isLoaded())
            {
                // A file the load could not attach is still the session's.
                for (const auto& entry : unattached)
                    if (entry.channel == c && ! entry.resolved && entry.stored != nullptr)
                        files->addChildElement (new juce::XmlElement (*entry.stored));

                continue;
            }

            auto* channel = files->createNewChildElement ("Channel");
            channel->setAttribute ("index", c);
            writePathAttribute (*channel, "path", slot.path);
            channel->setAttribute ("channelInPair", slot.sourceChannel.load());
        }
    }

    /** The "Sections" element's own attributes: the arrangement's
        dividers, modes, selection and base mix. */
    void writeSectionsAttributes (juce::XmlElement& sections, ArrangementModel& arrangement)
    {
        const juce::ScopedLock sl (arrangement.mutex);

        const auto dividers = arrangement.getDividers();

        juce::StringArray dividerTexts;

        for (auto d : dividers)
            dividerTexts.add (dividerText (d));

        const auto baseValues = arrangement.getBaseValues();

        sections.setAttribute ("numDividers", (int) dividers.size());
        sections.setAttribute ("crossfadeMode", arrangement.crossfadeMode);
        sections.setAttribute ("sectionLoopMode", arrangement.loopMode);
        sections.setAttribute ("selectedSection", arrangement.getCurrentSection());
        sections.setAttribute ("dividers", dividerTexts.joinIntoString (","));
        sections.setAttribute ("baseParamIds", joinIds (baseValues));
        sections.setAttribute ("baseParamVals", joinNumbers (baseValues));
        sections.setAttribute ("baseConsoleXml", arrangement.getBaseConsoleXml());
    }

    void writeTransport (juce::XmlElement& root, const StandalonePlayHead& playHead)
    {
        auto* transport = root.createNewChildElement ("Transport");
        transport->setAttribute ("position", playHead.position.load());
        transport->setAttribute ("bpm", playHead.bpm.load());
    }

    /** One "SECTION_<i>" element per record, after the "Sections"
        element's own attributes. */
    void appendSections (juce::XmlElement& sectionsElement, const std::vector<ArrangementSection>& records)
    {
        // Sections mostly store the same parameters: a list of identifiers
        // is written once and shared while it repeats.
        const StoredMix* idsOf = nullptr;
        juce::String ids;

        // Appending walks the whole child list each time: with thousands of
        // sections that is quadratic, so the elements are linked in from the
        // back once made.
        std::vector<std::unique_ptr<juce::XmlElement>> elements;
        elements.reserve (records.size());

        for (size_t i = 0; i < records.size(); ++i)
        {
            const auto& record = records[i];
            auto* element = elements.emplace_back (std::make_unique<juce::XmlElement> ("SECTION_" + juce::String ((int) i))).get();
            element->setAttribute ("name", ArrangementModel::sectionLabel (record, (int) i, records.size()));
            element->setAttribute ("hasSnapshot", record.hasSnapshot ? "1" : "0");
            element->setAttribute ("locked", record.locked ? "1" : "0");
            element->setAttribute ("consoleXml", record.consoleXml);

            if (record.hasSnapshot)
            {
                if (idsOf == nullptr || ! idsOf->hasSameIds (record.snapshot))
                    ids = joinIds (record.snapshot);

                idsOf = &record.snapshot;
                element->setAttribute ("snapParamIds", ids);
                element->setAttribute ("snapParamVals", joinNumbers (record.snapshot));
            }

            // The desk holds edits the section has not stored: it reopens
            // with them, still marked. Written only then, so older readers
            // (which pass it over) read every other session as before.
            if (record.modified && record.hasSnapshot)
                element->setAttribute ("modified", "1");
        }

        for (auto it = elements.rbegin(); it != elements.rend(); ++it)
            sectionsElement.prependChildElement (it->release());
    }

    /** Adds an element as the session writes it to the hash, depth first:
        its tag (or text), its attributes but the left-out ones, its
        children. An element takeApart takes is its business instead, and
        so is an attribute takeAttribute takes (given the element's path
        below the root: "" for the root, "CHANNEL_3/SEND_0" below it). */
    using ElementTaker = std::function<bool (const juce::XmlElement&)>;
    using AttributeTaker = std::function<bool (const juce::String& path, const juce::String& name, const juce::String& value)>;

    void addElement (ContentHash& hash, const juce::XmlElement& element, const ElementTaker& takeApart,
                     const AttributeTaker& takeAttribute = {}, const juce::String& path = {})
    {
        if (takeApart && takeApart (element))
            return;

        const auto tag = element.getTagName();
        hash.add (element.isTextElement() ? element.getText() : tag);

        for (int i = 0; i < element.getNumAttributes(); ++i)
        {
            const auto& name = element.getAttributeName (i);

            if (SessionLeftOuts::isLeftOut (tag, name) || SessionLeftOuts::repeatsParameter (tag, name))
                continue;

            if (takeAttribute && takeAttribute (path, name, element.getAttributeValue (i)))
                continue;

            hash.add (name);
            hash.add (element.getAttributeValue (i));
        }

        for (auto* child : element.getChildIterator())
        {
            const auto childPath = child->isTextElement() ? path
                                   : path.isEmpty() ? child->getTagName() : path + "/" + child->getTagName();
            addElement (hash, *child, takeApart, takeAttribute, childPath);
        }

        hash.add ("/");
    }
}

//==============================================================================
struct ConsoleProcessor::SessionSave
{
    ~SessionSave()
    {
        // Only where the message loop went before the save landed.
        if (writer.joinable())
            writer.detach();
    }

    juce::File file;
    uint32_t generation = 0;           // the session on the desk when it was taken
    juce::int64 sizeLimit = 0;

    // Taken on the message thread.
    std::unique_ptr<juce::XmlElement> state;     // the processor state without its passes; null when the tree gave none
    AutomationManager::SavedCopy automation;
    std::unique_ptr<juce::XmlElement> session;   // "ZorvSession": "ChannelFiles", "Transport", "Sections" without its sections
    std::vector<ArrangementSection> sections;
    SessionPrint print;                          // finished by write() when there is a state
    ContentHash printHash;
    uint64_t tapeSerial = 0;

    // What write() gave.
    bool written = false;
    bool printed = false;
    juce::String errorText;
    size_t stateBytes = 0;

    // A background save.
    std::thread writer;
    std::atomic<bool> engineGone { false };
    std::function<void (bool)> onFinished;

    /** Makes the document, writes it and finishes the print; lets go of the
        copies. Touches no engine: any thread. */
    void write()
    {
        juce::MemoryBlock stateData;

        if (state != nullptr)
        {
            automation.writeTo (*state);
            juce::AudioProcessor::copyXmlToBinary (*state, stateData);
            stateBytes = stateData.getSize();
        }

        juce::XmlElement root ("ZorvSession");
        root.setAttribute ("version", "1.0");
        root.setAttribute ("standaloneVersion", "1.0");
        root.createNewChildElement ("ConsoleState")->setAttribute ("data", stateData.toBase64Encoding());
        stateData.reset();

        while (auto* child = session->getFirstChildElement())
        {
            session->removeChildElement (child, false);
            root.addChildElement (child);
        }

        if (auto* sectionsElement = root.getChildByName ("Sections"))
            appendSections (*sectionsElement, sections);

        // A session the console would refuse to open is not written: the old
        // file stays, and the reason goes to the user.
        {
            SafeFileWrite out (file);
            out.limitSize (sizeLimit);

            if (auto* stream = out.getStream())
            {
                root.writeTo (*stream, {});

                if (out.wentPastSizeLimit())
                    out.fail ("It would take more than " + megabytes (sizeLimit) + ", the most a session the console opens may hold. "
                              "Fewer stored sections or automation passes make it smaller.");
            }

            written = out.commit();

            if (! written)
                errorText = out.getErrorText();
        }

        if (written && state != nullptr)
        {
            automation.addToHash (printHash);
            ArrangementModel::addToHash (printHash, sections);
            print.rest = printHash.value;
            printed = true;
        }

        // The copies go here rather than where the save lands: freeing many
        // thousands of passes or stored mixes takes time too.
        state.reset();
        session.reset();
        std::vector<AutomationPass>().swap (automation.passes);
        std::vector<ArrangementSection>().swap (sections);
    }
};

std::unique_ptr<juce::XmlElement> ConsoleProcessor::sessionElements()
{
    auto session = std::make_unique<juce::XmlElement> ("ZorvSession");
    writeChannelFiles (*session, channelFileSlots, missingFileEntries);
    writeTransport (*session, transport);
    writeSectionsAttributes (*session->createNewChildElement ("Sections"), arrangementModel);
    return session;
}

std::shared_ptr<ConsoleProcessor::SessionSave> ConsoleProcessor::takeSessionToSave (const juce::File& file)
{
    auto save = std::make_shared<SessionSave>();
    save->file = file;
    save->generation = sessionGeneration;
    save->sizeLimit = largestSessionBytes.load();

    // The processor state comes first (it gives the tape system its unit's
    // serial when it has none); the rest follows from the same moment.
    save->state = createStateXml (false);
    save->session = sessionElements();

    if (save->state != nullptr)
        save->print = startSessionPrint (*save->state, *save->session, save->printHash);

    // The folder the paths were written from: a project moved whole finds
    // its files at the same places relative to wherever it is opened.
    if (auto* files = save->session->getChildByName ("ChannelFiles"))
        writePathAttribute (*files, "sessionFolder", PathBytes::parentOf (file).getFullPathName());

    save->automation = automationManager.copyForSave();
    save->sections = arrangementModel.getSections();
    save->tapeSerial = sessionTapeSerial();

    // The recall tables' rows stay with the desk's own records.
    for (auto& section : save->sections)
        section.recallRow.reset();
    return save;
}

bool ConsoleProcessor::landSessionSave (SessionSave& save)
{
    sessionErrorText = save.written ? juce::String() : save.errorText;

    // Recorded for the session it was taken from only: another one put on
    // the desk meanwhile is not the one in the file.
    if (save.written && save.generation == sessionGeneration)
    {
        currentSessionFile = save.file;

        // The session as it was when the save was asked for: an edit made
        // while it was written is still to be saved.
        if (save.printed)
        {
            unchangedPrint = std::move (save.print);
            unchangedTapeSerial = save.tapeSerial;
        }
    }

    if (save.stateBytes > 0)
        diagnosticsEvents.push (STATE_SAVED, (int) juce::jmin ((size_t) 32767, save.stateBytes / 1024), 0, 0.0f);

    diagnosticsEvents.push (SESSION_SAVED, save.written ? 1 : 0, 0, 0.0f);
    return save.written;
}

bool ConsoleProcessor::saveSession (const juce::File& file)
{
    const auto save = takeSessionToSave (file);
    save->write();
    return landSessionSave (*save);
}

bool ConsoleProcessor::saveSessionInBackground (const juce::File& file, std::function<void (bool)> onFinished)
{
    if (sessionSave != nullptr)
        return false;

    auto save = takeSessionToSave (file);
    save->onFinished = std::move (onFinished);
    sessionSave = save;

    save->writer = std::thread ([this, save]
    {
        Platform::useCrashStackOnThisThread();
        save->write();

        // Landed on the message thread; an engine gone meanwhile waited for
        // the file and takes nothing more.
        juce::MessageManager::callAsync ([this, save]
        {
            if (save->engineGone.load())
                return;

            if (save->writer.joinable())
                save->writer.join();

            if (sessionSave == save)
                sessionSave.reset();

            const bool written = landSessionSave (*save);

            if (save->onFinished)
                save->onFinished (written);
        });
    });

    return true;
}

void ConsoleProcessor::finishSessionSave()
{
    if (const auto save = std::exchange (sessionSave, nullptr))
    {
        save->engineGone = true;

        if (save->writer.joinable())
            save->writer.join();
    }
}

//==============================================================================
bool ConsoleProcessor::isParameterSetByPlayHead (const juce::String& id) const
{
    return isTapeReturnPan (id) || automationManager.isParameterDrivenAt (id, transport.position.load());
}

ConsoleProcessor::PlayHeadRecall ConsoleProcessor::sectionRecallAtPlayHead()
{
    // The section the play head stands in puts its stored mix and text on
    // the desk, or the base mix's where it stores none; both are saved with
    // the sections. A value the desk shows as that recall gives it is the
    // play head's; one that differs is the user's.
    PlayHeadRecall recall;
    const double length = transport.sessionLength.load();

    if (! (length > 0.0) || arrangementModel.getNumSections() < 2)
        return recall;

    const int section = arrangementModel.sectionIndexAt (transport.position.load() / length);
    const bool stored = arrangementModel.hasSnapshot (section);
    auto base = stored ? ParameterValueMap {} : arrangementModel.getBaseValues();
    recall.section = section;

    recall.parameter = [this, section, stored, base = std::move (base)] (const juce::String& id, const juce::String& savedValue)
    {
        std::optional<float> recalled;

        if (stored)
            recalled = arrangementModel.getSnapshotValue (section, id);
        else if (const auto it = base.find (id); it != base.end())
            recalled = it->second;

        return recalled.has_value() && std::abs (savedValue.getFloatValue() - *recalled) <= 1.0e-4f;
    };

    if (const auto text = stored ? arrangementModel.getSectionConsoleXml (section) : arrangementModel.getBaseConsoleXml(); text != recalledDeskText)
    {
        const auto desk = std::make_unique<DeskSettings>();
        recalledDeskRecords = ConsoleStateText::decode (*this, text, *desk) ? SessionDeskRecords::recalledBy (*desk)
                                                                            : std::map<juce::String, double> {};
        recalledDeskText = text;
    }

    recall.desk = recalledDeskRecords;
    return recall;
}

SessionPrint ConsoleProcessor::startSessionPrint (const juce::XmlElement& state, const juce::XmlElement& session, ContentHash& hash)
{
    SessionPrint print;
    const auto recall = sectionRecallAtPlayHead();
    print.section = recall.section;

    // The processor state, its parameters' values and the desk records a
    // section recalls kept one by one.
    const auto takeParameter = [this, &print, &hash, &recall] (const juce::XmlElement& element)
    {
        if (! element.hasTagName (SessionLeftOuts::parameterElement))
            return false;

        const auto id = element.getStringAttribute ("id");
        const auto value = element.getStringAttribute (SessionLeftOuts::parameterValue);

        if (isParameterSetByPlayHead (id))
            print.parameters.push_back ({ id, {}, false });
        else
            print.parameters.push_back ({ id, value, recall.parameter && recall.parameter (id, value) });

        for (int i = 0; i < element.getNumAttributes(); ++i)
            if (const auto& name = element.getAttributeName (i); name != SessionLeftOuts::parameterValue)
                hash.add (name + "=" + element.getAttributeValue (i));

        return true;
    };

    const auto takeDeskRecord = [&print, &recall] (const juce::String& path, const juce::String& name, const juce::String& value)
    {
        if (! SessionDeskRecords::isDeskRecord (path, name))
            return false;

        const auto key = SessionDeskRecords::key (path, name);
        print.desk.push_back ({ key, value, SessionDeskRecords::isRecalled (recall.desk, key, value) });
        return true;
    };

    addElement (hash, state, takeParameter, takeDeskRecord);

    // The session's own elements as the save writes them.
    addElement (hash, session, {});
    return print;
}

SessionPrint ConsoleProcessor::sessionFingerprint()
{
    const auto stateXml = createStateXml (false);

    if (stateXml == nullptr)
        return {};

    ContentHash hash;
    auto print = startSessionPrint (*stateXml, *sessionElements(), hash);

    // The passes and the sections' records are hashed as they are held, not
    // as the text they would be written as: with many thousands of them,
    // writing them only to hash them costs seconds.
    automationManager.addToHash (hash);
    arrangementModel.addToHash (hash);
    print.rest = hash.value;
    return print;
}

uint64_t ConsoleProcessor::sessionTapeSerial() const noexcept
{
    return consoleModel.tapeSystem.serial != 0 ? consoleModel.tapeSystem.serial.load() : tapeDeck.unit.serial;
}

void ConsoleProcessor::markSessionUnchanged()
{
    unchangedPrint = sessionFingerprint();
    unchangedTapeSerial = sessionTapeSerial();
}

void ConsoleProcessor::fillBaseMixUnchanged (const std::function<void()>& fill)
{
    // Before the fill a value the fill will make the section's recall reads
    // as the user's: the values are compared after it, the rest before.
    const bool restUnchanged = ! scanning.load() && sessionFingerprint().rest == unchangedPrint.rest
                               && (unchangedTapeSerial == 0 || sessionTapeSerial() == unchangedTapeSerial);
    fill();

    if (! restUnchanged)
        return;

    auto after = sessionFingerprint();
    after.rest = unchangedPrint.rest;

    if (! after.differsFrom (unchangedPrint))
        markSessionUnchanged();
}

bool ConsoleProcessor::hasUnsavedChanges()
{
    // A plug-in scan holds the state until it ends: rather than wait for it,
    // ask (a question costs a click, a wrong answer the mix).
    if (scanning.load())
        return true;

    if (sessionFingerprint().differsFrom (unchangedPrint))
        return true;

    // A desk without a tape unit gets one when it is first prepared (or its
    // tape first used): that unit is the desk's own, not the user's change.
    if (unchangedTapeSerial == 0)
        unchangedTapeSerial = sessionTapeSerial();

    return sessionTapeSerial() != unchangedTapeSerial;
}
