#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "AutomationLane.h"
#include "ParameterClassification.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

struct DiagnosticsEventRing;

/** The store of automation passes, with recording, playback and undo of the
    last recording run.

    The message thread edits the passes under `mutex`. The audio thread never
    waits for it and never copies or allocates: after every change the
    message thread builds a complete read-only view of the store for
    playback (PlaybackSnapshot) and leaves it ready; the block takes it with
    one try-lock and a pointer swap, and hands the old one back to be freed
    on the message thread. Unchanged lanes are shared between views, so a
    recorded point costs one lane copy, not a copy of the store.

    Values recorded on a thread other than the message thread (a hosted
    plug-in moving its own parameters inside the audio callback) are handed
    over through a lock-free queue and written by the message thread.
*/
struct ContentHash;

class AutomationManager
{
public:
    AutomationManager();
    ~AutomationManager();

    void setDiagnostics (DiagnosticsEventRing* ring) noexcept { diagnostics = ring; }
    void setParameters (juce::AudioProcessorValueTreeState* tree) noexcept { parameters = tree; }

    //==============================================================================
    // Passes (message thread; each takes the mutex). Indexes out of range are
    // ignored. Every edit renews the audio's view of the store.

    /** Appends an Off, unlocked pass named "Pass " + the new count; returns its index. */
    int addPass();

    /** Erases an unlocked pass (later passes move down); the parameters its
        lanes drove return to their pre-pass values. Withdraws the offer to
        undo the last recording run. False when refused. */
    bool removePass (int index);

    /** Empties an unlocked pass; its parameters return to their pre-pass values. */
    bool clearPass (int index);

    /** Sets the mode of an unlocked pass (0 Off, 1 AutoOn, 2 Recording). */
    bool setPassMode (int index, int mode);

    /** Locks or unlocks a pass; locking also switches it to AutoOn. */
    void setPassLocked (int index, bool shouldBeLocked);

    void renamePass (int index, const juce::String& name);

    int getNumPasses() const;

    /** A copy of the passes, oldest first. */
    std::vector<AutomationPass> copyPasses() const;

    //==============================================================================
    // Questions about the message-side passes (message thread, under the mutex).

    bool isParameterAutomated (const juce::String& id) const;
    bool isParameterDrivenAt (const juce::String& id, double t) const;
    bool hasAutomation (const juce::String& id) const;
    bool hasMovesWithPrefix (const juce::String& prefix) const;

    /** Restore values are waiting (not yet collected after the block applied
        them): while any is, isParameterAutomated can change without the
        revision moving. */
    bool hasPendingRestores() const;
    bool anyPassRecording() const;
    bool anyPassAutoOn() const;
    bool isTouched (const juce::String& id) const;
    bool playbackValueAt (const juce::String& id, double t, float& out) const;
    int getRevision() const noexcept { return revision.load(); }

    //==============================================================================
    // Insert slots (message thread, under the mutex).

    void deleteMovesWithPrefix (const juce::String& prefix, bool includeLocked);
    void deleteMovesAndRestore (const juce::String& prefix);

    /** Adds the slot prefix ("ch12_ins7_") of every non-empty insert lane to
        `all`, and to `inLockedPasses` for lanes of locked passes; both stay
        sorted without duplicates. */
    void collectInsertSlotPrefixes (juce::StringArray& all, juce::StringArray& inLockedPasses) const;

    /** Drops the restores not yet applied whose id starts with prefix. Only
        while the engine's processing is suspended. */
    void dropPendingRestoresWithPrefix (const juce::String& prefix);

    //==============================================================================
    // Arming (no lock). The 43 flags: channels 0..31, buses 0..7, master, aux
    // returns 1..2.

    bool isArmedFor (const juce::String& id) const noexcept;
    void setChannelArmed (int channel, bool armed);
    void disarmAll();

    /** Arms the first channelCount channels (disarming the others), every
        bus, the master and both aux returns; logs one ARM_CHANGED. */
    void armAll (int channelCount);

    std::atomic<bool> channelArmed[32];   // written by the message thread
    std::atomic<bool> busArmed[8];        // written by the message thread
    std::atomic<bool> masterArmed { false };
    std::atomic<bool> auxArmed[2];        // written by the message thread

