/*
 * Unit tests for the tape machine, its per-speed profile table and the per-unit tolerances derived
 * from a serial number, using GoogleTest. The helpers at the top flatten profiles, track
 * characters and the drive state into vectors, so whole structures compare with one exact
 * equality. expectedDesigns rebuilds each track's four filters by hand from a profile and a track
 * character, so a test can check what the machine designed. Most tests reach into public members
 * and follow one order: prepare, call setters, call applyPendingChanges, then inspect. Every test
 * builds fresh machines, so no state carries from one case to the next.
 */
#include "dsp/TapeMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace
{
    // Used only to rebuild the expected DC-blocker radius in the prepare test.
    constexpr double pi = 3.14159265358979323846;
    // -65 dB as a linear amplitude, about 5.62e-4; the range test expects both crosstalk
    // tolerances to lie between 0.6 and 1.4 times this.
    const double crosstalkBase = std::pow (10.0, -65.0 / 20.0);

    std::unique_ptr<TapeMachine> makeMachine()
    {
        // Each call gives a separate, default-constructed machine, so cases inside a loop start
        // from the constructor's values.
        return std::make_unique<TapeMachine>();
    }

    /** Samples a linear ramp needs to reach a new target: its ramp length. */
    int rampLength (juce::SmoothedValue<float> ramp)
    {
        // The ramp is taken by value, so the caller's ramp is untouched. Moving the target by 1
        // starts a fresh ramp, and its step count is the configured ramp length in samples: a 20
        // ms ramp at 48000 Hz gives 960.
        ramp.setTargetValue (ramp.getTargetValue() + 1.0f);
        int steps = 0;

        // The cap ends the loop even if the ramp kept smoothing.
        while (ramp.isSmoothing() && steps < 10000000)
        {
            ramp.getNextValue();
            ++steps;
        }

        return steps;
    }

    bool sameCoefficients (const SvfFilter& a, const SvfFilter& b)
    {
        // Exact comparison is intended: the expected filters come from the same design call with
        // the same inputs, so the coefficients must match bit for bit. The integrator states ic1
        // and ic2 are left out, so filter memory does not affect the result.
        return a.sampleRate == b.sampleRate && a.type == b.type
            && a.a1 == b.a1 && a.a2 == b.a2 && a.a3 == b.a3
            && a.m0 == b.m0 && a.m1 == b.m1 && a.m2 == b.m2;
    }

    // The rate is assigned first because design takes no rate argument.
    SvfFilter designedAt (double sampleRate, SvfType type, double frequencyHz, double q, double gainDb)
    {
        SvfFilter filter;
        filter.sampleRate = sampleRate;
        filter.design (type, frequencyHz, q, gainDb);
        return filter;
    }

    std::vector<double> profileValues (const TapeSpeedProfile& p)
    {
        // The order matches the column headers in ColumnsPerSpeed, so a mismatch can be read off
        // by position.
        return { p.headBumpHz, p.headBumpQ, p.headBumpDb, p.hfLossHz, p.emphasisDb, p.emphasisHz, p.saturation,
                 p.outputSqueeze, p.outputGainDb, p.hissLevel, p.wowDepth, p.flutterDepth, p.hysteresisMix,
                 p.reelSpeed };
    }

    std::vector<double> trackValues (const TrackCharacter& t)
    {
        // Eleven values in a fixed order. The range test picks the crosstalk pair by index 8 and
        // 9, and failure messages number the values from 1.
        return { t.bumpFrequencyScale, t.bumpGainOffset, t.hfCutoffScale, t.spare, t.biasOffset, t.hissTrim,
                 t.wowScale, t.flutterScale, t.crosstalkFromNext, t.crosstalkFromPrevious, t.outputTrimDb };
    }

    std::vector<double> unitValues (const TapeUnitCharacter& unit)
    {
        // Holds every track's eleven values, one track after another in track order.
        std::vector<double> all;

        for (const auto& t : unit.track)
        {
            const auto v = trackValues (t);
            all.insert (all.end(), v.begin(), v.end());
        }

        return all;
    }

    /** The expected filters of one track, designed by hand from a profile and
        the track's tolerances. */
    struct TrackDesigns { SvfFilter headBump, hfLoss, preEmphasis, deEmphasis; };

    TrackDesigns expectedDesigns (double sampleRate, const TapeSpeedProfile& p, const TrackCharacter& t)
    {
        // Head bump frequency is scaled and its gain shifted by 0.3 times the offset. At 15 IPS
        // (60 Hz, 2.5 dB), a scale of 1.00723 and an offset of 0.0384 give about 60.43 Hz and
        // 2.512 dB. The low-pass uses Q 0.707. The pre- and de-emphasis shelves share a frequency
        // and Q 0.5 and mirror each other at plus and minus emphasisDb.
        return { designedAt (sampleRate, SvfType::Bell, p.headBumpHz * t.bumpFrequencyScale, p.headBumpQ,
                             p.headBumpDb + 0.3 * t.bumpGainOffset),
                 designedAt (sampleRate, SvfType::LowPass, p.hfLossHz * t.hfCutoffScale, 0.707, 0.0),
                 designedAt (sampleRate, SvfType::HighShelf, p.emphasisHz, 0.5, p.emphasisDb),
                 designedAt (sampleRate, SvfType::HighShelf, p.emphasisHz, 0.5, -p.emphasisDb) };
    }

    void expectTrackDesigns (const TapeMachine& machine, int track, const TapeSpeedProfile& p)
    {
        // The track character is read from the machine's own unit, so this also holds after a
        // serial has been set.
        const auto expected = expectedDesigns (machine.sampleRate, p, machine.unit.track[track]);
        const auto& actual = machine.tracks[track];
        EXPECT_TRUE (sameCoefficients (actual.headBump, expected.headBump)) << "track " << track;
        EXPECT_TRUE (sameCoefficients (actual.hfLoss, expected.hfLoss)) << "track " << track;
        EXPECT_TRUE (sameCoefficients (actual.preEmphasis, expected.preEmphasis)) << "track " << track;
        EXPECT_TRUE (sameCoefficients (actual.deEmphasis, expected.deEmphasis)) << "track " << track;
    }

    /** Drive state of the machine: both banks, the active values and where
        every ramp is heading. */
    struct DriveState
    {
        // Everything about drive goes into one float vector, so operator== checks all of it at
        // once: five values per track for 16 tracks plus six, 86 in all.
        std::vector<float> values;

        explicit DriveState (const TapeMachine& m)
        {
            for (int i = 0; i < 16; ++i)
            {
                values.push_back (m.trackDriveDb[i]);
                values.push_back (m.bankTrackDriveDb[0][i]);
                values.push_back (m.bankTrackDriveDb[1][i]);
                // Both the current and the target value of each ramp are kept, so a ramp that
                // moved or was retargeted shows up as a change.
                values.push_back (m.trackDriveGain[i].getCurrentValue());
                values.push_back (m.trackDriveGain[i].getTargetValue());
            }

            values.push_back (m.outputDriveDb);
            values.push_back (m.bankOutputDriveDb[0]);
            values.push_back (m.bankOutputDriveDb[1]);
            values.push_back (m.outputDriveGain.getCurrentValue());
            values.push_back (m.outputDriveGain.getTargetValue());
            // The bank index is stored as a float so it fits in the same vector.
            values.push_back ((float) m.activeDriveBank);
        }

        bool operator== (const DriveState& other) const { return values == other.values; }
    };

    /** Gives every saturator a history away from rest. */
    void stirSaturators (TapeMachine& machine)
    {
        // Sets unequal positive and negative drives and passes two samples of opposite sign
        // through the ADAA saturator, so prevX, prevFPos and prevFNeg are left away from zero. A
        // later reset then shows as zeros.
        for (auto& track : machine.tracks)
        {
            track.saturator.drivePos = 0.92;
            track.saturator.driveNeg = 1.08;
            adaaAsymmetricTanh (track.saturator, 0.4);
            adaaAsymmetricTanh (track.saturator, -0.7);
        }
    }

    bool saturatorsAtRest (const TapeMachine& machine)
    {
        // True only when all three history values of every track are exactly zero.
        for (const auto& track : machine.tracks)
            if (track.saturator.prevX != 0.0 || track.saturator.prevFPos != 0.0 || track.saturator.prevFNeg != 0.0)
                return false;

        return true;
    }
}

