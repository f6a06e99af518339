#include "ConsoleProcessor.h"
#include "engine/Base64Block.h"
#include "engine/XmlReading.h"
#include "session/DeskUnits.h"
#include "files/CompressedFileCheck.h"
#include "files/OutsideFile.h"
#include "files/PathBytes.h"
#include "platform/Platform.h"
#include "session/SessionFile.h"
#include "session/SessionReading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

/*  The ".zorv" session file: the engine's processor state (base-64 text of
    its binary state), the channel files, the transport and the arrangement,
    as one XML document. A load reads and checks the whole document before it
    touches the engine, so it never leaves a half-read mix behind (the
    writer is in ConsoleProcessorSessionSave.cpp).
*/

namespace
{
    /** A whole-number attribute in 0 .. limit - 1, read without wrapping
        round; -1 when it is missing, not a whole number or outside. */
    int indexAttribute (const juce::XmlElement& element, const char* name, int limit)
    {
        const auto text = element.getStringAttribute (name).trim();

        if (text.isEmpty() || text.length() > 10 || ! text.containsOnly ("0123456789"))
            return -1;

        const auto value = text.getLargeIntValue();
        return value < limit ? (int) value : -1;
    }

    /** A divider's position: the exact double of a plain decimal, as the
        writer's digits give it; other forms (leading signs or blanks, as a
        hand may write) as the framework reads them. */
    double readDividerPosition (const juce::String& token)
    {
        const auto text = token.trim();
        const auto utf8 = text.toStdString();
        double position = 0.0;
        const auto end = utf8.data() + utf8.size();

        if (const auto read = std::from_chars (utf8.data(), end, position, std::chars_format::fixed);
            read.ec == std::errc() && read.ptr == end)
            return position;

        return text.getDoubleValue();
    }

    /** The text, or an equal one among the recent texts (which then share
        one copy); a new text joins the recent ones. */
    juce::String sharedText (std::vector<juce::String>& recent, const juce::String& text)
    {
        if (text.isEmpty())
            return {};

        for (const auto& known : recent)
            if (known == text)
                return known;

        if (recent.size() >= 8)
            recent.erase (recent.begin());

        recent.push_back (text);
        return text;
    }

    /** Reads the "|" list of values against count identifiers, up to the
        shorter of the two: each (i, value) for the i-th identifier's value,
        finite or not. */
    template <typename Each>
    void readListedValues (const juce::String& valueText, int count, Each&& each)
    {
        if (valueText.isEmpty())
            return;

        // Each value is read where it starts in the list: the reading stops
        // at the "|" after it, as it would at the end of a token of its own.
        auto next = valueText.getCharPointer();

        for (int i = 0; i < count; ++i)
        {
            const auto start = next;
            const auto value = (float) juce::CharacterFunctions::getDoubleValue (start);
            next = juce::CharacterFunctions::find (next, (juce::juce_wchar) '|');
            const bool last = next.isEmpty();

            each (i, value);

            if (last)
                break;

            ++next;
        }
    }

    /** Pairs the identifiers with the "|" list of values up to the shorter
        one. With skipEmptyIds an empty identifier is passed over; values
        that are not finite numbers never are taken; of a repeated
        identifier the last value counts. */
    ParameterValueMap splitValues (const juce::StringArray& ids, const juce::String& valueText, bool skipEmptyIds)
    {
        ParameterValueMap map;

        readListedValues (valueText, ids.size(), [&] (int i, float value)
        {
            if (! (skipEmptyIds && ids[i].isEmpty()) && std::isfinite (value))
            {
                // Written from a map, the identifiers come in order.
                if (map.empty() || std::prev (map.end())->first < ids[i])
                    map.emplace_hint (map.end(), ids[i], value);
                else
                    map[ids[i]] = value;
            }
        });

        return map;
    }

