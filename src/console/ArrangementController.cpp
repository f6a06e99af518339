#include "ArrangementController.h"

#include "ConsoleStateText.h"
#include "ConsoleProcessor.h"

#include <cmath>
#include <utility>
#include "engine/ParameterIds.h"

namespace
{
    constexpr float unchangedTolerance = 1e-4f;
}

ArrangementController::ArrangementController (ConsoleProcessor& p)
    : processor (p), lastAutomationRevision (p.getAutomationManager().getRevision())
{
}

//==============================================================================
bool ArrangementController::isPlaying() const { return processor.getTransport().playing.load(); }
double ArrangementController::position() const { return processor.getTransport().position.load(); }
double ArrangementController::sessionLength() const { return processor.getTransport().sessionLength.load(); }

bool ArrangementController::stoppedInStoredSection() const
{
    // Wherever the transport stops, the engine recalls the section at the
    // play head: when that section stores a mix, its mix is on the desk, not
    // the base mix, whichever section was selected (a session reopened
    // with its play head there, a transport that played on into it).
    return ! isPlaying() && processor.getArrangementModel().hasSnapshot (playheadSection);
}

int ArrangementController::sectionOnDesk() const
{
    return stoppedInStoredSection() ? playheadSection : recalledSection;
}

void ArrangementController::changed()
{
    if (onArrangementChanged)
        onArrangementChanged();
}

bool ArrangementController::automationGivesValue (const juce::String& id, double t) const
{
    const juce::ScopedLock sl (processor.getAutomationManager().mutex);
    float value = 0.0f;
    return processor.getAutomationManager().automatedValueAt (id, t, value);
}

void ArrangementController::recallParameter (juce::RangedAudioParameter& parameter, float value)
{
    if (! std::isfinite (value))
        return;

    if (std::abs (ArrangementModel::realValueOf (parameter) - value) > unchangedTolerance)
        parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
}

juce::String ArrangementController::captureConsoleState (const juce::String& previousText, const juce::String& editedId)
{
    return ConsoleStateText::capture (processor, previousText, editedId);
}

void ArrangementController::applyConsoleState (const juce::String& text, double seconds)
{
    const auto before = hashConsoleState();

    const auto* document = parsedTexts.find (text);

    if (document != nullptr && ConsoleStateText::apply (processor, *document, seconds) && onConsoleStateApplied)
        onConsoleStateApplied (hashConsoleState() != before);
}

void ArrangementController::applySectionText (int section, double t)
{
    auto& arrangement = processor.getArrangementModel();
    applyConsoleState (arrangement.hasSnapshot (section) ? arrangement.getSectionConsoleXml (section)
                                                         : arrangement.getBaseConsoleXml(), t);
}

void ArrangementController::regenerateBaseText (const juce::String& editedId)
{
    auto& arrangement = processor.getArrangementModel();
    arrangement.setBaseConsoleXml (captureConsoleState (arrangement.getBaseConsoleXml(), editedId));
}

//==============================================================================
void ArrangementController::seekToPosition (double normalised)
{
    const double length = sessionLength();

    if (length > 0.0 && std::isfinite (normalised))
        processor.getTransport().position.store (juce::jmax (0.0, normalised * length));
}

void ArrangementController::selectSection (int index)
{
    auto& arrangement = processor.getArrangementModel();
    const int old = recalledSection;
    const bool leavingBase = old >= 0 && ! arrangement.hasSnapshot (old) && ! wasPlaying && ! stoppedInStoredSection();

    // The live mix is the base mix being left.
    if (leavingBase)
    {
        collectBaseExclusions ({});
        arrangement.storeBaseValues (processor, &baseExclusions);
    }

    // The edits of the section being left go with it.
    for (const int leaving : { old, sectionOnDesk() })
        if (leaving >= 0 && arrangement.hasSnapshot (leaving))
            arrangement.clearSectionModified (leaving);

    processor.selectedSectionIndex.store (index);
    processor.getParameterQueue().discardPending();

    const auto [start, end] = arrangement.getSectionTimeRange (index, sessionLength());
    const double now = position();
    const double t = start <= now && now <= end ? now : (start + end) / 2.0;
    const bool fromSnapshot = arrangement.hasSnapshot (index);

    {
        const AutomationApplyingScope applying (processor.getAutomationManager());
        const auto base = fromSnapshot ? ParameterValueMap {} : arrangement.getBaseValues();

        for (auto* p : processor.getParameters())
        {
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p);

            if (parameter == nullptr)
                continue;

            const auto& id = parameter->getParameterID();
            const bool solo = ArrangementModel::isSoloId (id);

            if (! solo && automationGivesValue (id, t))
                continue;    // automation speaks for it

            if (fromSnapshot)
            {
                if (const auto v = arrangement.getSnapshotValue (index, id))
                    recallParameter (*parameter, *v);
            }
            else if (! solo)
            {
                if (const auto it = base.find (id); it != base.end())
                    recallParameter (*parameter, it->second);
            }
        }
    }

    // The desk still holds the left base's routing, inserts and tape here.
    if (leavingBase)
        regenerateBaseText ({});

    applySectionText (index, t);
    arrangement.commitBase();

    recalledSection = index;
    wasPlaying = false;
    baselineHash = hashConsoleState();
    baselineValid = true;
    arrangement.clearSectionModified (index);
    pushLoopRange();

    // A playing block may have recalled for a play head that has moved on
    // from the click's seek meanwhile; the values set here and the discard
    // above would undo that. The audio thread recalls once more for where
    // its play head is now.
    processor.requestSectionRecall();
    changed();
}

