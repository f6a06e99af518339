#include "TapeMachine.h"
#include "FastMath.h"
#include "FastMathBlock.h"
#include "FastMathLanes.h"

#include <algorithm>
#include <cmath>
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
    void asymmetricTanh (double* x, int n, double up = 0.92, double down = 1.08) noexcept
    {
        double driven[chainStretch];

        for (int start = 0; start < n; start += chainStretch)
        {
            const int m = std::min (chainStretch, n - start);
            double* const y = x + start;

            for (int i = 0; i < m; ++i)
                driven[i] = y[i] >= 0.0 ? up * y[i] : down * y[i];

            FastMathBlock::tanh (driven, driven, m);

            for (int i = 0; i < m; ++i)
                y[i] = y[i] >= 0.0 ? driven[i] / up : driven[i] / down;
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
    // Single writer: the message thread.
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

//==============================================================================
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

    /** One track's part of a block: its constants, and what its stretches
        hand on to the next. */
    struct TrackBlock
    {
        double trim, bias, hissTrim;
        float crossfade;            // at the start of the next stretch
        double peak;
        bool allFinite;
    };

    /** Record: drive, pre-emphasis, level-dependent saturation, de-emphasis.
        Writes the hysteresis input of every sample of the stretch into
        `toHysteresis`, one sample every tapeLanes entries. */
    void recordStretch (TapeTrack& track, juce::SmoothedValue<float>& driveRamp, const ChainBlock& k,
                        TrackBlock& b, const float* input, int count, double* toHysteresis) noexcept
    {
        // The drive ramp is copied so that the compiler need not reload it
        // around every store.
        auto drive = driveRamp;
        const bool driveRamping = drive.isSmoothing();
        const double steadyDrive = drive.getTargetValue();

        float c = b.crossfade;
        double saturation = blend (k.from.saturation, k.to.saturation, c);

        SvfFilter preEmphasis = track.preEmphasis, deEmphasis = track.deEmphasis;
        DcBlocker saturatorDc = track.saturatorDcBlocker;
        double envelope = track.envelope;
        double peak = b.peak;

        double driven[chainStretch];        // the saturator's input, then its output
        double driveFactor[chainStretch];   // the level-dependent drive D

        for (int i = 0; i < count; ++i)
        {
            if (c < 1.0f)
            {
                c = std::min (c + k.crossfadeStep, 1.0f);
                saturation = blend (k.from.saturation, k.to.saturation, c);
            }

            // A sample that is not a finite number is taken as silence, so
            // that it cannot leave the track's state unusable.
            const float x = std::isfinite (input[i]) ? input[i] : 0.0f;
            const double u = (driveRamping ? (double) drive.getNextValue() : steadyDrive) * (double) x;
            peak = std::max (peak, std::abs (u));

            const double e = preEmphasis.processSample (u);
            const double magnitude = std::abs (e);
            envelope += (magnitude - envelope) * (magnitude > envelope ? k.attack : k.release);

            const double envelopeSum = envelope + 1e-9;
            const double D = 1.8 * saturation * (envelopeSum * envelopeSum) + 0.2 * saturation + 1.0;
            driven[i] = (b.bias + e) * D;
            driveFactor[i] = D;
        }

        // What feeds the saturator depends on the input alone: its
        // transcendental work runs over the whole stretch in SIMD lanes.
        if (k.antiAliased)
            adaaAsymmetricTanhBlock (track.saturator, driven, count);
        else
            asymmetricTanh (driven, count);

        for (int i = 0; i < count; ++i)
        {
            const double y = saturatorDc.processSample (driven[i] / driveFactor[i]);
            toHysteresis[i * tapeLanes] = deEmphasis.processSample (y);
        }

        track.preEmphasis = preEmphasis;
        track.deEmphasis = deEmphasis;
        track.saturatorDcBlocker = saturatorDc;
        track.envelope = envelope;
        driveRamp = drive;
        b.peak = peak;
    }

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

    void hysteresisBaseline (const double* input, double* out, double* m, double* p, int count, int lanes) noexcept
    {
        hysteresisLanes (input, out, m, p, count, lanes);
    }

   #if ZORV_HAS_AVX2_PATH
    ZORV_AVX2_TARGET void hysteresisAvx2 (const double* input, double* out, double* m, double* p, int count, int lanes) noexcept
    {
        hysteresisLanes (input, out, m, p, count, lanes);
    }
   #endif

    // Eight-wide lanes pay once more than eight tracks run: two chains of
    // eight tracks then keep the units busier than four chains of four.
   #if ZORV_HAS_AVX512_PATH
    ZORV_AVX512_TARGET void hysteresisAvx512 (const double* input, double* out, double* m, double* p, int count, int lanes) noexcept
    {
        hysteresisLanes (input, out, m, p, count, lanes);
    }
   #endif

    void runHysteresis (const double* input, double* out, double* m, double* p, int count, int lanes) noexcept
    {
       #if ZORV_HAS_AVX512_PATH
        if (FastMathBlock::laneWidth() >= 8)
        {
            hysteresisAvx512 (input, out, m, p, count, lanes);
            return;
        }
       #endif

       #if ZORV_HAS_AVX2_PATH
        if (FastMathBlock::usesWideLanes())
        {
            hysteresisAvx2 (input, out, m, p, count, lanes);
            return;
        }
       #endif

        hysteresisBaseline (input, out, m, p, count, lanes);
    }

    /** Playback: the hysteresis share, head bump and HF loss, the hiss of
        the tape, the wow and flutter delay and the output stage. `delays`
        holds the wow and flutter delay of every sample of the stretch. */
    void playbackStretch (TapeTrack& track, const ChainBlock& k, TrackBlock& b, const double* fromRecord,
                          const double* fromHysteresis, const double* delays, float* output, int count) noexcept
    {
        float c = b.crossfade;
        double squeeze = blend (k.from.outputSqueeze, k.to.outputSqueeze, c);
        double hysteresisShare = blend (k.from.hysteresisMix, k.to.hysteresisMix, c);
        double gainG = blend (k.fromGain, k.toGain, c);

        SvfFilter headBump = track.headBump, hfLoss = track.hfLoss;
        DcBlocker outputDc = track.outputDcBlocker;
        Xoshiro256 hiss = track.hissGenerator;
        double hissLowpass = track.hissLowpass;
        int writeIndex = track.writeIndex & 63;
        double* const ring = track.delayLine;

        double clipped[chainStretch];         // the output clipper's input, then its output
        double squeezeFactor[chainStretch];   // the output squeeze S
        double gainAt[chainStretch];

        for (int i = 0; i < count; ++i)
        {
            if (c < 1.0f)
            {
                c = std::min (c + k.crossfadeStep, 1.0f);
                squeeze = blend (k.from.outputSqueeze, k.to.outputSqueeze, c);
                hysteresisShare = blend (k.from.hysteresisMix, k.to.hysteresisMix, c);
                gainG = blend (k.fromGain, k.toGain, c);
            }

            gainAt[i] = gainG;

            const double f = fromRecord[i * tapeLanes];
            const double m = (1.0 - hysteresisShare) * f + hysteresisShare * fromHysteresis[i * tapeLanes];

            // Playback head: bump and HF loss, then the hiss of the tape.
            const double l = hfLoss.processSample (headBump.processSample (m));

            const double r = (double) (int64_t) hiss.next() * 0x1.0p-63;
            hissLowpass += (r - hissLowpass) * k.hissCoefficient;
            const double w = l + (r - hissLowpass) * k.hissScale * b.hissTrim * k.hissLevel;

            // Wow and flutter: a Catmull-Rom read behind the sample just written.
            ring[writeIndex] = w;

            double p = writeIndex - delays[i];

            if (p < 0.0)
                p += 64.0;

            const int n = (int) p;
            const double t = p - n;

            // Taps that lie beyond the newest sample (a delay below two samples)
            // have not been written yet: the newest sample stands in for them.
            const int age = (writeIndex - n) & 63;
            const double newest = ring[writeIndex];
            const double p0 = ring[(n - 1) & 63];
            const double p1 = ring[n & 63];
            const double p2 = age >= 1 ? ring[(n + 1) & 63] : newest;
            const double p3 = age >= 2 ? ring[(n + 2) & 63] : newest;

            writeIndex = (writeIndex + 1) & 63;

            const double z = (((1.5 * (p1 - p2) + 0.5 * (p3 - p0)) * t + (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3)) * t
                              + 0.5 * (p2 - p0)) * t + p1;

            // Output stage: a level-dependent squeeze around a soft clipper.
            const double S = 1.0 + 0.5 * squeeze * std::max (std::abs (z) - 0.3, 0.0);
            clipped[i] = z * S;
            squeezeFactor[i] = S;
        }

        asymmetricTanh (clipped, count);

        bool allFinite = b.allFinite;

        for (int i = 0; i < count; ++i)
        {
            const double o = outputDc.processSample (clipped[i] / squeezeFactor[i]);
            const float out = (float) (o * b.trim * gainAt[i]);
            const bool finite = std::isfinite (out);
            allFinite = allFinite && finite;
            output[i] = finite ? out : 0.0f;
        }

        track.headBump = headBump;
        track.hfLoss = hfLoss;
        track.outputDcBlocker = outputDc;
        track.hissGenerator = hiss;
        track.hissLowpass = hissLowpass;
        track.writeIndex = writeIndex;
        b.crossfade = c;
        b.allFinite = allFinite;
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

void TapeMachine::processTracks (float* const* samples, const bool* active, bool* finite, int numSamples) noexcept
{
    if (finite != nullptr)
        std::fill (finite, finite + 16, true);

    if (! running || samples == nullptr || active == nullptr)
        return;

    int lane[16];            // the track in each lane
    int numLanes = 0;

    for (int t = 0; t < 16; ++t)
        if (active[t] && samples[t] != nullptr)
            lane[numLanes++] = t;

    if (numLanes == 0)
        return;

    const ChainBlock k { 1.0 - std::exp (-1.0 / (sampleRate * 0.002)),
                         1.0 - std::exp (-1.0 / (sampleRate * 0.05)),
                         1.0 - std::exp (-3141.59265 / sampleRate),
                         hissScale,
                         profile.hissLevel,
                         wowFlutterDelays (numSamples),
                         previousProfile, profile,
                         previousOutputGain, outputGain,
                         profileCrossfadeStep,
                         processingQuality >= 1 };

    TrackBlock blocks[16];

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

        blocks[j] = { std::exp (tolerance.outputTrimDb * naturalLogOfTenOverTwenty),
                      0.08 * tolerance.biasOffset,
                      tolerance.hissTrim,
                      profileCrossfade[t],
                      0.0,
                      true };
    }

    // The hysteresis lanes come in fours; the lanes past the last track run
    // on silence and are thrown away.
    const int lanes = (numLanes + 3) & ~3;
    double magnetisation[tapeLanes] {}, previousInput[tapeLanes] {};

    for (int j = 0; j < numLanes; ++j)
    {
        magnetisation[j] = tracks[lane[j]].magnetisation;
        previousInput[j] = tracks[lane[j]].previousInput;
    }

    for (int i = 0; i < chainStretch; ++i)
        for (int j = numLanes; j < lanes; ++j)
            hysteresisInput[i * tapeLanes + j] = 0.0;

    for (int start = 0; start < numSamples; start += chainStretch)
    {
        const int count = std::min (chainStretch, numSamples - start);

        // Every track moves with the same wow and flutter; a block longer
        // than the shared table works out the delays past it here.
        const double* stretchDelays = k.delayTable + std::min (start, (int) delayTableSize);
        double pastTable[chainStretch];

        if (start + count > delayTableSize)
        {
            for (int i = 0; i < count; ++i)
                pastTable[i] = start + i < delayTableSize ? k.delayTable[start + i] : wowFlutterDelayAt (start + i);

            stretchDelays = pastTable;
        }

        for (int j = 0; j < numLanes; ++j)
            recordStretch (tracks[lane[j]], trackDriveGain[lane[j]], k, blocks[j],
                           samples[lane[j]] + start, count, hysteresisInput + j);

        runHysteresis (hysteresisInput, hysteresisOutput, magnetisation, previousInput, count, lanes);

        for (int j = 0; j < numLanes; ++j)
            playbackStretch (tracks[lane[j]], k, blocks[j], hysteresisInput + j, hysteresisOutput + j,
                             stretchDelays, samples[lane[j]] + start, count);
    }

    for (int j = 0; j < numLanes; ++j)
    {
        const int t = lane[j];
        tracks[t].magnetisation = magnetisation[j];
        tracks[t].previousInput = previousInput[j];
        profileCrossfade[t] = blocks[j].crossfade;
        trackMeterDb[t] = blocks[j].peak > 0.0 ? (float) (20.0 * std::log10 (blocks[j].peak)) : -100.0f;

        if (finite != nullptr)
            finite[t] = blocks[j].allFinite;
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

    double* const scratch = crosstalkScratch.data();

    for (int j = 0; j < numSamples; ++j)
    {
        // Every input is read before any is changed.
        for (int t = 0; t < 16; ++t)
            scratch[t] = active[t] ? (double) channels[t][j] : 0.0;

        for (int t = 0; t < 16; ++t)
        {
            if (! active[t])
                continue;

            double sum = 0.0;

            if (t > 0)
                sum += scratch[t - 1] * fromPrevious[t];

            if (t < 15)
                sum += scratch[t + 1] * fromNext[t];

            float bleed = (float) sum;
            bleed = std::isfinite (bleed) ? bleed : 0.0f;

            const float result = channels[t][j] + bleed;
            channels[t][j] = std::isfinite (result) ? result : 0.0f;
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

    // The output drive steps once per sample and every pair takes the same
    // value for that sample: the gains are laid out for a stretch of samples
    // first, then each pair runs over the stretch.
    constexpr int stretch = 256;
    float driveGains[stretch];

    for (int start = 0; start < n; start += stretch)
    {
        const int count = std::min (stretch, n - start);

        for (int j = 0; j < count; ++j)
            driveGains[j] = outputDriveGain.getNextValue();

        for (int p = 0; p < numPairs; ++p)
        {
            auto& pair = outputPairs[p];
            float* left = buffer.getWritePointer (2 * p, start);
            float* right = buffer.getWritePointer (2 * p + 1, start);

            double envelopeLeft = pair.envelopeLeft, envelopeRight = pair.envelopeRight;
            double biasLeft = pair.biasLeft, biasRight = pair.biasRight;
            double lastBellLeft = pair.lastBellLeft, lastBellRight = pair.lastBellRight;
            SvfFilter bellLeft = pair.bellLeft, bellRight = pair.bellRight;
            DcBlocker dcLeft = pair.dcLeft, dcRight = pair.dcRight;

            // What feeds the two saturators depends on the input alone: their
            // tanh runs over the stretch in SIMD lanes between the passes.
            double saturatedLeft[stretch], saturatedRight[stretch];
            double envelopeLeftAt[stretch], envelopeRightAt[stretch];

            for (int j = 0; j < count; ++j)
            {
                // Non-finite samples are taken as silence, so that the
                // envelopes and biases stay usable.
                const double g = driveGains[j];
                const double l = (double) finiteOrZero (left[j]) * g;
                const double r = (double) finiteOrZero (right[j]) * g;

                const double magnitudeLeft = std::abs (l), magnitudeRight = std::abs (r);
                envelopeLeft += (magnitudeLeft - envelopeLeft) * (magnitudeLeft > envelopeLeft ? attack : release);
                envelopeRight += (magnitudeRight - envelopeRight) * (magnitudeRight > envelopeRight ? attack : release);

                biasLeft += (envelopeLeft * envelopeLeft * l * 0.06 - biasLeft) * slow;
                biasRight += (envelopeRight * envelopeRight * r * 0.06 - biasRight) * slow;

                saturatedLeft[j] = l + biasLeft;
                saturatedRight[j] = r + biasRight;
                envelopeLeftAt[j] = envelopeLeft;
                envelopeRightAt[j] = envelopeRight;
            }

            asymmetricTanh (saturatedLeft, count, 0.7, 1.4);
            asymmetricTanh (saturatedRight, count, 0.7, 1.4);

            for (int j = 0; j < count; ++j)
            {
                double yLeft = saturatedLeft[j];
                double yRight = saturatedRight[j];

                const double e = (envelopeLeftAt[j] + envelopeRightAt[j]) * 0.5;

                if (e > 0.35)
                {
                    const double squeeze = 1.0 / ((e - 0.35) * 1.2 + 1.0);
                    yLeft *= squeeze;
                    yRight *= squeeze;
                }

                const double bL = bellLeft.processSample (yLeft);
                const double bR = bellRight.processSample (yRight);

                double outLeft = bL + 0.015 * envelopeRightAt[j] * lastBellRight;
                double outRight = bR + 0.015 * envelopeLeftAt[j] * lastBellLeft;
                lastBellLeft = bL;
                lastBellRight = bR;

                outLeft = dcLeft.processSample (outLeft);
                outRight = dcRight.processSample (outRight);

                left[j] = finiteOrZero ((float) outLeft);
                right[j] = finiteOrZero ((float) outRight);
            }

            pair.envelopeLeft = envelopeLeft;
            pair.envelopeRight = envelopeRight;
            pair.biasLeft = biasLeft;
            pair.biasRight = biasRight;
            pair.lastBellLeft = lastBellLeft;
            pair.lastBellRight = lastBellRight;
            pair.bellLeft = bellLeft;
            pair.bellRight = bellRight;
            pair.dcLeft = dcLeft;
            pair.dcRight = dcRight;
        }
    }

    // Output meters: the louder moment of each side of the mix the tracks
    // make, panned as the block will pan them or as the pairs' sides.
    double peakLeft = 0.0, peakRight = 0.0;
    const bool panned = panLeft != nullptr && panRight != nullptr;
    const int numTracks = std::min (16, buffer.getNumChannels());
    const float* const* channels = buffer.getArrayOfReadPointers();

    for (int j = 0; j < n; ++j)
    {
        double sumLeft = 0.0, sumRight = 0.0;

        if (panned)
        {
            for (int k = 0; k < numTracks; ++k)
            {
                sumLeft += (double) panLeft[k] * channels[k][j];
                sumRight += (double) panRight[k] * channels[k][j];
            }
        }
        else
        {
            for (int p = 0; p < numPairs; ++p)
            {
                sumLeft += channels[2 * p][j];
                sumRight += channels[2 * p + 1][j];
            }
        }

        peakLeft = std::max (peakLeft, std::abs (sumLeft));
        peakRight = std::max (peakRight, std::abs (sumRight));
    }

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