    //==============================================================================
    // Recording.

    void beginTouch (const juce::String& id);
    void beginInsertTouch (const juce::String& id, float normalisedValue);

    /** A parameter changed to `value` (real units; normalised for hosted
        plug-ins). Written to the record target when the id is touched, the
        transport plays inside the punch range and its strip is armed. Any
        thread: off the message thread the value is handed over without
        locking and written by the message thread at the time it was made. */
    void recordValue (const juce::String& id, float value);

    void endTouch (const juce::String& id);

    /** Writes a routing change; false when not written (the caller then
        applies the value itself). */
    bool recordSwitchChange (const juce::String& id, float oldValue, float newValue);

    /** The punch range; called by the block. No lock. */
    void setRecordRange (bool enabled, double start, double end) noexcept;

    /** The previous value of a discrete control, stored before its touch is
        reported (the preamp mode selector). */
    void setSwitchOldValue (const juce::String& id, float oldValue);

    /** Writes what other threads handed over, collects the restore values the
        audio has applied and renews the audio's view when it is stale.
        Message thread; the engine calls it from its timer. */
    void settle();

    //==============================================================================
    // Playback: the audio thread's view, first synchronised by every block.

    /** First call of every block: reads the play head, takes a new view of
        the store when one is ready (one try-lock, never waits) and tracks the
        record run. Audio thread. */
    void syncForBlock (juce::AudioPlayHead* playHead) noexcept;

    bool isPlayingForBlock() const noexcept { return audioPlaying.load() && audioTimeValid.load(); }
    bool anyPassActive() const noexcept;
    bool anyLaneHasPoints() const noexcept;
    /** Whether the audio's view holds any restore value (retired ones included). */
    bool anyRestoreValues() const noexcept;
    bool isTouchedForBlock (const juce::String& id) const noexcept;
    bool isInsideMoveNow (const juce::String& id) const noexcept;

    /** The ids the user holds in this block's view, sorted. Audio thread. */
    const std::vector<juce::String>& touchedIdsForBlock() const noexcept;

    /** One value automation gives a parameter this block. */
    struct EvaluatedValue
    {
        const juce::String* id = nullptr;                  // the view's own: good for the block, never copied in it
        float value = 0.0f;
        juce::RangedAudioParameter* parameter = nullptr;   // null for ids outside the engine's tree
        int parameterIndex = -1;                           // the parameter's index, -1 with no parameter
    };

    /** Whose blocks ask: the device's, or a render's while it holds the
        engine. Each keeps its own place in every lane, so that a block goes
        on from where the same player's block before it left off. */
    enum class Player { live = 0, render = 1 };

    /** Every automated, untouched id with its value at the block's time:
        ids first met in the newest active pass, in identifier order, then
        those of older passes. Empty without a valid time. The block's
        thread; the list keeps its storage. */
    const std::vector<EvaluatedValue>& evaluateAll (Player player = Player::live) noexcept;

    /** Whether the last evaluateAll gave id a value. */
    bool wasEvaluated (const juce::String& id) const noexcept;

    /** The value the active passes give id at t: the newest move covering t,
        else the end of the latest move finished before t (the newer pass on
        equal ends). Never for solo switches. Audio thread, or the message
        thread holding the mutex. */
    bool automatedValueAt (const juce::String& id, double t, float& out) const noexcept;

    /** The value of the newest active pass whose lane is inside a move at
        the block's time, while playing with a valid time and not touched;
        never for solo switches. Audio thread. */
    bool movingValueNow (const juce::String& id, float& out) const noexcept;

    /** Clears out, then appends the ids with restore values and every id
        with points in an active pass (once, however many passes hold it). */
    void collectAutomatedIds (std::vector<juce::String>& out) const;

    /** One id collectAutomatedIds lists, as the block's view holds it: its
        parameter in the engine's tree (null outside it) and the place of its
        entry in the view (-1 for an id with a restore value and no points in
        any pass), which the questions below take in place of the id: a block
        that asks about every automated parameter finds each id once, not
        once per question. The entry's place holds for the block's view. */
    struct AutomatedRef
    {
        const juce::String* id = nullptr;
        juce::RangedAudioParameter* parameter = nullptr;
        int entry = -1;
    };