//==============================================================================
TEST (TapeSpeedProfile, ColumnsPerSpeed)
{
    // Each case pairs a speed index with the profile columns expected for it.
    struct Case { int speedIndex; std::vector<double> expected; };

    //                    bumpHz bumpQ bumpDb hfLoss  empDb empHz  sat   squeeze gainDb hiss wow  flutter hyst  reel
    const std::vector<double> ips7 {  55.0, 1.2,  7.0, 6000.0,  4.0, 2000.0, 3.5,  2.5,   4.5,   2.5, 3.0, 2.5,   0.45, 0.5 };
    const std::vector<double> ips15 { 60.0, 0.7,  2.5, 14000.0, 3.0, 2000.0, 1.0,  1.0,   1.5,   1.0, 1.0, 1.0,   0.2,  1.0 };
    const std::vector<double> ips30 { 120.0, 0.35, 0.2, 22000.0, 1.5, 2500.0, 0.25, 0.3,  0.0,   0.3, 0.2, 0.2,   0.05, 2.0 };

    // Out-of-range indices, down to the smallest int, fall back to the 15 IPS column rather than
    // the nearest speed. setSpeed, tested below, clamps instead.
    const Case cases[] {
        { 0, ips7 }, { 1, ips15 }, { 2, ips30 },
        // Any other index is the 15 IPS column.
        { -1, ips15 }, { 3, ips15 }, { 99, ips15 }, { std::numeric_limits<int>::min(), ips15 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.speedIndex);
        // Vector equality is exact, so every table entry must match to the last bit.
        EXPECT_EQ (profileValues (TapeSpeedProfile::forSpeed (c.speedIndex)), c.expected);
    }
}

TEST (TapeMachine, DbToGain)
{
    struct Case { float dB; float gain; };
    // Each gain is 10^(dB/20): 6.0206 dB gives 2.0 and -24 dB gives about 0.0631.
    const Case cases[] { { 0.0f, 1.0f }, { 20.0f, 10.0f }, { -20.0f, 0.1f }, { 6.0206f, 2.0f },
                         { -24.0f, 0.0630957f }, { 18.0f, 7.943282f } };

    for (const auto& c : cases)
        EXPECT_NEAR (dbToGain (c.dB), c.gain, 2e-6f * c.gain) << c.dB << " dB";
}

//==============================================================================
TEST (TapeMachine, ConstructedMachine)
{
    // Checks the state before any prepare: 44100 Hz, unity ratio, Studio quality, speed 1 (15 IPS)
    // with the previous profile equal to it, and unity output gains.
    const auto machine = makeMachine();

    EXPECT_EQ (machine->sampleRate, 44100.0);
    EXPECT_EQ (machine->hissScale, 3.2e-5);
    EXPECT_EQ (machine->rateRatio, 1.0);
    EXPECT_EQ (machine->wowPhase, 0.0);
    EXPECT_EQ (machine->flutterPhase, 0.0);
    EXPECT_FALSE (machine->running);
    EXPECT_EQ (machine->quality, TapeQuality::Studio);
    EXPECT_EQ (machine->speedIndex, 1);
    EXPECT_EQ (profileValues (machine->profile), profileValues (TapeSpeedProfile::forSpeed (1)));
    EXPECT_EQ (profileValues (machine->previousProfile), profileValues (TapeSpeedProfile::forSpeed (1)));
    EXPECT_EQ (machine->previousOutputGain, 1.0);
    EXPECT_EQ (machine->outputGain, 1.0);

    EXPECT_EQ (machine->unit.serial, 0u);
    EXPECT_EQ (unitValues (machine->unit), unitValues (TapeUnitCharacter()));

    for (int t = 0; t < 16; ++t)
    {
        SCOPED_TRACE (testing::Message() << "track " << t);
        const auto& track = machine->tracks[t];

        // Before prepare the filters still have default coefficients; nothing has been designed
        // yet.
        for (const auto* filter : { &track.headBump, &track.hfLoss, &track.preEmphasis, &track.deEmphasis })
            EXPECT_TRUE (sameCoefficients (*filter, SvfFilter()));

        // The DC blockers start at a fixed radius of 0.9995 until prepare computes one from the
        // rate.
        EXPECT_EQ (track.saturatorDcBlocker.R, 0.9995);
        EXPECT_EQ (track.outputDcBlocker.R, 0.9995);
        // Before prepare seeds it, each hiss generator has all four state words at 1.
        EXPECT_EQ (track.hissGenerator.s0, 1u);
        EXPECT_EQ (track.hissGenerator.s1, 1u);
        EXPECT_EQ (track.hissGenerator.s2, 1u);
        EXPECT_EQ (track.hissGenerator.s3, 1u);

        EXPECT_EQ (machine->trackDriveDb[t], 0.0f);
        EXPECT_EQ (machine->bankTrackDriveDb[0][t], 0.0f);
        EXPECT_EQ (machine->bankTrackDriveDb[1][t], 0.0f);
        EXPECT_EQ (machine->trackDriveGain[t].getCurrentValue(), 1.0f);
        EXPECT_EQ (machine->trackDriveGain[t].getTargetValue(), 1.0f);
        // -100 dB is the meter floor the getters report at rest.
        EXPECT_EQ (machine->getTrackMeterDb (t), -100.0f);
    }

    // The output pairs start with the same default radius and undesigned bells as the tracks.
    for (const auto& pair : machine->outputPairs)
    {
        EXPECT_EQ (pair.dcLeft.R, 0.9995);
        EXPECT_EQ (pair.dcRight.R, 0.9995);
        EXPECT_TRUE (sameCoefficients (pair.bellLeft, SvfFilter()));
        EXPECT_TRUE (sameCoefficients (pair.bellRight, SvfFilter()));
    }

    EXPECT_EQ (machine->getOutputMeterLeftDb(), -100.0f);
    EXPECT_EQ (machine->getOutputMeterRightDb(), -100.0f);
    EXPECT_EQ (machine->outputDriveDb, 0.0f);
    EXPECT_EQ (machine->bankOutputDriveDb[0], 0.0f);
    EXPECT_EQ (machine->bankOutputDriveDb[1], 0.0f);
    EXPECT_EQ (machine->activeDriveBank, 0);
    EXPECT_EQ (machine->outputDriveGain.getCurrentValue(), 1.0f);
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), 1.0f);
}