    /** A stored mix's identifier list as a section names it, read once for
        every section that repeats it: the shared list of its identifiers in
        order, each once, and where each listed identifier's value goes. As
        splitValues reads it, the last value of a repeated identifier counts
        and a value that is not a finite number is not taken. */
    class MixLayout
    {
    public:
        MixLayout (const juce::StringArray& listed, const juce::AudioProcessorValueTreeState& tree)
        {
            std::vector<juce::String> ids (listed.begin(), listed.end());
            std::sort (ids.begin(), ids.end());
            ids.erase (std::unique (ids.begin(), ids.end()), ids.end());

            for (const auto& id : listed)
                slotOf.push_back ((int) (std::lower_bound (ids.begin(), ids.end(), id) - ids.begin()));

            // The parameters' own identifier texts, held once however many
            // lists name them.
            for (auto& id : ids)
                if (auto* parameter = tree.getParameter (id))
                    id = parameter->getParameterID();

            list = std::make_shared<const StoredMix::IdList> (std::move (ids));
        }

        StoredMix read (const juce::String& valueText) const
        {
            std::vector<float> values (list->ids.size(), std::numeric_limits<float>::quiet_NaN());

            readListedValues (valueText, (int) slotOf.size(), [&] (int i, float value)
            {
                if (std::isfinite (value))
                    values[(size_t) slotOf[(size_t) i]] = value;
            });

            return StoredMix (list, std::move (values));
        }

    private:
        std::shared_ptr<const StoredMix::IdList> list;
        std::vector<int> slotOf;
    };

    ParameterValueMap splitValues (const juce::String& idText, const juce::String& valueText, bool skipEmptyIds)
    {
        juce::StringArray ids;
        ids.addTokens (idText, "|", {});
        return splitValues (ids, valueText, skipEmptyIds);
    }

    /** Every hosted plug-in's state in the processor state is given to the
        plug-in, whose host wrapper parses it as binary XML: each must be
        shallow too. */
    bool arePluginStatesShallow (const juce::XmlElement& element)
    {
        if (element.hasAttribute ("pluginState"))
        {
            juce::MemoryBlock pluginState;

            if (decodeBase64Block (element.getStringAttribute ("pluginState"), pluginState)
                && ! XmlReading::isSafeBinary (pluginState.getData(), pluginState.getSize()))
                return false;
        }

        for (auto* child : element.getChildIterator())
            if (! arePluginStatesShallow (*child))
                return false;

        return true;
    }

    /** The arrangement as the "Sections" element stores it. */
    SessionReading::Sections readSections (const juce::XmlElement& sections, const juce::AudioProcessorValueTreeState& tree,
                                           const std::atomic<bool>* cancelled)
    {
        SessionReading::Sections read;

        // Dividers are kept only within the song; the rest are dropped, not moved.
        auto& dividers = read.dividers;
        juce::StringArray dividerTexts;
        dividerTexts.addTokens (sections.getStringAttribute ("dividers"), ",", {});

        for (const auto& text : dividerTexts)
        {
            if (text.trim().isEmpty())
                continue;

            const auto position = readDividerPosition (text);

            if (std::isfinite (position) && position >= 0.0 && position <= 1.0)
                dividers.push_back (position);
        }

        // The first "SECTION_<i>" element of each index, found in one pass
        // over the children rather than one search per section.
        std::vector<const juce::XmlElement*> elements (dividers.size() + 1, nullptr);

        for (auto* child : sections.getChildIterator())
        {
            const auto tag = child->getTagName();

            if (! tag.startsWithIgnoreCase ("SECTION_"))   // tag names compare as getChildByName does
                continue;

            const auto digits = tag.substring (8);

            if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || digits.length() > 9)
                continue;

            if (const auto index = (size_t) digits.getIntValue(); index < elements.size() && elements[index] == nullptr
                                                                   && juce::String ((int) index) == digits)
                elements[index] = child;
        }

        auto& records = read.records;
        records.reserve (dividers.size() + 1);

