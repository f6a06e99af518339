#pragma once

#include "DspBuildingBlocks.h"
#include "HandOverSequence.h"
#include "RelaxedValue.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

/** exp (dB x 0.115129255) in single precision: 10^(dB/20). */
float dbToGain (float dB) noexcept;

//==============================================================================
/** Quality tiers of the tape machine. Studio and Master run the same code;
    only Eco (no anti-aliasing on the saturator) sounds different. */
struct TapeQuality
{
    enum : int32_t
    {
        Eco = 0,
        Studio = 1,
        Master = 2
    };
};

/** What a tape speed does to the sound; one column per speed. */
struct TapeSpeedProfile
{
    double headBumpHz = 60.0;       // head-bump bell centre
    double headBumpQ = 0.7;
    double headBumpDb = 2.5;
    double hfLossHz = 14000.0;      // HF-loss low-pass cutoff
    double emphasisDb = 3.0;        // pre-emphasis boost / de-emphasis cut
    double emphasisHz = 2000.0;
    double saturation = 1.0;
    double outputSqueeze = 1.0;
    double outputGainDb = 1.5;      // make-up after the chain
    double hissLevel = 1.0;
    double wowDepth = 1.0;
    double flutterDepth = 1.0;
    double hysteresisMix = 0.2;     // share of the hysteresis output
    double reelSpeed = 1.0;         // relative tape speed; turns the panel's reels only

    /** 0 7.5 IPS, 2 30 IPS; any other index gives 15 IPS. */
    static TapeSpeedProfile forSpeed (int speedIndex) noexcept;
};

//==============================================================================
/** The small differences of one tape track, drawn from the machine's serial. */
struct TrackCharacter
{
    double bumpFrequencyScale = 1.0;
    double bumpGainOffset = 0.0;
    double hfCutoffScale = 1.0;
    double spare = 0.0;             // drawn to keep the later draws in place; no stage reads it
    double biasOffset = 0.0;
    double hissTrim = 1.0;
    double wowScale = 1.0;          // track 1's value moves the whole machine
    double flutterScale = 1.0;      // track 1's value moves the whole machine
    double crosstalkFromNext = 0.0;
    double crosstalkFromPrevious = 0.0;
    double outputTrimDb = 0.0;
};

/** A tape machine's serial and the per-track tolerances derived from it.
    Serial 0 means none yet (neutral values). The same serial gives the same
    machine everywhere. Changed on the message thread only. */
struct TapeUnitCharacter
{
    uint64_t serial = 0;
    TrackCharacter track[16];

    /** A new random serial (never 0), then derive(). */
    void roll();

    /** Takes `newSerial` (0 becomes 1), then derive(). */
    void setSerial (uint64_t newSerial) noexcept;

    /** Recomputes all 16 x 11 values from `serial`. */
    void derive() noexcept;
};

//==============================================================================
/** The record/playback chain of one tape track. */
struct TapeTrack
{
    SvfFilter headBump;             // bell
    SvfFilter hfLoss;               // low-pass
    SvfFilter preEmphasis;          // high shelf, boost
    SvfFilter deEmphasis;           // high shelf, cut
    DcBlocker saturatorDcBlocker;
    DcBlocker outputDcBlocker;
    AdaaAsymmetricState saturator;  // drives 0.92 / 1.08, set by every processTrack call
    double magnetisation = 0.0;
    double previousInput = 0.0;
    double delayLine[64] {};        // wow and flutter delay ring
    int32_t writeIndex = 0;
    Xoshiro256 hissGenerator { 1, 1, 1, 1 };   // reseeded by every preparation
    double hissLowpass = 0.0;
    double envelope = 0.0;
};

/** The output electronics of two tracks taken as a stereo pair. */
struct TapeOutputPair
{
    double envelopeLeft = 0.0, envelopeRight = 0.0;
    double biasLeft = 0.0, biasRight = 0.0;
    DcBlocker dcLeft, dcRight;
    SvfFilter bellLeft, bellRight;
    double lastBellLeft = 0.0, lastBellRight = 0.0;   // the bell outputs of the previous sample
};

/** The tracks' chains side by side (see TapeMachine.cpp). */
struct TapeChainLanes;

//==============================================================================
/** The 16-track tape machine.

    Threads. The setters (setSpeed, setQuality, selectDriveBank and the drive
    setters) run on one thread at a time: the message thread, or an offline
    render's thread while the render owns the engine (each section's desk).
    They update the control view at once (`speedIndex`, `quality`,
    `trackDriveDb`, `bankTrackDriveDb`, `bankOutputDriveDb`,
    `activeDriveBank`, `outputDriveDb`), relaxed values the message thread
    reads back at any time (a render's changes among them), and publish the
    result through a lock-free hand-over record. They never touch what the
    audio thread processes with: the block calls applyPendingChanges() once,
    before any tape processing, and the changes take effect there, whole, in
    the order they were made. Until then the profile, crossfades, filter designs,
    saturator states and drive ramps are those of the previous block.

    prepare() and reset() run while audio is stopped or held; prepare()
    applies pending changes first. The processing entry points run on the
    audio thread and do nothing while `running` is false. */