//==============================================================================
TEST (TapeMachine, PrepareTakesTheRateAndSizesEverything)
{
    struct Case { double requested, used; };
    // Infinity also falls back to 44100 Hz, so the rate must be finite as well as positive.
    const Case cases[] {
        { 44100.0, 44100.0 }, { 48000.0, 48000.0 }, { 96000.0, 96000.0 }, { 192000.0, 192000.0 },
        // A rate that is not a positive number prepares at 44100 Hz.
        { 0.0, 44100.0 }, { -48000.0, 44100.0 },
        { std::numeric_limits<double>::quiet_NaN(), 44100.0 },
        { std::numeric_limits<double>::infinity(), 44100.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        auto machine = makeMachine();
        machine->prepare (c.requested);

        const double rate = c.used;
        EXPECT_EQ (machine->sampleRate, rate);
        // rateRatio is the rate over 44100. The hiss scale grows with its square root: at 96000 Hz
        // the ratio is 2.177, so hissScale is about 4.72e-5.
        EXPECT_DOUBLE_EQ (machine->rateRatio, rate / 44100.0);
        EXPECT_DOUBLE_EQ (machine->hissScale, 3.2e-5 * std::sqrt (rate / 44100.0));
        // The profile crossfade takes 30 ms: at 48000 Hz the step is 1/1440, about 6.94e-4 per
        // sample.
        EXPECT_FLOAT_EQ (machine->profileCrossfadeStep, (float) (1.0 / (rate * 0.03)));
        EXPECT_EQ (machine->crosstalkScratch.size(), 16u);

        // The radius is 1 - 2π·20/rate, clamped to 0.9..0.9999. At 44100 Hz this is about 0.99715,
        // and at 192000 Hz about 0.99935.
        const double dcRadius = std::clamp (1.0 - 2.0 * pi * 20.0 / rate, 0.9, 0.9999);
        // The output bell is 70 Hz, Q 0.6, +3.5 dB. Its frequency is capped at 0.49 times the
        // rate, which would only take effect at rates below about 143 Hz, so it is not reached
        // here.
        const auto bell = designedAt (rate, SvfType::Bell, std::min (70.0, 0.49 * rate), 0.6, 3.5);

        for (int t = 0; t < 16; ++t)
        {
            SCOPED_TRACE (testing::Message() << "track " << t);
            expectTrackDesigns (*machine, t, machine->profile);
            EXPECT_DOUBLE_EQ (machine->tracks[t].saturatorDcBlocker.R, dcRadius);
            EXPECT_DOUBLE_EQ (machine->tracks[t].outputDcBlocker.R, dcRadius);
            // Prepare leaves each track's crossfade finished, at position 1.
            EXPECT_EQ (machine->profileCrossfade[t], 1.0f);

            // A 20 ms drive ramp, standing still at unity.
            EXPECT_EQ (rampLength (machine->trackDriveGain[t]), (int) std::floor (rate * 0.02));
            // rampLength worked on a copy, so the machine's own ramp is still at rest at unity.
            EXPECT_FALSE (machine->trackDriveGain[t].isSmoothing());
            EXPECT_EQ (machine->trackDriveGain[t].getCurrentValue(), 1.0f);
        }

        for (const auto& pair : machine->outputPairs)
        {
            EXPECT_DOUBLE_EQ (pair.dcLeft.R, dcRadius);
            EXPECT_DOUBLE_EQ (pair.dcRight.R, dcRadius);
            EXPECT_TRUE (sameCoefficients (pair.bellLeft, bell));
            EXPECT_TRUE (sameCoefficients (pair.bellRight, bell));
        }

        // floor(rate * 0.02) gives 882 samples at 44100 Hz, 960 at 48000 Hz and 3840 at 192000 Hz.
        EXPECT_EQ (rampLength (machine->outputDriveGain), (int) std::floor (rate * 0.02));
        EXPECT_FALSE (machine->outputDriveGain.isSmoothing());
    }
}

TEST (TapeMachine, PrepareZeroPreparesAt44100)
{
    // A zero rate must give not only the same rate fields but the same designed coefficients as an
    // explicit 44100 Hz prepare.
    auto atZero = makeMachine();
    auto at44100 = makeMachine();
    atZero->prepare (0.0);
    at44100->prepare (44100.0);

    EXPECT_EQ (atZero->sampleRate, 44100.0);
    EXPECT_EQ (atZero->rateRatio, 1.0);
    EXPECT_EQ (atZero->hissScale, 3.2e-5);

    for (int t = 0; t < 16; ++t)
    {
        EXPECT_TRUE (sameCoefficients (atZero->tracks[t].headBump, at44100->tracks[t].headBump));
        EXPECT_TRUE (sameCoefficients (atZero->tracks[t].hfLoss, at44100->tracks[t].hfLoss));
        EXPECT_EQ (atZero->tracks[t].saturatorDcBlocker.R, at44100->tracks[t].saturatorDcBlocker.R);
    }
}

TEST (TapeMachine, PrepareStandsTheDriveRampsAtTheActiveBank)
{
    auto machine = makeMachine();
    // The setters run before prepare and without applyPendingChanges, yet their values are in
    // force afterwards.
    machine->setTrackDriveDb (2, 6.0f);
    machine->setTrackDriveDb (9, -12.0f);
    machine->setOutputDriveDb (3.0f);
    machine->prepare (48000.0);

    for (int t = 0; t < 16; ++t)
    {
        SCOPED_TRACE (t);
        const float expected = dbToGain (machine->trackDriveDb[t]);
        // Prepare sets the ramps directly on the active bank's gains, with no glide: the output
        // sits at +3 dB, a gain of about 1.413.
        EXPECT_FALSE (machine->trackDriveGain[t].isSmoothing());
        EXPECT_EQ (machine->trackDriveGain[t].getCurrentValue(), expected);
        EXPECT_EQ (machine->trackDriveGain[t].getTargetValue(), expected);
    }

    EXPECT_FALSE (machine->outputDriveGain.isSmoothing());
    EXPECT_EQ (machine->outputDriveGain.getCurrentValue(), dbToGain (3.0f));
}

TEST (TapeMachine, PrepareClearsFilterStatesAndKeepsTheSlowStates)
{
    auto machine = makeMachine();
    machine->prepare (48000.0);
    // From here the test gives every kind of state a non-zero value, so it can tell what prepare
    // clears from what it keeps.
    stirSaturators (*machine);

    for (auto& track : machine->tracks)
    {
        for (auto* filter : { &track.headBump, &track.hfLoss, &track.preEmphasis, &track.deEmphasis })
            filter->ic1 = filter->ic2 = 0.25;

        track.saturatorDcBlocker.x1 = track.saturatorDcBlocker.y1 = 0.1;
        track.outputDcBlocker.x1 = track.outputDcBlocker.y1 = 0.1;
        track.magnetisation = 0.5;
        track.previousInput = -0.2;
        // Index 7 and write position 12 are just markers, chosen to be easy to spot if they
        // change.
        track.delayLine[7] = 0.3;
        track.writeIndex = 12;
        track.hissLowpass = 0.01;
        track.envelope = 0.6;
    }

    for (auto& pair : machine->outputPairs)
    {
        pair.envelopeLeft = 0.4;
        pair.biasRight = 0.02;
        pair.lastBellLeft = 0.3;
        pair.bellLeft.ic1 = 0.5;
        pair.dcRight.y1 = 0.2;
    }

    // Meters are written directly; prepare must leave them as they are.
    machine->trackMeterDb[4] = -6.0f;
    machine->outputMeterLeftDb = -3.0f;

    // Preparing again at a new rate must clear the filter, DC-blocker and saturator memories,
    // because they were built at the old rate.
    machine->prepare (96000.0);

    EXPECT_TRUE (saturatorsAtRest (*machine));

    for (const auto& track : machine->tracks)
    {
        for (const auto* filter : { &track.headBump, &track.hfLoss, &track.preEmphasis, &track.deEmphasis })
        {
            EXPECT_EQ (filter->ic1, 0.0);
            EXPECT_EQ (filter->ic2, 0.0);
            // The filters carry the new rate, so they were redesigned for 96000 Hz.
            EXPECT_EQ (filter->sampleRate, 96000.0);
        }

        EXPECT_EQ (track.saturatorDcBlocker.x1, 0.0);
        EXPECT_EQ (track.saturatorDcBlocker.y1, 0.0);
        EXPECT_EQ (track.outputDcBlocker.y1, 0.0);

        // Kept: only the engine reset clears these.
        EXPECT_EQ (track.magnetisation, 0.5);
        EXPECT_EQ (track.previousInput, -0.2);
        EXPECT_EQ (track.delayLine[7], 0.3);
        EXPECT_EQ (track.writeIndex, 12);
        EXPECT_EQ (track.hissLowpass, 0.01);
        EXPECT_EQ (track.envelope, 0.6);
    }

    for (const auto& pair : machine->outputPairs)
    {
        EXPECT_EQ (pair.bellLeft.ic1, 0.0);
        EXPECT_EQ (pair.dcRight.y1, 0.0);
        // Envelope, bias and last-bell values of the pairs carry over, like the track state above.
        EXPECT_EQ (pair.envelopeLeft, 0.4);
        EXPECT_EQ (pair.biasRight, 0.02);
        EXPECT_EQ (pair.lastBellLeft, 0.3);
    }

    EXPECT_EQ (machine->getTrackMeterDb (4), -6.0f);
    EXPECT_EQ (machine->getOutputMeterLeftDb(), -3.0f);
}

TEST (TapeMachine, PrepareSeedsTheHissFromTheTapeSerial)
{
    auto machine = makeMachine();
    // The serial is set before prepare, because the hiss generators are seeded in prepare.
    machine->unit.setSerial (0xC0FFEE1234ABCDEFull);
    machine->prepare (48000.0);

    // Independently computed SplitMix64 words of (3 x 4660 + 0xABCD0000) XOR serial.
    const auto& track3 = machine->tracks[3].hissGenerator;
    EXPECT_EQ (track3.s0, 18166281705927275405ull);
    EXPECT_EQ (track3.s1, 163470574628750395ull);
    EXPECT_EQ (track3.s2, 8943474187007214047ull);
    EXPECT_EQ (track3.s3, 17160418159709186091ull);

    // The loop rebuilds every track's seed with the generator's own seed function, so all 16
    // tracks are checked. The literals above pin track 3 to values computed independently.
    for (uint64_t t = 0; t < 16; ++t)
    {
        Xoshiro256 expected;
        expected.seed ((t * 4660 + 0xABCD0000ull) ^ machine->unit.serial);
        const auto& actual = machine->tracks[t].hissGenerator;
        EXPECT_EQ (actual.s0, expected.s0) << "track " << t;
        EXPECT_EQ (actual.s1, expected.s1) << "track " << t;
        EXPECT_EQ (actual.s2, expected.s2) << "track " << t;
        EXPECT_EQ (actual.s3, expected.s3) << "track " << t;
    }
}

TEST (TapeMachine, MachinesWithTheSameSerialArePreparedAlike)
{
    // Two machines share a serial. The third differs from it only in the lowest bit.
    auto first = makeMachine();
    auto second = makeMachine();
    auto other = makeMachine();
    first->unit.setSerial (0x0DDBA11ull);
    second->unit.setSerial (0x0DDBA11ull);
    other->unit.setSerial (0x0DDBA10ull);

    for (auto* m : { first.get(), second.get(), other.get() })
    {
        m->setSpeed (0);
        // Speed is set before prepare, so the filters are designed from the 7 IPS profile.
        m->prepare (48000.0);
    }

    bool anyDifference = false;

    for (int t = 0; t < 16; ++t)
    {
        const auto& a = first->tracks[t];
        const auto& b = second->tracks[t];
        EXPECT_TRUE (sameCoefficients (a.headBump, b.headBump));
        EXPECT_TRUE (sameCoefficients (a.hfLoss, b.hfLoss));
        EXPECT_EQ (a.hissGenerator.s0, b.hissGenerator.s0);
        EXPECT_EQ (a.hissGenerator.s3, b.hissGenerator.s3);

        // A one-bit change in the serial must move the head bump design of at least one track;
        // identical machines alone would not prove that the serial is used.
        anyDifference = anyDifference || ! sameCoefficients (a.headBump, other->tracks[t].headBump);
    }

    EXPECT_TRUE (anyDifference);
}

//==============================================================================
TEST (TapeMachine, SetSpeedClampsAndStartsTheCrossfade)
{
    // setSpeed clamps to 0..2: -1 and the smallest int select 0, while 5 and the largest int
    // select 2.
    struct Case { int requested, selected; };
    const Case cases[] {
        { -1, 0 }, { 0, 0 }, { 1, 1 }, { 2, 2 }, { 5, 2 },
        { std::numeric_limits<int>::min(), 0 }, { std::numeric_limits<int>::max(), 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.requested);
        auto machine = makeMachine();
        machine->prepare (48000.0);
        machine->setSpeed (2);
        // A second prepare finishes the crossfade, so each case starts settled at 30 IPS with a
        // known previous profile.
        machine->prepare (48000.0);   // crossfade completed

        const auto before = profileValues (machine->profile);
        const double gainBefore = machine->outputGain;

        machine->setSpeed (c.requested);
        // speedIndex changes at once, while the profile swap waits for applyPendingChanges.
        EXPECT_EQ (machine->speedIndex, c.selected);
        machine->applyPendingChanges();

        const auto expected = TapeSpeedProfile::forSpeed (c.selected);
        EXPECT_EQ (profileValues (machine->profile), profileValues (expected));
        EXPECT_EQ (profileValues (machine->previousProfile), before);
        EXPECT_EQ (machine->previousOutputGain, gainBefore);
        // The new output gain is 10^(outputGainDb/20): at 7 IPS, 4.5 dB gives about 1.679.
        EXPECT_DOUBLE_EQ (machine->outputGain, std::pow (10.0, expected.outputGainDb / 20.0));

        for (int t = 0; t < 16; ++t)
        {
            SCOPED_TRACE (testing::Message() << "track " << t);
            // Every track restarts its crossfade from 0, so the previous profile still has full
            // weight at the first sample.
            EXPECT_EQ (machine->profileCrossfade[t], 0.0f);

            // The filters follow the new profile at once.
            expectTrackDesigns (*machine, t, expected);
        }
    }
}

TEST (TapeMachine, SetSpeedWithTheSameSpeedRestartsTheCrossfade)
{
    // Selecting the speed already in use still moves the crossfade.
    auto machine = makeMachine();
    machine->prepare (44100.0);
    machine->setSpeed (1);
    machine->applyPendingChanges();

    // With the same speed, previous and current become equal, so the restarted crossfade blends
    // identical values.
    EXPECT_EQ (profileValues (machine->previousProfile), profileValues (machine->profile));
    EXPECT_EQ (machine->previousOutputGain, machine->outputGain);

    for (float position : machine->profileCrossfade)
        EXPECT_EQ (position, 0.0f);
}

TEST (TapeMachine, SpeedCrossfadeSpansThirtyMilliseconds)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto machine = makeMachine();
        machine->prepare (rate);
        machine->setSpeed (0);
        machine->applyPendingChanges();

        // Advancing by the step from 0, capped at 1, arrives after 30 ms.
        float position = machine->profileCrossfade[0];
        int samples = 0;

        while (position < 1.0f && samples < 100000)
        {
            position = std::min (position + machine->profileCrossfadeStep, 1.0f);
            ++samples;
        }

        // One sample of slack covers rounding in the float step.
        EXPECT_NEAR (samples, rate * 0.03, 1.0);
    }
}

