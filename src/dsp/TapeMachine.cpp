#include "TapeMachine.h"
#include "FastMath.h"
#include "FastMathBlock.h"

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
    constexpr int stretch = 64;

    /** The tape's asymmetric soft clipper, tanh (0.92 x) / 0.92 for x >= 0
        and tanh (1.08 x) / 1.08 below, in place, the tanh in SIMD lanes;
        bit for bit the per-sample curve. n <= stretch. */
    void asymmetricTanh (double* x, int n) noexcept
    {
        double driven[stretch];

        for (int i = 0; i < n; ++i)
            driven[i] = x[i] >= 0.0 ? 0.92 * x[i] : 1.08 * x[i];

        FastMathBlock::tanh (driven, driven, n);

        for (int i = 0; i < n; ++i)
            x[i] = x[i] >= 0.0 ? driven[i] / 0.92 : driven[i] / 1.08;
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
bool TapeMachine::processTrack (int trackIndex, float* samples, int numSamples) noexcept
{
    if (! running || trackIndex < 0 || trackIndex >= 16 || samples == nullptr)
        return true;

    auto& track = tracks[trackIndex];
    const auto& tolerance = unit.track[trackIndex];

    track.saturator.drivePos = 0.92;
    track.saturator.driveNeg = 1.08;
    const bool antiAliased = processingQuality >= 1;

    // The head bump and HF loss follow the profile and the tolerances; both
    // hold still for a block, so one design serves every sample of it.
    track.headBump.design (SvfType::Bell,
                           profile.headBumpHz * tolerance.bumpFrequencyScale,
                           profile.headBumpQ,
                           profile.headBumpDb + 0.3 * tolerance.bumpGainOffset);
    track.hfLoss.design (SvfType::LowPass, profile.hfLossHz * tolerance.hfCutoffScale, 0.707, 0.0);

    const double attack = 1.0 - std::exp (-1.0 / (sampleRate * 0.002));
    const double release = 1.0 - std::exp (-1.0 / (sampleRate * 0.05));
    const double hissCoefficient = 1.0 - std::exp (-3141.59265 / sampleRate);
    const double trim = std::exp (tolerance.outputTrimDb * naturalLogOfTenOverTwenty);
    const double hissLevel = profile.hissLevel;
    const double* delayTable = wowFlutterDelays (numSamples);

    // Profile values: constant once the crossfade has arrived.
    float c = profileCrossfade[trackIndex];
    const float crossfadeStep = profileCrossfadeStep;
    const TapeSpeedProfile from = previousProfile;
    const TapeSpeedProfile to = profile;
    const double fromGain = previousOutputGain, toGain = outputGain;

    auto blend = [] (double a, double b, double x) noexcept { return (1.0 - x) * a + x * b; };

    double saturation = blend (from.saturation, to.saturation, c);
    double squeeze = blend (from.outputSqueeze, to.outputSqueeze, c);
    double hysteresisShare = blend (from.hysteresisMix, to.hysteresisMix, c);
    double gainG = blend (fromGain, toGain, c);

    // The drive ramp is copied so that the compiler need not reload it
    // around every store to the float samples.
    auto drive = trackDriveGain[trackIndex];
    const bool driveRamping = drive.isSmoothing();
    const double steadyDrive = drive.getTargetValue();

    // Hot state in locals, written back after the block.
    SvfFilter preEmphasis = track.preEmphasis, deEmphasis = track.deEmphasis;
    SvfFilter headBump = track.headBump, hfLoss = track.hfLoss;
    DcBlocker saturatorDc = track.saturatorDcBlocker, outputDc = track.outputDcBlocker;
    AdaaAsymmetricState saturator = track.saturator;
    Xoshiro256 hiss = track.hissGenerator;
    double envelope = track.envelope;
    double magnetisation = track.magnetisation;
    double previousInput = track.previousInput;
    double hissLowpass = track.hissLowpass;
    int writeIndex = track.writeIndex & 63;
    double* const ring = track.delayLine;

    const double bias = 0.08 * tolerance.biasOffset;
    const double hissTrim = tolerance.hissTrim;
    double peak = 0.0;
    bool allFinite = true;

    // The chain runs a stretch at a time in passes: what feeds the two
    // saturators depends on the input alone, so their transcendental work
    // is done for the whole stretch at once, in SIMD lanes, between the
    // recursions. Every sample sees the same operations in the same order
    // as one pass per sample would.
    double driven[stretch];         // the record saturator's input, then its output
    double driveFactor[stretch];    // the level-dependent drive D
    double hissAt[stretch];
    double shareAt[stretch], squeezeAt[stretch], gainAt[stretch];
    double clipped[stretch];        // the output clipper's input, then its output
    double squeezeFactor[stretch];  // the output squeeze S

    for (int start = 0; start < numSamples; start += stretch)
    {
        const int count = std::min (stretch, numSamples - start);
        float* const block = samples + start;

        for (int i = 0; i < count; ++i)
        {
            if (c < 1.0f)
            {
                c = std::min (c + crossfadeStep, 1.0f);
                saturation = blend (from.saturation, to.saturation, c);
                squeeze = blend (from.outputSqueeze, to.outputSqueeze, c);
                hysteresisShare = blend (from.hysteresisMix, to.hysteresisMix, c);
                gainG = blend (fromGain, toGain, c);
            }

            shareAt[i] = hysteresisShare;
            squeezeAt[i] = squeeze;
            gainAt[i] = gainG;

            // Drive. A sample that is not a finite number is taken as silence,
            // so that it cannot leave the track's state unusable.
            const float input = std::isfinite (block[i]) ? block[i] : 0.0f;
            const double u = (driveRamping ? (double) drive.getNextValue() : steadyDrive) * (double) input;
            peak = std::max (peak, std::abs (u));

            // Record: pre-emphasis, level-dependent saturation, de-emphasis.
            const double e = preEmphasis.processSample (u);
            const double magnitude = std::abs (e);
            envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);

            const double envelopeSum = envelope + 1e-9;
            const double D = 1.8 * saturation * (envelopeSum * envelopeSum) + 0.2 * saturation + 1.0;
            driven[i] = (bias + e) * D;
            driveFactor[i] = D;

            // The hiss of the tape runs on its own.
            const double r = (double) (int64_t) hiss.next() * 0x1.0p-63;
            hissLowpass += (r - hissLowpass) * hissCoefficient;
            hissAt[i] = (r - hissLowpass) * hissScale * hissTrim * hissLevel;
        }

        if (antiAliased)
            adaaAsymmetricTanhBlock (saturator, driven, count);
        else
            asymmetricTanh (driven, count);

        for (int i = 0; i < count; ++i)
        {
            const double y = saturatorDc.processSample (driven[i] / driveFactor[i]);
            const double f = deEmphasis.processSample (y);

            // Hysteresis: one step towards the anhysteretic (Langevin) curve.
            const double He = f + 0.05 * magnetisation;
            const double K = He / 0.8;
            const double Man = std::abs (K) < 0.001 ? He * 1.8 / (3.0 * 0.8)
                                                    : 1.8 * (1.0 / FastMath::tanh (K) - 0.8 / He);
            const double dx = f - previousInput;
            previousInput = f;
            const double delta = dx >= 0.0 ? 1.0 : -1.0;
            const double M = magnetisation;
            magnetisation += 0.15 * (Man - M) / (0.7 * delta - 0.05 * (Man - M)) * (dx + 1e-12);
            magnetisation = std::clamp (magnetisation, -1.8, 1.8);

            const double m = (1.0 - shareAt[i]) * f + shareAt[i] * magnetisation;

            // Playback head: bump and HF loss, then the hiss of the tape.
            const double l = hfLoss.processSample (headBump.processSample (m));
            const double w = l + hissAt[i];

            // Wow and flutter: a Catmull-Rom read behind the sample just written.
            ring[writeIndex] = w;

            const int index = start + i;
            const double d = index < delayTableSize ? delayTable[index] : wowFlutterDelayAt (index);
            double p = writeIndex - d;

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
            const double S = 1.0 + 0.5 * squeezeAt[i] * std::max (std::abs (z) - 0.3, 0.0);
            clipped[i] = z * S;
            squeezeFactor[i] = S;
        }

        asymmetricTanh (clipped, count);

        for (int i = 0; i < count; ++i)
        {
            const double o = outputDc.processSample (clipped[i] / squeezeFactor[i]);
            const float out = (float) (o * trim * gainAt[i]);
            const bool finite = std::isfinite (out);
            allFinite = allFinite && finite;
            block[i] = finite ? out : 0.0f;
        }
    }

    track.preEmphasis = preEmphasis;
    track.deEmphasis = deEmphasis;
    track.headBump = headBump;
    track.hfLoss = hfLoss;
    track.saturatorDcBlocker = saturatorDc;
    track.outputDcBlocker = outputDc;
    track.saturator = saturator;
    track.hissGenerator = hiss;
    track.envelope = envelope;
    track.magnetisation = magnetisation;
    track.previousInput = previousInput;
    track.hissLowpass = hissLowpass;
    track.writeIndex = writeIndex;
    trackDriveGain[trackIndex] = drive;

    profileCrossfade[trackIndex] = c;
    trackMeterDb[trackIndex] = peak > 0.0 ? (float) (20.0 * std::log10 (peak)) : -100.0f;
    return allFinite;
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

    auto saturate = [] (double s) noexcept { return s >= 0.0 ? FastMath::tanh (0.7 * s) / 0.7 : FastMath::tanh (1.4 * s) / 1.4; };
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

                double yLeft = saturate (l + biasLeft);
                double yRight = saturate (r + biasRight);

                const double e = (envelopeLeft + envelopeRight) * 0.5;

                if (e > 0.35)
                {
                    const double squeeze = 1.0 / ((e - 0.35) * 1.2 + 1.0);
                    yLeft *= squeeze;
                    yRight *= squeeze;
                }

                const double bL = bellLeft.processSample (yLeft);
                const double bR = bellRight.processSample (yRight);

                double outLeft = bL + 0.015 * envelopeRight * lastBellRight;
                double outRight = bR + 0.015 * envelopeLeft * lastBellLeft;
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
