#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "SectionRecall.h"
#include "StoredMix.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

struct DiagnosticsEventRing;
struct ContentHash;

/** One span between two dividers, with the mix stored for it. */
struct ArrangementSection
{
    juce::String name;        // given by the user; empty: the section is called after its place
    StoredMix snapshot;
    bool hasSnapshot = false;
    bool modified = false;    // the live mix has moved away from the snapshot
    bool locked = false;      // only ever true together with a snapshot
    juce::String consoleXml;

    /** The recall tables' copy of the snapshot, built when tables are
        published (or with the snapshot, when a session is read) and dropped
        whenever the snapshot changes. */
    std::shared_ptr<const SectionRecallRow> recallRow;
};

enum ArrangementLoopMode { loopOff = 0, loopWholeSong = 1, loopCurrentSection = 2 };

enum CrossfadeMode { crossfadeInstant = 0, crossfade10ms = 1, crossfade50ms = 2, crossfade100ms = 3, crossfade250ms = 4 };

/** The crossfade length in seconds of a crossfade mode; 0 for Instant, 50 ms for unknown modes. */
double crossfadeSeconds (int mode) noexcept;

/** Dividers and sections of the song.

    The message thread edits it under `mutex` with a blocking lock; the audio
    thread reads it only through the try-lock lookups, which never wait and
    answer nothing while the lock is held elsewhere.
*/
class ArrangementModel
{
public:
    static constexpr double addGap = 0.001;     // least distance of an added divider from its neighbours
    static constexpr double dragGap = 0.002;    // least distance of a dragged divider from its neighbours

    void setDiagnostics (DiagnosticsEventRing* ring) noexcept { diagnostics = ring; }

    /** The processor whose parameters the recall tables address; once set,
        every edit that changes what a recall gives publishes new tables.
        Message thread. */
    void setParameterSource (const juce::AudioProcessor* processor);

    // Structure (message thread).
    void addDivider (double position);
    void removeDivider (int dividerIndex);
    /** Moves a divider between its neighbours, keeping dragGap from each;
        refused when the divider or the sections at its ends are locked, and
        left where it is when the neighbours leave no room. Returns whether it moved. */
    bool moveDivider (int dividerIndex, double position);
    void resetToFullSong();
    /** Replaces the dividers and sections with read data: positions clamped to
        0..1, sorted, duplicates dropped (the records follow their dividers'
        order); `locked` and `modified` are kept only with a snapshot. A record's recall row
        is kept when it was made for this model's parameter source. */
    void replaceSections (std::vector<double> positions, std::vector<ArrangementSection> records, int current);

    std::vector<double> getDividers() const;
    int getNumSections() const;
    std::vector<double> getSectionBounds() const;
    std::pair<double, double> getSectionTimeRange (int index, double sessionLength) const;
    int sectionIndexAt (double position) const;
    void setCurrentSection (int index);
    int getCurrentSection() const;
    /** The name a section shows, with or without a snapshot: the name it
        was given, else the name of its place: "Full Song" while the song
        has no divider, "Section" and its number otherwise. */
    juce::String getSectionLabel (int index) const;
    std::vector<ArrangementSection> getSections() const;

    /** Calls visit with each section in order, under the mutex, without
        copying them. Message thread. */
    void forEachSection (const std::function<void (size_t index, const ArrangementSection&)>& visit) const;

    // Snapshots (message thread).
    void storeSnapshot (int index, const juce::AudioProcessor& processor);
    void clearSnapshot (int index);
    bool hasSnapshot (int index) const;
    /** Locks or unlocks a section; only a section with a snapshot can be locked. */
    bool setSectionLocked (int index, bool shouldLock);
    bool isSectionLocked (int index) const;
    bool isSectionLockedNoLock (int index) const;
    bool isDividerLocked (int dividerIndex) const;    // caller holds the mutex
    void markSectionModified (int index);
    void clearSectionModified (int index);
    bool isSectionModified (int index) const;
    std::optional<float> getSnapshotValue (int index, const juce::String& id) const;
    void setSectionConsoleXml (int index, const juce::String& text);
    juce::String getSectionConsoleXml (int index) const;

    // Base mix (message thread).
    void storeBaseValues (const juce::AudioProcessor& processor, const std::set<juce::String>* excluded = nullptr);
    void commitBase();
    /** Puts the committed base pair back as the working base (nothing before the first commit). */
    void restoreCommittedBase();
    ParameterValueMap getBaseValues() const;
    bool hasBaseValues() const;