        // Sections mostly store the same parameters: their identifier list
        // is read once and shared while it repeats.
        juce::String idText;
        std::optional<MixLayout> layout;

        // Each stored mix's recall row is made here, off the desk: putting
        // thousands of sections on the desk then only hands them over.
        SectionRecallTables recall;
        recall.describeParameters (tree.processor);

        // Sections mostly store the same desk text too: one copy is shared
        // by every section that repeats a text seen lately.
        std::vector<juce::String> recentTexts;

        for (size_t i = 0; i <= dividers.size(); ++i)
        {
            if (cancelled != nullptr && (i & 255) == 0 && cancelled->load())
                break;

            ArrangementSection record;
            record.name = "Section " + juce::String ((int) i + 1);

            if (auto* element = elements[i])
            {
                if (element->hasAttribute ("name"))
                    record.name = element->getStringAttribute ("name");

                record.hasSnapshot = element->getBoolAttribute ("hasSnapshot", false);
                record.locked = element->getBoolAttribute ("locked", false);
                record.modified = record.hasSnapshot && element->getBoolAttribute ("modified", false);
                record.consoleXml = sharedText (recentTexts, element->getStringAttribute ("consoleXml"));

                if (record.hasSnapshot)
                {
                    if (const auto& text = element->getStringAttribute ("snapParamIds"); text != idText || ! layout.has_value())
                    {
                        idText = text;
                        juce::StringArray ids;
                        ids.addTokens (idText, "|", {});
                        layout.emplace (ids, tree);
                    }

                    record.snapshot = layout->read (element->getStringAttribute ("snapParamVals"));
                    record.recallRow = recall.makeRow (record.snapshot);
                }
            }

            records.push_back (std::move (record));
        }

        if (sections.hasAttribute ("sectionLoopMode"))
            read.loopMode = juce::jlimit (0, 2, sections.getIntAttribute ("sectionLoopMode"));
        else if (! sections.getBoolAttribute ("sectionLoop", true))   // true for a leading 1, t or y
            read.loopMode = loopOff;

        read.baseValues = splitValues (sections.getStringAttribute ("baseParamIds"),
                                       sections.getStringAttribute ("baseParamVals"), true);
        read.baseConsoleXml = sections.getStringAttribute ("baseConsoleXml");
        read.crossfadeMode = sections.getIntAttribute ("crossfadeMode", crossfade50ms);
        read.selected = sections.getIntAttribute ("selectedSection", 0);
        return read;
    }

    void installSections (ArrangementModel& arrangement, SessionReading::Sections read)
    {
        const juce::ScopedLock sl (arrangement.mutex);
        arrangement.setBaseValues (std::move (read.baseValues));
        arrangement.setBaseConsoleXml (read.baseConsoleXml);
        arrangement.crossfadeMode = read.crossfadeMode;
        arrangement.loopMode = read.loopMode;
        arrangement.replaceSections (std::move (read.dividers), std::move (read.records), read.selected);
    }
}

