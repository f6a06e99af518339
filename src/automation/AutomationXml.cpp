/*
 * Saves the automation passes and arm flags as XML, reads them back and keeps a content hash of
 * the passes. Saving either writes straight from the live passes under the mutex, or from a
 * SavedCopy taken under the mutex so the writing and hashing can happen after the lock is
 * released. Loading has two steps. readDocument builds a Document from an element without touching
 * the live store. loadDocument then swaps that document's passes in under the mutex, withdraws any
 * undo offer and adopts the index, hash and playback view that were prepared with the document.
 * The pass hash is cached against the revision counter, so every change that bumps the revision
 * invalidates it.
 */
#include "AutomationManager.h"
#include "AutomationPlaybackSnapshot.h"

#include "engine/ContentHash.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

/*  The store as the "AUTOMATION" element of the engine's state: arm flags,
    then one "AUTOPASS_<n>" element per pass with one "LANE" per lane that
    holds points. The reader trusts nothing: it reads the pass elements that
    exist, clamps unknown modes to Off and skips every number that is not
    finite, so stored text can never put NaN or infinity into a lane, a
    restore value, a parameter or the audio.
*/

namespace
{
    // Writes each flag as "1" or "0" in array order, so {true, false, true} becomes "1,0,1".
    template <size_t count>
    juce::String joinFlags (const std::array<bool, count>& flags)
    {
        juce::StringArray parts;

        for (const auto flag : flags)
            parts.add (flag ? "1" : "0");

        return parts.joinIntoString (",");
    }

    // Empty text leaves every flag as it was. Otherwise only the first min(entries, count) flags
    // are stored: "1,0" with a count of 32 sets flags 0 and 1 and leaves flags 2 to 31 untouched.
    // Any entry that atoi reads as zero, including non-numeric text, stores false.
    void readFlags (const juce::String& text, std::atomic<bool>* flags, int count)
    {
        if (text.isEmpty())
            return;

        juce::StringArray parts;
        parts.addTokens (text, ",", "");

        for (int i = 0; i < juce::jmin (parts.size(), count); ++i)
            flags[i].store (std::atoi (parts[i].toRawUTF8()) != 0);
    }

    /** The numbers as a comma list, each with the given decimals as
        juce::String (value, decimals) writes them, without a string or a
        stream per number: a session holds millions of them. */
    template <typename Number>
    juce::String joinFixed (const std::vector<Number>& numbers, int decimals)
    {
        juce::MemoryOutputStream text;
        // Holds one formatted number at a time, and is reused for every entry.
        char number[64];

        for (size_t i = 0; i < numbers.size(); ++i)
        {
            if (i > 0)
                text << ',';

            // Fixed notation with a set number of decimals does not depend on the locale, so 1.5
            // with 6 decimals is always written as "1.500000".
            const auto written = std::to_chars (number, number + sizeof (number), (double) numbers[i], std::chars_format::fixed, decimals);
            text.write (number, (size_t) (written.ptr - number));
        }

        return text.toUTF8();
    }

    /** The entries of a comma list as doubles; `finite` tells which are usable. */
    void splitNumbers (const juce::String& text, std::vector<double>& values)
    {
        juce::StringArray parts;
        parts.addTokens (text, ",", "");
        // The vector is cleared first because readDocument reuses the same buffers for every lane.
        values.clear();

        for (const auto& part : parts)
            values.push_back (part.getDoubleValue());
    }

    bool isUsable (double value) noexcept
    {
        // The upper bound is float's range because accepted values are later cast to float. A
        // value such as 1e39 is a finite double but would become infinity as a float, so it is
        // rejected.
        return std::isfinite (value) && std::abs (value) <= (double) std::numeric_limits<float>::max();
    }
}

// Each atomic is loaded on its own, so a flag changed during the loop can be caught in either
// state.
AutomationManager::ArmFlags AutomationManager::readArmFlags() const noexcept
{
    ArmFlags flags;

    for (size_t i = 0; i < flags.channels.size(); ++i) flags.channels[i] = channelArmed[i].load();
    for (size_t i = 0; i < flags.buses.size(); ++i)    flags.buses[i] = busArmed[i].load();
    for (size_t i = 0; i < flags.aux.size(); ++i)      flags.aux[i] = auxArmed[i].load();

    flags.master = masterArmed.load();
    return flags;
}

void AutomationManager::writeToXml (juce::XmlElement& stateRoot) const
{
    const juce::ScopedLock sl (mutex);
    writeElement (stateRoot, readArmFlags(), passes);
}