    /** How many places automatedRefAt reads. Audio thread. */
    size_t numAutomatedRefs() const noexcept;

    /** Place i of the ids collectAutomatedIds lists, in its order; false for
        a restore value the audio has retired (collectAutomatedIds leaves it
        out). No copy, no allocation. Audio thread. */
    bool automatedRefAt (size_t i, AutomatedRef& out) const noexcept;

    /** isInsideMoveNow and automatedValueAt for the entry of an
        AutomatedRef of this block (-1: false), from the player's place in
        the entry's lanes. The block's thread. */
    bool isEntryInsideMoveNow (int entry, Player player) noexcept;
    bool entryValueAt (int entry, double t, float& out, Player player) noexcept;

    /** Where id started before any pass moved it: the earliest lane's
        pre-pass or first value over every pass, else its restore value. */
    bool initialValue (const juce::String& id, float& out) const noexcept;

    bool hasRestoreValue (const juce::String& id) const noexcept;

    /** The audio has applied id's restore value; it is forgotten on both sides. */
    void retireRestoreValue (const juce::String& id) noexcept;

    /** One restore to apply once, whether or not the id was driven. */
    struct PendingRestore
    {
        juce::String id;
        float value = 0.0f;
        juce::RangedAudioParameter* parameter = nullptr;
    };

    /** The restores the block must apply once, then mark taken. Audio thread. */
    const std::vector<PendingRestore>& pendingRestoresForBlock() const noexcept;
    void markPendingRestoresTaken() noexcept;

    std::atomic<bool> audioPlaying { false };     // written by the audio thread
    std::atomic<bool> audioTimeValid { false };   // written by the audio thread
    std::atomic<double> audioTime { 0.0 };        // written by the audio thread, seconds

    //==============================================================================
    // Persistence (message thread).

    /** Adds the "AUTOMATION" child to the engine's state element. */
    void writeToXml (juce::XmlElement& stateRoot) const;

    /** Replaces every pass with those of the element (null: none, and the
        touched set and restore values go too; the arm flags stay). Withdraws
        the offer to undo the last recording run. Never fails. */
    void loadFromXml (const juce::XmlElement* element);

    struct PlaybackSnapshot;
    struct ViewDeleter { void operator() (PlaybackSnapshot*) const noexcept; };

    /** For each id with points in some pass, the passes holding them, oldest first. */
    using PassIndex = std::unordered_map<juce::String, std::vector<int>>;

    /** An "AUTOMATION" element read into passes, apart from any store. */
    struct Document
    {
        bool present = false;    // false: the element was missing
        juce::String armed, busArmed, auxArmed;
        bool masterArmed = false;
        std::vector<AutomationPass> passes;

        // What the store derives from the passes, made by prepareView on the
        // thread that read them: the audio's view of them (without the
        // store's touched ids and restores), their index and their hash.
        std::unique_ptr<PlaybackSnapshot, ViewDeleter> view;
        PassIndex passesWithPoints;
        uint64_t passesHash = 0;
    };

    /** Reads the element as loadFromXml would. Touches no store: any thread
        (a session is read off the message thread). Stops early, with the
        passes read so far, once cancelled is set. */
    static Document readDocument (const juce::XmlElement* element, const std::atomic<bool>* cancelled = nullptr);

    /** Builds what the store derives from the document's passes, so that
        loadDocument only hands it over. Touches no store: any thread. */
    void prepareView (Document& document) const;

    /** loadFromXml of a document read before. Its cost on the calling thread
        does not grow with the number of passes once prepareView has run
        (beyond freeing the passes it replaces). */
    void loadDocument (Document document);

    /** Adds everything writeToXml writes, as it is held, to the hash. */
    void addToHash (ContentHash& hash) const;

    /** The arm flags as the document stores them. */
    struct ArmFlags
    {
        std::array<bool, 32> channels {};
        std::array<bool, 8> buses {};
        std::array<bool, 2> aux {};
        bool master = false;
    };