SessionReading ConsoleProcessor::readSession (const juce::File& file, const juce::String& stateTag,
                                              const std::atomic<bool>* cancelled) const
{
    SessionReading read;
    read.file = file;

    const auto refuse = [&read] (const juce::String& why)
    {
        read.refusal = why;
        return std::move (read);
    };

    const auto stop = [cancelled] { return cancelled != nullptr && cancelled->load(); };

    if (! file.exists())
        return refuse ("could not be found.");

    std::unique_ptr<juce::XmlElement> root;

    {
        juce::MemoryBlock bytes;

        if (const auto refusal = OutsideFile::readAll (file, largestSessionBytes.load(), bytes, "a Zorv session", cancelled); refusal.isNotEmpty())
            return refuse (refusal);

        if (stop())
            return refuse ("was not read.");

        // A part at a time, so that a cancel ends the read within a part.
        root = XmlReading::parseFileInParts (bytes.getData(), bytes.getSize(), { cancelled });
    }

    if (stop())
        return refuse ("was not read.");

    if (root == nullptr || ! root->hasTagName ("ZorvSession"))
        return refuse ("is not a Zorv session.");

    // The processor state must decode to the engine's own state before
    // anything is changed: a damaged one would otherwise load as a success
    // with the old desk still in place.
    if (auto* consoleState = root->getChildByName ("ConsoleState"))
    {
        juce::MemoryBlock state;

        if (! decodeBase64Block (consoleState->getStringAttribute ("data"), state))
            return refuse ("holds a damaged console state.");

        // The text is done with: the document need not hold it any longer.
        consoleState->removeAttribute ("data");

        if (stop())
            return refuse ("was not read.");

        read.state = XmlReading::fromBinaryInParts (state.getData(), (int) state.getSize(), { cancelled });

        if (stop())
            return refuse ("was not read.");

        read.stateBytes = (int) juce::jmin ((size_t) std::numeric_limits<int>::max(), state.getSize());

        if (read.state == nullptr || ! read.state->hasTagName (stateTag) || ! arePluginStatesShallow (*read.state))
            return refuse ("holds a damaged console state.");

        if (stop())
            return refuse ("was not read.");

        // The passes are read here; the element that held them is not needed again.
        if (auto* automationElement = read.state->getChildByName ("AUTOMATION"))
        {
            read.automation = AutomationManager::readDocument (automationElement, cancelled);
            read.state->removeChildElement (automationElement, true);

            // The audio's view of the passes is made here too: the desk only takes it.
            if (! stop())
                automation.prepareView (read.automation);
        }
    }

    if (auto* channelFiles = root->getChildByName ("ChannelFiles"))
    {
        read.hasChannelFiles = true;

        // Where the session was saved: its files' places relative to that
        // folder are looked for relative to where it is now.
        const auto savedPath = readPathAttribute (*channelFiles, "sessionFolder");
        const auto savedFolder = juce::File::isAbsolutePath (savedPath) ? juce::File (savedPath) : juce::File();
        std::vector<StoredAudioPath> stored;

        for (auto* channel : channelFiles->getChildWithTagNameIterator ("Channel"))
        {
            SessionReading::ChannelFile entry;
            entry.index = indexAttribute (*channel, "index", (int) std::size (fileSlots));
            entry.path = readPathAttribute (*channel, "path");
            entry.channelInPair = indexAttribute (*channel, "channelInPair", ChannelFileSlot::maxChannels);

            if (! juce::isPositiveAndBelow (entry.index, (int) std::size (fileSlots)) || entry.path.isEmpty())
                continue;

            entry.stored = std::make_shared<const juce::XmlElement> (*channel);
            stored.push_back ({ entry.path, savedFolder });
            read.channelFiles.push_back (std::move (entry));
        }

        // Found together: a file that two stored files could each be is
        // taken by neither.
        const auto found = findMovedAudioFiles (PathBytes::parentOf (file), stored);

        for (size_t i = 0; i < found.size(); ++i)
        {
            auto& entry = read.channelFiles[i];

            if (found[i].file.existsAsFile())
                entry.found = found[i].file;

            entry.candidates = found[i].candidates;
            entry.unsure = found[i].unsure;
        }
    }

    if (auto* transport = root->getChildByName ("Transport"))
    {
        read.hasTransport = true;
        const auto position = transport->getDoubleAttribute ("position", 0.0);
        const auto bpm = transport->getDoubleAttribute ("bpm", 120.0);
        read.position = std::isfinite (position) ? juce::jmax (0.0, position) : 0.0;
        read.bpm = std::isnan (bpm) ? 120.0 : juce::jlimit (20.0, 999.0, bpm);
    }

    if (stop())
        return refuse ("was not read.");

    if (auto* sections = root->getChildByName ("Sections"))
    {
        read.hasSections = true;
        read.sections = readSections (*sections, parameters, cancelled);
    }

    if (stop())
        return refuse ("was not read.");

    return read;
}

