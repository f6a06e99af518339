#include "ConsoleProcessor.h"

#include <cmath>

/*  The arrangement's part of the block's automation step: which section the
    play head is in, whether automation recording is limited to it, and the
    recall that sets every parameter from automation's held value, the
    section snapshot (blended over a crossfade) or the base mix.

    Everything is read from the arrangement's recall tables, a dense copy by
    parameter index that the message thread builds and hands over by pointer
    swap: no lock is tried and no identifier is searched per parameter. The
    values reach the parameters through the update queue, whose kept values
    make sure the last value of every parameter arrives even when the queue
    runs full during a crossfade; the blocks hold them meanwhile and hear
    them from the block that recalled them on.
*/

void ConsoleProcessor::limitRecordingToSection() noexcept
{
    const int current = arrangementModel.getCurrentSectionForAudio();

    if (arrangementModel.sectionScopedRecord.load() && current >= 0 && blockRecallTables != nullptr)
    {
        const auto [start, end] = blockRecallTables->timeRange (current, transport.sessionLength.load());
        automationManager.setRecordRange (true, start, end);
    }
    else
    {
        automationManager.setRecordRange (false, 0.0, 0.0);
    }
}

bool ConsoleProcessor::isHeldBySelectedSection (BlockKind kind) const noexcept
{
    // While stopped outside the section the user selected, that section's mix
    // stays on the desk: automation at the play head does not move it.
    // A render plays the session from its start: no selection holds it.
    if (! standaloneHost || blockRecallTables == nullptr || transport.playing.load() || kind == BlockKind::render)
        return false;

    const int selected = selectedSectionIndex.load();
    const double length = transport.sessionLength.load();

    if (selected < 0 || ! blockRecallTables->hasSnapshot (selected) || length <= 0.0)
        return false;

    const auto [start, end] = blockRecallTables->timeRange (selected, length);
    const double position = transport.position.load();
    return position < start || position > end;
}

void ConsoleProcessor::restartSectionRecall() noexcept
{
    lastStoppedPosition = -1e30;
    lastSectionIndex = -1;
    wasInSectionCrossfade = false;
}

void ConsoleProcessor::recallSectionsForBlock (AutomationManager::Player player) noexcept
{
    if (blockRecallTables == nullptr)
        return;

    const auto& tables = *blockRecallTables;
    const int revision = tables.revision;
    const double length = transport.sessionLength.load();
    const double position = transport.position.load();
    const bool playing = transport.playing.load();
    const int at = length > 0.0 ? tables.sectionAt (position / length) : -1;
    lastRecalledForPosition = at;

    if (! playing && at >= 0)
        lastSectionIndex = at;

    const bool inFade = playing && length > 0.0 && tables.isInCrossfade (position / length, length);

    // The tables carry the revision they were built from: an edit recalls
    // when its tables have arrived, never from the tables before it.
    const int automationRevision = automationManager.getRevision();
    const bool recallRequested = blockSectionRecallRequests != lastSectionRecallRequests;
    bool changed = (playing && (revision != lastArrangementRevision || recallRequested))
                   || (! playing && automationRevision != lastAutomationRevision);
    lastAutomationRevision = automationRevision;
    lastSectionRecallRequests = blockSectionRecallRequests;

    if (! playing)
    {
        if (std::abs (position - lastStoppedPosition) > 1e-6)
        {
            lastStoppedPosition = position;
            changed = true;
        }
    }
    else
    {
        lastStoppedPosition = position;
    }

    bool recall = false;

    if (! playing || changed || length <= 0.0)
    {
        wasInSectionCrossfade = inFade;
        recall = changed;
    }
    else if (at >= 0 && at != lastSectionIndex)
    {
        lastSectionIndex = at;
        wasInSectionCrossfade = inFade;
        recall = true;
    }
    else if (inFade)
    {
        wasInSectionCrossfade = true;
        recall = true;
    }
    else if (wasInSectionCrossfade)
    {
        // The first block after a crossfade lands exactly on the new values.
        wasInSectionCrossfade = false;
        recall = true;
    }

    if (recall)
    {
        BlockTimings::mark (BlockTimings::sectionRecall);
        recallSectionValues (tables, position, length, player);
    }
}