    /** What writeToXml writes, taken at one moment: the arm flags and a copy
        of the passes (with their hash when the store had it at hand). It is
        written out and hashed apart from the store, on any thread: a session
        save writes it on a thread of its own. */
    struct SavedCopy
    {
        ArmFlags flags;
        std::vector<AutomationPass> passes;
        uint64_t passesHash = 0;
        bool passesHashKnown = false;

        /** Adds the "AUTOMATION" child as writeToXml adds it for the store. */
        void writeTo (juce::XmlElement& stateRoot) const;

        /** Adds what addToHash adds for the store. */
        void addToHash (ContentHash& hash) const;
    };

    /** Copies what a save writes. Message thread; takes the mutex. */
    SavedCopy copyForSave() const;

    //==============================================================================
    // Undo of the last recording run.

    /** Tracks the record run; the last step of syncForBlock. Audio thread. */
    void updateRecordRun() noexcept;

    /** What Undo Rec would remove, read under the mutex. */
    struct UndoOffer
    {
        bool available = false;
        int passIndex = -1;
        juce::String passName;
        bool passLocked = false;
        int controlCount = 0;   // controls the run wrote, 0 when the bookkeeping is stale
        double start = 0.0, end = 0.0;
    };

    UndoOffer getUndoOffer() const;

    /** Returns every lane the last run wrote to its state before the run and
        withdraws the offer. Routing changes stay. False when nothing was
        undone. Message thread. */
    bool undoLastRun();

    //==============================================================================
    juce::CriticalSection mutex;

    /** Marks parameter changes the program makes itself (playback, recall,
        resets) so that they are not taken for gestures. Message thread. */
    std::atomic<bool> applying { false };   // written by the message thread

    std::atomic<double> currentTime { 0.0 };   // written by the audio thread, seconds
    std::atomic<bool> playing { false };       // written by the audio thread
    std::atomic<double> stopTime { 0.0 };      // written by the audio thread, where playing last stopped
    std::atomic<bool> punchEnabled { false };  // written by the block
    std::atomic<double> punchStart { 0.0 };    // written by the block
    std::atomic<double> punchEnd { 0.0 };      // written by the block

    // The undoable run, published by the audio thread at its end and cleared
    // by the message thread.
    std::atomic<double> undoStart { 0.0 }, undoEnd { 0.0 };
    std::atomic<bool> undoAvailable { false };
    std::atomic<int> undoPassIndex { -1 };
    std::atomic<int> undoRunId { 0 };
    std::atomic<bool> undoValid { false };
    std::atomic<int> runCounter { 0 };          // incremented by the audio thread at each run start
    std::atomic<int> runSeen { 0 };             // written by the message thread: the run writtenIds describe

    // Written by the threads that never wait (the audio thread, a plug-in's
    // own): times one found the store's lock taken and went on without it
    // (a new view is taken a block later), and values it recorded that were
    // dropped because the hand-over was full (the message thread had taken
    // nothing for thousands of values).
    std::atomic<uint32_t> viewTryLockMisses { 0 };
    std::atomic<uint32_t> droppedRecordedValues { 0 };

private:
    struct HandOver;

    DiagnosticsEventRing* diagnostics = nullptr;
    juce::AudioProcessorValueTreeState* parameters = nullptr;

    // Message side, under the mutex.
    std::vector<AutomationPass> passes;
    std::set<juce::String> touchedIds;
    struct RestoreValue { float value = 0.0f; uint64_t serial = 0; };
    std::map<juce::String, RestoreValue> restoreValues;
    uint64_t restoreSerial = 0;
    std::vector<std::pair<juce::String, float>> pendingRestores;
    std::map<juce::String, AutomationPoint> touchStarts;
    std::map<juce::String, float> switchOldValues;
    std::map<juce::String, double> lastWriteTimes;
    std::set<juce::String> writtenIds;
    std::map<juce::String, AutomationLane> laneUndoCopies;

    std::atomic<int> revision { 0 };
    int publishedRevision = -1;          // revision of the newest view built

    // For each id with points in some pass, the passes holding them, oldest
    // first: the questions asked every editor tick visit only those passes,
    // not every pass of a long session. Rebuilt when the revision moves on.
    mutable PassIndex passesWithPoints;
    mutable int indexedRevision = -1;