bool ConsoleProcessor::loadSession (const juce::File& file)
{
    if (! applySession (readSession (file, parameters.state.getType().toString())))
        return false;

    markSessionUnchanged();
    return true;
}

bool ConsoleProcessor::applySession (SessionReading read)
{
    sessionErrorText.clear();
    const auto& file = read.file;

    if (! read.wasRead())
    {
        sessionErrorText = "\"" + PathBytes::readable (PathBytes::nameOf (file)) + "\" " + read.refusal;
        diagnostics.push (SESSION_LOAD_FAILED, 0, 0, 0.0f);
        return false;
    }

    missingFiles.clear();
    playHead.playing = false;
    beginAudioHold();

    if (read.state != nullptr)
    {
        restoreState (*read.state, std::move (read.automation), read.stateBytes);

        // The inserts it restored are the session's, not an edit: nothing
        // of the arrangement is to follow them.
        insertsChangedPending = false;
    }

    if (read.hasChannelFiles)
    {
        for (auto& slot : fileSlots)
            slot.clear();

        for (auto& channel : read.channelFiles)
        {
            const int index = channel.index;
            juce::String refusal;

            if (channel.found != juce::File())
            {
                if (fileSlots[index].attach (channel.found, formatManager, channel.channelInPair))
                {
                    forgetUnattachedFiles (index);
                    continue;
                }

                refusal = fileSlots[index].refusalReason.isNotEmpty() ? fileSlots[index].refusalReason
                                                                      : juce::String ("The file cannot be opened.");
            }

            // A channel whose file cannot be attached stays empty, and its
            // element is kept as it was read: the next save writes it back.
            MissingFileEntry entry;
            entry.channel = index;
            entry.storedPath = channel.path;
            entry.fileName = ChannelFileSlot::fileNameOfPath (channel.path);
            entry.channelInPair = channel.channelInPair;
            entry.refusal = refusal;
            entry.candidates = channel.candidates;
            entry.unsure = channel.unsure;
            entry.stored = std::move (channel.stored);
            missingFiles.push_back (std::move (entry));
        }

        // The session opens with its whole length: the files' scans run
        // side by side, each once however many channels play its file.
        for (auto& slot : fileSlots)
            slot.waitForWholeLength();

        fileReadAhead.slotsChanged();
        updateSessionLength();
    }

    if (read.hasTransport)
    {
        playHead.position = read.position;
        playHead.bpm = read.bpm;
    }

    if (read.hasSections)
        installSections (arrangement, std::move (read.sections));
    else
        arrangement.resetToFullSong();

    // The base mix read is the one a store falls back to, not the base of
    // whatever session this desk held before.
    arrangement.commitBase();

    // The desk as read is the desk as saved, the edits a stored section had
    // not stored included: the first blocks take it as what they would
    // recall here, rather than recalling the section's stored mix over it.
    // (The audio is held: its own members are the message thread's now.)
    lastStoppedPosition = playHead.position.load();
    lastAutomationRevision = automation.getRevision();
    lastArrangementRevision = arrangement.getRevision();
    lastSectionIndex = -1;
    wasInSectionCrossfade = false;

    currentSessionFile = file;
    ++sessionsOnDesk;
    endAudioHold();
    diagnostics.push (SESSION_LOADED, 0, 0, 0.0f);
    return true;
}

//==============================================================================
struct ConsoleProcessor::SessionLoad
{
    std::atomic<bool> cancelled { false };
    std::thread reader;
    SessionReading read;
    std::function<void (bool)> onFinished;
};

