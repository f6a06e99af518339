// The four-lane arithmetic (Lanes4 below, and SvfFilter::step taking it) is
// always inlined, so the baseline's ABI for a 32-byte vector argument never
// comes into play.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "TapeMachine.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"
#include "LaneDispatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

float dbToGain (float dB) noexcept
{
    return std::exp (dB * 0.115129255f);
}

namespace
{
    constexpr double naturalLogOfTenOverTwenty = 0.11512925464970228;
    constexpr double crosstalkBase = 0.000562341325190349;   // exp (-7.4834015522306485), -65 dB

    /** Samples the track chain works on at a time; its scratch arrays live
        on the stack. */
    constexpr int chainStretch = TapeMachine::chainStretch;

    /** Entries in a row of the hysteresis lanes: one per track. */
    constexpr int tapeLanes = 16;

    /** An asymmetric soft clipper, tanh (up x) / up for x >= 0 and
        tanh (down x) / down below, in place, the tanh in SIMD lanes; bit for
        bit the per-sample curve. The tape chain's clipper is (0.92, 1.08). */
    ZORV_LANE_INLINE void asymmetricTanh (double* x, int n, double up = 0.92, double down = 1.08) noexcept
    {
        double driven[chainStretch];

        for (int start = 0; start < n; start += chainStretch)
        {
            const int m = std::min (chainStretch, n - start);
            double* const y = x + start;

            // One product and one quotient a sample: by the side's factor.
            for (int i = 0; i < m; ++i)
                driven[i] = (y[i] >= 0.0 ? up : down) * y[i];

            FastMathBlock::tanh (driven, driven, m);

            for (int i = 0; i < m; ++i)
                y[i] = driven[i] / (y[i] >= 0.0 ? up : down);
        }
    }

    /** A 20 ms ramp (whole samples, rounded down) standing still at `gain`. */
    void prepareRamp (juce::SmoothedValue<float>& ramp, double sampleRate, float gain) noexcept
    {
        const double length = std::floor (sampleRate * 0.02);
        ramp.reset (length < (double) std::numeric_limits<int>::max() ? (int) length
                                                                       : std::numeric_limits<int>::max());
        ramp.setCurrentAndTargetValue (gain);
    }
}

//==============================================================================
/** The tracks of a block side by side: every per-sample state and constant
    of the chain has one entry per lane (a track, or a padding lane that runs
    on zeros and is thrown away), and a stretch's intermediate results are
    laid out in rows, one row per sample. Held in one object so that the
    compiler sees the arrays apart and runs the lanes in SIMD registers. */
/** Four doubles side by side: two SSE2 registers on the baseline, one
    AVX2 register in the wide code. */
typedef double Lanes4 __attribute__ ((vector_size (32)));
typedef int64_t Lanes4Bits __attribute__ ((vector_size (32)));

