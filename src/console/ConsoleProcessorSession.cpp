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
#include <array>
#include <chrono>
#include <mutex>
#include <condition_variable>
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

namespace
{
    /** The session file's bytes, read touching nothing of the engine (a
        share that stalls holds up the reading thread alone); the refusal,
        or empty. */
    juce::String readSessionFile (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes,
                                  const std::atomic<bool>* cancelled)
    {
        return file.exists() ? OutsideFile::readAll (file, maxBytes, bytes, "a Zorv session", cancelled)
                             : juce::String ("could not be found.");
    }

    SessionReading refusedReading (const juce::File& file, const juce::String& refusal)
    {
        SessionReading read;
        read.file = file;
        read.refusal = refusal;
        return read;
    }
}

SessionReading ConsoleProcessor::readSession (const juce::File& file, const juce::String& stateTag,
                                              const std::atomic<bool>* cancelled) const
{
    juce::MemoryBlock bytes;

    if (const auto refusal = readSessionFile (file, largestSessionBytes.load(), bytes, cancelled); refusal.isNotEmpty())
        return refusedReading (file, refusal);

    return readSessionBytes (file, std::move (bytes), stateTag, cancelled);
}

SessionReading ConsoleProcessor::readSessionBytes (const juce::File& file, juce::MemoryBlock bytes, const juce::String& stateTag,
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

    if (stop())
        return refuse ("was not read.");

    // A part at a time, so that a cancel ends the read within a part.
    auto root = XmlReading::parseFileInParts (bytes.getData(), bytes.getSize(), { cancelled });
    bytes.reset();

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
                automationManager.prepareView (read.automation);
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
            entry.index = indexAttribute (*channel, "index", (int) std::size (channelFileSlots));
            entry.path = readPathAttribute (*channel, "path");
            entry.channelInPair = indexAttribute (*channel, "channelInPair", ChannelFileSlot::maxChannels);

            if (! juce::isPositiveAndBelow (entry.index, (int) std::size (channelFileSlots)) || entry.path.isEmpty())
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

    if (auto* transportXml = root->getChildByName ("Transport"))
    {
        read.hasTransport = true;
        const auto position = transportXml->getDoubleAttribute ("position", 0.0);
        const auto bpm = transportXml->getDoubleAttribute ("bpm", 120.0);
        read.position = std::isfinite (position) ? juce::jmax (0.0, position) : 0.0;
        read.bpm = std::isnan (bpm) ? 120.0 : juce::jlimit (20.0, 999.0, bpm);
    }

    if (stop())
        return refuse ("was not read.");

    if (auto* sections = root->getChildByName ("Sections"))
    {
        read.hasSections = true;
        read.sections = readSections (*sections, parameterState, cancelled);
    }

    if (stop())
        return refuse ("was not read.");

    return read;
}

bool ConsoleProcessor::loadSession (const juce::File& file)
{
    if (! applySession (readSession (file, parameterState.state.getType().toString())))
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
        diagnosticsEvents.push (SESSION_LOAD_FAILED, 0, 0, 0.0f);
        return false;
    }

    missingFileEntries.clear();
    transport.playing = false;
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
        for (size_t c = 0; c < std::size (channelFileSlots); ++c)
        {
            ++channelLoadGeneration[c];   // a file still being opened for a channel is not to land now
            channelFileLoading[c] = false;
            channelFileSlots[c].clear();
        }

        for (auto& channel : read.channelFiles)
        {
            const int index = channel.index;
            juce::String refusal;

            if (! channel.answered)
            {
                refusal = "The file did not answer within " + juce::String (fileAnswerTimeoutMs.load() / 1000.0, 1)
                          + " s (its disk or share may have stalled). It stays in the session.";
            }
            else if (channel.found != juce::File())
            {
                const bool attached = channel.opened != nullptr ? channelFileSlots[index].attach (std::move (channel.opened), channel.channelInPair)
                                                                : channelFileSlots[index].attach (channel.found, audioFileFormats, channel.channelInPair);

                if (attached)
                {
                    forgetUnattachedFiles (index);
                    continue;
                }

                refusal = channelFileSlots[index].refusalReason.isNotEmpty() ? channelFileSlots[index].refusalReason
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
            entry.notAnswering = ! channel.answered;
            entry.candidates = channel.candidates;
            entry.unsure = channel.unsure;
            entry.stored = std::move (channel.stored);
            missingFileEntries.push_back (std::move (entry));
        }

        // The session opens with its whole length: the files' scans run
        // side by side, each once however many channels play its file.
        for (auto& slot : channelFileSlots)
            slot.waitForWholeLength();

        fileReader.slotsChanged();
        updateSessionLength();
        watchFileReads();
    }

    if (read.hasTransport)
    {
        transport.position = read.position;
        transport.bpm = read.bpm;
    }

    if (read.hasSections)
        installSections (arrangementModel, std::move (read.sections));
    else
        arrangementModel.resetToFullSong();

    // The base mix read is the one a store falls back to, not the base of
    // whatever session this desk held before.
    arrangementModel.commitBase();

    // The desk as read is the desk as saved, the edits a stored section had
    // not stored included: the first blocks take it as what they would
    // recall here, rather than recalling the section's stored mix over it.
    // (The audio is held: its own members are the message thread's now.)
    lastStoppedPosition = transport.position.load();
    lastAutomationRevision = automationManager.getRevision();
    lastArrangementRevision = arrangementModel.getRevision();
    lastSectionIndex = -1;
    wasInSectionCrossfade = false;

    currentSessionFile = file;
    ++sessionGeneration;
    endAudioHold();
    diagnosticsEvents.push (SESSION_LOADED, 0, 0, 0.0f);
    return true;
}