void ConsoleProcessor::loadSessionInBackground (const juce::File& file, std::function<void (bool)> onFinished)
{
    cancelSessionLoad();

    auto load = std::make_shared<SessionLoad>();
    load->onFinished = std::move (onFinished);
    sessionLoad = load;

    load->reader = std::thread ([this, load, file, stateTag = parameters.state.getType().toString()]
    {
        Platform::useCrashStackOnThisThread();
        load->read = readSession (file, stateTag, &load->cancelled);

        if (load->cancelled.load())
            return;

        // Attaching a compressed file waits for its whole-file check: the
        // checks run now, so that attaching finds their verdicts ready.
        // Everything that follows runs on the message thread, where a
        // cancelled load (an engine on its way out among them) is dropped.
        const auto files = load->read.wasRead() ? load->read.foundFiles() : juce::Array<juce::File>();
        CompressedFileVerifier::instance().verifyInBackground (files, [this, load] { finishBackgroundLoad (load); });
    });
}

void ConsoleProcessor::finishBackgroundLoad (const std::shared_ptr<SessionLoad>& load)
{
    if (load->cancelled.load() || sessionLoad != load)
        return;

    if (load->reader.joinable())
        load->reader.join();

    sessionLoad.reset();
    const bool loaded = applySession (std::move (load->read));

    if (loaded)
        markSessionUnchanged();

    if (load->onFinished)
        load->onFinished (loaded);
}

void ConsoleProcessor::cancelSessionLoad()
{
    if (const auto load = std::exchange (sessionLoad, nullptr))
    {
        load->cancelled = true;

        if (load->reader.joinable())
            load->reader.join();
    }
}

bool ConsoleProcessor::loadSessionAtStartUp (const juce::File& file)
{
    const bool loaded = loadSession (file);
    sessionLoadFailedPending = ! loaded;
    sessionLoadedPending = true;
    return loaded;
}

bool ConsoleProcessor::relinkMissingFile (int channel, const juce::File& file)
{
    if (! juce::isPositiveAndBelow (channel, (int) std::size (fileSlots)) || ! file.existsAsFile())
        return false;

    for (auto& entry : missingFiles)
    {
        if (entry.channel != channel || entry.resolved)
            continue;

        // A file that cannot be opened leaves the entry open for another try.
        if (! fileSlots[channel].attach (file, formatManager, entry.channelInPair))
            return false;

        entry.resolved = true;
        fileReadAhead.slotsChanged();
        updateSessionLength();
        watchFileLengths();
        return true;
    }

    return false;
}

void ConsoleProcessor::forgetUnattachedFiles (int channel)
{
    missingFiles.erase (std::remove_if (missingFiles.begin(), missingFiles.end(),
                                        [channel] (const MissingFileEntry& entry) { return entry.channel == channel && ! entry.resolved; }),
                        missingFiles.end());
}

bool ConsoleProcessor::hasUnattachedFiles() const noexcept
{
    return std::any_of (missingFiles.begin(), missingFiles.end(), [] (const MissingFileEntry& entry) { return ! entry.resolved; });
}

void ConsoleProcessor::resetToNewSession()
{
    // One hold over the whole reset, the arrangement's included: a block
    // between the desk's reset and the arrangement's would recall the old
    // base mix onto the empty desk, and the editor would then take it for
    // the new base mix.
    beginAudioHold();

    for (auto& slot : fileSlots)
        slot.clear();

    fileReadAhead.slotsChanged();
    updateSessionLength();
    resetConsole();

    // A desk with a pinned unit keeps it (as long as the file says it is
    // one); any other desk gets a new unit.
    if (isPinnedUnitAdopted())
        recallPinnedUnitIfValid();
    else
        rollNewUnit();

    playHead.position = 0.0;
    playHead.sessionLength = 0.0;
    arrangement.resetToFullSong();

    // Values the audio thread decided for the old session are not to land
    // on the new one.
    parameterUpdateQueue.discardPending();

    currentSessionFile = juce::File();
    missingFiles.clear();
    ++sessionsOnDesk;
    endAudioHold();
    markSessionUnchanged();
}