ZORV_LANE_INLINE Lanes4 load4 (const double* p) noexcept
{
    Lanes4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

ZORV_LANE_INLINE void store4 (double* p, Lanes4 v) noexcept
{
    std::memcpy (p, &v, sizeof v);
}

ZORV_LANE_INLINE Lanes4 toLanes4 (const std::array<double, 4>& v) noexcept
{
    return load4 (v.data());
}

ZORV_LANE_INLINE Lanes4 abs4 (Lanes4 v) noexcept
{
    return (Lanes4) ((Lanes4Bits) v & INT64_MAX);
}

ZORV_LANE_INLINE Lanes4 broadcast4 (double x) noexcept
{
    return Lanes4 { x, x, x, x };
}

struct TapeChainLanes
{
    static constexpr int width = 16;
    static constexpr int rowsSize = TapeMachine::chainStretch * width;

    struct Svf
    {
        double ic1[width], ic2[width], a1[width], a2[width], a3[width], m0[width], m1[width], m2[width];

        void load (int j, const SvfFilter& f) noexcept
        {
            ic1[j] = f.ic1; ic2[j] = f.ic2;
            a1[j] = f.a1; a2[j] = f.a2; a3[j] = f.a3;
            m0[j] = f.m0; m1[j] = f.m1; m2[j] = f.m2;
        }

        void clear (int j) noexcept
        {
            ic1[j] = ic2[j] = a1[j] = a2[j] = a3[j] = m0[j] = m1[j] = m2[j] = 0.0;
        }

        void store (int j, SvfFilter& f) const noexcept
        {
            f.ic1 = ic1[j];
            f.ic2 = ic2[j];
        }

        ZORV_LANE_INLINE double step (int j, double x) noexcept
        {
            return SvfFilter::step (x, ic1[j], ic2[j], a1[j], a2[j], a3[j], m0[j], m1[j], m2[j]);
        }

        /** Lanes j .. j + 3 at once. */
        ZORV_LANE_INLINE Lanes4 step4 (int j, Lanes4 x) noexcept
        {
            Lanes4 i1 = load4 (ic1 + j), i2 = load4 (ic2 + j);
            const Lanes4 y = SvfFilter::step (x, i1, i2, load4 (a1 + j), load4 (a2 + j), load4 (a3 + j),
                                              load4 (m0 + j), load4 (m1 + j), load4 (m2 + j));
            store4 (ic1 + j, i1);
            store4 (ic2 + j, i2);
            return y;
        }
    };

    struct Dc
    {
        double x1[width], y1[width], R[width];

        void load (int j, const DcBlocker& d) noexcept { x1[j] = d.x1; y1[j] = d.y1; R[j] = d.R; }
        void clear (int j) noexcept { x1[j] = y1[j] = R[j] = 0.0; }
        void store (int j, DcBlocker& d) const noexcept { d.x1 = x1[j]; d.y1 = y1[j]; }

        /** Lanes j .. j + 3 at once. */
        ZORV_LANE_INLINE Lanes4 step4 (int j, Lanes4 x) noexcept
        {
            const Lanes4 y = x - load4 (x1 + j) + load4 (R + j) * load4 (y1 + j);
            store4 (x1 + j, x);
            store4 (y1 + j, y);
            return y;
        }

        ZORV_LANE_INLINE double step (int j, double x) noexcept
        {
            const double y = x - x1[j] + R[j] * y1[j];
            x1[j] = x;
            y1[j] = y;
            return y;
        }
    };

    // Per lane, for the block.
    Svf preEmphasis, deEmphasis, headBump, hfLoss;
    Dc saturatorDc, outputDc;
    double envelope[width], hissLowpass[width], peak[width];
    double bias[width], trim[width], hissTrim[width];
    double magnetisation[width], previousInput[width];
    float crossfade[width];     // at the start of the next stretch
    int nonFinite[width];       // 1 once a result was not a number

    // Rows of a stretch: entry i * lanes + j is sample i of lane j (the
    // hysteresis rows keep their own width of 16).
    double crossfadeAt[rowsSize];   // the profile position after each sample's step
    double driven[rowsSize];        // drive x input; then the saturator's input and output
    double driveFactor[rowsSize];   // the level-dependent drive D
    double hiss[rowsSize];          // the noise of each sample, then the tape's playback
    double clipped[rowsSize];       // the delayed playback, then the output clipper's input and output
    double squeezeFactor[rowsSize];
    float output[rowsSize];
    double hysteresisInput[rowsSize];
    double hysteresisOutput[rowsSize];

    // The tracks' wow and flutter rings while they stand at one write
    // position: entry p * width + j is position p of lane j's ring.
    double rings[64 * width];
};


//==============================================================================
TapeSpeedProfile TapeSpeedProfile::forSpeed (int speedIndex) noexcept
{
    TapeSpeedProfile p;

    if (speedIndex == 0)
    {
        p.headBumpHz = 55.0;   p.headBumpQ = 1.2;     p.headBumpDb = 7.0;
        p.hfLossHz = 6000.0;   p.emphasisDb = 4.0;    p.emphasisHz = 2000.0;
        p.saturation = 3.5;    p.outputSqueeze = 2.5; p.outputGainDb = 4.5;
        p.hissLevel = 2.5;     p.wowDepth = 3.0;      p.flutterDepth = 2.5;
        p.hysteresisMix = 0.45; p.reelSpeed = 0.5;
    }
    else if (speedIndex == 2)
    {
        p.headBumpHz = 120.0;  p.headBumpQ = 0.35;    p.headBumpDb = 0.2;
        p.hfLossHz = 22000.0;  p.emphasisDb = 1.5;    p.emphasisHz = 2500.0;
        p.saturation = 0.25;   p.outputSqueeze = 0.3; p.outputGainDb = 0.0;
        p.hissLevel = 0.3;     p.wowDepth = 0.2;      p.flutterDepth = 0.2;
        p.hysteresisMix = 0.05; p.reelSpeed = 2.0;
    }

    return p;   // the member defaults are the 15 IPS column
}

//==============================================================================
void TapeUnitCharacter::roll()
{
    juce::Random random;
    const auto high = (uint64_t) (uint32_t) random.nextInt();
    const auto low = (uint64_t) (uint32_t) random.nextInt();
    setSerial ((high << 32) | low);
}

void TapeUnitCharacter::setSerial (uint64_t newSerial) noexcept
{
    serial = newSerial == 0 ? 1 : newSerial;
    derive();
}

void TapeUnitCharacter::derive() noexcept
{
    for (uint64_t i = 0; i < 16; ++i)
    {
        Xoshiro256 generator;
        generator.seed ((i * 2748 + 0x7A9E0000ull) ^ serial);

        auto& t = track[i];
        t.bumpFrequencyScale = 1.0 + 0.02 * generator.nextBipolar();
        t.bumpGainOffset = 0.3 * generator.nextBipolar();
        t.hfCutoffScale = 1.0 + 0.03 * generator.nextBipolar();
        t.spare = 0.3 * generator.nextBipolar();
        t.biasOffset = 2e-4 * generator.nextBipolar();
        t.hissTrim = 1.0 + 0.1 * generator.nextBipolar();
        t.wowScale = 1.0 + 0.15 * generator.nextBipolar();
        t.flutterScale = 1.0 + 0.15 * generator.nextBipolar();
        t.crosstalkFromNext = std::max (0.0, (1.0 + 0.4 * generator.nextBipolar()) * crosstalkBase);
        t.crosstalkFromPrevious = std::max (0.0, (1.0 + 0.4 * generator.nextBipolar()) * crosstalkBase);
        t.outputTrimDb = 0.03 * generator.nextBipolar();
    }
}

//==============================================================================
TapeMachine::TapeMachine()
{
    for (auto& lanes : chainLanes)
        lanes = std::make_unique<TapeChainLanes>();

    profile = TapeSpeedProfile::forSpeed (1);
    previousProfile = profile;

    for (auto& position : profileCrossfade)
        position = 1.0f;

    for (auto& meter : trackMeterDb)
        meter = -100.0f;

    for (auto& ramp : trackDriveGain)
        ramp.setCurrentAndTargetValue (1.0f);

    outputDriveGain.setCurrentAndTargetValue (1.0f);

    for (auto& drive : pending.trackDriveDb)
        drive.store (0.0f, std::memory_order_relaxed);
}

TapeMachine::~TapeMachine() = default;

void TapeMachine::prepare (double newSampleRate)
{
    applyPendingChanges();

    // A rate that is not a positive number runs the machine at 44100 Hz.
    sampleRate = newSampleRate > 0.0 && std::isfinite (newSampleRate) ? newSampleRate : 44100.0;
    rateRatio = sampleRate / 44100.0;
    hissScale = 3.2e-5 * std::sqrt (rateRatio);

    for (int i = 0; i < 16; ++i)
    {
        auto& track = tracks[i];

        for (auto* filter : { &track.headBump, &track.hfLoss, &track.preEmphasis, &track.deEmphasis })
        {
            filter->sampleRate = sampleRate;
            filter->reset();
        }

        track.saturatorDcBlocker.prepare (sampleRate);
        track.outputDcBlocker.prepare (sampleRate);
        track.saturator.reset();

        designTrackFilters (i);

        track.hissGenerator.seed (((uint64_t) i * 4660 + 0xABCD0000ull) ^ unit.serial);

        prepareRamp (trackDriveGain[i], sampleRate, dbToGain (trackDriveDb[i]));
        profileCrossfade[i] = 1.0f;
    }

    profileCrossfadeStep = (float) (1.0 / std::max (sampleRate * 0.03, 1.0));
    previousProfile = profile;
    outputGain = std::exp (profile.outputGainDb * naturalLogOfTenOverTwenty);
    previousOutputGain = outputGain;

    const double bellHz = std::min (70.0, 0.49 * sampleRate);

    for (auto& pair : outputPairs)
    {
        pair.dcLeft.prepare (sampleRate);
        pair.dcRight.prepare (sampleRate);

        for (auto* bell : { &pair.bellLeft, &pair.bellRight })
        {
            bell->sampleRate = sampleRate;
            bell->reset();
            bell->design (SvfType::Bell, bellHz, 0.6, 3.5);
        }
    }

    prepareRamp (outputDriveGain, sampleRate, dbToGain (outputDriveDb));

    crosstalkScratch.assign (16, 0.0);
    delaysFilled = 0;
}

//==============================================================================
void TapeMachine::publishChanges (bool speedChanged) noexcept
{
    // Single writer: the thread of the setters.
    pending.sequence.beginWrite();

    if (speedChanged)
        pending.speedChanges.store (pending.speedChanges.load (std::memory_order_relaxed) + 1,
                                    std::memory_order_relaxed);

    pending.speedIndex.store (speedIndex, std::memory_order_relaxed);
    pending.quality.store (quality, std::memory_order_relaxed);

    for (int i = 0; i < 16; ++i)
        pending.trackDriveDb[i].store (trackDriveDb[i], std::memory_order_relaxed);

    pending.outputDriveDb.store (outputDriveDb, std::memory_order_relaxed);
    pending.sequence.endWrite();
}

void TapeMachine::applyPendingChanges() noexcept
{
    // The audio thread never waits: a change caught half-written is left
    // whole for the next block.
    uint32_t speedChanges = 0;
    int32_t newSpeedIndex = 1, newQuality = TapeQuality::Studio;
    float newTrackDriveDb[16] {};
    float newOutputDriveDb = 0.0f;

    const bool changed = pending.sequence.takeIfChanged (appliedSequence, [&]
    {
        speedChanges = pending.speedChanges.load (std::memory_order_relaxed);
        newSpeedIndex = pending.speedIndex.load (std::memory_order_relaxed);
        newQuality = pending.quality.load (std::memory_order_relaxed);

        for (int i = 0; i < 16; ++i)
            newTrackDriveDb[i] = pending.trackDriveDb[i].load (std::memory_order_relaxed);

        newOutputDriveDb = pending.outputDriveDb.load (std::memory_order_relaxed);
    });

    if (! changed)
        return;

    if (speedChanges != appliedSpeedChanges)
    {
        appliedSpeedChanges = speedChanges;
        applySpeed (newSpeedIndex);
    }

    if ((processingQuality >= 1) != (newQuality >= 1))
        for (auto& track : tracks)
            track.saturator.reset();

    processingQuality = newQuality;

    // A ramp already heading for its value is left alone.
    for (int i = 0; i < 16; ++i)
        trackDriveGain[i].setTargetValue (dbToGain (newTrackDriveDb[i]));

    outputDriveGain.setTargetValue (dbToGain (newOutputDriveDb));
}

void TapeMachine::applySpeed (int newSpeedIndex) noexcept
{
    previousProfile = profile;
    previousOutputGain = outputGain;

    profile = TapeSpeedProfile::forSpeed (std::clamp (newSpeedIndex, 0, 2));
    outputGain = std::exp (profile.outputGainDb * naturalLogOfTenOverTwenty);

    for (int i = 0; i < 16; ++i)
    {
        designTrackFilters (i);
        profileCrossfade[i] = 0.0f;
    }
}

//==============================================================================
void TapeMachine::setQuality (int newQuality) noexcept
{
    quality = newQuality;
    publishChanges (false);
}

void TapeMachine::setActive (bool shouldRun) noexcept
{
    running = shouldRun;
}

void TapeMachine::setSpeed (int newSpeedIndex) noexcept
{
    speedIndex = std::clamp (newSpeedIndex, 0, 2);
    publishChanges (true);
}

void TapeMachine::selectDriveBank (bool busMode) noexcept
{
    const int bank = busMode ? 1 : 0;

    if (bank == activeDriveBank)
        return;

    for (int i = 0; i < 16; ++i)
        bankTrackDriveDb[activeDriveBank][i] = trackDriveDb[i];

    bankOutputDriveDb[activeDriveBank] = outputDriveDb;
    activeDriveBank = bank;

    for (int i = 0; i < 16; ++i)
        trackDriveDb[i] = bankTrackDriveDb[bank][i];

    outputDriveDb = bankOutputDriveDb[bank];
    publishChanges (false);
}

void TapeMachine::setTrackDriveDb (int trackIndex, float driveDb) noexcept
{
    setBankTrackDriveDb (activeDriveBank, trackIndex, driveDb);
}

void TapeMachine::setOutputDriveDb (float driveDb) noexcept
{
    setBankOutputDriveDb (activeDriveBank, driveDb);
}

void TapeMachine::setBankTrackDriveDb (int bank, int trackIndex, float driveDb) noexcept
{
    // A drive that is not a number has no place in the range: keep the old one.
    if (bank < 0 || bank > 1 || trackIndex < 0 || trackIndex >= 16 || std::isnan (driveDb))
        return;

    const float v = driveDb < -24.0f ? -24.0f : std::min (24.0f, driveDb);
    bankTrackDriveDb[bank][trackIndex] = v;

    if (bank == activeDriveBank)
    {
        trackDriveDb[trackIndex] = v;
        publishChanges (false);
    }
}

void TapeMachine::setBankOutputDriveDb (int bank, float driveDb) noexcept
{
    if (bank < 0 || bank > 1 || std::isnan (driveDb))
        return;

    const float v = driveDb < -24.0f ? -24.0f : std::min (18.0f, driveDb);
    bankOutputDriveDb[bank] = v;

    if (bank == activeDriveBank)
    {
        outputDriveDb = v;
        publishChanges (false);
    }
}

//==============================================================================
bool TapeMachine::DelayKey::operator== (const DelayKey& o) const noexcept
{
    return wowPhase == o.wowPhase && flutterPhase == o.flutterPhase && sampleRate == o.sampleRate
        && rateRatio == o.rateRatio && wowScale == o.wowScale && flutterScale == o.flutterScale
        && wowDepth == o.wowDepth && flutterDepth == o.flutterDepth;
}

double TapeMachine::wowFlutterDelayAt (int i) const noexcept
{
    const auto& machineTolerance = unit.track[0];

    const double flutter = (std::sin (37.6991118 / sampleRate * i + flutterPhase) + 1.0) * 0.5 * 3.0 * rateRatio
                         * machineTolerance.flutterScale * profile.flutterDepth;
    const double wow = (std::sin (3.14159265 / sampleRate * i + wowPhase) + 1.0) * 0.5 * 6.0 * rateRatio
                     * machineTolerance.wowScale * profile.wowDepth;

    return std::min (60.0, flutter + wow);
}

const double* TapeMachine::wowFlutterDelays (int numSamples) noexcept
{
    // Every track of a block moves with the same wow and flutter: the first
    // track computes the delays, the others read them.
    const DelayKey key { wowPhase, flutterPhase, sampleRate, rateRatio,
                         unit.track[0].wowScale, unit.track[0].flutterScale,
                         profile.wowDepth, profile.flutterDepth };

    if (! (key == delayKey))
    {
        delayKey = key;
        delaysFilled = 0;
    }

    const int needed = std::min (numSamples, delayTableSize);

    for (; delaysFilled < needed; ++delaysFilled)
        delays[delaysFilled] = wowFlutterDelayAt (delaysFilled);

    return delays;
}

namespace
{
    double blend (double a, double b, double x) noexcept { return (1.0 - x) * a + x * b; }

    /** What the whole machine holds still for a block of the track chains. */
    struct ChainBlock
    {
        double attack, release, hissCoefficient, hissScale, hissLevel;
        const double* delayTable;   // the shared wow and flutter delays
        TapeSpeedProfile from, to;
        double fromGain, toGain;
        float crossfadeStep;
        bool antiAliased;
    };

    /** Where the lanes of a block come from and go to. */
    struct ChainTracks
    {
        const TapeMachine& machine;
        TapeTrack* tracks;
        juce::SmoothedValue<float>* driveRamps;
        float* const* samples;
        const int* lane;            // the track in each lane
        int numLanes, lanes;        // tracks, and lanes with the padding
    };

    /** Hysteresis: each sample takes one step towards the anhysteretic
        (Langevin) curve. A recursion through tanh per sample, so the tracks
        run side by side in the lanes, sample by sample: `lanes` of them (a
        multiple of four) in every row of tapeLanes entries. */
    ZORV_LANE_INLINE void hysteresisLanes (const double* input, double* magnetisationOut, double* magnetisation,
                                           double* previousInput, int count, int lanes) noexcept
    {
        for (int i = 0; i < count; ++i)
        {
            const double* in = input + i * tapeLanes;
            double* out = magnetisationOut + i * tapeLanes;

            for (int j = 0; j < lanes; ++j)
            {
                const double f = in[j];
                const double He = f + 0.05 * magnetisation[j];
                const double K = He / 0.8;
                const double curve = 1.8 * (1.0 / FastMathLanes::tanh (K) - 0.8 / He);
                const double Man = std::abs (K) < 0.001 ? He * 1.8 / (3.0 * 0.8) : curve;
                const double dx = f - previousInput[j];
                previousInput[j] = f;
                const double delta = dx >= 0.0 ? 1.0 : -1.0;
                const double M = magnetisation[j];
                const double stepped = M + 0.15 * (Man - M) / (0.7 * delta - 0.05 * (Man - M)) * (dx + 1e-12);

                // std::clamp (stepped, -1.8, 1.8), NaN included.
                const double clamped = stepped < -1.8 ? -1.8 : (1.8 < stepped ? 1.8 : stepped);
                magnetisation[j] = clamped;
                out[j] = clamped;
            }
        }
    }

    /** Record: drive, pre-emphasis, level-dependent saturation, de-emphasis,
        then the hysteresis, for every lane over one stretch. */
    ZORV_LANE_INLINE void recordLanes (TapeChainLanes& s, const ChainBlock& k, const ChainTracks& c,
                                       int start, int count) noexcept
    {
        const int lanes = c.lanes;

        // The profile crossfade of every sample: the record and playback
        // sides both read it.
        for (int i = 0; i < count; ++i)
        {
            double* const row = s.crossfadeAt + i * lanes;

            for (int j = 0; j < lanes; ++j)
            {
                const float x = s.crossfade[j];
                const float moved = std::min (x + k.crossfadeStep, 1.0f);
                s.crossfade[j] = x < 1.0f ? moved : x;
                row[j] = (double) s.crossfade[j];
            }
        }

        // Each track's drive times its input: the drive ramp steps one track
        // at a time, and a sample that is not a finite number is taken as
        // silence, so that it cannot leave the track's state unusable.
        for (int j = 0; j < c.numLanes; ++j)
        {
            auto& ramp = c.driveRamps[c.lane[j]];
            const float* input = c.samples[c.lane[j]] + start;

            if (ramp.isSmoothing())
            {
                // The ramp is copied so that the compiler need not reload it
                // around every store.
                auto drive = ramp;

                for (int i = 0; i < count; ++i)
                {
                    const float x = std::isfinite (input[i]) ? input[i] : 0.0f;
                    s.driven[i * lanes + j] = (double) drive.getNextValue() * (double) x;
                }

                ramp = drive;
            }
            else
            {
                const double steadyDrive = ramp.getTargetValue();

                for (int i = 0; i < count; ++i)
                {
                    const float x = std::isfinite (input[i]) ? input[i] : 0.0f;
                    s.driven[i * lanes + j] = steadyDrive * (double) x;
                }
            }
        }

        for (int j = c.numLanes; j < lanes; ++j)
            for (int i = 0; i < count; ++i)
                s.driven[i * lanes + j] = 0.0;

        for (int i = 0; i < count; ++i)
        {
            const int r = i * lanes;

            for (int j = 0; j < lanes; j += 4)
            {
                const Lanes4 x = load4 (s.crossfadeAt + r + j);
                const Lanes4 saturation = (1.0 - x) * k.from.saturation + x * k.to.saturation;
                const Lanes4 u = load4 (s.driven + r + j);
                const Lanes4 magnitudeU = abs4 (u);
                const Lanes4 peak = load4 (s.peak + j);
                store4 (s.peak + j, peak < magnitudeU ? magnitudeU : peak);   // std::max

                const Lanes4 e = s.preEmphasis.step4 (j, u);
                const Lanes4 magnitude = abs4 (e);
                const Lanes4 envelope = load4 (s.envelope + j);
                const Lanes4 coefficient = magnitude > envelope ? broadcast4 (k.attack) : broadcast4 (k.release);
                const Lanes4 newEnvelope = envelope + (magnitude - envelope) * coefficient;
                store4 (s.envelope + j, newEnvelope);

                const Lanes4 envelopeSum = newEnvelope + 1e-9;
                const Lanes4 D = 1.8 * saturation * (envelopeSum * envelopeSum) + 0.2 * saturation + 1.0;
                store4 (s.driven + r + j, (load4 (s.bias + j) + e) * D);
                store4 (s.driveFactor + r + j, D);
            }
        }

        // What feeds the saturators depends on the input alone: their
        // transcendental work runs over whole stretches in SIMD lanes. The
        // anti-aliased one carries each track's last sample on.
        if (k.antiAliased)
        {
            AdaaAsymmetricState* saturators[tapeLanes] {};

            for (int j = 0; j < c.numLanes; ++j)
                saturators[j] = &c.tracks[c.lane[j]].saturator;

            adaaAsymmetricTanhRows (saturators, s.driven, lanes, count);
        }
        else
        {
            asymmetricTanh (s.driven, count * lanes);
        }

        for (int i = 0; i < count; ++i)
        {
            const int r = i * lanes;

            for (int j = 0; j < lanes; ++j)
            {
                const double y = s.saturatorDc.step (j, s.driven[r + j] / s.driveFactor[r + j]);
                s.hysteresisInput[i * tapeLanes + j] = s.deEmphasis.step (j, y);
            }
        }

        hysteresisLanes (s.hysteresisInput, s.hysteresisOutput, s.magnetisation, s.previousInput, count, lanes);
    }

    /** Where a Catmull-Rom read behind write position `writeIndex` falls,
        `delay` samples back: the four taps' positions and the fraction
        between the middle two. Taps that lie beyond the newest sample (a
        delay below two samples) have not been written yet: the newest
        sample (at the write position) stands in for them. */
    struct RingRead
    {
        int tap[4];
        double t;

        ZORV_LANE_INLINE RingRead (int writeIndex, double delay) noexcept
        {
            double p = writeIndex - delay;

            if (p < 0.0)
                p += 64.0;

            const int n = (int) p;
            t = p - n;

            const int age = (writeIndex - n) & 63;
            tap[0] = (n - 1) & 63;
            tap[1] = n & 63;
            tap[2] = age >= 1 ? (n + 1) & 63 : writeIndex;
            tap[3] = age >= 2 ? (n + 2) & 63 : writeIndex;
        }
    };

    /** The Catmull-Rom curve through four taps at fraction t. */
    template <typename Value>
    ZORV_LANE_INLINE Value catmullRom (Value p0, Value p1, Value p2, Value p3, double t) noexcept
    {
        return (((1.5 * (p1 - p2) + 0.5 * (p3 - p0)) * t
                 + (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3)) * t
                + 0.5 * (p2 - p0)) * t + p1;
    }

    /** One track's ring over a stretch: each sample written at the write
        position, then read back behind it into lane j's clipper input. */
    ZORV_LANE_INLINE void readRing (TapeChainLanes& s, TapeTrack& track, int j, int lanes,
                                    const double* delays, int count) noexcept
    {
        int writeIndex = track.writeIndex & 63;
        double* const ring = track.delayLine;

        for (int i = 0; i < count; ++i)
        {
            ring[writeIndex] = s.hiss[i * lanes + j];
            const RingRead read (writeIndex, delays[i]);
            writeIndex = (writeIndex + 1) & 63;
            s.clipped[i * lanes + j] = catmullRom (ring[read.tap[0]], ring[read.tap[1]],
                                                   ring[read.tap[2]], ring[read.tap[3]], read.t);
        }

        track.writeIndex = writeIndex;
    }

    /** Whether every track's ring stands at the same write position. */
    ZORV_LANE_INLINE bool ringsInStep (const ChainTracks& c) noexcept
    {
        if (c.numLanes < 1)
            return false;

        const int first = c.tracks[c.lane[0]].writeIndex & 63;

        for (int j = 1; j < c.numLanes; ++j)
            if ((c.tracks[c.lane[j]].writeIndex & 63) != first)
                return false;

        return true;
    }

    /** The rings of every lane into the lanes' rows (the padding lanes'
        rings are silent), at one write position. */
    ZORV_LANE_INLINE void loadRings (TapeChainLanes& s, const ChainTracks& c) noexcept
    {
        constexpr int width = TapeChainLanes::width;

        for (int j = 0; j < c.numLanes; ++j)
        {
            const double* ring = c.tracks[c.lane[j]].delayLine;

            for (int p = 0; p < 64; ++p)
                s.rings[p * width + j] = ring[p];
        }

        for (int j = c.numLanes; j < c.lanes; ++j)
            for (int p = 0; p < 64; ++p)
                s.rings[p * width + j] = 0.0;
    }

    /** The lanes' rows back into the tracks' rings. */
    ZORV_LANE_INLINE void storeRings (const TapeChainLanes& s, const ChainTracks& c) noexcept
    {
        constexpr int width = TapeChainLanes::width;

        for (int j = 0; j < c.numLanes; ++j)
        {
            double* ring = c.tracks[c.lane[j]].delayLine;

            for (int p = 0; p < 64; ++p)
                ring[p] = s.rings[p * width + j];
        }
    }

    /** readRing() for every track at once, their rings at one write
        position and laid out in the lanes' rows (loadRings): the read
        positions worked out once a sample, the curve four tracks at a time
        on whole rows. The padding lanes' results are cleared after. */
    ZORV_LANE_INLINE void readRingsInStep (TapeChainLanes& s, const ChainTracks& c, const double* delays,
                                           int count) noexcept
    {
        constexpr int width = TapeChainLanes::width;
        const int lanes = c.lanes;
        double* const rings = s.rings;
        int writeIndex = c.tracks[c.lane[0]].writeIndex & 63;

        for (int i = 0; i < count; ++i)
        {
            for (int j = 0; j < lanes; ++j)
                rings[writeIndex * width + j] = s.hiss[i * lanes + j];

            const RingRead read (writeIndex, delays[i]);
            writeIndex = (writeIndex + 1) & 63;

            for (int j = 0; j < lanes; j += 4)
                store4 (s.clipped + i * lanes + j, catmullRom (load4 (rings + read.tap[0] * width + j),
                                                               load4 (rings + read.tap[1] * width + j),
                                                               load4 (rings + read.tap[2] * width + j),
                                                               load4 (rings + read.tap[3] * width + j),
                                                               read.t));
        }

        for (int j = 0; j < c.numLanes; ++j)
            c.tracks[c.lane[j]].writeIndex = writeIndex;
    }

    /** Playback: the hysteresis share, head bump and HF loss, the hiss of
        the tape, the wow and flutter delay and the output stage, for every
        lane over one stretch. `delays` holds the wow and flutter delay of
        every sample of the stretch. */
    ZORV_LANE_INLINE void playbackLanes (TapeChainLanes& s, const ChainBlock& k, const ChainTracks& c,
                                         const double* delays, bool ringsLoaded, int start, int count) noexcept
    {
        const int lanes = c.lanes;

        // The hiss generators side by side: their words do not depend on
        // the sound. A padding lane's generator is all zeros and gives
        // silence.
        {
            uint64_t s0[tapeLanes] {}, s1[tapeLanes] {}, s2[tapeLanes] {}, s3[tapeLanes] {};

            for (int j = 0; j < c.numLanes; ++j)
            {
                const Xoshiro256& generator = c.tracks[c.lane[j]].hissGenerator;
                s0[j] = generator.s0; s1[j] = generator.s1; s2[j] = generator.s2; s3[j] = generator.s3;
            }

            for (int i = 0; i < count; ++i)
            {
                double* const row = s.hiss + i * lanes;

                for (int j = 0; j < lanes; ++j)
                {
                    // Xoshiro256::next()
                    const uint64_t sum = s0[j] + s3[j];
                    const uint64_t result = ((sum << 23) | (sum >> 41)) + s0[j];
                    const uint64_t t = s1[j] << 17;
                    s2[j] ^= s0[j];
                    s3[j] ^= s1[j];
                    s1[j] ^= s2[j];
                    s0[j] ^= s3[j];
                    s2[j] ^= t;
                    s3[j] = (s3[j] << 45) | (s3[j] >> 19);
                    row[j] = (double) (int64_t) result * 0x1.0p-63;
                }
            }

            for (int j = 0; j < c.numLanes; ++j)
            {
                Xoshiro256& generator = c.tracks[c.lane[j]].hissGenerator;
                generator.s0 = s0[j]; generator.s1 = s1[j]; generator.s2 = s2[j]; generator.s3 = s3[j];
            }
        }

        // Playback head: bump and HF loss, then the hiss of the tape.
        for (int i = 0; i < count; ++i)
        {
            const int r = i * lanes;

            for (int j = 0; j < lanes; j += 4)
            {
                const Lanes4 x = load4 (s.crossfadeAt + r + j);
                const Lanes4 hysteresisShare = (1.0 - x) * k.from.hysteresisMix + x * k.to.hysteresisMix;
                const Lanes4 f = load4 (s.hysteresisInput + i * tapeLanes + j);
                const Lanes4 m = (1.0 - hysteresisShare) * f + hysteresisShare * load4 (s.hysteresisOutput + i * tapeLanes + j);
                const Lanes4 l = s.hfLoss.step4 (j, s.headBump.step4 (j, m));

                const Lanes4 noise = load4 (s.hiss + r + j);
                const Lanes4 before = load4 (s.hissLowpass + j);
                const Lanes4 lowpass = before + (noise - before) * k.hissCoefficient;
                store4 (s.hissLowpass + j, lowpass);
                store4 (s.hiss + r + j, l + (noise - lowpass) * k.hissScale * load4 (s.hissTrim + j) * k.hissLevel);
            }
        }

        // Wow and flutter: a Catmull-Rom read behind the sample just written
        // (each ring has its own write position; nothing read feeds back).
        // Where every ring stands at the same write position, as they do
        // when they run together, the read positions are shared and the
        // tracks are read four at a time from the lanes' rows (the rings
        // are loaded for the block); otherwise one track at a time.
        if (ringsLoaded)
            readRingsInStep (s, c, delays, count);
        else
            for (int j = 0; j < c.numLanes; ++j)
                readRing (s, c.tracks[c.lane[j]], j, lanes, delays, count);

        for (int j = c.numLanes; j < lanes; ++j)
            for (int i = 0; i < count; ++i)
                s.clipped[i * lanes + j] = 0.0;

        // Output stage: a level-dependent squeeze around a soft clipper.
        for (int r = 0; r < count * lanes; ++r)
        {
            const double squeeze = blend (k.from.outputSqueeze, k.to.outputSqueeze, s.crossfadeAt[r]);
            const double z = s.clipped[r];
            const double S = 1.0 + 0.5 * squeeze * std::max (std::abs (z) - 0.3, 0.0);
            s.clipped[r] = z * S;
            s.squeezeFactor[r] = S;
        }

        asymmetricTanh (s.clipped, count * lanes);

        for (int i = 0; i < count; ++i)
        {
            const int r = i * lanes;

            for (int j = 0; j < lanes; ++j)
            {
                const double gain = blend (k.fromGain, k.toGain, s.crossfadeAt[r + j]);
                const double o = s.outputDc.step (j, s.clipped[r + j] / s.squeezeFactor[r + j]);
                const float out = (float) (o * s.trim[j] * gain);
                const bool finite = std::isfinite (out);
                s.nonFinite[j] |= finite ? 0 : 1;
                s.output[r + j] = finite ? out : 0.0f;
            }
        }

        for (int j = 0; j < c.numLanes; ++j)
        {
            float* const output = c.samples[c.lane[j]] + start;

            for (int i = 0; i < count; ++i)
                output[i] = s.output[i * lanes + j];
        }
    }

    /** Every stretch of a block through the lanes. */
    ZORV_LANE_INLINE void chainLanes (TapeChainLanes& s, const ChainBlock& k, const ChainTracks& c,
                                      int numSamples) noexcept
    {
        // The rings stay in step over the block: every lane moves on by
        // each stretch.
        const bool ringsLoaded = ringsInStep (c);

        if (ringsLoaded)
            loadRings (s, c);

        for (int start = 0; start < numSamples; start += chainStretch)
        {
            const int count = std::min (chainStretch, numSamples - start);

            // Every track moves with the same wow and flutter; a block longer
            // than the shared table works out the delays past it here.
            const double* stretchDelays = k.delayTable + std::min (start, (int) TapeMachine::delayTableSize);
            double pastTable[chainStretch];

            if (start + count > TapeMachine::delayTableSize)
            {
                for (int i = 0; i < count; ++i)
                    pastTable[i] = start + i < TapeMachine::delayTableSize ? k.delayTable[start + i]
                                                                           : c.machine.wowFlutterDelayAt (start + i);

                stretchDelays = pastTable;
            }

            recordLanes (s, k, c, start, count);
            playbackLanes (s, k, c, stretchDelays, ringsLoaded, start, count);
        }

        if (ringsLoaded)
            storeRings (s, c);
    }

    void runChainLanes (TapeChainLanes& s, const ChainBlock& k, const ChainTracks& c, int numSamples) noexcept
    {
        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { chainLanes (s, k, c, numSamples); });
    }
}