AutomationManager::SavedCopy AutomationManager::copyForSave() const
{
    const juce::ScopedLock sl (mutex);
    // Everything the writer needs is copied while the mutex is held, so writeTo and addToHash can
    // run on the copy without the lock.
    SavedCopy copy;
    copy.flags = readArmFlags();
    copy.passes = passes;

    // A hash already made is taken along; one to make is made by whoever
    // hashes the copy.
    if (hashedRevision == revision.load())
    {
        copy.passesHash = passesHash;
        copy.passesHashKnown = true;
    }

    return copy;
}

void AutomationManager::SavedCopy::writeTo (juce::XmlElement& stateRoot) const
{
    writeElement (stateRoot, flags, passes);
}

void AutomationManager::SavedCopy::addToHash (ContentHash& hash) const
{
    // Falls back to hashing the copied passes when no hash for the current revision was cached at
    // copy time.
    AutomationManager::addToHash (hash, flags, passesHashKnown ? passesHash : hashPasses (passes));
}

void AutomationManager::writeElement (juce::XmlElement& stateRoot, const ArmFlags& flags, const std::vector<AutomationPass>& passes)
{
    auto* element = stateRoot.createNewChildElement ("AUTOMATION");
    element->setAttribute ("numPasses", (int) passes.size());
    element->setAttribute ("armed", joinFlags (flags.channels));
    element->setAttribute ("busArmed", joinFlags (flags.buses));
    element->setAttribute ("masterArmed", flags.master ? "1" : "0");
    element->setAttribute ("auxArmed", joinFlags (flags.aux));

    // The pass elements are made first and then linked in from the last one
    // forwards: appending walks the whole child list each time, which a
    // session of many thousands of passes would pay for quadratically.
    std::vector<std::unique_ptr<juce::XmlElement>> passElements;
    passElements.reserve (passes.size());

    for (size_t p = 0; p < passes.size(); ++p)
    {
        const auto& pass = passes[p];
        // The tag number is the pass's position in the vector. This is what readDocument sorts and
        // filters on, so passes reload in the same order.
        auto* passElement = passElements.emplace_back (std::make_unique<juce::XmlElement> ("AUTOPASS_" + juce::String ((int) p))).get();
        passElement->setAttribute ("name", pass.name);
        passElement->setAttribute ("mode", pass.mode);
        passElement->setAttribute ("locked", pass.locked ? "1" : "0");

        for (const auto& [id, lane] : pass.lanes)
        {
            // A lane without points is neither written nor hashed, so after a reload that lane no
            // longer exists in its pass.
            if (lane.points.empty())
                continue;

            std::vector<double> times;
            std::vector<float> values;

            for (const auto& point : lane.points)
            {
                times.push_back (point.time);
                values.push_back (point.value);
            }

            auto* laneElement = passElement->createNewChildElement ("LANE");
            laneElement->setAttribute ("paramId", id);
            laneElement->setAttribute ("stepMode", lane.stepMode ? "1" : "0");
            laneElement->setAttribute ("numEvents", (int) lane.points.size());
            // Times keep 6 decimals and values keep 4. A value of 0.123456 therefore reloads as
            // 0.1235.
            laneElement->setAttribute ("times", joinFixed (times, 6));
            laneElement->setAttribute ("values", joinFixed (values, 4));
            laneElement->setAttribute ("moveStarts", joinFixed (lane.moveStarts, 6));

            // Written only when the lane has one, so hasPrePassValue stays false on reload for
            // lanes without it.
            if (lane.hasPrePassValue)
                laneElement->setAttribute ("prePassValue", juce::String ((double) lane.prePassValue));
        }
    }

    // The element was created just above and has no children yet. Prepending from the last pass
    // back to the first leaves the children in index order.
    for (auto it = passElements.rbegin(); it != passElements.rend(); ++it)
        element->prependChildElement (it->release());
}

void AutomationManager::loadFromXml (const juce::XmlElement* element)
{
    // Reads and loads on the calling thread in one call. Callers that want the parsing done
    // elsewhere can call readDocument and loadDocument separately.
    loadDocument (readDocument (element));
}

