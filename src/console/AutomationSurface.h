#pragma once

#include "automation/AutomationManager.h"

#include <juce_core/juce_core.h>

#include <vector>

class ConsoleProcessor;

/** The interface's surface of the engine's automation: the passes and the
    arming to read, as values copied under the store's lock, and the
    commands that edit them. A small handle, copied freely
    (ConsoleSurface::automation hands it out); made without an engine, it
    is false and must not be used. Indexes out of range are ignored, as
    the store ignores them.

    Message thread only, like the interface itself.
*/
class AutomationSurface
{
public:
    AutomationSurface() noexcept = default;
    explicit AutomationSurface (ConsoleProcessor& e) noexcept : engine (&e) {}

    /** False for a surface made without an engine. */
    explicit operator bool() const noexcept { return engine != nullptr; }

    //==========================================================================
    // Arming: channels 0..31, buses 0..7, the master and aux returns 0..1.
    // Each change of a flag is logged.

    bool channelArmed (int channel) const noexcept;
    bool busArmed (int bus) const noexcept;
    bool masterArmed() const noexcept;
    bool auxArmed (int auxReturn) const noexcept;

    void setChannelArmed (int channel, bool armed);
    void setBusArmed (int bus, bool armed);
    void setMasterArmed (bool armed);
    void setAuxArmed (int auxReturn, bool armed);

    /** Arms the first channelCount channels (disarming the others), every
        bus, the master and both aux returns. */
    void armAll (int channelCount);
    void disarmAll();

    //==========================================================================
    // Passes.

    /** A copy of the passes, oldest first. */
    std::vector<AutomationPass> copyPasses() const;

    /** Appends an Off, unlocked pass named "Pass " + the new count; its index. */
    int addPass();

    /** These refuse a locked pass (false); the parameters a removed or
        cleared pass drove return to their pre-pass values. */
    bool removePass (int index);
    bool clearPass (int index);
    bool setPassMode (int index, int mode);   // 0 Off, 1 AutoOn, 2 Recording

    /** Locking also switches the pass to AutoOn. */
    void setPassLocked (int index, bool locked);
    void renamePass (int index, const juce::String& name);

    bool anyPassRecording() const;
    bool anyPassAutoOn() const;

    /** Moves on with every change of the passes. */
    int revision() const noexcept;

    //==========================================================================
    // Questions about a control or an insert slot (a prefix such as "ch12_ins7_").

    bool hasAutomation (const juce::String& id) const;

    /** The value the active passes give the control at `seconds`, when they
        give it one. */
    bool automatedValueAt (const juce::String& id, double seconds, float& value) const;

    bool hasMovesWithPrefix (const juce::String& prefix) const;

    /** Adds the prefix of every insert slot with moves to `all`, and to
        `inLockedPasses` those with moves in a locked pass; both sorted,
        without duplicates. */
    void collectInsertSlotPrefixes (juce::StringArray& all, juce::StringArray& inLockedPasses) const;

    /** Deletes the slot's moves (of locked passes too when asked). */
    void deleteMovesWithPrefix (const juce::String& prefix, bool includeLocked);

    /** Deletes the slot's moves and returns its parameters to their pre-pass values. */
    void deleteMovesAndRestore (const juce::String& prefix);

    /** The previous value of a discrete control (the preamp mode), told
        before its touch is reported. */
    void setSwitchOldValue (const juce::String& id, float oldValue);

    //==========================================================================
    /** Where the audio side's automation stands, read at one moment. */
    struct Status
    {
        bool playing = false;          // playing with a valid time
        double seconds = 0.0;
        bool undoAvailable = false;    // a recording run can be undone
    };

    Status status() const noexcept;

    /** What Undo Rec would remove. */
    using UndoOffer = AutomationManager::UndoOffer;
    UndoOffer undoOffer() const;

    /** Returns what the last recording run wrote to its state before it;
        false when nothing was undone. */
    bool undoLastRun();

    //==========================================================================
    /** While alive, parameter changes are the program's own and are not
        taken for gestures. */
    class ApplyingScope
    {
    public:
        explicit ApplyingScope (const AutomationSurface& surface) noexcept;

    private:
        AutomationApplyingScope scope;

        JUCE_DECLARE_NON_COPYABLE (ApplyingScope)
    };

private:
    ConsoleProcessor* engine = nullptr;

    void setFlag (std::atomic<bool>& flag, bool armed, int stripCode);
};