bool TapeMachine::processTrack (int trackIndex, float* samples, int numSamples) noexcept
{
    if (! running || trackIndex < 0 || trackIndex >= 16 || samples == nullptr)
        return true;

    float* channels[16] {};
    bool active[16] {};
    bool finite[16];
    channels[trackIndex] = samples;
    active[trackIndex] = true;

    processTracks (channels, active, finite, numSamples);
    return finite[trackIndex];
}

int TapeMachine::startTracks (float* const* samples, const bool* active, bool* finite, int numSamples,
                              TrackLanes& lanes) noexcept
{
    if (finite != nullptr)
        std::fill (finite, finite + 16, true);

    lanes.numLanes = 0;

    if (! running || samples == nullptr || active == nullptr)
        return 0;

    for (int t = 0; t < 16; ++t)
        if (active[t] && samples[t] != nullptr)
            lanes.lane[lanes.numLanes++] = t;

    if (lanes.numLanes == 0)
        return 0;

    lanes.samples = samples;
    lanes.finite = finite;
    lanes.numSamples = numSamples;
    lanes.delays = wowFlutterDelays (numSamples);
    return (lanes.numLanes + 3) / 4;
}

void TapeMachine::processTracks (float* const* samples, const bool* active, bool* finite, int numSamples) noexcept
{
    TrackLanes lanes;

    if (startTracks (samples, active, finite, numSamples, lanes) > 0)
        runTrackLanes (lanes, lanes.lane, lanes.numLanes, *chainLanes[0]);
}