struct TapeMachine
{
    TapeMachine();
    ~TapeMachine();

    TapeMachine (const TapeMachine&) = delete;
    TapeMachine& operator= (const TapeMachine&) = delete;

    double sampleRate = 44100.0;
    double hissScale = 3.2e-5;              // 3.2e-5 x sqrt (sampleRate / 44100)
    double rateRatio = 1.0;                 // sampleRate / 44100
    double wowPhase = 0.0;                  // radians, at the start of the current block
    double flutterPhase = 0.0;
    std::atomic<bool> running { false };   // written by the routing commands and the block
    RelaxedValue<int32_t> quality { TapeQuality::Studio };  // control view
    RelaxedValue<int32_t> speedIndex { 1 };                 // control view: 0 7.5 IPS, 1 15 IPS, 2 30 IPS
    TapeSpeedProfile profile;               // audio side: the profile being played
    TapeSpeedProfile previousProfile;       // audio side: the profile before the last speed change
    double previousOutputGain = 1.0;
    double outputGain = 1.0;
    float profileCrossfade[16];             // per track: 0 previous profile .. 1 current
    float profileCrossfadeStep = 1.0f / (44100.0f * 0.03f);
    TapeUnitCharacter unit;
    TapeTrack tracks[16];
    TapeOutputPair outputPairs[8];          // pair p: tracks 2p-1 (left) and 2p (right)
    float outputMeterLeftDb = -100.0f;
    float outputMeterRightDb = -100.0f;
    std::vector<double> crosstalkScratch;   // 16 entries once prepared
    RelaxedValue<float> trackDriveDb[16] {};   // control view: the active bank's track drives
    juce::SmoothedValue<float> trackDriveGain[16];   // audio side
    RelaxedValue<float> bankTrackDriveDb[2][16] {};   // control view: bank 0 channel mode, bank 1 bus mode
    RelaxedValue<float> bankOutputDriveDb[2] {};
    RelaxedValue<int32_t> activeDriveBank { 0 };
    float trackMeterDb[16];
    RelaxedValue<float> outputDriveDb { 0.0f };   // control view: the active bank's output drive
    juce::SmoothedValue<float> outputDriveGain;      // audio side

    /** The quality tier the audio thread processes with (set by
        applyPendingChanges from `quality`). */
    int32_t processingQuality = TapeQuality::Studio;

    /** Prepares the whole machine for a rate (one that is not a positive
        number means 44100): pending setter changes are applied first, then
        the filters, DC blockers and saturators, the hiss seeds from the unit
        serial, the drive ramps at rest, and the crosstalk scratch (the only
        allocation). A pending speed crossfade is completed. Delay lines,
        hysteresis, envelopes and meters are kept. */
    void prepare (double newSampleRate);

    /** Audio thread, once per block before any tape processing (and from
        prepare): takes over every setter change made since the last call.
        Wait-free; when the message thread is in the middle of a change the
        whole change is left for the next block. */
    void applyPendingChanges() noexcept;

    /** A setter change is waiting for applyPendingChanges. */
    bool hasPendingChanges() const noexcept { return pending.sequence.current() != appliedSequence; }

    /** Audio thread, once per block: moves the wow and flutter phases on by
        the block's length, kept within one turn. */
    void advanceModulationPhases (int numSamples) noexcept;

    /** Audio thread, once per block, in place of advanceModulationPhases
        while a song plays: the phases the wow and flutter have at this
        place of the song, as if they had run from 0 at its start. A play
        from anywhere, a second play and a render of the song then move the
        tape alike at every place. */
    void setModulationPosition (double songSeconds) noexcept;

    /** Message thread. Stores the tier; once applied, crossing the Eco
        boundary resets every saturator. */
    void setQuality (int newQuality) noexcept;

    void setActive (bool shouldRun) noexcept;

    /** Message thread. Clamps to 0..2; once applied, the profile crossfades
        over 30 ms and the filters follow at once. Several changes between
        two blocks crossfade once, from the profile being played to the
        last one asked for. */
    void setSpeed (int newSpeedIndex) noexcept;

    /** Message thread. Bank 1 for bus mode, bank 0 for channel mode: the
        active bank is saved and the other one loaded; once applied, the
        ramps glide to it over 20 ms. */
    void selectDriveBank (bool busMode) noexcept;

    /** Message thread. -24..+24 dB into the active bank; tracks outside
        0..15 and a NaN drive are ignored. */
    void setTrackDriveDb (int trackIndex, float driveDb) noexcept;

    /** Message thread. -24..+18 dB into the active bank; a NaN drive is
        ignored. */
    void setOutputDriveDb (float driveDb) noexcept;

    /** Message thread, for the state and console-state readers: -24..+24 dB
        into bank 0 or 1 whether or not it is active; when it is, the track's
        ramp follows as with setTrackDriveDb. Bad banks, tracks and NaN are
        ignored. */
    void setBankTrackDriveDb (int bank, int trackIndex, float driveDb) noexcept;

    /** Message thread: -24..+18 dB into bank 0 or 1; when it is the active
        bank, the output ramp follows as with setOutputDriveDb. */
    void setBankOutputDriveDb (int bank, float driveDb) noexcept;