void ConsoleProcessor::recallSectionValues (const SectionRecallTables& tables, double position, double length,
                                            AutomationManager::Player player) noexcept
{
    lastArrangementRevision = tables.revision;
    markAutomatedAndTouched (tables);

    const auto numParameters = juce::jmin (tables.numParameters(), (int) recallAutomatedStamp.size());
    const auto at = tables.locate (position, length);
    const bool timeValid = automationManager.audioTimeValid.load();
    const double automationTime = automationManager.audioTime.load();

    for (int i = 0; i < numParameters; ++i)
    {
        auto* parameter = tables.parameters[(size_t) i];

        if (parameter == nullptr || recallTouchedStamp[(size_t) i] == recallCount)
            continue;

        const bool automated = recallAutomatedStamp[(size_t) i] == recallCount;
        const int entry = automated ? recallAutomatedEntry[(size_t) i] : -1;

        if (automated && automationManager.isEntryInsideMoveNow (entry, player))
            continue;

        float value = 0.0f, normalised = 0.0f;

        if (automated && timeValid && tables.solo[(size_t) i] == 0 && automationManager.entryValueAt (entry, automationTime, value, player))
            applyAutomationValue (parameter, value);
        else if (tables.snapshotValueAt (at, i, value, normalised) || tables.baseValue (i, value, normalised))
            applyRecalledValue (i, *parameter, value, normalised);
    }
}

void ConsoleProcessor::markAutomatedAndTouched (const SectionRecallTables& tables) noexcept
{
    // The automated and the touched ids are marked by parameter index once
    // per recall, so that the walk over every parameter asks automation by
    // index, never by identifier. An id's parameter is found through the
    // view's own pointer to it; only an id the view could not place is
    // looked up by name.
    ++recallCount;
    const auto numParameters = juce::jmin (tables.numParameters(), (int) recallAutomatedStamp.size());

    const auto indexOf = [&tables, numParameters] (const juce::String& id, const juce::RangedAudioParameter* parameter)
    {
        int index = parameter != nullptr ? parameter->getParameterIndex() : -1;

        if (index < 0 || index >= numParameters || tables.parameters[(size_t) index] != parameter)
            index = tables.indexOf (id);

        return index >= 0 && index < numParameters ? index : -1;
    };

    for (size_t k = 0, count = automationManager.numAutomatedRefs(); k < count; ++k)
    {
        AutomationManager::AutomatedRef ref;

        if (! automationManager.automatedRefAt (k, ref))
            continue;

        if (const int index = indexOf (*ref.id, ref.parameter); index >= 0)
        {
            recallAutomatedStamp[(size_t) index] = recallCount;
            recallAutomatedEntry[(size_t) index] = ref.entry;
        }
    }

    for (const auto& id : automationManager.touchedIdsForBlock())
        if (const int index = indexOf (id, nullptr); index >= 0)
            recallTouchedStamp[(size_t) index] = recallCount;
}

void ConsoleProcessor::applyRecalledValue (int index, juce::RangedAudioParameter& parameter, float value, float normalised) noexcept
{
    // A value queued earlier and not applied yet is where the parameter is
    // going: entering a section that stores what the parameter shows now
    // must still queue it, or the queued value lands after it.
    const auto* held = index >= 0 && (size_t) index < heldValues.size() && heldValues[(size_t) index].number != 0
                         ? &heldValues[(size_t) index] : nullptr;
    const float current = held != nullptr ? held->normalised : parameter.getValue();

    // A parameter already at the stored value needs no conversion at all.
    if (current == normalised)
        return;

    // A held value carries its conversion. Between two editor ticks a
    // parameter keeps its value, so its conversion is kept too: a
    // crossfade converts only the blended values.
    auto& seen = recallSeenNormalised[(size_t) index];
    auto& real = recallSeenReal[(size_t) index];

    if (held != nullptr)
    {
        seen = held->normalised;
        real = held->real;
    }
    else if (current != seen)
    {
        seen = current;
        real = parameter.convertFrom0to1 (current);
    }

    if (std::isfinite (value) && std::abs (real - value) > 1e-4f)
        queueParameterValue (index, parameter, std::isnan (normalised) ? parameter.convertTo0to1 (value) : normalised);
}