void TapeMachine::runTrackGroup (const TrackLanes& lanes, int group) noexcept
{
    const int first = 4 * group;
    runTrackLanes (lanes, lanes.lane + first, std::min (4, lanes.numLanes - first), *chainLanes[group]);
}

void TapeMachine::runTrackLanes (const TrackLanes& block, const int* lane, int numLanes, TapeChainLanes& s) noexcept
{
    float* const* samples = block.samples;
    bool* finite = block.finite;
    const int numSamples = block.numSamples;

    const ChainBlock k { 1.0 - std::exp (-1.0 / (sampleRate * 0.002)),
                         1.0 - std::exp (-1.0 / (sampleRate * 0.05)),
                         1.0 - std::exp (-3141.59265 / sampleRate),
                         hissScale,
                         profile.hissLevel,
                         block.delays,
                         previousProfile, profile,
                         previousOutputGain, outputGain,
                         profileCrossfadeStep,
                         processingQuality >= 1 };

    // The lanes come in fours; the lanes past the last track run on
    // silence with every coefficient 0, and are thrown away.
    const int lanes = (numLanes + 3) & ~3;

    for (int j = 0; j < numLanes; ++j)
    {
        const int t = lane[j];
        auto& track = tracks[t];
        const auto& tolerance = unit.track[t];

        track.saturator.drivePos = 0.92;
        track.saturator.driveNeg = 1.08;

        // The head bump and HF loss follow the profile and the tolerances; both
        // hold still for a block, so one design serves every sample of it.
        track.headBump.design (SvfType::Bell,
                               profile.headBumpHz * tolerance.bumpFrequencyScale,
                               profile.headBumpQ,
                               profile.headBumpDb + 0.3 * tolerance.bumpGainOffset);
        track.hfLoss.design (SvfType::LowPass, profile.hfLossHz * tolerance.hfCutoffScale, 0.707, 0.0);

        s.preEmphasis.load (j, track.preEmphasis);
        s.deEmphasis.load (j, track.deEmphasis);
        s.headBump.load (j, track.headBump);
        s.hfLoss.load (j, track.hfLoss);
        s.saturatorDc.load (j, track.saturatorDcBlocker);
        s.outputDc.load (j, track.outputDcBlocker);
        s.envelope[j] = track.envelope;
        s.hissLowpass[j] = track.hissLowpass;
        s.magnetisation[j] = track.magnetisation;
        s.previousInput[j] = track.previousInput;
        s.peak[j] = 0.0;
        s.bias[j] = 0.08 * tolerance.biasOffset;
        s.trim[j] = std::exp (tolerance.outputTrimDb * naturalLogOfTenOverTwenty);
        s.hissTrim[j] = tolerance.hissTrim;
        s.crossfade[j] = profileCrossfade[t];
        s.nonFinite[j] = 0;
    }

    for (int j = numLanes; j < lanes; ++j)
    {
        for (auto* filter : { &s.preEmphasis, &s.deEmphasis, &s.headBump, &s.hfLoss })
            filter->clear (j);

        s.saturatorDc.clear (j);
        s.outputDc.clear (j);
        s.envelope[j] = s.hissLowpass[j] = s.magnetisation[j] = s.previousInput[j] = s.peak[j] = 0.0;
        s.bias[j] = s.trim[j] = s.hissTrim[j] = 0.0;
        s.crossfade[j] = 1.0f;
        s.nonFinite[j] = 0;
    }

    runChainLanes (s, k, { *this, tracks, trackDriveGain, samples, lane, numLanes, lanes }, numSamples);

    for (int j = 0; j < numLanes; ++j)
    {
        const int t = lane[j];
        auto& track = tracks[t];

        s.preEmphasis.store (j, track.preEmphasis);
        s.deEmphasis.store (j, track.deEmphasis);
        s.headBump.store (j, track.headBump);
        s.hfLoss.store (j, track.hfLoss);
        s.saturatorDc.store (j, track.saturatorDcBlocker);
        s.outputDc.store (j, track.outputDcBlocker);
        track.envelope = s.envelope[j];
        track.hissLowpass = s.hissLowpass[j];
        track.magnetisation = s.magnetisation[j];
        track.previousInput = s.previousInput[j];
        profileCrossfade[t] = s.crossfade[j];
        trackMeterDb[t] = s.peak[j] > 0.0 ? (float) (20.0 * std::log10 (s.peak[j])) : -100.0f;

        if (finite != nullptr)
            finite[t] = s.nonFinite[j] == 0;
    }
}