    /** One track's record/playback chain, in place. Non-finite input samples
        are taken as silence; non-finite results are written as 0, and then
        the result is false: the track's state is no longer usable and wants
        resetTrack(). */
    bool processTrack (int trackIndex, float* samples, int numSamples) noexcept;

    /** The chains of the tracks whose `active` entry is true (and whose
        samples are not null), in place: each track bit for bit as
        processTrack would run it alone, but the hysteresis of all of them
        side by side in SIMD lanes. `finite` (16 entries, or null) receives
        processTrack's result of every track, true for one not run. */
    void processTracks (float* const* samples, const bool* active, bool* finite, int numSamples) noexcept;

    /** processTracks in groups of four tracks: `run (numGroups, task)` calls
        task (group, thread) once for every group, in any order and on any
        threads, each group on its own lanes; every track ends bit for bit as
        processTracks leaves it. */
    template <typename Run>
    void processTracksInGroups (float* const* samples, const bool* active, bool* finite, int numSamples, Run&& run)
    {
        TrackLanes lanes;
        const int groups = startTracks (samples, active, finite, numSamples, lanes);
        auto task = [this, &lanes] (int group, int) { runTrackGroup (lanes, group); };

        if (groups > 0)
            run (groups, task);
    }

    /** Neighbour crosstalk between the active tracks, in place (after
        preparation). */
    void applyCrosstalk (float* const* channels, const bool* active, int numSamples) noexcept;

    /** The output electronics of the eight pairs, in place, then the output
        meters. Pan gains are 16 per side, or both null. */
    void processOutputPairs (juce::AudioBuffer<float>& buffer, int numSamples,
                             const float* panLeft, const float* panRight) noexcept;

    /** Designs one track's head bump, HF loss and emphasis shelves from the
        current profile and the track's tolerances. */
    void designTrackFilters (int trackIndex) noexcept;

    /** Back to rest: every track's filter, saturator, hysteresis, delay, hiss
        and envelope state, every output pair's state, and the meters at
        -100 dB. */
    void reset() noexcept;

    /** One track's filter, saturator, hysteresis, delay, hiss filter and
        envelope state back to rest (its hiss generator runs on). */
    void resetTrack (int trackIndex) noexcept;

    float getTrackMeterDb (int trackIndex) const noexcept;
    float getOutputMeterLeftDb() const noexcept { return outputMeterLeftDb; }
    float getOutputMeterRightDb() const noexcept { return outputMeterRightDb; }

    //==============================================================================
    /** The wow and flutter delay of sample `i` of the current block, in
        samples (at most 60): the same for every track. */
    double wowFlutterDelayAt (int i) const noexcept;

    /** Longest block whose wow and flutter delays are kept for all tracks;
        the samples of a longer block past it compute their own. */
    static constexpr int delayTableSize = 4096;

    /** Samples the track chains work on at a time. */
    static constexpr int chainStretch = 64;

private:
    /** Hand-over of the setters' results to the audio thread: the latest
        control values under a sequence counter. */
    struct PendingChanges
    {
        HandOverSequence sequence;
        std::atomic<uint32_t> speedChanges { 0 };   // counts setSpeed calls
        std::atomic<int32_t> speedIndex { 1 };
        std::atomic<int32_t> quality { TapeQuality::Studio };
        std::atomic<float> trackDriveDb[16] {};
        std::atomic<float> outputDriveDb { 0.0f };
    };

    void publishChanges (bool speedChanged) noexcept;
    void applySpeed (int newSpeedIndex) noexcept;
    const double* wowFlutterDelays (int numSamples) noexcept;

    PendingChanges pending;
    uint32_t appliedSequence = 0;       // audio side: the last sequence taken over
    uint32_t appliedSpeedChanges = 0;

    /** The delays of the current block, shared by the tracks, and what they
        were computed from. */
    struct DelayKey
    {
        double wowPhase, flutterPhase, sampleRate, rateRatio, wowScale, flutterScale, wowDepth, flutterDepth;
        bool operator== (const DelayKey&) const noexcept;
    };

    /** The states and work rows of the tracks run side by side, one set per
        group of four tracks; made with the machine. */
    std::unique_ptr<TapeChainLanes> chainLanes[4];

    /** The active tracks of a block and what their lanes share. */
    struct TrackLanes
    {
        float* const* samples = nullptr;
        bool* finite = nullptr;
        int numSamples = 0;
        const double* delays = nullptr;
        int lane[16] {};    // the active tracks in order
        int numLanes = 0;
    };

    /** The block's active tracks and the shared wow and flutter delays;
        returns the number of groups of four (0: nothing to run). */
    int startTracks (float* const* samples, const bool* active, bool* finite, int numSamples, TrackLanes&) noexcept;
    void runTrackGroup (const TrackLanes&, int group) noexcept;
    void runTrackLanes (const TrackLanes&, const int* lane, int numLanes, TapeChainLanes& scratch) noexcept;

    DelayKey delayKey {};
    int delaysFilled = 0;
    double delays[delayTableSize] {};
};