//==============================================================================
std::atomic<int> ConsoleProcessor::fileAnswerTimeoutMs { 8000 };

namespace
{
    /** Opens the session's found channel files, each on a thread of its
        own that holds what it opens through and reaches nothing else, so
        that a file on a stalled share holds up its own thread alone. Waits
        for them until cancelled, or until every file still being opened
        has been inside one read for answerMs (a file whose check merely
        takes long is waited for); such a file is marked as not answering,
        and its thread is left to end by itself. */
    void openChannelFiles (SessionReading& read, const std::shared_ptr<juce::AudioFormatManager>& formats,
                           const std::array<bool, 32>& readsAhead, int answerMs, const std::atomic<bool>& cancelled)
    {
        struct Opening
        {
            std::shared_ptr<ChannelFileSlot::OpenedFile> opened;
            std::atomic<juce::uint32> readSince { 0 };   // a read of it under way since then
            bool done = false;
        };

        struct Openings
        {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<Opening> files;
            explicit Openings (size_t n) : files (n) {}
        };

        auto openings = std::make_shared<Openings> (read.channelFiles.size());

        for (size_t i = 0; i < read.channelFiles.size(); ++i)
        {
            const auto& channel = read.channelFiles[i];

            if (channel.found == juce::File())
            {
                openings->files[i].done = true;
                continue;
            }

            std::thread ([openings, formats, i, path = channel.found.getFullPathName(), ahead = readsAhead[(size_t) channel.index]]
            {
                Platform::useCrashStackOnThisThread();
                auto& file = openings->files[i];
                std::shared_ptr<ChannelFileSlot::OpenedFile> opened;

                {
                    const OutsideFile::ReadWatch watch (file.readSince);
                    opened = ChannelFileSlot::openFile (path, *formats, ahead);
                }

                const std::lock_guard<std::mutex> held (openings->mutex);
                file.opened = std::move (opened);
                file.done = true;
                openings->changed.notify_all();
            }).detach();
        }

        const auto stillWaitedFor = [&]
        {
            const auto now = juce::Time::getMillisecondCounter();

            for (auto& file : openings->files)
            {
                const auto since = file.readSince.load();

                if (! file.done && (since == 0 || now - since < (juce::uint32) juce::jmax (0, answerMs)))
                    return true;
            }

            return false;
        };

        std::unique_lock<std::mutex> held (openings->mutex);

        while (! cancelled.load() && stillWaitedFor())
            openings->changed.wait_for (held, std::chrono::milliseconds (20));

        for (size_t i = 0; i < read.channelFiles.size(); ++i)
        {
            auto& channel = read.channelFiles[i];

            if (channel.found == juce::File())
                continue;

            channel.answered = openings->files[i].done;
            channel.opened = std::move (openings->files[i].opened);
        }
    }
}

struct ConsoleProcessor::SessionLoad
{
    std::atomic<bool> cancelled { false };
    std::thread reader;
    SessionReading read;
    std::function<void (bool)> onFinished;

    // The reading thread touches the engine only between enterEngine()
    // and leaveEngine(), while it parses (no file is read then): a cancel
    // waits for that part alone, never for a read of a file.
    std::mutex gate;
    std::condition_variable left;
    bool onEngine = false;

    bool enterEngine()
    {
        const std::lock_guard<std::mutex> held (gate);
        onEngine = ! cancelled.load();
        return onEngine;
    }

    bool leaveEngine()
    {
        {
            const std::lock_guard<std::mutex> held (gate);
            onEngine = false;
        }

        left.notify_all();
        return ! cancelled.load();
    }
};