TEST (TapeMachine, PrepareCompletesAPendingCrossfade)
{
    // Setting a speed and then preparing again must leave no crossfade half done.
    auto machine = makeMachine();
    machine->prepare (48000.0);
    machine->setSpeed (0);
    machine->prepare (48000.0);

    EXPECT_EQ (profileValues (machine->previousProfile), profileValues (TapeSpeedProfile::forSpeed (0)));
    // 4.5 dB is the 7 IPS output gain, about 1.679.
    EXPECT_DOUBLE_EQ (machine->outputGain, std::pow (10.0, 4.5 / 20.0));
    EXPECT_EQ (machine->previousOutputGain, machine->outputGain);

    for (float position : machine->profileCrossfade)
        EXPECT_EQ (position, 1.0f);
}

//==============================================================================
TEST (TapeMachine, QualityResetsSaturatorsOnlyAcrossTheEcoBoundary)
{
    // Each case switches quality from one value to another and says whether the saturator history
    // should be cleared.
    struct Case { int from, to; bool resets; };
    const Case cases[] {
        { TapeQuality::Studio, TapeQuality::Master, false },
        { TapeQuality::Master, TapeQuality::Studio, false },
        { TapeQuality::Studio, TapeQuality::Studio, false },
        { TapeQuality::Eco, TapeQuality::Eco, false },
        { TapeQuality::Studio, TapeQuality::Eco, true },
        { TapeQuality::Master, TapeQuality::Eco, true },
        { TapeQuality::Eco, TapeQuality::Studio, true },
        { TapeQuality::Eco, TapeQuality::Master, true },
        // Stored as given: anything from 1 up counts with Studio and Master.
        { TapeQuality::Master, 7, false },
        { TapeQuality::Studio, -3, true },
        { -3, TapeQuality::Eco, false },
    };

    // Only a change between Eco and non-Eco clears the history. Out-of-range values are stored as
    // given, with 7 on the Master side and -3 on Eco's side.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
        auto machine = makeMachine();
        machine->prepare (48000.0);
        machine->setQuality (c.from);
        machine->applyPendingChanges();
        // The saturators are stirred after the first switch is applied, so only the second switch
        // can clear them.
        stirSaturators (*machine);

        std::vector<double> before;
        for (const auto& track : machine->tracks)
            before.insert (before.end(), { track.saturator.prevX, track.saturator.prevFPos, track.saturator.prevFNeg });

        machine->setQuality (c.to);
        // quality follows the setter at once. processingQuality follows it only once the change is
        // applied.
        EXPECT_EQ (machine->quality, c.to);
        machine->applyPendingChanges();
        EXPECT_EQ (machine->processingQuality, c.to);

        if (c.resets)
        {
            EXPECT_TRUE (saturatorsAtRest (*machine));
        }
        else
        {
            std::vector<double> after;
            for (const auto& track : machine->tracks)
                after.insert (after.end(), { track.saturator.prevX, track.saturator.prevFPos, track.saturator.prevFNeg });

            // Without a reset, every history value must come through bit for bit.
            EXPECT_EQ (after, before);
        }
    }
}