void ArrangementController::storeCurrentSection()
{
    auto& arrangement = processor.getArrangementModel();
    const int current = arrangement.getCurrentSection();

    if (current < 0 || arrangement.getNumSections() < 2)
        return;

    arrangement.storeSnapshot (current, processor);
    arrangement.setSectionConsoleXml (current, captureConsoleState ({}, {}));

    // Edits made on the way to this store leave the base mix as last committed.
    arrangement.restoreCommittedBase();

    lastBaseHash = 0;
    baselineHash = hashConsoleState();
    baselineValid = true;
    changed();
}

void ArrangementController::clearCurrentSection()
{
    auto& arrangement = processor.getArrangementModel();
    const int current = arrangement.getCurrentSection();

    if (current < 0 || arrangement.isSectionLocked (current))
        return;

    arrangement.clearSnapshot (current);
    const double t = position();

    {
        const AutomationApplyingScope applying (processor.getAutomationManager());
        const auto base = arrangement.getBaseValues();

        for (auto* p : processor.getParameters())
        {
            auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (p);

            if (parameter == nullptr || ArrangementModel::isSoloId (parameter->getParameterID()))
                continue;

            const auto& id = parameter->getParameterID();

            if (automationGivesValue (id, t))
                continue;

            if (const auto it = base.find (id); it != base.end())
                recallParameter (*parameter, it->second);
        }
    }

    applyConsoleState (arrangement.getBaseConsoleXml(), t);

    recalledSection = current;
    wasPlaying = false;
    baselineHash = hashConsoleState();
    baselineValid = true;
    changed();
}

void ArrangementController::consoleReloaded()
{
    recalledSection = processor.getArrangementModel().getCurrentSection();

    // Where the play head stands decides what the engine puts on the desk
    // from the first block on.
    const double length = sessionLength();
    playheadSection = ! isPlaying() && length > 0.0 ? processor.getArrangementModel().sectionIndexAt (position() / length) : -1;
    wasPlaying = false;
    baselineValid = false;    // taken by the next change detection

    // The console as loaded is the one saved, the edits of a section not
    // stored included: the passes it brought are no change to re-apply the
    // section's stored console over it for.
    lastAutomationRevision = processor.getAutomationManager().getRevision();
    firstFollowSinceReload = true;
    lastBaseHash = 0;    // the base mix's text is the reloaded session's: the first follow writes it from this desk
    changed();
}

void ArrangementController::addDividerAtPlayhead()
{
    const double length = sessionLength();

    if (length <= 0.0)
        return;

    processor.getArrangementModel().addDivider (position() / length);
    changed();
}

void ArrangementController::setArrangementLoopMode (int mode)
{
    processor.getArrangementModel().loopMode = mode;
    pushLoopRange();
}

void ArrangementController::toggleCurrentSectionLock()
{
    auto& arrangement = processor.getArrangementModel();
    const int current = arrangement.getCurrentSection();

    if (arrangement.setSectionLocked (current, ! arrangement.isSectionLocked (current)))
        changed();
}