namespace
{
    /** One track's bleed from its neighbours over a stretch, in place: the
        sum starts at 0 and takes the previous neighbour, then the next, as
        far as the track has them. */
    template <bool hasPrevious, bool hasNext>
    void crosstalkStretch (float* x, const double* previous, const double* next,
                           double previousGain, double nextGain, int count) noexcept
    {
        for (int j = 0; j < count; ++j)
        {
            double sum = 0.0;

            if (hasPrevious)
                sum += previous[j] * previousGain;

            if (hasNext)
                sum += next[j] * nextGain;

            float bleed = (float) sum;
            bleed = std::isfinite (bleed) ? bleed : 0.0f;

            const float result = x[j] + bleed;
            x[j] = std::isfinite (result) ? result : 0.0f;
        }
    }
}

void TapeMachine::applyCrosstalk (float* const* channels, const bool* active, int numSamples) noexcept
{
    if (! running || numSamples <= 0 || channels == nullptr || active == nullptr || crosstalkScratch.size() < 16)
        return;

    // The gains each active track takes from its neighbours; an inactive
    // neighbour gives nothing.
    double fromPrevious[16], fromNext[16];

    for (int t = 0; t < 16; ++t)
    {
        fromPrevious[t] = t > 0 && active[t - 1] ? unit.track[t].crosstalkFromPrevious : 0.0;
        fromNext[t] = t < 15 && active[t + 1] ? unit.track[t].crosstalkFromNext : 0.0;
    }

    // Every input is read before any is changed: a stretch of each track
    // is copied first (an inactive track gives silence), then each active
    // track takes its bleed over the whole stretch.
    constexpr int stretch = 64;
    double before[16][stretch];

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int count = std::min (stretch, numSamples - start);

        for (int t = 0; t < 16; ++t)
        {
            if (active[t])
                for (int j = 0; j < count; ++j)
                    before[t][j] = (double) channels[t][start + j];
            else
                std::fill (before[t], before[t] + count, 0.0);
        }

        for (int t = 0; t < 16; ++t)
        {
            if (! active[t])
                continue;

            // The edge tracks have a neighbour on one side only.
            const double* previous = before[t > 0 ? t - 1 : t];
            const double* next = before[t < 15 ? t + 1 : t];
            const double previousGain = t > 0 ? fromPrevious[t] : 0.0;
            const double nextGain = t < 15 ? fromNext[t] : 0.0;
            float* const x = channels[t] + start;

            if (t > 0 && t < 15)
                crosstalkStretch<true, true> (x, previous, next, previousGain, nextGain, count);
            else if (t > 0)
                crosstalkStretch<true, false> (x, previous, next, previousGain, nextGain, count);
            else
                crosstalkStretch<false, true> (x, previous, next, previousGain, nextGain, count);
        }
    }
}