void AutomationManager::loadDocument (Document document)
{
    // The playback view is built before the mutex is taken, so the lock is only held for the swap
    // and the bookkeeping.
    if (document.present && document.view == nullptr)
        prepareView (document);

    const juce::ScopedLock sl (mutex);
    settleLocked();

    // The passes replaced leave with the document, after the lock.
    std::swap (passes, document.passes);

    // Whatever run was under way or undoable described the passes just replaced.
    withdrawUndoOfferLocked();

    // A missing element leaves an empty store: the passes are swapped for none, and touched ids
    // and restore state are cleared. The arm flags keep their current values.
    if (! document.present)
    {
        touchedIds.clear();
        restoreValues.clear();
        pendingRestores.clear();
        viewStale = true;
        ++revision;
        publishLocked();
        return;
    }

    // The counts bound how many atomics each array is written through. Extra entries in the text
    // are ignored.
    readFlags (document.armed, channelArmed, 32);
    readFlags (document.busArmed, busArmed, 8);
    masterArmed.store (document.masterArmed);
    readFlags (document.auxArmed, auxArmed, 2);

    // The revision is bumped before it is copied into indexedRevision and hashedRevision. That way
    // the handed-over index and hash count as current for the new revision, and are not rebuilt at
    // the next query.
    ++revision;

    // What the passes read derive to was made with them: handed over, not made again.
    passesWithPoints = std::move (document.passesWithPoints);
    indexedRevision = revision.load();
    passesHash = document.passesHash;
    hashedRevision = revision.load();
    publishViewLocked (std::unique_ptr<PlaybackSnapshot> (document.view.release()));
}

// Works only on the element and the returned Document, and reports absence through present ==
// false. When cancelled becomes true it may stop partway and return the passes read so far.
AutomationManager::Document AutomationManager::readDocument (const juce::XmlElement* element, const std::atomic<bool>* cancelled)
{
    Document document;

    if (element == nullptr)
        return document;

    document.present = true;
    document.armed = element->getStringAttribute ("armed");
    document.busArmed = element->getStringAttribute ("busArmed");
    document.masterArmed = element->getIntAttribute ("masterArmed", 0) != 0;
    document.auxArmed = element->getStringAttribute ("auxArmed");

    // The pass elements that exist, in index order, below the declared count;
    // the count only filters, it never drives a loop.
    const int declaredPasses = element->getIntAttribute ("numPasses", 0);
    std::vector<std::pair<int, const juce::XmlElement*>> passElements;

    for (auto* child : element->getChildIterator())
    {
        const auto tag = child->getTagName();

        if (! tag.startsWith ("AUTOPASS_"))
            continue;

        // Strips the 9-character "AUTOPASS_" prefix.
        const auto digits = tag.substring (9);

        // Only canonical decimal indices below numPasses are kept. "AUTOPASS_07" is rejected
        // because "7" does not round-trip to "07". "AUTOPASS_5" is dropped when numPasses is 3.
        // The limit of 9 digits keeps getIntValue within int.
        if (digits.isNotEmpty() && digits.containsOnly ("0123456789") && digits.length() <= 9
            && juce::String (digits.getIntValue()) == digits && digits.getIntValue() < declaredPasses)
        {
            passElements.emplace_back (digits.getIntValue(), child);
        }
    }

    // In index order; of several elements with one index, the first counts.
    std::stable_sort (passElements.begin(), passElements.end(),
                      [] (const auto& a, const auto& b) { return a.first < b.first; });
    // stable_sort kept elements with equal indices in document order, so unique keeps the first of
    // them.
    passElements.erase (std::unique (passElements.begin(), passElements.end(),
                                     [] (const auto& a, const auto& b) { return a.first == b.first; }),
                        passElements.end());

    std::vector<double> times, values, starts;
    document.passes.reserve (passElements.size());

    // Passes are numbered by position, not by tag. Elements "AUTOPASS_0" and "AUTOPASS_2" load as
    // passes 0 and 1.
    for (const auto& [index, passElement] : passElements)
    {
        // The flag is polled only when the count of passes read is a multiple of 1024, starting at
        // zero, which keeps the atomic load out of most iterations.
        if (cancelled != nullptr && (document.passes.size() & 1023) == 0 && cancelled->load())
            break;

        AutomationPass pass;
        pass.name = passElement->hasAttribute ("name") ? passElement->getStringAttribute ("name") : juce::String ("Pass");
        pass.mode = passElement->getIntAttribute ("mode", 0);

        // Only modes 0 to 2 are accepted. Anything else, including a missing attribute read as 0,
        // ends up at 0 or Off.
        if (pass.mode < 0 || pass.mode > 2)
            pass.mode = (int) AutomationPassMode::Off;

        pass.locked = passElement->getBoolAttribute ("locked", false);

        for (auto* laneElement : passElement->getChildWithTagNameIterator ("LANE"))
        {
            const auto id = laneElement->getStringAttribute ("paramId");

            if (id.isEmpty())
                continue;

            // getOrCreateLane may return a lane already filled by an earlier LANE with the same
            // paramId. Clearing it here means the last such element wins.
            auto& lane = pass.getOrCreateLane (id);
            lane.points.clear();
            lane.moveStarts.clear();
            lane.hasPrePassValue = false;
            lane.stepMode = laneElement->getBoolAttribute ("stepMode", false);

            splitNumbers (laneElement->getStringAttribute ("times"), times);
            splitNumbers (laneElement->getStringAttribute ("values"), values);

            // Times and values are paired up to the shorter list, and a pair is dropped if either
            // number is unusable. Times "0,1,2" with values "0.5,inf" yield one point at time 0.
            for (size_t i = 0; i < juce::jmin (times.size(), values.size()); ++i)
                if (isUsable (times[i]) && isUsable (values[i]))
                    lane.points.push_back ({ times[i], (float) values[i] });

            // Points are sorted by time even if the text was out of order. The stable sort keeps
            // points with equal times in their written order.
            std::stable_sort (lane.points.begin(), lane.points.end(),
                              [] (const AutomationPoint& a, const AutomationPoint& b) { return a.time < b.time; });

            if (laneElement->hasAttribute ("prePassValue"))
            {
                const double pre = laneElement->getStringAttribute ("prePassValue").getDoubleValue();

                if (isUsable (pre))
                {
                    lane.prePassValue = (float) pre;
                    lane.hasPrePassValue = true;
                }
            }

            const auto startText = laneElement->getStringAttribute ("moveStarts");

            if (startText.isNotEmpty())
            {
                splitNumbers (startText, starts);

                for (const double s : starts)
                    if (isUsable (s))
                        lane.moveStarts.push_back (s);

                // Move starts are kept sorted as well, with unusable entries already dropped.
                std::sort (lane.moveStarts.begin(), lane.moveStarts.end());
            }

            lane.markEdited();
        }

        document.passes.push_back (std::move (pass));
    }

    return document;
}