    /** Counts the changes of the base values: it moves whenever they were
        stored, replaced, restored or cleared. */
    uint32_t getBaseGeneration() const noexcept { return baseGeneration.load(); }
    void setBaseValues (ParameterValueMap values);    // values that are not finite are dropped
    void setBaseConsoleXml (const juce::String& text);
    juce::String getBaseConsoleXml() const;
    ParameterValueMap getCommittedBaseValues() const;
    juce::String getCommittedBaseConsoleXml() const;
    bool isBaseCommitted() const;

    void syncSectionCount();    // caller holds the mutex

    /** Adds what a session stores of each section (its element below
        "Sections") to the hash, as the sections are held. */
    void addToHash (ContentHash& hash) const;

    /** The same for sections copied out of a model (getSections): any thread. */
    static void addToHash (ContentHash& hash, const std::vector<ArrangementSection>& sections);

    /** The name section `index` of `numSections` shows (getSectionLabel)
        when its record is `section`. */
    static juce::String sectionLabel (const ArrangementSection& section, int index, size_t numSections);

    // Try-lock lookups (audio thread, also the message thread).
    int trySectionIndexAt (double position) const;
    bool isInCrossfade (double position, double sessionLength) const;
    bool snapshotValueAt (const juce::String& id, double seconds, double sessionLength, float& value, bool* busy = nullptr) const;
    bool baseValue (const juce::String& id, float& value) const;
    int getRevision() const noexcept { return revision.load(); }

    //==============================================================================
    // Recall tables: the dense copy of dividers, snapshots and base values the
    // block's recall reads without any lock (audio thread).

    /** The newest published tables; null until a parameter source is set. Audio thread. */
    const SectionRecallTables* acquireRecallTables() noexcept { return recallHandOver.acquire(); }

    /** The selected section as the audio thread may read it. */
    int getCurrentSectionForAudio() const noexcept { return currentSectionForAudio.load(); }

    /** Publishes new tables when the crossfade mode changed since the last
        ones (the strip writes it directly) and frees retired tables. Message
        thread, on the editor's timer. */
    void refreshRecallTables();

    /** Publishes new tables now. Message thread. */
    void publishRecallTables();

    /** The real value a ranged parameter stands at: its normalised value
        clamped to 0..1, mapped through its range and snapped to a legal value. */
    static float realValueOf (const juce::RangedAudioParameter& parameter);
    static bool isSoloId (const juce::String& id) { return id.contains ("_solo"); }

private:
    DiagnosticsEventRing* diagnostics = nullptr;

public:
    int loopMode = loopWholeSong;    // message thread only

    juce::CriticalSection mutex;

private:
    std::vector<double> dividers;
    std::vector<ArrangementSection> sections;
    int currentSection = 0;
    ParameterValueMap baseValues;
    std::atomic<uint32_t> baseGeneration { 0 };    // written on the message thread, under mutex
    juce::String baseConsoleXml;
    ParameterValueMap committedBaseValues;
    juce::String committedBaseConsoleXml;
    bool baseCommitted = false;

public:
    // Written on the message thread (the strip's "XFade:" choice, a session
    // load); the block's recall sees a new value once refreshRecallTables()
    // has run, which the editor's timer does on every tick.
    int crossfadeMode = crossfade50ms;
    std::atomic<bool> sectionScopedRecord { false };    // written on the message thread

    /** Switches section-scoped recording; logs SECTION_SCOPED_REC when the
        state changed. Returns the previous state. Message thread. */
    bool setSectionScopedRecord (bool on) noexcept;

    /** Names a section, shown with or without a snapshot. A name of the
        console's own form ("Full Song", or "Section" and a number) gives the
        section back the name of its place. An index out of range is
        ignored. Logs nothing, leaves the revision. */
    void setSectionName (int index, const juce::String& name);
    std::atomic<int> revision { 0 };                    // written on the message thread

private:
    int dividersAtOrBelow (double position) const noexcept;
    const ArrangementSection* record (int index) const noexcept;
    ArrangementSection* record (int index) noexcept;
    void log (int code, int a, int b) noexcept;
    static bool readParameters (const juce::AudioProcessor&, ParameterValueMap&, const std::set<juce::String>* excluded);
    void publishLocked();    // caller holds the mutex
    void setCurrentLocked (int index) noexcept;

    const juce::AudioProcessor* parameterSource = nullptr;
    SectionRecallHandOver recallHandOver;
    int publishedCrossfadeMode = -1;                    // message thread
    std::atomic<int> currentSectionForAudio { 0 };      // written on the message thread
};
