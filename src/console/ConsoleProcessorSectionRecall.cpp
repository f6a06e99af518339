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
    const int current = arrangement.getCurrentSectionForAudio();

    if (arrangement.sectionScopedRecord.load() && current >= 0 && blockRecallTables != nullptr)
    {
        const auto [start, end] = blockRecallTables->timeRange (current, playHead.sessionLength.load());
        automation.setRecordRange (true, start, end);
    }
    else
    {
        automation.setRecordRange (false, 0.0, 0.0);
    }
}

bool ConsoleProcessor::isHeldBySelectedSection (BlockKind kind) const noexcept
{
    // While stopped outside the section the user selected, that section's mix
    // stays on the desk: automation at the play head does not move it.
    // A render plays the session from its start: no selection holds it.
    if (! standaloneHost || blockRecallTables == nullptr || playHead.playing.load() || kind == BlockKind::render)
        return false;

    const int selected = selectedSectionIndex.load();
    const double length = playHead.sessionLength.load();

    if (selected < 0 || ! blockRecallTables->hasSnapshot (selected) || length <= 0.0)
        return false;

    const auto [start, end] = blockRecallTables->timeRange (selected, length);
    const double position = playHead.position.load();
    return position < start || position > end;
}

void ConsoleProcessor::restartSectionRecall() noexcept
{
    lastStoppedPosition = -1e30;
    lastSectionIndex = -1;
    wasInSectionCrossfade = false;
}

void ConsoleProcessor::recallSectionsForBlock() noexcept
{
    if (blockRecallTables == nullptr)
        return;

    const auto& tables = *blockRecallTables;
    const int revision = tables.revision;
    const double length = playHead.sessionLength.load();
    const double position = playHead.position.load();
    const bool playing = playHead.playing.load();
    const int at = length > 0.0 ? tables.sectionAt (position / length) : -1;
    lastRecalledForPosition = at;

    if (! playing && at >= 0)
        lastSectionIndex = at;

    const bool inFade = playing && length > 0.0 && tables.isInCrossfade (position / length, length);

    // The tables carry the revision they were built from: an edit recalls
    // when its tables have arrived, never from the tables before it.
    const int automationRevision = automation.getRevision();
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
        recallSectionValues (tables, position, length);
    }
}

void ConsoleProcessor::recallSectionValues (const SectionRecallTables& tables, double position, double length) noexcept
{
    lastArrangementRevision = tables.revision;

    // Automated ids are marked by parameter index once, so the loop below
    // asks automation only about the parameters it holds.
    automation.collectAutomatedIds (automatedIds);
    const auto numParameters = juce::jmin (tables.numParameters(), (int) recallAutomatedStamp.size());
    ++recallCount;

    for (const auto& id : automatedIds)
    {
        const int index = tables.indexOf (id);

        if (index >= 0 && index < numParameters)
            recallAutomatedStamp[(size_t) index] = recallCount;
    }

    const auto at = tables.locate (position, length);
    const bool timeValid = automation.audioTimeValid.load();
    const double automationTime = automation.audioTime.load();

    for (int i = 0; i < numParameters; ++i)
    {
        auto* parameter = tables.parameters[(size_t) i];

        if (parameter == nullptr)
            continue;

        const auto& id = tables.ids[(size_t) i];

        if (automation.isTouchedForBlock (id))
            continue;

        const bool automated = recallAutomatedStamp[(size_t) i] == recallCount;

        if (automated && automation.isInsideMoveNow (id))
            continue;

        float value = 0.0f, normalised = 0.0f;

        if (automated && timeValid && tables.solo[(size_t) i] == 0 && automation.automatedValueAt (id, automationTime, value))
            applyAutomationValue (parameter, value);
        else if (tables.snapshotValueAt (at, i, value, normalised) || tables.baseValue (i, value, normalised))
            applyRecalledValue (i, *parameter, value, normalised);
    }
}

void ConsoleProcessor::applyRecalledValue (int index, juce::RangedAudioParameter& parameter, float value, float normalised) noexcept
{
    // A value queued earlier and not applied yet is where the parameter is
    // going: entering a section that stores what the parameter shows now
    // must still queue it, or the queued value lands after it.
    const float current = normalisedInForce (index, parameter);

    // A parameter already at the stored value needs no conversion at all.
    if (current == normalised)
        return;

    // Between two editor ticks a parameter keeps its value, so its
    // conversion is kept too: a crossfade converts only the blended values.
    auto& seen = recallSeenNormalised[(size_t) index];
    auto& real = recallSeenReal[(size_t) index];

    if (current != seen)
    {
        seen = current;
        real = parameter.convertFrom0to1 (current);
    }

    if (std::isfinite (value) && std::abs (real - value) > 1e-4f)
        queueParameterValue (index, parameter, std::isnan (normalised) ? parameter.convertTo0to1 (value) : normalised);
}