TEST (TapeMachine, SetActiveSwitchesRunning)
{
    auto machine = makeMachine();
    // setActive only toggles the running flag that the processing calls check.
    machine->setActive (true);
    EXPECT_TRUE (machine->running);
    machine->setActive (false);
    EXPECT_FALSE (machine->running);
}

//==============================================================================
TEST (TapeMachine, TrackDriveIsClampedIntoTheActiveBank)
{
    // Track drive is clamped to ±24 dB, infinities included, and written only into the bank that
    // is active.
    const float inf = std::numeric_limits<float>::infinity();

    struct Case { float requested, stored; };
    const Case cases[] {
        { 30.0f, 24.0f }, { 24.0f, 24.0f }, { 23.5f, 23.5f }, { 0.0f, 0.0f }, { -6.5f, -6.5f },
        { -24.0f, -24.0f }, { -30.0f, -24.0f }, { inf, 24.0f }, { -inf, -24.0f },
    };

    for (bool busMode : { false, true })
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << (busMode ? "bus bank, " : "channel bank, ") << c.requested << " dB");
        auto machine = makeMachine();
        machine->prepare (48000.0);
        // The bank is selected right after prepare, so every setter below goes into that bank.
        machine->selectDriveBank (busMode);
        const int bank = busMode ? 1 : 0;

        machine->setTrackDriveDb (3, c.requested);
        machine->applyPendingChanges();

        EXPECT_EQ (machine->trackDriveDb[3], c.stored);
        EXPECT_EQ (machine->bankTrackDriveDb[bank][3], c.stored);
        // The other bank keeps its 0 dB, so each bank holds its own drives.
        EXPECT_EQ (machine->bankTrackDriveDb[1 - bank][3], 0.0f);
        // The ramp is retargeted to the gain of the clamped value, not the requested one.
        EXPECT_EQ (machine->trackDriveGain[3].getTargetValue(), dbToGain (c.stored));

        // The other tracks are untouched.
        EXPECT_EQ (machine->trackDriveDb[2], 0.0f);
        EXPECT_EQ (machine->trackDriveDb[4], 0.0f);
    }
}