namespace
{
    /** The output electronics of the eight pairs side by side: a lane per
        pair, the left sides in one set of rows and the right in another. A
        stretch's input is laid out in `left` and `right` (row i holds sample
        i of every pair), and its output is left there. */
    struct PairLanes
    {
        static constexpr int pairs = 8;
        static constexpr int stretch = 64;

        TapeChainLanes::Svf bellLeft, bellRight;
        TapeChainLanes::Dc dcLeft, dcRight;
        double envelopeLeft[pairs], envelopeRight[pairs], biasLeft[pairs], biasRight[pairs];
        double lastBellLeft[pairs], lastBellRight[pairs];

        double left[stretch * pairs], right[stretch * pairs];
        double envelopeLeftAt[stretch * pairs], envelopeRightAt[stretch * pairs];
    };

    ZORV_LANE_INLINE void pairLanes (PairLanes& s, double attack, double release, double slow, int count) noexcept
    {
        constexpr int pairs = PairLanes::pairs;

        for (int i = 0; i < count; ++i)
        {
            for (int p = 0; p < pairs; p += 4)
            {
                const int r = i * pairs + p;
                const Lanes4 l = load4 (s.left + r), right = load4 (s.right + r);

                const Lanes4 magnitudeLeft = abs4 (l), magnitudeRight = abs4 (right);
                Lanes4 envelopeLeft = load4 (s.envelopeLeft + p), envelopeRight = load4 (s.envelopeRight + p);
                envelopeLeft += (magnitudeLeft - envelopeLeft)
                              * (magnitudeLeft > envelopeLeft ? broadcast4 (attack) : broadcast4 (release));
                envelopeRight += (magnitudeRight - envelopeRight)
                               * (magnitudeRight > envelopeRight ? broadcast4 (attack) : broadcast4 (release));

                Lanes4 biasLeft = load4 (s.biasLeft + p), biasRight = load4 (s.biasRight + p);
                biasLeft += (envelopeLeft * envelopeLeft * l * 0.06 - biasLeft) * slow;
                biasRight += (envelopeRight * envelopeRight * right * 0.06 - biasRight) * slow;

                store4 (s.left + r, l + biasLeft);
                store4 (s.right + r, right + biasRight);
                store4 (s.envelopeLeftAt + r, envelopeLeft);
                store4 (s.envelopeRightAt + r, envelopeRight);
                store4 (s.envelopeLeft + p, envelopeLeft);
                store4 (s.envelopeRight + p, envelopeRight);
                store4 (s.biasLeft + p, biasLeft);
                store4 (s.biasRight + p, biasRight);
            }
        }

        // What feeds the saturators depends on the input alone: their tanh
        // runs over the stretch in SIMD lanes between the passes.
        asymmetricTanh (s.left, count * pairs, 0.7, 1.4);
        asymmetricTanh (s.right, count * pairs, 0.7, 1.4);

        for (int i = 0; i < count; ++i)
        {
            for (int p = 0; p < pairs; p += 4)
            {
                const int r = i * pairs + p;
                const Lanes4 envelopeLeft = load4 (s.envelopeLeftAt + r), envelopeRight = load4 (s.envelopeRightAt + r);
                Lanes4 yLeft = load4 (s.left + r), yRight = load4 (s.right + r);

                // Above an average envelope of 0.35 both sides are squeezed.
                const Lanes4 e = (envelopeLeft + envelopeRight) * 0.5;
                const Lanes4 squeeze = 1.0 / ((e - 0.35) * 1.2 + 1.0);
                yLeft = e > 0.35 ? yLeft * squeeze : yLeft;
                yRight = e > 0.35 ? yRight * squeeze : yRight;

                const Lanes4 bL = s.bellLeft.step4 (p, yLeft);
                const Lanes4 bR = s.bellRight.step4 (p, yRight);

                const Lanes4 outLeft = bL + 0.015 * envelopeRight * load4 (s.lastBellRight + p);
                const Lanes4 outRight = bR + 0.015 * envelopeLeft * load4 (s.lastBellLeft + p);
                store4 (s.lastBellLeft + p, bL);
                store4 (s.lastBellRight + p, bR);

                store4 (s.left + r, s.dcLeft.step4 (p, outLeft));
                store4 (s.right + r, s.dcRight.step4 (p, outRight));
            }
        }
    }

