#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "ConsoleStateText.h"

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

class ConsoleProcessor;
struct InsertSlot;

/** The console editor's arrangement work, without a window: selecting,
    storing and clearing sections, the loop range, the base mix that follows
    the user's edits, the modified marks of recalled sections, keeping the
    stored console-state texts in step with the insert slots, and the
    arrangement steps of the editor's timer.

    The editor owns one and forwards its same-named operations to it; the
    arrangement strip's callbacks end up here too. Everything runs on the
    message thread. Values are set inside an AutomationApplyingScope, so the
    automation recorder never takes them for the user's moves.

    Timer order (one call per step, or runTimerSteps for all of them):
        1. handleUserEdit          when the editor took `userEditPending`
        2. handleInsertsChanged    when it took `insertsChangedPending`
        3. handleChannelFilesChanged when it took `channelFilesChangedPending`
           (after relinking the strips)
        4. reapplyAfterAutomationChange
        5. followSessionLength
        6. followPlayhead
        7. followBaseMix
        8. detectChanges
        9. storeButtonState (what the strip's Store button shows)
*/
class ArrangementController
{
public:
    explicit ArrangementController (ConsoleProcessor& processor);

    //==============================================================================
    // Tracking state: the section recalled last and the console-state hashes
    // taken at the last recall, store and base regeneration.

    int recalledSection = 0;              // -1 for none
    std::set<juce::String> baseExclusions;
    int playheadSection = -1;
    bool wasPlaying = false;              // set while playing; cleared by select and clear
    uint32_t baselineHash = 0;
    bool baselineValid = false;
    uint32_t lastBaseHash = 0;

    /** After a session load or a new session replaced the console: the
        loaded current section counts as recalled and the console as loaded
        becomes its baseline (nothing stored is put over it), so that
        nothing the user did not touch marks it modified. */
    void consoleReloaded();

    /** Called when the strip should repaint (a section was marked, stored, ...). */
    std::function<void()> onArrangementChanged;

    /** Called after a console-state text was applied (the strips follow
        it), telling whether it moved what the strips' own paint shows:
        routes, links, the tape (hashConsoleState()). */
    std::function<void (bool deskChanged)> onConsoleStateApplied;

    //==============================================================================
    // The strip's callbacks.

    /** Moves the play head to a normalised position (nothing without a session length). */
    void seekToPosition (double normalised);

    /** Leaves the recalled section (saving the base mix when it was the one
        on the desk) and recalls section `index` from its snapshot, or from
        the base mix when it has none; automation keeps what it drives. */
    void selectSection (int index);

    /** Stores the live mix and console-state text into the current section;
        nothing without a current section or with a single section. */
    void storeCurrentSection();

    /** Clears the current section's snapshot (not when locked) and recalls the base mix. */
    void clearCurrentSection();

    /** A divider at the play head (nothing without a session length). */
    void addDividerAtPlayhead();

    /** Sets the model's loop mode and pushes the loop range to the play head. */
    void setArrangementLoopMode (int mode);

    /** Locks or unlocks the current section (only one with a snapshot). */
    void toggleCurrentSectionLock();

    /** The play head's loop range from the loop mode and the current section. */
    void pushLoopRange();

    //==============================================================================
    // Base mix and change tracking.

    /** FNV-1a over routing, links, tape switches and the drive banks. */
    uint32_t hashConsoleState() const;

    /** Refills baseExclusions: automated controls (but the edited one) and
        the tape-return pans while channels are on tape. */
    void collectBaseExclusions (const juce::String& editedId);

    /** Stores the live mix as the base mix when no snapshot governs it. */
    void commitBaseMix (bool force, const juce::String& editedId);

    /** Marks the recalled section modified when a control's live value has
        left its stored one. */
    void checkSectionModified (const juce::String& parameterId);