void ArrangementController::pushLoopRange()
{
    auto& arrangement = processor.getArrangementModel();
    auto& playHead = processor.getTransport();
    const double length = sessionLength();
    const int mode = arrangement.loopMode;
    const int current = arrangement.getCurrentSection();

    if (mode == loopCurrentSection && current >= 0)
    {
        const auto [start, end] = arrangement.getSectionTimeRange (current, length);
        playHead.loopStart.store (juce::jmax (0.0, start));
        playHead.loopEnd.store (juce::jmax (0.0, end));
        playHead.looping.store (true);
    }
    else if ((mode == loopCurrentSection || mode == loopWholeSong) && length > 0.0)
    {
        playHead.loopStart.store (0.0);
        playHead.loopEnd.store (length);
        playHead.looping.store (true);
    }
    else
    {
        playHead.looping.store (false);
    }
}

//==============================================================================
uint32_t ArrangementController::hashConsoleState() const
{
    return ConsoleStateText::hash (processor);
}

void ArrangementController::collectBaseExclusions (const juce::String& editedId)
{
    baseExclusions.clear();

    // Restore values and lanes with points in any pass, whatever its mode or
    // lock; only parameters of the tree can enter the base mix.
    for (auto* p : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
            if (processor.getAutomationManager().isParameterAutomated (withId->getParameterID()))
                baseExclusions.insert (withId->getParameterID());

    // The control the user has just set belongs to the base mix, lanes or not.
    if (editedId.isNotEmpty())
        baseExclusions.erase (editedId);

    const auto& tape = processor.getConsoleModel().tapeSystem;

    if (tape.enabled && tape.routingMode == tapeRoutingChannels)
        for (int c = 16; c < 32; ++c)
            baseExclusions.insert (ParameterIds::channel (c) + "pan");
}

void ArrangementController::commitBaseMix (bool force, const juce::String& editedId)
{
    auto& arrangement = processor.getArrangementModel();
    auto& automation = processor.getAutomationManager();
    const bool playing = isPlaying();

    if (automation.applying.load() || (playing && automation.anyPassRecording()))
        return;

    // The blocking lookup: a try-lock that the audio thread happens to hold
    // would take a section's own mix for the base mix.
    const double length = sessionLength();
    const int section = playing && length > 0.0 ? arrangement.sectionIndexAt (position() / length) : recalledSection;

    if ((section >= 0 && arrangement.hasSnapshot (section)) || stoppedInStoredSection())
        return;

    collectBaseExclusions (editedId);
    arrangement.storeBaseValues (processor, &baseExclusions);
    processor.getDiagnosticsEvents().push (BASE_COMMITTED, 0, 0, 0.0f);

    const auto h = hashConsoleState();

    if (force || h != lastBaseHash)
    {
        regenerateBaseText (editedId);
        lastBaseHash = h;
    }

    arrangement.commitBase();
}

void ArrangementController::checkSectionModified (const juce::String& id)
{
    auto& arrangement = processor.getArrangementModel();

    if (processor.getAutomationManager().applying.load())
        return;

    const int r = sectionOnDesk();

    if (r < 0 || ! arrangement.hasSnapshot (r) || arrangement.isSectionModified (r))
        return;

    if (! ArrangementModel::isSoloId (id) && automationGivesValue (id, position()))
        return;

    const auto stored = arrangement.getSnapshotValue (r, id);

    if (! stored.has_value())
        return;

    auto* parameter = processor.getParameterState().getParameter (id);

    if (parameter == nullptr)
        return;

    if (! (std::abs (parameter->convertFrom0to1 (parameter->getValue()) - *stored) <= unchangedTolerance))
    {
        arrangement.markSectionModified (r);
        changed();
    }
}

void ArrangementController::parameterGesture (const juce::String& id, bool starts)
{
    auto& automation = processor.getAutomationManager();

    if (starts)
    {
        automation.beginTouch (id);
        checkSectionModified (id);
        return;
    }

    const bool wasTouched = automation.isTouched (id);
    automation.endTouch (id);

    if (wasTouched)
    {
        checkSectionModified (id);
        commitBaseMix (false, id);
    }
}

void ArrangementController::propagateInsertChanges()
{
    auto& arrangement = processor.getArrangementModel();

    auto base = arrangement.getBaseConsoleXml();

    if (ConsoleStateText::updateInserts (processor, base))
        arrangement.setBaseConsoleXml (base);

    // Only the message thread edits the sections, so a record checked here
    // is still there when its text is written back.
    for (int i = 0; i < arrangement.getNumSections(); ++i)
    {
        if (! arrangement.hasSnapshot (i))
            continue;

        auto text = arrangement.getSectionConsoleXml (i);

        if (ConsoleStateText::updateInserts (processor, text))
            arrangement.setSectionConsoleXml (i, text);
    }
}

//==============================================================================
bool ArrangementController::handleUserEdit (const juce::String& editedId)
{
    commitBaseMix (true, editedId);

    if (editedId.isNotEmpty() && processor.getAutomationManager().isParameterDrivenAt (editedId, position()))
        return false;

    auto& arrangement = processor.getArrangementModel();
    const int onDesk = sectionOnDesk();

    if (arrangement.hasSnapshot (onDesk) && ! arrangement.isSectionModified (onDesk))
        arrangement.markSectionModified (onDesk);

    changed();
    return true;
}

void ArrangementController::handleInsertsChanged()
{
    commitBaseMix (true, {});
    propagateInsertChanges();
}

void ArrangementController::handleChannelFilesChanged()
{
    commitBaseMix (false, {});
    changed();
}

void ArrangementController::reapplyAfterAutomationChange()
{
    const int revision = processor.getAutomationManager().getRevision();

    if (revision == lastAutomationRevision)
        return;

    lastAutomationRevision = revision;

    if (recalledSection < 0 || isPlaying())
        return;

    const auto [start, end] = processor.getArrangementModel().getSectionTimeRange (recalledSection, sessionLength());
    const double now = position();
    const AutomationApplyingScope applying (processor.getAutomationManager());
    applySectionText (recalledSection, start <= now && now <= end ? now : (start + end) / 2.0);
}

void ArrangementController::followSessionLength()
{
    const double length = sessionLength();

    if (std::abs (length - lastSessionLength) > 0.001)
    {
        lastSessionLength = length;
        pushLoopRange();
    }
}

void ArrangementController::followPlayhead()
{
    auto& arrangement = processor.getArrangementModel();
    const double length = sessionLength();

    if (! isPlaying())
    {
        if (length > 0.0)
            playheadSection = arrangement.sectionIndexAt (position() / length);

        return;
    }

    wasPlaying = true;
    const double now = position();
    const int section = length > 0.0 ? arrangement.trySectionIndexAt (now / length) : -1;

    if (section >= 0 && section != playheadSection)
    {
        playheadSection = section;
        applySectionText (section, now);
        baselineHash = hashConsoleState();
        baselineValid = true;
    }
}

void ArrangementController::followBaseMix()
{
    // The first follow after the console was built or reloaded fills the
    // base mix in from the desk as it came, and so does the first to reach
    // a section without a stored mix when the session came without a base
    // mix (playback may bring it there from a section with one): when the
    // user had nothing to lose before it, there is nothing after it either.
    // (Once for each state of an empty base mix: a desk whose controls are
    // all left out of it leaves it empty.)
    auto& arrangement = processor.getArrangementModel();
    blocksRecalledSectionTickBefore = std::exchange (blocksRecalledSection, processor.liveRecalledSection.load (std::memory_order_acquire));
    const bool first = std::exchange (firstFollowSinceReload, false);
    const bool follows = baseMixFollowsDesk();
    bool filling = false;

    const bool baseEmpty = ! arrangement.hasBaseValues() || arrangement.getBaseConsoleXml().isEmpty();

    if (follows && baseEmpty && arrangement.getBaseGeneration() != emptyBaseFilledAt)
    {
        filling = true;
        emptyBaseFilledAt = arrangement.getBaseGeneration();
    }

    if (first || filling)
    {
        processor.fillBaseMixUnchanged ([this, follows]
        {
            if (follows)
                followBaseMixNow();
        });
        return;
    }

    if (follows)
        followBaseMixNow();
}

bool ArrangementController::baseMixFollowsDesk() const
{
    auto& arrangement = processor.getArrangementModel();
    const double length = sessionLength();

    if (isPlaying())
    {
        // The desk holds the section's recall once the blocks have recalled
        // it and the values they queued have been applied: a tick after the
        // blocks were first seen there (a tick applies what was queued before
        // it). Until then, at a wrap of the loop or a locate, the desk may
        // still show the mix of the section the play head came from. A song
        // in one section has nothing else to recall.
        const double x = length > 0.0 ? position() / length : 0.0;
        const int section = arrangement.sectionIndexAt (x);
        const bool recalledThere = arrangement.getNumSections() < 2
                                   || (section == blocksRecalledSection && section == blocksRecalledSectionTickBefore);
        return ! arrangement.hasSnapshot (section) && ! arrangement.isInCrossfade (x, length) && recalledThere;
    }

    if (wasPlaying)
        return false;

    const int current = arrangement.getCurrentSection();
    return (current < 0 || ! arrangement.hasSnapshot (current)) && ! stoppedInStoredSection();
}

void ArrangementController::followBaseMixNow()
{
    auto& arrangement = processor.getArrangementModel();

    if (baseInputsChanged())
    {
        // The exclusions are gathered again only when what they are made of
        // changed: asking the automation store about every parameter costs
        // more than the rest of the follow.
        if (followedExclusionsStale)
        {
            collectBaseExclusions ({});
            followedExclusions = baseExclusions;

            const auto& parameters = processor.getParameters();
            followedExcluded.assign ((size_t) parameters.size(), false);

            for (int i = 0; i < parameters.size(); ++i)
                if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameters.getUnchecked (i)))
                    followedExcluded[(size_t) i] = followedExclusions.count (withId->getParameterID()) > 0;
        }

        arrangement.storeBaseValues (processor, &followedExclusions);
        followedBaseGeneration = arrangement.getBaseGeneration();
    }

    const auto h = hashConsoleState();

    if (h != lastBaseHash)
    {
        regenerateBaseText ({});
        lastBaseHash = h;
    }
}