TEST (TapeMachine, OutputDriveIsClampedIntoTheActiveBank)
{
    const float inf = std::numeric_limits<float>::infinity();

    struct Case { float requested, stored; };
    // Output drive has a narrower top than track drive: -24 to +18 dB.
    const Case cases[] {
        { -40.0f, -24.0f }, { -24.0f, -24.0f }, { -3.0f, -3.0f }, { 0.0f, 0.0f }, { 17.9f, 17.9f },
        { 18.0f, 18.0f }, { 20.0f, 18.0f }, { inf, 18.0f }, { -inf, -24.0f },
    };

    for (bool busMode : { false, true })
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << (busMode ? "bus bank, " : "channel bank, ") << c.requested << " dB");
        auto machine = makeMachine();
        machine->prepare (48000.0);
        machine->selectDriveBank (busMode);
        const int bank = busMode ? 1 : 0;

        machine->setOutputDriveDb (c.requested);
        machine->applyPendingChanges();

        EXPECT_EQ (machine->outputDriveDb, c.stored);
        EXPECT_EQ (machine->bankOutputDriveDb[bank], c.stored);
        EXPECT_EQ (machine->bankOutputDriveDb[1 - bank], 0.0f);
        EXPECT_EQ (machine->outputDriveGain.getTargetValue(), dbToGain (c.stored));
    }
}

// Track indices outside 0..15, bank indices outside 0..1 and NaN values, through both the active
// and the bank setters, must leave the whole drive state unchanged.
TEST (TapeMachine, DriveOutsideTheTracksOrNotANumberChangesNothing)
{
    auto machine = makeMachine();
    machine->prepare (48000.0);
    machine->setTrackDriveDb (5, 6.0f);
    machine->setOutputDriveDb (-3.0f);
    machine->applyPendingChanges();
    const DriveState before (*machine);

    const float nan = std::numeric_limits<float>::quiet_NaN();

    machine->setTrackDriveDb (16, 0.0f);
    machine->setTrackDriveDb (-1, 12.0f);
    machine->setTrackDriveDb (1000, -12.0f);
    // A NaN for track 5, which already holds 6 dB, must neither clear nor clamp the value already
    // stored.
    machine->setTrackDriveDb (5, nan);
    machine->setTrackDriveDb (6, nan);
    machine->setOutputDriveDb (nan);
    machine->setBankTrackDriveDb (1, 5, nan);
    machine->setBankTrackDriveDb (2, 5, 6.0f);
    machine->setBankTrackDriveDb (-1, 5, 6.0f);
    machine->setBankTrackDriveDb (0, 16, 6.0f);
    machine->setBankOutputDriveDb (2, 6.0f);
    machine->setBankOutputDriveDb (1, nan);
    machine->applyPendingChanges();

    EXPECT_TRUE (DriveState (*machine) == before);
}

// A drive change glides over floor(rate * 0.02) samples, for example 882 at 44100 Hz.
TEST (TapeMachine, DriveRampsGlideOverTwentyMilliseconds)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto machine = makeMachine();
        machine->prepare (rate);
        machine->setTrackDriveDb (0, 12.0f);
        machine->setOutputDriveDb (-6.0f);
        machine->applyPendingChanges();

        const int expectedSteps = (int) std::floor (rate * 0.02);
        int steps = 0;

        // The output ramp is stepped in lockstep with the track ramp. Since both have the same
        // length, they must finish on the same sample.
        while (machine->trackDriveGain[0].isSmoothing())
        {
            machine->trackDriveGain[0].getNextValue();
            machine->outputDriveGain.getNextValue();
            ++steps;
        }

        EXPECT_EQ (steps, expectedSteps);
        EXPECT_FALSE (machine->outputDriveGain.isSmoothing());
        // After the glide each ramp sits exactly on its target gain.
        EXPECT_EQ (machine->trackDriveGain[0].getCurrentValue(), dbToGain (12.0f));
        EXPECT_EQ (machine->outputDriveGain.getCurrentValue(), dbToGain (-6.0f));
    }
}

//==============================================================================
TEST (TapeMachine, DriveBanksSurviveTheRoundTrip)
{
    auto machine = makeMachine();
    machine->prepare (48000.0);

    // Channel mode (bank 0).
    for (int t = 0; t < 16; ++t)
        machine->setTrackDriveDb (t, (float) t - 8.0f);
    machine->setOutputDriveDb (4.5f);

    // Bus mode starts from its own (untouched) bank.
    machine->selectDriveBank (true);
    machine->applyPendingChanges();
    EXPECT_EQ (machine->activeDriveBank, 1);

    for (int t = 0; t < 16; ++t)
    {
        EXPECT_EQ (machine->trackDriveDb[t], 0.0f) << t;
        EXPECT_EQ (machine->trackDriveGain[t].getTargetValue(), 1.0f) << t;
    }
    EXPECT_EQ (machine->outputDriveDb, 0.0f);
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), 1.0f);

    // The bus bank gets a descending set, +10 dB down to -5 dB, different from the channel set on
    // every track.
    for (int t = 0; t < 16; ++t)
        machine->setTrackDriveDb (t, 10.0f - (float) t);
    machine->setOutputDriveDb (-7.0f);

    // Back to channel mode: exactly the channel drives, ramping to them.
    machine->selectDriveBank (false);
    machine->applyPendingChanges();
    EXPECT_EQ (machine->activeDriveBank, 0);

    for (int t = 0; t < 16; ++t)
    {
        EXPECT_EQ (machine->trackDriveDb[t], (float) t - 8.0f) << t;
        EXPECT_EQ (machine->trackDriveGain[t].getTargetValue(), dbToGain ((float) t - 8.0f)) << t;
        EXPECT_EQ (machine->bankTrackDriveDb[1][t], 10.0f - (float) t) << t;
    }
    EXPECT_EQ (machine->outputDriveDb, 4.5f);
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), dbToGain (4.5f));
    EXPECT_EQ (machine->bankOutputDriveDb[1], -7.0f);
    // Switching banks retargets the ramps rather than jumping. The copy in rampLength shows the
    // full 960-sample, 20 ms ramp at 48000 Hz.
    EXPECT_TRUE (machine->outputDriveGain.isSmoothing());
    EXPECT_EQ (rampLength (machine->outputDriveGain), 960);

    // And the bus drives come back again.
    machine->selectDriveBank (true);

    // Read straight after selectDriveBank with no apply, the active dB values already show the bus
    // bank.
    for (int t = 0; t < 16; ++t)
        EXPECT_EQ (machine->trackDriveDb[t], 10.0f - (float) t) << t;
    EXPECT_EQ (machine->outputDriveDb, -7.0f);
}