    /** A strip's gesture on a parameter: the touch bookkeeping, the modified
        test and, at the end of a gesture, the base commit. */
    void parameterGesture (const juce::String& parameterId, bool starts);

    juce::String captureConsoleState (const juce::String& previousText, const juce::String& editedId);
    void applyConsoleState (const juce::String& text, double seconds);

    /** Brings the base text and every stored section text in step with the insert slots. */
    void propagateInsertChanges();

    //==============================================================================
    // The editor timer's steps, in order.

    /** Step 1. Returns false when automation drives the edited control: the
        rest of the tick is skipped. */
    bool handleUserEdit (const juce::String& editedId);
    void handleInsertsChanged();
    void handleChannelFilesChanged();
    void reapplyAfterAutomationChange();
    void followSessionLength();
    void followPlayhead();
    /** Keeps the base mix in step with the desk where no stored mix is on
        it. The first follow after the console was built or reloaded fills
        the base mix in from the desk as it came: when the session had
        nothing unsaved before it, it counts as unchanged after it too. */
    void followBaseMix();
    void detectChanges();

    /** 0 disabled (no model or a single section), 1 needs storing, 2 stored and unchanged. */
    int storeButtonState() const;

    struct TimerRequests
    {
        bool userEdit = false;
        juce::String userEditId;
        bool insertsChanged = false;
        bool channelFilesChanged = false;
    };

    /** Steps 1 to 8 with the flags the editor's timer took; while an
        offline render runs, steps 4, 6 and 7 stand aside as in the editor. */
    void runTimerSteps (const TimerRequests& requests);

    /** Takes the three request flags from the processor and runs the steps
        (for a host without an editor timer of its own, and for tests). */
    void timerTick();

private:
    ConsoleProcessor& processor;
    int lastAutomationRevision = -1;
    double lastSessionLength = -1.0;

    /** The next followBaseMix is the first since the console was built or
        reloaded: the base mix it fills in from the desk is no edit. */
    bool firstFollowSinceReload = true;
    uint32_t emptyBaseFilledAt = ~0u;   // the base generation an empty base mix was last filled in from
    int blocksRecalledSection = -1, blocksRecalledSectionTickBefore = -1;   // the engine's liveRecalledSection at this follow and the one before

    /** The base mix follows the desk now: playing in a section without a
        stored mix (outside a crossfade), or stopped in one before any play. */
    bool baseMixFollowsDesk() const;
    void followBaseMixNow();

    bool isPlaying() const;

    /** The transport stands in a section that stores a mix (as the last
        tick found the play head): that mix, not the base mix, is on the desk. */
    bool stoppedInStoredSection() const;

    /** The section whose mix the desk holds, so that an edit is that
        section's: the one the transport stopped in when it stores a mix,
        else the one recalled last. */
    int sectionOnDesk() const;
    double position() const;
    double sessionLength() const;
    bool automationGivesValue (const juce::String& id, double t) const;
    void recallParameter (juce::RangedAudioParameter& parameter, float value);
    void applySectionText (int section, double t);
    void regenerateBaseText (const juce::String& editedId);
    void changed();

    /** What the base values the tick follows are made of, read since the
        last follow: the values of the parameters the base takes, the
        automation that excludes some, the tape routing and the base values
        themselves. False when the follow would store exactly what it stored
        last time: a control that automation moves on every tick is no input
        while the exclusions stand. */
    bool baseInputsChanged();

    ConsoleStateText::ParsedTexts parsedTexts;   // the section and base texts applied lately

    std::vector<float> followedValues;        // every parameter's normalised value at the last follow
    std::set<juce::String> followedExclusions;   // what the follow leaves out of the base
    std::vector<bool> followedExcluded;       // the same per parameter index
    bool followedExclusionsStale = true;      // what they are made of changed since they were gathered
    int followedAutomationRevision = -1;
    int followedTapeRouting = -1;
    uint32_t followedBaseGeneration = 0;
    bool followedOnce = false;
};