bool ArrangementController::baseInputsChanged()
{
    const auto& automation = processor.getAutomationManager();
    const auto& tape = processor.getConsoleModel().tapeSystem;
    const int tapeRouting = (tape.enabled ? 4 : 0) + tape.routingMode;
    const auto& parameters = processor.getParameters();
    const int revision = automation.getRevision();

    // What the exclusions are made of.
    followedExclusionsStale = ! followedOnce
                              || revision != followedAutomationRevision
                              || automation.hasPendingRestores()
                              || tapeRouting != followedTapeRouting
                              || (int) followedValues.size() != parameters.size()
                              || followedExcluded.size() != (size_t) parameters.size();

    bool changed = followedExclusionsStale || processor.getArrangementModel().getBaseGeneration() != followedBaseGeneration;

    followedValues.resize ((size_t) parameters.size());

    // While the exclusions stand, a control the last follow left out keeps
    // its old base entry whatever it does.
    const bool exclusionsStand = ! followedExclusionsStale;

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto value = parameters.getUnchecked (i)->getValue();

        if (value != followedValues[(size_t) i])   // NaN never equals: read again
        {
            followedValues[(size_t) i] = value;
            changed = changed || ! exclusionsStand || ! followedExcluded[(size_t) i];
        }
    }

    followedOnce = true;
    followedAutomationRevision = revision;
    followedTapeRouting = tapeRouting;
    return changed;
}