void ConsoleProcessor::loadSessionInBackground (const juce::File& file, std::function<void (bool)> onFinished)
{
    cancelSessionLoad();

    auto load = std::make_shared<SessionLoad>();
    load->onFinished = std::move (onFinished);
    sessionLoad = load;

    std::array<bool, 32> readsAhead {};

    for (size_t c = 0; c < readsAhead.size(); ++c)
        readsAhead[c] = channelFileSlots[c].readsAhead();

    load->reader = std::thread ([this, load, file, stateTag = parameterState.state.getType().toString(), formats = sharedFormats,
                                 alive = engineAlive, readsAhead, maxBytes = largestSessionBytes.load(),
                                 answerMs = fileAnswerTimeoutMs.load()]
    {
        Platform::useCrashStackOnThisThread();

        // The session file is read first, touching nothing of the engine: a
        // share that stalls holds up this thread alone.
        juce::MemoryBlock bytes;
        const auto refusal = readSessionFile (file, maxBytes, bytes, &load->cancelled);

        if (! load->enterEngine())
            return;

        load->read = refusal.isEmpty() ? readSessionBytes (file, std::move (bytes), stateTag, &load->cancelled)
                                       : refusedReading (file, refusal);

        if (! load->leaveEngine())
            return;

        // The channel files are opened here too, so that the desk only takes them.
        if (load->read.wasRead())
            openChannelFiles (load->read, formats, readsAhead, answerMs, load->cancelled);

        if (load->cancelled.load())
            return;

        juce::MessageManager::callAsync ([this, load, alive]
        {
            if (*alive)
                finishBackgroundLoad (load);
        });
    });
}

void ConsoleProcessor::finishBackgroundLoad (const std::shared_ptr<SessionLoad>& load)
{
    if (load->cancelled.load() || sessionLoad != load)
        return;

    // The thread has posted this as its last step.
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

        // Only the parse reaches into the engine: it stops at its next part.
        {
            std::unique_lock<std::mutex> held (load->gate);
            load->left.wait (held, [&load] { return ! load->onEngine; });
        }

        // A thread inside a read of a file (or waiting for the files to
        // open) ends by itself, and touches nothing of the engine then.
        if (load->reader.joinable())
            load->reader.detach();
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
    if (! juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)) || ! file.existsAsFile())
        return false;

    for (auto& entry : missingFileEntries)
    {
        if (entry.channel != channel || entry.resolved)
            continue;

        // A file that cannot be opened leaves the entry open for another try.
        if (! channelFileSlots[channel].attach (file, audioFileFormats, entry.channelInPair))
            return false;

        entry.resolved = true;
        fileReader.slotsChanged();
        updateSessionLength();
        watchFileLengths();
        watchFileReads();
        return true;
    }

    return false;
}

void ConsoleProcessor::relinkMissingFileInBackground (int channel, const juce::File& file, std::function<void (bool relinked)> onDone)
{
    const auto open = std::find_if (missingFileEntries.begin(), missingFileEntries.end(), [channel] (const MissingFileEntry& entry)
    {
        return entry.channel == channel && ! entry.resolved;
    });

    if (! juce::isPositiveAndBelow (channel, (int) std::size (channelFileSlots)) || ! file.existsAsFile() || open == missingFileEntries.end())
    {
        if (onDone)
            onDone (false);

        return;
    }

    // Opened off this thread; the entry is marked once the file is on its
    // channel (a file that cannot be opened leaves it open for another try).
    const auto storedPath = open->storedPath;

    loadChannelFileInBackground (channel, file.getFullPathName(), open->channelInPair,
                                 [this, channel, storedPath, onDone = std::move (onDone)] (bool attached, const juce::String&)
    {
        if (attached)
            for (auto& entry : missingFileEntries)
                if (entry.channel == channel && ! entry.resolved && entry.storedPath == storedPath)
                {
                    entry.resolved = true;
                    break;
                }

        if (onDone)
            onDone (attached);
    });
}

void ConsoleProcessor::forgetUnattachedFiles (int channel)
{
    missingFileEntries.erase (std::remove_if (missingFileEntries.begin(), missingFileEntries.end(),
                                        [channel] (const MissingFileEntry& entry) { return entry.channel == channel && ! entry.resolved; }),
                        missingFileEntries.end());
}

bool ConsoleProcessor::hasUnattachedFiles() const noexcept
{
    return std::any_of (missingFileEntries.begin(), missingFileEntries.end(), [] (const MissingFileEntry& entry) { return ! entry.resolved; });
}

void ConsoleProcessor::resetToNewSession()
{
    // One hold over the whole reset, the arrangement's included: a block
    // between the desk's reset and the arrangement's would recall the old
    // base mix onto the empty desk, and the editor would then take it for
    // the new base mix.
    beginAudioHold();

    for (auto& slot : channelFileSlots)
        slot.clear();

    fileReader.slotsChanged();
    updateSessionLength();
    resetConsole();

    // A desk with a pinned unit keeps it (as long as the file says it is
    // one); any other desk gets a new unit.
    if (isPinnedUnitAdopted())
        recallPinnedUnitIfValid();
    else
        rollNewUnit();

    transport.position = 0.0;
    transport.sessionLength = 0.0;
    arrangementModel.resetToFullSong();

    // Values the audio thread decided for the old session are not to land
    // on the new one.
    parameterQueue.discardPending();

    currentSessionFile = juce::File();
    missingFileEntries.clear();
    ++sessionGeneration;
    endAudioHold();
    markSessionUnchanged();
}