TEST (TapeMachine, SelectingTheActiveBankLeavesTheRampsAlone)
{
    for (bool busMode : { false, true })
    {
        SCOPED_TRACE (busMode);
        auto machine = makeMachine();
        machine->prepare (48000.0);
        machine->selectDriveBank (busMode);
        // The drive is set after the bank is chosen, so the glide runs in whichever bank is
        // active.
        machine->setTrackDriveDb (7, 9.0f);
        machine->setOutputDriveDb (6.0f);
        machine->applyPendingChanges();

        // Part-way through the glide.
        for (int n = 0; n < 100; ++n)
        {
            machine->trackDriveGain[7].getNextValue();
            machine->outputDriveGain.getNextValue();
        }

        // Copies of the ramps taken mid-glide act as references that no machine call can touch.
        auto referenceTrack = machine->trackDriveGain[7];
        auto referenceOutput = machine->outputDriveGain;
        const DriveState before (*machine);

        machine->selectDriveBank (busMode);
        machine->applyPendingChanges();
        // Selecting the bank already active must change no stored drive and no ramp value or
        // target.
        EXPECT_TRUE (DriveState (*machine) == before);

        // The glide carries on sample for sample as if nothing was called.
        for (int n = 0; n < 1000; ++n)
        {
            // ASSERT stops at the first mismatch, so a diverging ramp does not produce a thousand
            // failures.
            ASSERT_EQ (machine->trackDriveGain[7].getNextValue(), referenceTrack.getNextValue());
            ASSERT_EQ (machine->outputDriveGain.getNextValue(), referenceOutput.getNextValue());
        }
    }
}

//==============================================================================
TEST (TapeMachine, MeterGetters)
{
    auto machine = makeMachine();

    for (int t = 0; t < 16; ++t)
        machine->trackMeterDb[t] = -1.0f - (float) t;

    machine->outputMeterLeftDb = -4.0f;
    machine->outputMeterRightDb = -5.0f;

    struct Case { int track; float expected; };
    // An index outside 0..15, including the int extremes, returns the -100 dB floor.
    const Case cases[] { { 0, -1.0f }, { 15, -16.0f }, { -1, -100.0f }, { 16, -100.0f },
                         { std::numeric_limits<int>::min(), -100.0f }, { std::numeric_limits<int>::max(), -100.0f } };

    for (const auto& c : cases)
        EXPECT_EQ (machine->getTrackMeterDb (c.track), c.expected) << c.track;

    EXPECT_EQ (machine->getOutputMeterLeftDb(), -4.0f);
    EXPECT_EQ (machine->getOutputMeterRightDb(), -5.0f);
}

TEST (TapeMachine, StoppedMachineLeavesBuffersAndMetersAlone)
{
    // The drive is retargeted before stopping, so a call that stepped the ramp would show in the
    // drive state.
    auto machine = makeMachine();
    machine->prepare (48000.0);
    machine->setTrackDriveDb (0, 12.0f);
    machine->applyPendingChanges();
    machine->setActive (false);

    for (int t = 0; t < 16; ++t)
        machine->trackMeterDb[t] = -30.0f;
    machine->outputMeterLeftDb = -31.0f;
    machine->outputMeterRightDb = -32.0f;

    const int numSamples = 64;
    juce::AudioBuffer<float> buffer (16, numSamples);

    for (int ch = 0; ch < 16; ++ch)
        for (int n = 0; n < numSamples; ++n)
            buffer.setSample (ch, n, 0.5f * (float) std::sin (0.1 * (n + 7 * ch)));

    juce::AudioBuffer<float> original;
    original.makeCopyOf (buffer);

    const auto driveBefore = DriveState (*machine);

    for (int t = 0; t < 16; ++t)
        machine->processTrack (t, buffer.getWritePointer (t), numSamples);

    bool active[16];
    std::fill (std::begin (active), std::end (active), true);
    // Every track is marked active, so only the stopped state can keep applyCrosstalk from mixing
    // them.
    machine->applyCrosstalk (buffer.getArrayOfWritePointers(), active, numSamples);

    float pans[16];
    // sqrt(0.5), about 0.707, is an equal-power pan. A second call with null pan arrays is checked
    // as well.
    std::fill (std::begin (pans), std::end (pans), std::sqrt (0.5f));
    machine->processOutputPairs (buffer, numSamples, pans, pans);
    machine->processOutputPairs (buffer, numSamples, nullptr, nullptr);

    // Exact equality: a stopped machine must not touch the buffer at all.
    for (int ch = 0; ch < 16; ++ch)
        for (int n = 0; n < numSamples; ++n)
            ASSERT_EQ (buffer.getSample (ch, n), original.getSample (ch, n)) << "channel " << ch << ", sample " << n;

    for (int t = 0; t < 16; ++t)
        EXPECT_EQ (machine->getTrackMeterDb (t), -30.0f) << t;

    EXPECT_EQ (machine->getOutputMeterLeftDb(), -31.0f);
    EXPECT_EQ (machine->getOutputMeterRightDb(), -32.0f);

    // The drive ramp did not move either.
    EXPECT_TRUE (DriveState (*machine) == driveBefore);
}

//==============================================================================
TEST (TapeUnitCharacter, ConstructedUnitIsNeutral)
{
    // A default unit has serial 0 and has not derived anything.
    const TapeUnitCharacter unit;
    EXPECT_EQ (unit.serial, 0u);

    // In trackValues order: scales of 1 and offsets of 0, including both crosstalk terms, so a
    // default unit changes no design.
    const std::vector<double> neutral { 1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0 };

    for (int t = 0; t < 16; ++t)
        EXPECT_EQ (trackValues (unit.track[t]), neutral) << "track " << t;
}