void ArrangementController::detectChanges()
{
    auto& arrangement = processor.getArrangementModel();

    if (! baselineValid)
    {
        baselineHash = hashConsoleState();
        baselineValid = true;
        return;
    }

    const int onDesk = sectionOnDesk();

    if (arrangement.hasSnapshot (onDesk) && ! arrangement.isSectionModified (onDesk)
        && hashConsoleState() != baselineHash)
    {
        arrangement.markSectionModified (onDesk);
        changed();
    }
}

int ArrangementController::storeButtonState() const
{
    auto& arrangement = processor.getArrangementModel();

    if (arrangement.getNumSections() < 2)
        return 0;

    const int current = arrangement.getCurrentSection();

    if (current >= 0 && (! arrangement.hasSnapshot (current) || arrangement.isSectionModified (current)))
        return 1;

    return 2;
}

void ArrangementController::runTimerSteps (const TimerRequests& requests)
{
    processor.getArrangementModel().refreshRecallTables();

    if (requests.userEdit && ! handleUserEdit (requests.userEditId))
        return;

    if (requests.insertsChanged)
        handleInsertsChanged();

    if (requests.channelFilesChanged)
        handleChannelFilesChanged();

    // An offline render runs the play head on its own thread, faster than
    // real time: nothing may follow it then (the editor's timer stands aside
    // in the same way).
    const bool rendering = processor.isRendering();

    if (! rendering)
        reapplyAfterAutomationChange();

    followSessionLength();

    if (! rendering)
    {
        followPlayhead();
        followBaseMix();

        // A render writes each section's desk settings from its own thread
        // and puts the desk back when it ends: the desk is the render's to
        // change until then, not an edit of the user's.
        detectChanges();
    }
}

void ArrangementController::timerTick()
{
    TimerRequests requests;
    requests.userEdit = processor.userEditPending.exchange (false);

    if (requests.userEdit)
        requests.userEditId = processor.lastUserEditId;

    requests.insertsChanged = processor.insertsChangedPending.exchange (false);
    requests.channelFilesChanged = processor.channelFilesChangedPending.exchange (false);
    runTimerSteps (requests);
}