    void runPairLanes (PairLanes& s, double attack, double release, double slow, int count) noexcept
    {
        LaneDispatch::run ([&] () ZORV_LANE_KERNEL { pairLanes (s, attack, release, slow, count); });
    }

    /** The output meters' peaks: the largest magnitude of each side's sum
        over the block, the sum of every sample taken in track order
        (panned by the gains, or the pairs' sides where they are null).
        Eight samples' sums at a time side by side; a sum that is not a
        number is passed over, as std::max passes it over. */
    ZORV_LANE_INLINE void outputPeaks (const float* const* channels, const float* panLeft, const float* panRight,
                                       int numTracks, int numPairs, int n, double& peakLeft, double& peakRight) noexcept
    {
        constexpr int step = 8;
        double peaksLeft[step] {}, peaksRight[step] {};

        const auto sums = [&] (int j, int width, double* sumLeft, double* sumRight)
        {
            for (int w = 0; w < width; ++w)
                sumLeft[w] = sumRight[w] = 0.0;

            if (panLeft != nullptr)
            {
                for (int k = 0; k < numTracks; ++k)
                {
                    const double gainLeft = panLeft[k], gainRight = panRight[k];
                    const float* x = channels[k] + j;

                    for (int w = 0; w < width; ++w)
                    {
                        sumLeft[w] += gainLeft * x[w];
                        sumRight[w] += gainRight * x[w];
                    }
                }
            }
            else
            {
                for (int p = 0; p < numPairs; ++p)
                {
                    const float* left = channels[2 * p] + j;
                    const float* right = channels[2 * p + 1] + j;

                    for (int w = 0; w < width; ++w)
                    {
                        sumLeft[w] += left[w];
                        sumRight[w] += right[w];
                    }
                }
            }
        };

        int j = 0;

        for (; j + step <= n; j += step)
        {
            double sumLeft[step], sumRight[step];
            sums (j, step, sumLeft, sumRight);

            for (int w = 0; w < step; ++w)
            {
                peaksLeft[w] = std::max (peaksLeft[w], std::abs (sumLeft[w]));
                peaksRight[w] = std::max (peaksRight[w], std::abs (sumRight[w]));
            }
        }

        for (; j < n; ++j)
        {
            double sumLeft[1], sumRight[1];
            sums (j, 1, sumLeft, sumRight);
            peaksLeft[0] = std::max (peaksLeft[0], std::abs (sumLeft[0]));
            peaksRight[0] = std::max (peaksRight[0], std::abs (sumRight[0]));
        }

        for (int w = 0; w < step; ++w)
        {
            peakLeft = std::max (peakLeft, peaksLeft[w]);
            peakRight = std::max (peakRight, peaksRight[w]);
        }
    }
}