// Golden values computed once by an independent implementation of the
// published SplitMix64 / xoshiro256++ algorithms and the derivation.
TEST (TapeUnitCharacter, GoldenTolerances)
{
    struct Golden { uint64_t serial; int track; std::vector<double> values; };

    const Golden golden[] {
        { 0xC0FFEE1234ABCDEFull, 0, { 1.0072280058306238, 0.03840058510669799, 0.9713812722788052, -0.091195665529104,
                                      -9.094940108085737e-05, 0.9063916620465721, 1.0658059894383656, 0.9589649950152836,
                                      0.0005290920311697242, 0.0006057693909659152, 0.025614741226969093 } },
        { 0xC0FFEE1234ABCDEFull, 1, { 0.9923273731799455, 0.10261198079118163, 1.0200444148762196, 0.17614605928051866,
                                      5.31185604903266e-05, 1.0116344213559785, 0.9279001933788111, 1.0899762965207112,
                                      0.0005320319974148068, 0.00037670997957209914, 0.007074723315154858 } },
        { 0xC0FFEE1234ABCDEFull, 15, { 0.9994394841443217, -0.029128173133082844, 0.9868429173712175, 0.22030378714815418,
                                       -0.00014044899424011599, 0.9121520214351119, 0.9991716389982237, 0.9542916182350547,
                                       0.00045571131215328247, 0.0005680574792679659, 0.002164336603978811 } },
        { 1, 0, { 1.0109943511476793, 0.12608748423716723, 1.0023060655989007, -0.04985488755917195,
                  7.55044297357446e-05, 0.9694179123864678, 1.1403973214494618, 0.8590168985022935,
                  0.0006804100845758076, 0.0007709912543738119, 0.018330233223301323 } },
    };

    for (const auto& g : golden)
    {
        TapeUnitCharacter unit;
        unit.setSerial (g.serial);
        const auto actual = trackValues (unit.track[g.track]);

        // The tolerance is 1e-15, scaled by the value's size when it exceeds 1, which is about the
        // limit of double precision. The values must come out of the same arithmetic, not merely
        // close.
        for (size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR (actual[i], g.values[i], 1e-15 * std::max (1.0, std::abs (g.values[i])))
                << "serial " << g.serial << ", track " << g.track << ", value " << i + 1;
    }
}

TEST (TapeUnitCharacter, SameSerialGivesBitIdenticalValues)
{
    TapeUnitCharacter first, second;
    // setSerial derives the values. Calling derive again on the same serial must change nothing.
    first.setSerial (0x123456789ull);
    const auto once = unitValues (first);
    first.derive();
    EXPECT_EQ (unitValues (first), once);

    // Writing the serial field and then calling derive must give the same result as setSerial.
    second.serial = 0x123456789ull;
    second.derive();
    EXPECT_EQ (unitValues (second), once);
}

TEST (TapeUnitCharacter, SerialZeroIsTakenAsOne)
{
    TapeUnitCharacter zero, one;
    // setSerial stores 0 as 1, so the two units share both serial and values.
    zero.setSerial (0);
    one.setSerial (1);
    EXPECT_EQ (zero.serial, 1u);
    EXPECT_EQ (unitValues (zero), unitValues (one));
}

TEST (TapeUnitCharacter, TracksHaveTheirOwnValues)
{
    // The serials include all bits set, an extreme input.
    for (uint64_t serial : { 1ull, 0xC0FFEE1234ABCDEFull, ~0ull })
    {
        SCOPED_TRACE (serial);
        TapeUnitCharacter unit;
        unit.setSerial (serial);

        for (int t = 1; t < 16; ++t)
        {
            const auto previous = trackValues (unit.track[t - 1]);
            const auto current = trackValues (unit.track[t]);

            // Neighbouring tracks must differ in each of the eleven values, so every value is
            // drawn per track rather than once per unit.
            for (size_t i = 0; i < current.size(); ++i)
                EXPECT_NE (current[i], previous[i]) << "tracks " << t << " and " << t + 1 << ", value " << i + 1;
        }
    }
}

TEST (TapeUnitCharacter, ValuesStayInsideTheirRanges)
{
    struct Range { double low, high; };   // [low, high)
    // Half-open ranges in trackValues order. The crosstalk pair is 0.6 to 1.4 times the -65 dB
    // base.
    const Range ranges[11] {
        { 0.98, 1.02 }, { -0.3, 0.3 }, { 0.97, 1.03 }, { -0.3, 0.3 }, { -2e-4, 2e-4 }, { 0.9, 1.1 },
        { 0.85, 1.15 }, { 0.85, 1.15 }, { 0.6 * crosstalkBase, 1.4 * crosstalkBase },
        { 0.6 * crosstalkBase, 1.4 * crosstalkBase }, { -0.03, 0.03 }
    };

    // A fixed seed makes the 2000 serials, and so any failure, reproducible.
    std::mt19937_64 serials (0x7A9E);
    TapeUnitCharacter unit;
    double low[11], high[11];
    std::fill (std::begin (low), std::end (low), 1e9);
    std::fill (std::begin (high), std::end (high), -1e9);

    for (int n = 0; n < 2000; ++n)
    {
        unit.setSerial (serials());

        for (const auto& track : unit.track)
        {
            const auto v = trackValues (track);

            for (size_t i = 0; i < v.size(); ++i)
            {
                // The crosstalk range holds up to rounding of the -65 dB base.
                const double slack = (i == 8 || i == 9) ? 1e-18 : 0.0;
                ASSERT_GE (v[i], ranges[i].low - slack) << "value " << i + 1 << ", serial " << unit.serial;
                ASSERT_LT (v[i], ranges[i].high + slack) << "value " << i + 1 << ", serial " << unit.serial;
                low[i] = std::min (low[i], v[i]);
                high[i] = std::max (high[i], v[i]);
            }
        }
    }

    // The draws fill their ranges.
    for (int i = 0; i < 11; ++i)
        EXPECT_GT (high[i] - low[i], 0.95 * (ranges[i].high - ranges[i].low)) << "value " << i + 1;
}

TEST (TapeUnitCharacter, RollGivesANonZeroSerialAndItsValues)
{
    for (int n = 0; n < 20; ++n)
    {
        TapeUnitCharacter rolled;
        // roll picks the serial itself and derives from it. It must not leave serial 0, which
        // setSerial would store as 1.
        rolled.roll();
        ASSERT_NE (rolled.serial, 0u);

        TapeUnitCharacter derived;
        derived.setSerial (rolled.serial);
        // A rolled unit must hold exactly the values that setSerial gives for its serial.
        EXPECT_EQ (unitValues (rolled), unitValues (derived));
    }

    TapeUnitCharacter a, b;
    a.roll();
    b.roll();
    // Two separate rolls must give different serials.
    EXPECT_NE (a.serial, b.serial);
}

TEST (TapeUnitCharacter, NewSerialRedesignsTheFiltersAtTheNextDesign)
{
    auto machine = makeMachine();
    machine->prepare (48000.0);
    const auto neutralBump = machine->tracks[0].headBump;

    machine->unit.setSerial (0xC0FFEE1234ABCDEFull);
    // Setting a new serial does not redesign the machine's filters; the old coefficients stay
    // until a design call.
    EXPECT_TRUE (sameCoefficients (machine->tracks[0].headBump, neutralBump));

    // Redesigning track 0 picks up the new tolerances, so its head bump moves away from the
    // neutral design.
    machine->designTrackFilters (0);
    expectTrackDesigns (*machine, 0, machine->profile);
    EXPECT_FALSE (sameCoefficients (machine->tracks[0].headBump, neutralBump));
}