    // The hash of the passes (addToHash), made again when the revision moves on.
    mutable uint64_t passesHash = 0;
    mutable int hashedRevision = -1;

    bool viewStale = true;               // touched set, restores or pending changed since that view

    // Views of the store for the audio thread. `readyView` waits to be taken;
    // `audioView` is the one the audio reads (swapped only under the mutex);
    // `spentView` is the one it gave back, freed by the message thread.
    std::unique_ptr<PlaybackSnapshot> readyView;
    PlaybackSnapshot* audioView = nullptr;
    std::unique_ptr<PlaybackSnapshot> spentView;
    std::atomic<bool> viewReady { false };        // written under the mutex by the message thread
    std::atomic<bool> restoresRetired { false };  // written by the audio thread

    std::unique_ptr<HandOver> handOver;

    // Audio thread only.
    int audioRevision = -1;
    bool runActive = false;
    double runStart = 0.0, runEnd = 0.0;
    int runPassIndex = -1;
    int runEpoch = 0;
    uint32_t evaluationBlock = 0;

    /** Bumped when the pass list is replaced or shortened: a run that spans
        such a change no longer describes the passes it wrote. */
    std::atomic<int> structureEpoch { 0 };   // written by the message thread

    void push (int code, int a, int b, float value) const noexcept;

    // Under the mutex, message thread.
    void settleLocked();
    void publishLocked();
    void collectRetiredRestoresLocked();
    void writeHandedOverLocked();
    bool passesWriteGate (const juce::String& id) const noexcept;
    AutomationPass* recordTargetLocked();
    void recordValueLocked (const juce::String& id, float value, double t);
    void bookkeepRunLocked (const juce::String& id, const AutomationLane& lane, bool isFirstWriteEvent, float value);
    void storeRestoreLocked (const juce::String& id, float value, bool alsoPending);
    bool hasLiveRestoreLocked (const juce::String& id) const;

    const PassIndex& passIndexLocked() const;

    /** The passes whose lane for id holds points, oldest first; empty when none. */
    const std::vector<int>& passesWithPointsLocked (const juce::String& id) const;
    void restoreLanesOfPassLocked (const AutomationPass& pass);
    void withdrawUndoOfferLocked();
    std::unique_ptr<PlaybackSnapshot> buildViewLocked();

    /** The pass part of a view (everything but the touched ids and the
        restores) and the passes' index and hash, from the passes alone.
        Lanes whose content `previous` holds already are shared with it. */
    static std::unique_ptr<PlaybackSnapshot> buildPassView (const std::vector<AutomationPass>& passes, const PassIndex& withPoints,
                                                            const PlaybackSnapshot* previous,
                                                            juce::AudioProcessorValueTreeState* parameters);
    static void indexPasses (const std::vector<AutomationPass>& passes, PassIndex& index);
    static uint64_t hashPasses (const std::vector<AutomationPass>& passes);

    ArmFlags readArmFlags() const noexcept;

    /** The passes' hash, made again when the revision moved on. Under the mutex. */
    uint64_t passesHashLocked() const;

    static void writeElement (juce::XmlElement& stateRoot, const ArmFlags& flags, const std::vector<AutomationPass>& passes);
    static void addToHash (ContentHash& hash, const ArmFlags& flags, uint64_t passesHash);

    /** Completes a pass view with the store's touched ids and restores and
        leaves it ready for the audio. */
    void publishViewLocked (std::unique_ptr<PlaybackSnapshot> view);

    // Audio side helpers.
    const PlaybackSnapshot* view() const noexcept { return audioView; }

    JUCE_DECLARE_NON_COPYABLE (AutomationManager)
};

/** While alive, parameter changes are the program's own and are not taken
    for gestures. Message thread. */
class AutomationApplyingScope
{
public:
    explicit AutomationApplyingScope (AutomationManager& managerToMark) noexcept
        : manager (managerToMark), saved (managerToMark.applying.load())
    {
        manager.applying.store (true);
    }

    ~AutomationApplyingScope() { manager.applying.store (saved); }

private:
    AutomationManager& manager;
    bool saved;

    JUCE_DECLARE_NON_COPYABLE (AutomationApplyingScope)
};