void AutomationManager::addToHash (ContentHash& hash) const
{
    const juce::ScopedLock sl (mutex);
    addToHash (hash, readArmFlags(), passesHashLocked());
}

// Recomputes only when the revision moved since the last hash. The cache members are written from
// a const method, under the mutex the caller holds.
uint64_t AutomationManager::passesHashLocked() const
{
    if (hashedRevision != revision.load())
    {
        passesHash = hashPasses (passes);
        hashedRevision = revision.load();
    }

    return passesHash;
}

// The order of the flags and the pass hash is fixed. Two states hash the same only if every flag
// and the pass hash agree.
void AutomationManager::addToHash (ContentHash& hash, const ArmFlags& flags, uint64_t hashOfPasses)
{
    for (const auto flag : flags.channels) hash.addNumber (flag);
    for (const auto flag : flags.buses)    hash.addNumber (flag);
    for (const auto flag : flags.aux)      hash.addNumber (flag);
    hash.addNumber (flags.master);
    hash.addNumber (hashOfPasses);
}

uint64_t AutomationManager::hashPasses (const std::vector<AutomationPass>& passes)
{
    ContentHash hash;
    // Counts come before their items (passes, points, move starts). Together with the "/" after
    // each pass, this stops data from shifting between neighbours without changing the hash.
    hash.addNumber (passes.size());

    for (const auto& pass : passes)
    {
        hash.add (pass.name);
        hash.addNumber (pass.mode);
        hash.addNumber (pass.locked);

        for (const auto& [id, lane] : pass.lanes)
        {
            // Lanes without points are skipped, as they are in writeElement, so a saved and
            // reloaded store hashes the same as long as its numbers survived the rounding.
            if (lane.points.empty())
                continue;

            hash.add (id);
            hash.addNumber (lane.stepMode);
            hash.addNumber (lane.points.size());

            for (const auto& point : lane.points)
            {
                hash.addNumber (point.time);
                hash.addNumber (point.value);
            }

            hash.addNumber (lane.moveStarts.size());

            for (const auto start : lane.moveStarts)
                hash.addNumber (start);

            hash.addNumber (lane.hasPrePassValue);

            if (lane.hasPrePassValue)
                hash.addNumber (lane.prePassValue);
        }

        hash.add ("/");
    }

    return hash.value;
}