void TapeMachine::processOutputPairs (juce::AudioBuffer<float>& buffer, int numSamples,
                                      const float* panLeft, const float* panRight) noexcept
{
    if (! running)
        return;

    const int n = std::min (numSamples, buffer.getNumSamples());

    if (n <= 0)
    {
        outputMeterLeftDb = outputMeterRightDb = -100.0f;
        return;
    }

    const int numPairs = std::min (8, buffer.getNumChannels() / 2);
    const double attack = 1.0 - std::exp (-1.0 / (sampleRate * 0.003));
    const double release = 1.0 - std::exp (-1.0 / (sampleRate * 0.15));
    const double slow = 1.0 - std::exp (-1.0 / (sampleRate * 0.2));

    auto finiteOrZero = [] (float x) noexcept { return std::isfinite (x) ? x : 0.0f; };

    // Every pair's lane runs; a pair the buffer has no channels for runs on
    // silence and keeps its state.
    constexpr int pairs = PairLanes::pairs;
    PairLanes s;

    for (int p = 0; p < pairs; ++p)
    {
        const auto& pair = outputPairs[p];
        s.bellLeft.load (p, pair.bellLeft);
        s.bellRight.load (p, pair.bellRight);
        s.dcLeft.load (p, pair.dcLeft);
        s.dcRight.load (p, pair.dcRight);
        s.envelopeLeft[p] = pair.envelopeLeft;
        s.envelopeRight[p] = pair.envelopeRight;
        s.biasLeft[p] = pair.biasLeft;
        s.biasRight[p] = pair.biasRight;
        s.lastBellLeft[p] = pair.lastBellLeft;
        s.lastBellRight[p] = pair.lastBellRight;
    }

    for (int start = 0; start < n; start += PairLanes::stretch)
    {
        const int count = std::min (PairLanes::stretch, n - start);

        // The output drive steps once per sample and every pair takes the
        // same value for that sample. Non-finite samples are taken as
        // silence, so that the envelopes and biases stay usable.
        double driveGains[PairLanes::stretch];

        for (int i = 0; i < count; ++i)
            driveGains[i] = outputDriveGain.getNextValue();

        for (int p = 0; p < pairs; ++p)
        {
            const float* left = p < numPairs ? buffer.getReadPointer (2 * p, start) : nullptr;
            const float* right = p < numPairs ? buffer.getReadPointer (2 * p + 1, start) : nullptr;

            for (int i = 0; i < count; ++i)
            {
                s.left[i * pairs + p] = left != nullptr ? (double) finiteOrZero (left[i]) * driveGains[i] : 0.0;
                s.right[i * pairs + p] = right != nullptr ? (double) finiteOrZero (right[i]) * driveGains[i] : 0.0;
            }
        }

        runPairLanes (s, attack, release, slow, count);

        for (int p = 0; p < numPairs; ++p)
        {
            float* left = buffer.getWritePointer (2 * p, start);
            float* right = buffer.getWritePointer (2 * p + 1, start);

            for (int i = 0; i < count; ++i)
            {
                left[i] = finiteOrZero ((float) s.left[i * pairs + p]);
                right[i] = finiteOrZero ((float) s.right[i * pairs + p]);
            }
        }
    }

    for (int p = 0; p < numPairs; ++p)
    {
        auto& pair = outputPairs[p];
        s.bellLeft.store (p, pair.bellLeft);
        s.bellRight.store (p, pair.bellRight);
        s.dcLeft.store (p, pair.dcLeft);
        s.dcRight.store (p, pair.dcRight);
        pair.envelopeLeft = s.envelopeLeft[p];
        pair.envelopeRight = s.envelopeRight[p];
        pair.biasLeft = s.biasLeft[p];
        pair.biasRight = s.biasRight[p];
        pair.lastBellLeft = s.lastBellLeft[p];
        pair.lastBellRight = s.lastBellRight[p];
    }

    // Output meters: the louder moment of each side of the mix the tracks
    // make, panned as the block will pan them or as the pairs' sides.
    const bool panned = panLeft != nullptr && panRight != nullptr;
    const int numTracks = std::min (16, buffer.getNumChannels());
    const float* const* channels = buffer.getArrayOfReadPointers();
    double peakLeft = 0.0, peakRight = 0.0;

    LaneDispatch::run ([&] () ZORV_LANE_KERNEL
    {
        outputPeaks (channels, panned ? panLeft : nullptr, panned ? panRight : nullptr, numTracks, numPairs, n,
                     peakLeft, peakRight);
    });

    outputMeterLeftDb = peakLeft > 0.0 ? (float) (20.0 * std::log10 (peakLeft)) : -100.0f;
    outputMeterRightDb = peakRight > 0.0 ? (float) (20.0 * std::log10 (peakRight)) : -100.0f;
}

void TapeMachine::designTrackFilters (int trackIndex) noexcept
{
    const auto& tolerance = unit.track[std::clamp (trackIndex, 0, 15)];
    auto& track = tracks[std::clamp (trackIndex, 0, 15)];

    // The designs keep every frequency within 10 Hz .. 0.49 x sampleRate.
    track.headBump.design (SvfType::Bell,
                           profile.headBumpHz * tolerance.bumpFrequencyScale,
                           profile.headBumpQ,
                           profile.headBumpDb + 0.3 * tolerance.bumpGainOffset);
    track.hfLoss.design (SvfType::LowPass, profile.hfLossHz * tolerance.hfCutoffScale, 0.707, 0.0);
    track.preEmphasis.design (SvfType::HighShelf, profile.emphasisHz, 0.5, profile.emphasisDb);
    track.deEmphasis.design (SvfType::HighShelf, profile.emphasisHz, 0.5, -profile.emphasisDb);
}

void TapeMachine::resetTrack (int trackIndex) noexcept
{
    if (trackIndex < 0 || trackIndex >= 16)
        return;

    auto& track = tracks[trackIndex];
    track.headBump.reset();
    track.hfLoss.reset();
    track.preEmphasis.reset();
    track.deEmphasis.reset();
    track.saturatorDcBlocker.x1 = track.saturatorDcBlocker.y1 = 0.0;
    track.outputDcBlocker.x1 = track.outputDcBlocker.y1 = 0.0;
    track.saturator.reset();
    track.magnetisation = 0.0;
    track.previousInput = 0.0;
    std::fill (std::begin (track.delayLine), std::end (track.delayLine), 0.0);
    track.writeIndex = 0;
    track.hissLowpass = 0.0;
    track.envelope = 0.0;
}

void TapeMachine::reset() noexcept
{
    for (int t = 0; t < 16; ++t)
        resetTrack (t);

    for (auto& pair : outputPairs)
    {
        pair.envelopeLeft = pair.envelopeRight = 0.0;
        pair.biasLeft = pair.biasRight = 0.0;
        pair.lastBellLeft = pair.lastBellRight = 0.0;
        pair.dcLeft.x1 = pair.dcLeft.y1 = pair.dcRight.x1 = pair.dcRight.y1 = 0.0;
        pair.bellLeft.reset();
        pair.bellRight.reset();
    }

    for (auto& meter : trackMeterDb)
        meter = -100.0f;

    outputMeterLeftDb = outputMeterRightDb = -100.0f;
}

float TapeMachine::getTrackMeterDb (int trackIndex) const noexcept
{
    return trackIndex >= 0 && trackIndex < 16 ? trackMeterDb[trackIndex] : -100.0f;
}

void TapeMachine::setModulationPosition (double songSeconds) noexcept
{
    constexpr double twoPi = 6.283185307;

    // The turns of 0.5 Hz and 6 Hz since the song's start; only their
    // fractions matter, taken before the turn is scaled to radians.
    const auto phaseAt = [songSeconds] (double hz)
    {
        const double turns = hz * songSeconds;
        return twoPi * (turns - std::floor (turns));
    };

    if (std::isfinite (songSeconds))
    {
        wowPhase = phaseAt (0.5);
        flutterPhase = phaseAt (6.0);
    }
}

void TapeMachine::advanceModulationPhases (int numSamples) noexcept
{
    constexpr double twoPi = 6.283185307;

    wowPhase += 3.14159265 / sampleRate * numSamples;
    flutterPhase += 37.6991118 / sampleRate * numSamples;

    while (wowPhase > twoPi)
        wowPhase -= twoPi;

    while (flutterPhase > twoPi)
        flutterPhase -= twoPi;
}
