#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"
#include "dsp/TapeMachine.h"
#include "support/TapeBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

/*  The track chain works a stretch of samples at a time, and the tracks of
    a block side by side, so that its transcendental functions can run in
    SIMD lanes. Here it is held against
    the plain per-sample arithmetic of the chain, kept below exactly as a
    single pass per sample computes it: the two must agree bit for bit over
    every rate, speed, tier and block size, through speed crossfades, drive
    ramps, skipped tracks, silence, constant input, overload and non-finite
    samples.
*/
namespace
{
    constexpr uint64_t pinnedSerial = 0x7A9E5EED0C0FFEE5ull;
    constexpr double naturalLogOfTenOverTwenty = 0.11512925464970228;

    struct ReferenceMachine : TapeMachine
    {
        /** The track chain one sample at a time, every stage in turn. */
        bool processTrackPerSample (int trackIndex, float* samples, int numSamples) noexcept
        {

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

        for (int i = 0; i < numSamples; ++i)
        {
            if (c < 1.0f)
            {
                c = std::min (c + crossfadeStep, 1.0f);
                saturation = blend (from.saturation, to.saturation, c);
                squeeze = blend (from.outputSqueeze, to.outputSqueeze, c);
                hysteresisShare = blend (from.hysteresisMix, to.hysteresisMix, c);
                gainG = blend (fromGain, toGain, c);
            }

            // Drive. A sample that is not a finite number is taken as silence,
            // so that it cannot leave the track's state unusable.
            const float input = std::isfinite (samples[i]) ? samples[i] : 0.0f;
            const double u = (driveRamping ? (double) drive.getNextValue() : steadyDrive) * (double) input;
            peak = std::max (peak, std::abs (u));

            // Record: pre-emphasis, level-dependent saturation, de-emphasis.
            const double e = preEmphasis.processSample (u);
            const double magnitude = std::abs (e);
            envelope += (magnitude - envelope) * (magnitude > envelope ? attack : release);

            const double envelopeSum = envelope + 1e-9;
            const double D = 1.8 * saturation * (envelopeSum * envelopeSum) + 0.2 * saturation + 1.0;
            const double v = (bias + e) * D;

            double y;

            if (antiAliased)
                y = adaaAsymmetricTanh (saturator, v);
            else
                y = v >= 0.0 ? FastMath::tanh (0.92 * v) / 0.92 : FastMath::tanh (1.08 * v) / 1.08;

            y = saturatorDc.processSample (y / D);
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

            const double m = (1.0 - hysteresisShare) * f + hysteresisShare * magnetisation;

            // Playback head: bump and HF loss, then the hiss of the tape.
            const double l = hfLoss.processSample (headBump.processSample (m));

            const double r = (double) (int64_t) hiss.next() * 0x1.0p-63;
            hissLowpass += (r - hissLowpass) * hissCoefficient;
            const double w = l + (r - hissLowpass) * hissScale * hissTrim * hissLevel;

            // Wow and flutter: a Catmull-Rom read behind the sample just written.
            ring[writeIndex] = w;

            const double d = wowFlutterDelayAt (i);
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
            const double S = 1.0 + 0.5 * squeeze * std::max (std::abs (z) - 0.3, 0.0);
            double o = z * S;
            o = o >= 0.0 ? FastMath::tanh (0.92 * o) / 0.92 : FastMath::tanh (1.08 * o) / 1.08;
            o = outputDc.processSample (o / S);

            const float out = (float) (o * trim * gainG);
            const bool finite = std::isfinite (out);
            allFinite = allFinite && finite;
            samples[i] = finite ? out : 0.0f;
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

        /** Neighbour crosstalk one sample at a time, every track in turn. */
        void applyCrosstalkPerSample (float* const* channels, const bool* active, int numSamples) noexcept
        {
            double fromPrevious[16], fromNext[16], scratch[16];

            for (int t = 0; t < 16; ++t)
            {
                fromPrevious[t] = t > 0 && active[t - 1] ? unit.track[t].crosstalkFromPrevious : 0.0;
                fromNext[t] = t < 15 && active[t + 1] ? unit.track[t].crosstalkFromNext : 0.0;
            }

            for (int j = 0; j < numSamples; ++j)
            {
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

        /** The output electronics of the pairs one sample at a time. */
        void processOutputPairsPerSample (juce::AudioBuffer<float>& buffer, int numSamples,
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
    };

    std::unique_ptr<ReferenceMachine> makeMachine (double rate, int speed, int quality)
    {
        auto machine = std::make_unique<ReferenceMachine>();
        machine->unit.setSerial (pinnedSerial);
        machine->setSpeed (speed);
        machine->setQuality (quality);
        machine->prepare (rate);
        machine->setActive (true);
        return machine;
    }


    /** A track's input: a sine whose level swells from quiet into heavy
        overload, a stretch of constant level (the saturator's tiny-step
        path), silence (the hysteresis near zero), and a few samples that
        are not numbers. */
    std::vector<float> trackInput (int track, double rate, int numSamples)
    {
        std::vector<float> s ((size_t) numSamples);
        const double hz = 90.0 + 137.0 * track;

        for (int n = 0; n < numSamples; ++n)
        {
            const double swell = 0.02 + 3.0 * std::pow (std::sin (3.14159 * n / numSamples), 2.0);
            s[(size_t) n] = (float) (swell * std::sin (6.283185307 * hz * n / rate));
        }

        const int third = numSamples / 3;

        for (int n = third; n < third + 150 && n < numSamples; ++n)
            s[(size_t) n] = 0.37f;

        for (int n = third + 150; n < third + 400 && n < numSamples; ++n)
            s[(size_t) n] = 0.0f;

        for (int n : { 11 + track, third + 420, 2 * third + 5 })
            if (n < numSamples)
                s[(size_t) n] = n % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                           : std::numeric_limits<float>::infinity();

        return s;
    }

    /** Runs the lanes at most `widest` wide (1, 4 or 8) for a scope, then
        back to the run-time choice. */
    struct LaneWidth
    {
        explicit LaneWidth (int widest) { FastMathBlock::limitLaneWidthForTesting (widest); }
        ~LaneWidth() { FastMathBlock::allowWideLanesForTesting (true); }
    };

    bool sameBits (const float* a, const float* b, int n)
    {
        return std::memcmp (a, b, sizeof (float) * (size_t) n) == 0;
    }

    bool sameBits (double a, double b)
    {
        return std::memcmp (&a, &b, sizeof a) == 0;
    }

    /** Every double a track carries from one block to the next, bit for
        bit: differences too small to reach the float output show here. */
    bool sameTrackState (const TapeTrack& a, const TapeTrack& b)
    {
        const double fromA[] { a.headBump.ic1, a.headBump.ic2, a.hfLoss.ic1, a.hfLoss.ic2,
                               a.preEmphasis.ic1, a.preEmphasis.ic2, a.deEmphasis.ic1, a.deEmphasis.ic2,
                               a.saturatorDcBlocker.x1, a.saturatorDcBlocker.y1,
                               a.outputDcBlocker.x1, a.outputDcBlocker.y1,
                               a.saturator.prevX, a.saturator.prevFPos, a.saturator.prevFNeg,
                               a.magnetisation, a.previousInput, a.hissLowpass, a.envelope };
        const double fromB[] { b.headBump.ic1, b.headBump.ic2, b.hfLoss.ic1, b.hfLoss.ic2,
                               b.preEmphasis.ic1, b.preEmphasis.ic2, b.deEmphasis.ic1, b.deEmphasis.ic2,
                               b.saturatorDcBlocker.x1, b.saturatorDcBlocker.y1,
                               b.outputDcBlocker.x1, b.outputDcBlocker.y1,
                               b.saturator.prevX, b.saturator.prevFPos, b.saturator.prevFNeg,
                               b.magnetisation, b.previousInput, b.hissLowpass, b.envelope };

        for (size_t k = 0; k < std::size (fromA); ++k)
            if (! sameBits (fromA[k], fromB[k]))
                return false;

        return a.writeIndex == b.writeIndex
            && std::memcmp (a.delayLine, b.delayLine, sizeof (a.delayLine)) == 0;
    }
}

TEST (TapeTrackArithmetic, StretchedChainEqualsThePerSampleChainBitForBit)
{
    struct Setting { double rate; int speed; int quality; int blockSize; };
    const Setting settings[] {
        { 48000.0, 1, TapeQuality::Studio, 256 },
        { 48000.0, 0, TapeQuality::Studio, 1 },
        { 44100.0, 2, TapeQuality::Studio, 7 },
        { 96000.0, 0, TapeQuality::Eco, 64 },
        { 48000.0, 1, TapeQuality::Eco, 65 },
        { 44100.0, 0, TapeQuality::Master, 1024 },
        { 96000.0, 1, TapeQuality::Studio, 200 },
        { 48000.0, 2, TapeQuality::Studio, 5000 },   // longer than the shared delay table
    };

    struct Way { bool together; int widestLanes; };

    // Each track alone through processTrack, and all of a block's tracks
    // side by side through processTracks, on every lane width.
    for (const auto way : { Way { false, 8 }, Way { true, 8 }, Way { true, 4 }, Way { true, 1 } })
    for (const auto& s : settings)
    {
        const LaneWidth laneWidth (way.widestLanes);
        const bool together = way.together;
        SCOPED_TRACE (testing::Message() << s.rate << " Hz, speed " << s.speed << ", tier " << s.quality
                                         << ", blocks of " << s.blockSize << (together ? ", together" : ", alone")
                                         << ", lanes " << FastMathBlock::laneWidth() << " wide");
        auto stretched = makeMachine (s.rate, s.speed, s.quality);
        auto perSample = makeMachine (s.rate, s.speed, s.quality);
        const int total = s.blockSize > 1024 ? 2 * s.blockSize + 300 : 3000;

        std::vector<std::vector<float>> a (16), b (16);

        for (int t = 0; t < 16; ++t)
            a[(size_t) t] = b[(size_t) t] = trackInput (t, s.rate, total);

        bool speedChanged = false, driveChanged = false, qualityChanged = false;
        int block = 0;

        for (int start = 0; start < total; start += s.blockSize, ++block)
        {
            const int n = std::min (s.blockSize, total - start);

            // A speed change (a crossfade of the profile) and a drive move
            // (a ramp) arrive between blocks.
            if (! speedChanged && start >= 700)
            {
                speedChanged = true;
                stretched->setSpeed ((s.speed + 1) % 3);
                perSample->setSpeed ((s.speed + 1) % 3);
            }

            if (! driveChanged && start >= 1500)
            {
                driveChanged = true;

                for (int t = 0; t < 16; t += 3)
                {
                    stretched->setTrackDriveDb (t, 9.0f);
                    perSample->setTrackDriveDb (t, 9.0f);
                }
            }

            // The tier crosses the Eco boundary (the saturators start again,
            // with or without their anti-aliasing).
            if (! qualityChanged && start >= 2200)
            {
                qualityChanged = true;
                const int tier = s.quality == TapeQuality::Eco ? TapeQuality::Master : TapeQuality::Eco;
                stretched->setQuality (tier);
                perSample->setQuality (tier);
            }

            startTapeBlock (*stretched, n);
            startTapeBlock (*perSample, n);

            // Silent tracks are skipped by the block: their state waits. The
            // number of tracks running changes from block to block, from a
            // few to all but three.
            float* channels[16];
            bool active[16], finite[16];

            for (int t = 0; t < 16; ++t)
            {
                channels[t] = a[(size_t) t].data() + start;
                active[t] = (t + block) % 5 != 0 && t % (1 + block % 4) == 0;
            }

            if (together)
                stretched->processTracks (channels, active, finite, n);

            for (int t = 0; t < 16; ++t)
            {
                if (! active[t])
                    continue;

                float* x = channels[t];
                float* y = b[(size_t) t].data() + start;
                const bool finiteA = together ? finite[t] : stretched->processTrack (t, x, n);
                const bool finiteB = perSample->processTrackPerSample (t, y, n);

                ASSERT_EQ (finiteA, finiteB) << "track " << t << " at " << start;
                ASSERT_TRUE (sameBits (x, y, n)) << "track " << t << " at " << start;
                ASSERT_EQ (stretched->getTrackMeterDb (t), perSample->getTrackMeterDb (t));
                ASSERT_TRUE (sameTrackState (stretched->tracks[t], perSample->tracks[t]))
                    << "track " << t << " at " << start;
                ASSERT_EQ (stretched->profileCrossfade[t], perSample->profileCrossfade[t]);
            }
        }
    }
}

TEST (TapeTrackArithmetic, OutputPairsEqualThePerSampleElectronicsBitForBit)
{
    // Quiet and overloaded pairs (the squeeze above an average envelope of
    // 0.35), both saturator sides, an output drive ramp, non-finite samples,
    // a buffer with an odd channel out (its pair's lane runs on silence),
    // and blocks shorter and longer than a stretch, on both lane widths.
    struct Setting { double rate; int blockSize; int channels; bool panned; };
    const Setting settings[] {
        { 48000.0, 256, 16, true },
        { 44100.0, 1, 16, false },
        { 96000.0, 7, 15, true },
        { 48000.0, 300, 16, false },
        { 48000.0, 1000, 16, true },
    };

    for (bool wide : { true, false })
    for (const auto& s : settings)
    {
        const LaneWidth laneWidth (wide);
        SCOPED_TRACE (testing::Message() << s.rate << " Hz, blocks of " << s.blockSize << ", "
                                         << s.channels << " channels" << (wide ? "" : ", baseline lanes"));
        auto stretched = makeMachine (s.rate, 1, TapeQuality::Studio);
        auto perSample = makeMachine (s.rate, 1, TapeQuality::Studio);
        const int total = 3000;

        juce::AudioBuffer<float> input (s.channels, total);

        for (int ch = 0; ch < s.channels; ++ch)
        {
            const auto signal = trackInput (ch, s.rate, total);
            input.copyFrom (ch, 0, signal.data(), total, ch % 3 == 0 ? 0.05f : 1.0f);
        }

        float pans[16];

        for (int t = 0; t < 16; ++t)
            pans[t] = 0.3f + 0.04f * (float) t;

        for (int start = 0, block = 0; start < total; start += s.blockSize, ++block)
        {
            const int n = std::min (s.blockSize, total - start);

            if (block == 2)
            {
                stretched->setOutputDriveDb (7.0f);
                perSample->setOutputDriveDb (7.0f);
            }

            startTapeBlock (*stretched, n);
            startTapeBlock (*perSample, n);

            juce::AudioBuffer<float> a (s.channels, n), b (s.channels, n);

            for (int ch = 0; ch < s.channels; ++ch)
            {
                a.copyFrom (ch, 0, input, ch, start, n);
                b.copyFrom (ch, 0, input, ch, start, n);
            }

            stretched->processOutputPairs (a, n, s.panned ? pans : nullptr, s.panned ? pans : nullptr);
            perSample->processOutputPairsPerSample (b, n, s.panned ? pans : nullptr, s.panned ? pans : nullptr);

            for (int ch = 0; ch < s.channels; ++ch)
                ASSERT_TRUE (sameBits (a.getReadPointer (ch), b.getReadPointer (ch), n)) << "channel " << ch << " at " << start;

            ASSERT_EQ (stretched->getOutputMeterLeftDb(), perSample->getOutputMeterLeftDb());
            ASSERT_EQ (stretched->getOutputMeterRightDb(), perSample->getOutputMeterRightDb());
        }

        for (int p = 0; p < 8; ++p)
        {
            const auto& x = stretched->outputPairs[p];
            const auto& y = perSample->outputPairs[p];
            const double fromX[] { x.envelopeLeft, x.envelopeRight, x.biasLeft, x.biasRight, x.lastBellLeft,
                                   x.lastBellRight, x.bellLeft.ic1, x.bellRight.ic2, x.dcLeft.y1, x.dcRight.y1 };
            const double fromY[] { y.envelopeLeft, y.envelopeRight, y.biasLeft, y.biasRight, y.lastBellLeft,
                                   y.lastBellRight, y.bellLeft.ic1, y.bellRight.ic2, y.dcLeft.y1, y.dcRight.y1 };

            for (size_t k = 0; k < std::size (fromX); ++k)
                EXPECT_TRUE (sameBits (fromX[k], fromY[k])) << "pair " << p << ", value " << k;
        }
    }
}

TEST (TapeTrackArithmetic, CrosstalkEqualsThePerSampleBleedBitForBit)
{
    // Edge tracks, inactive neighbours (null buffers among them), a track
    // that its bleed pushes past the float range, signed zeros and
    // non-finite samples, over blocks shorter and longer than a stretch.
    auto stretched = makeMachine (48000.0, 1, TapeQuality::Studio);
    auto perSample = makeMachine (48000.0, 1, TapeQuality::Studio);

    for (int blockSize : { 1, 7, 64, 65, 256, 1000 })
    for (int pattern = 0; pattern < 4; ++pattern)
    {
        SCOPED_TRACE (testing::Message() << "blocks of " << blockSize << ", pattern " << pattern);
        const int total = 2100;
        std::vector<std::vector<float>> a (16), b (16);
        bool active[16];

        for (int t = 0; t < 16; ++t)
        {
            a[(size_t) t] = b[(size_t) t] = trackInput (t, 48000.0, total);
            active[t] = pattern == 0 || (pattern == 1 ? t % 3 != 1 : (pattern == 2 ? t == 0 || t == 15 || t == 7 : t > 0));

            // Track 5 at the top of the float range, its neighbours loud
            // enough to push it over.
            for (int n = 0; n < 40; ++n)
            {
                const float loud = t == 5 ? 3.4028e38f : (t == 4 || t == 6 ? 3.0e38f : -0.0f);
                a[(size_t) t][(size_t) (500 + n)] = b[(size_t) t][(size_t) (500 + n)] = n % 2 == 0 ? loud : -0.0f;
            }
        }

        for (int start = 0; start < total; start += blockSize)
        {
            const int n = std::min (blockSize, total - start);
            float* x[16];
            float* y[16];

            for (int t = 0; t < 16; ++t)
            {
                x[t] = active[t] ? a[(size_t) t].data() + start : nullptr;
                y[t] = active[t] ? b[(size_t) t].data() + start : nullptr;
            }

            stretched->applyCrosstalk (x, active, n);
            perSample->applyCrosstalkPerSample (y, active, n);
        }

        for (int t = 0; t < 16; ++t)
            ASSERT_TRUE (sameBits (a[(size_t) t].data(), b[(size_t) t].data(), total)) << "track " << t;
    }
}
