#include "dsp/TapeMachine.h"
#include "support/TapeBlock.h"
#include "support/NoAllocationCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

/*  The sound of the tape machine: the record/playback chain of a track, the
    crosstalk between neighbouring tracks and the output electronics of the
    track pairs. Every machine here is the same pinned unit.
*/
namespace
{
    using Complex = std::complex<double>;

    constexpr double pi = 3.14159265358979323846;
    constexpr uint64_t pinnedSerial = 0x7A9E5EED0C0FFEE5ull;
    constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();

    double linearToDb (double gain) { return 20.0 * std::log10 (gain); }

    /** A running machine of the pinned unit at one rate, speed and tier,
        with no speed crossfade pending. */
    std::unique_ptr<TapeMachine> makeMachine (double rate, int speed, int quality = TapeQuality::Studio)
    {
        auto machine = std::make_unique<TapeMachine>();
        machine->unit.setSerial (pinnedSerial);
        machine->setSpeed (speed);
        machine->setQuality (quality);
        machine->prepare (rate);
        machine->setActive (true);
        return machine;
    }

    /** Holds the machine's tape still: no wow and no flutter. */
    void stopWowAndFlutter (TapeMachine& machine)
    {
        machine.unit.track[0].wowScale = 0.0;
        machine.unit.track[0].flutterScale = 0.0;
    }

    /** Runs one track over a signal in blocks, as the block processing does.
        When `delays` is given it receives the wow and flutter delay of every
        sample. */
    void runTrack (TapeMachine& machine, int track, std::vector<float>& signal, int blockSize = 512,
                   std::vector<double>* delays = nullptr)
    {
        for (size_t start = 0; start < signal.size(); start += (size_t) blockSize)
        {
            const int n = (int) std::min ((size_t) blockSize, signal.size() - start);
            startTapeBlock (machine, n);

            if (delays != nullptr)
                for (int i = 0; i < n; ++i)
                    delays->push_back (machine.wowFlutterDelayAt (i));

            machine.processTrack (track, signal.data() + start, n);
        }
    }

    std::vector<float> sine (double amplitude, double hz, double rate, int numSamples)
    {
        std::vector<float> s ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            s[(size_t) n] = (float) (amplitude * std::sin (2.0 * pi * hz * n / rate));

        return s;
    }

    //==============================================================================
    /** Least-squares fit of a constant plus, for each harmonic h, sin and cos
        of h times a phase; gives the coefficients. */
    std::vector<double> fitHarmonics (const std::vector<double>& y, const std::vector<double>& phase, int harmonics)
    {
        const int m = 1 + 2 * harmonics;
        std::vector<double> normal ((size_t) (m * m), 0.0), rhs ((size_t) m, 0.0), basis ((size_t) m);

        for (size_t k = 0; k < y.size(); ++k)
        {
            basis[0] = 1.0;

            for (int h = 1; h <= harmonics; ++h)
            {
                basis[(size_t) (2 * h - 1)] = std::sin (h * phase[k]);
                basis[(size_t) (2 * h)] = std::cos (h * phase[k]);
            }

            for (int r = 0; r < m; ++r)
            {
                rhs[(size_t) r] += basis[(size_t) r] * y[k];

                for (int c = 0; c < m; ++c)
                    normal[(size_t) (r * m + c)] += basis[(size_t) r] * basis[(size_t) c];
            }
        }

        // Gaussian elimination with partial pivoting.
        for (int col = 0; col < m; ++col)
        {
            int pivot = col;

            for (int r = col + 1; r < m; ++r)
                if (std::abs (normal[(size_t) (r * m + col)]) > std::abs (normal[(size_t) (pivot * m + col)]))
                    pivot = r;

            for (int c = 0; c < m; ++c)
                std::swap (normal[(size_t) (col * m + c)], normal[(size_t) (pivot * m + c)]);

            std::swap (rhs[(size_t) col], rhs[(size_t) pivot]);

            for (int r = col + 1; r < m; ++r)
            {
                const double factor = normal[(size_t) (r * m + col)] / normal[(size_t) (col * m + col)];

                for (int c = col; c < m; ++c)
                    normal[(size_t) (r * m + c)] -= factor * normal[(size_t) (col * m + c)];

                rhs[(size_t) r] -= factor * rhs[(size_t) col];
            }
        }

        std::vector<double> x ((size_t) m, 0.0);

        for (int r = m - 1; r >= 0; --r)
        {
            double sum = rhs[(size_t) r];

            for (int c = r + 1; c < m; ++c)
                sum -= normal[(size_t) (r * m + c)] * x[(size_t) c];

            x[(size_t) r] = sum / normal[(size_t) (r * m + r)];
        }

        return x;
    }

    /** Amplitude of a sine of `hz` in samples [from, end) of a signal. */
    double toneAmplitude (const std::vector<float>& signal, double hz, double rate, size_t from)
    {
        std::vector<double> y, phase;

        for (size_t k = from; k < signal.size(); ++k)
        {
            y.push_back (signal[k]);
            phase.push_back (2.0 * pi * hz * (double) k / rate);
        }

        const auto c = fitHarmonics (y, phase, 1);
        return std::hypot (c[1], c[2]);
    }

    //==============================================================================
    /** Response of a state-variable filter record at a frequency, from its
        coefficients: m0 + (m1 s + m2) / (s^2 + k s + 1) with s the bilinear
        frequency over the loop gain. */
    Complex svfResponse (const SvfFilter& f, double hz)
    {
        const double G = f.a2 / f.a1;
        const double k = (1.0 / f.a1 - 1.0) / G - G;
        const Complex s (0.0, std::tan (pi * hz / f.sampleRate) / G);
        return f.m0 + (f.m1 * s + f.m2) / (s * s + k * s + 1.0);
    }

    Complex dcBlockerResponse (double R, double hz, double rate)
    {
        const Complex z1 = std::polar (1.0, -2.0 * pi * hz / rate);
        return (1.0 - z1) / (1.0 - R * z1);
    }

    SvfFilter designedAt (double rate, SvfType type, double hz, double q, double gainDb)
    {
        SvfFilter filter;
        filter.sampleRate = rate;
        filter.design (type, hz, q, gainDb);
        return filter;
    }

    /** Small-signal gain of a track at a frequency, from the filters the
        profile and the track's tolerances call for: emphasis pair, head
        bump, HF loss, the two DC blockers, the share the hysteresis leaves
        to the direct signal, the output trim and make-up gain; the
        anti-aliased saturator averages two neighbouring samples. */
    double expectedTrackGain (const TapeMachine& machine, int track, double hz, bool antiAliased)
    {
        const double rate = machine.sampleRate;
        const auto& p = TapeSpeedProfile::forSpeed (machine.speedIndex);
        const auto& t = machine.unit.track[track];
        const double R = std::clamp (1.0 - 2.0 * pi * 20.0 / rate, 0.9, 0.9999);

        const Complex response = svfResponse (designedAt (rate, SvfType::HighShelf, p.emphasisHz, 0.5, p.emphasisDb), hz)
                               * svfResponse (designedAt (rate, SvfType::HighShelf, p.emphasisHz, 0.5, -p.emphasisDb), hz)
                               * svfResponse (designedAt (rate, SvfType::Bell, p.headBumpHz * t.bumpFrequencyScale,
                                                          p.headBumpQ, p.headBumpDb + 0.3 * t.bumpGainOffset), hz)
                               * svfResponse (designedAt (rate, SvfType::LowPass, p.hfLossHz * t.hfCutoffScale, 0.707, 0.0), hz)
                               * dcBlockerResponse (R, hz, rate) * dcBlockerResponse (R, hz, rate);

        const double averaging = antiAliased ? std::cos (pi * hz / rate) : 1.0;
        return std::abs (response) * averaging * (1.0 - p.hysteresisMix)
             * std::pow (10.0, (p.outputGainDb + t.outputTrimDb) / 20.0);
    }
}

//==============================================================================
TEST (TapeTrackChain, SmallSignalResponseFollowsTheDesignedFilters)
{
    // Tape held still (no wow or flutter) and a level low enough for the
    // saturators to be straight lines: what is left is the filters. Studio
    // averages neighbouring samples in its anti-aliased saturator; Eco
    // evaluates the curve directly and does not.
    for (double rate : { 48000.0, 96000.0 })
    for (int speed : { 0, 1, 2 })
    for (int quality : { TapeQuality::Eco, TapeQuality::Studio })
    {
        const auto profile = TapeSpeedProfile::forSpeed (speed);
        const double hfCorner = std::min (profile.hfLossHz, 0.45 * rate);

        for (double hz : { profile.headBumpHz, 400.0, 1000.0, 5000.0, hfCorner })
        {
            SCOPED_TRACE (testing::Message() << rate << " Hz, speed " << speed << ", quality " << quality
                                             << ", tone " << hz << " Hz");
            auto machine = makeMachine (rate, speed, quality);
            stopWowAndFlutter (*machine);
            const int track = 5;
            const double amplitude = 0.003;

            auto signal = sine (amplitude, hz, rate, (int) (rate * 0.6));
            runTrack (*machine, track, signal);

            const double measured = toneAmplitude (signal, hz, rate, (size_t) (rate * 0.3)) / amplitude;
            const double expected = expectedTrackGain (*machine, track, hz, quality >= 1);
            EXPECT_NEAR (linearToDb (measured), linearToDb (expected), 0.02);
        }
    }
}

TEST (TapeTrackChain, HfLossIsThreeDbDownAtItsCutoff)
{
    for (int speed : { 0, 1, 2 })
    {
        SCOPED_TRACE (speed);
        const auto profile = TapeSpeedProfile::forSpeed (speed);
        const double rate = 96000.0;
        const int track = 9;

        auto gainDbAt = [&] (double hz)
        {
            auto machine = makeMachine (rate, speed, TapeQuality::Eco);
            stopWowAndFlutter (*machine);
            auto signal = sine (0.003, hz, rate, (int) (rate * 0.6));
            runTrack (*machine, track, signal);
            return linearToDb (toneAmplitude (signal, hz, rate, (size_t) (rate * 0.3)) / 0.003);
        };

        TapeUnitCharacter unit;
        unit.setSerial (pinnedSerial);
        const double cutoffHz = profile.hfLossHz * unit.track[track].hfCutoffScale;
        EXPECT_NEAR (gainDbAt (cutoffHz) - gainDbAt (1000.0), -3.0, 0.35);
    }
}

TEST (TapeTrackChain, SaturatorHearsThePreEmphasis)
{
    // The saturator's envelope follows the pre-emphasised signal. The
    // follower scales with its input, so at one frequency the envelopes of
    // the three speeds stand in the ratio of their pre-emphasis responses.
    const double rate = 48000.0;

    for (double hz : { 200.0, 2000.0, 12000.0 })
    {
        SCOPED_TRACE (hz);
        double perUnitResponse[3];

        for (int speed : { 0, 1, 2 })
        {
            const auto profile = TapeSpeedProfile::forSpeed (speed);
            auto machine = makeMachine (rate, speed);
            auto signal = sine (0.01, hz, rate, (int) (rate * 0.3));
            runTrack (*machine, 0, signal);

            const auto pre = designedAt (rate, SvfType::HighShelf, profile.emphasisHz, 0.5, profile.emphasisDb);
            perUnitResponse[speed] = machine->tracks[0].envelope / std::abs (svfResponse (pre, hz));
        }

        EXPECT_NEAR (perUnitResponse[0] / perUnitResponse[1], 1.0, 0.005);
        EXPECT_NEAR (perUnitResponse[2] / perUnitResponse[1], 1.0, 0.005);
    }
}

//==============================================================================
TEST (TapeTrackChain, WowAndFlutterReadsLeaveNoCombOrNoise)
{
    // A steady tone through the moving tape. The delay the machine applies
    // is known per sample, so the tone's harmonics can be fitted on the
    // delayed time axis; what is left over is what the reads of the delay
    // line add. Reading a slot that is not written yet would mix a sample
    // from 63 samples ago into the tone (a comb, gated by the delay; about
    // -26 to -35 dB here). The hiss, well below the limits here, is measured
    // on its own below.
    struct Case { double hz, limitDb; };
    const Case cases[] { { 997.0, -45.0 }, { 2503.0, -36.0 } };

    for (double rate : { 44100.0, 48000.0 })
    for (int speed : { 0, 1, 2 })
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz, speed " << speed << ", tone " << c.hz << " Hz");
        auto machine = makeMachine (rate, speed);
        const int track = 2;
        auto signal = sine (0.1, c.hz, rate, (int) (rate * 1.5));
        std::vector<double> delays;
        runTrack (*machine, track, signal, 512, &delays);

        const size_t from = (size_t) (rate * 0.5);
        std::vector<double> y, phase;
        int shortDelays = 0;

        for (size_t k = from; k < signal.size(); ++k)
        {
            y.push_back (signal[k]);
            phase.push_back (2.0 * pi * c.hz * ((double) k - delays[k]) / rate);
            shortDelays += delays[k] < 1.0 ? 1 : 0;
        }

        // At 30 IPS the delay is below one sample for a good part of the time.
        if (speed == 2)
        {
            EXPECT_GT (shortDelays, (int) (y.size() / 4));
        }

        const int harmonics = 5;
        const auto fit = fitHarmonics (y, phase, harmonics);
        double residual = 0.0;

        for (size_t k = 0; k < y.size(); ++k)
        {
            double model = fit[0];

            for (int h = 1; h <= harmonics; ++h)
                model += fit[(size_t) (2 * h - 1)] * std::sin (h * phase[k]) + fit[(size_t) (2 * h)] * std::cos (h * phase[k]);

            residual += (y[k] - model) * (y[k] - model);
        }

        const double residualRms = std::sqrt (residual / (double) y.size());
        const double toneRms = std::hypot (fit[1], fit[2]) / std::sqrt (2.0);
        EXPECT_LT (linearToDb (residualRms / toneRms), c.limitDb);
    }
}

TEST (TapeTrackChain, DelayStaysWithinSixtySamplesAndReadsOnlyWrittenSamples)
{
    // Two identical machines run one sample per block. Before every sample
    // one of them has the two slots that are not written yet (the next one
    // and the one after) filled with NaN: a read of either would change its
    // output and leave NaN in its state. Any delay above 60 samples would
    // read one of them as well. 192 kHz at 7.5 IPS asks for far more than
    // 60 samples; 30 IPS keeps the delay below one sample much of the time.
    struct Case { double rate; int speed; double phase; };
    const Case cases[] {
        { 192000.0, 0, pi / 2 }, { 96000.0, 0, pi / 2 }, { 44100.0, 0, pi / 2 },
        { 44100.0, 1, 3 * pi / 2 }, { 44100.0, 2, 3 * pi / 2 }, { 48000.0, 2, 3 * pi / 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, speed " << c.speed);
        auto clean = makeMachine (c.rate, c.speed);
        auto poisoned = makeMachine (c.rate, c.speed);
        const int track = 7;
        const int numSamples = (int) (c.rate * 0.25);
        double shortest = 1e9, longest = 0.0;

        for (auto* m : { clean.get(), poisoned.get() })
            m->wowPhase = m->flutterPhase = c.phase;

        for (int n = 0; n < numSamples; ++n)
        {
            float a = (float) (0.5 * std::sin (2.0 * pi * 1234.5 * n / c.rate));
            float b = a;

            startTapeBlock (*clean, 1);
            startTapeBlock (*poisoned, 1);

            auto& ring = poisoned->tracks[track].delayLine;
            const int next = poisoned->tracks[track].writeIndex;
            ring[(next + 1) & 63] = std::numeric_limits<double>::quiet_NaN();
            ring[(next + 2) & 63] = std::numeric_limits<double>::quiet_NaN();

            const double requested = clean->wowFlutterDelayAt (0);
            shortest = std::min (shortest, requested);
            longest = std::max (longest, requested);

            clean->processTrack (track, &a, 1);
            poisoned->processTrack (track, &b, 1);
            ASSERT_EQ (a, b) << "sample " << n;
        }

        EXPECT_TRUE (std::isfinite (poisoned->tracks[track].outputDcBlocker.y1));
        EXPECT_LE (longest, 60.0);

        if (c.rate >= 96000.0)
        {
            EXPECT_EQ (longest, 60.0);   // the limit was reached
        }

        if (c.speed == 2)
        {
            EXPECT_LT (shortest, 0.5);
        }
    }
}

//==============================================================================
TEST (TapeTrackChain, HissLevelPerSpeedAndRate)
{
    // Silence in, hiss out: the tape's white noise less its 500 Hz low-pass,
    // scaled by the speed's hiss factor, the track's trim, the rate and the
    // make-up gain. Uniform noise of power 1/3 through 1 - lowpass has power
    // a^2 x 2 / (1 + a), with a the low-pass retention factor.
    for (double rate : { 44100.0, 96000.0 })
    for (int speed : { 0, 1, 2 })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz, speed " << speed);
        auto machine = makeMachine (rate, speed);
        stopWowAndFlutter (*machine);
        const int track = 11;

        std::vector<float> signal ((size_t) rate, 0.0f);
        runTrack (*machine, track, signal);

        const size_t from = (size_t) (rate * 0.2);
        double sum = 0.0, sumSquares = 0.0;

        for (size_t k = from; k < signal.size(); ++k)
        {
            sum += signal[k];
            sumSquares += (double) signal[k] * signal[k];
        }

        const double count = (double) (signal.size() - from);
        const double mean = sum / count;
        const double rms = std::sqrt (sumSquares / count - mean * mean);

        const auto profile = TapeSpeedProfile::forSpeed (speed);
        const auto& tolerance = machine->unit.track[track];
        const double a = std::exp (-3141.59265 / rate);
        const double expected = std::sqrt (a * a * 2.0 / (1.0 + a) / 3.0) * 3.2e-5 * std::sqrt (rate / 44100.0)
                              * tolerance.hissTrim * profile.hissLevel
                              * std::pow (10.0, (profile.outputGainDb + tolerance.outputTrimDb) / 20.0);

        EXPECT_NEAR (linearToDb (rms), linearToDb (expected), 0.15);

        // The track meter follows the input, which was silent.
        EXPECT_EQ (machine->getTrackMeterDb (track), -100.0f);
    }
}

TEST (TapeTrackChain, SameSerialGivesTheSameHissAfterPreparation)
{
    auto hissOf = [] (TapeMachine& machine)
    {
        std::vector<float> out;

        for (int t = 0; t < 16; t += 5)
        {
            std::vector<float> silence (4096, 0.0f);
            runTrack (machine, t, silence, 256);
            out.insert (out.end(), silence.begin(), silence.end());
        }

        return out;
    };

    auto first = makeMachine (48000.0, 0);
    const auto reference = hissOf (*first);

    // The same machine again, after an engine reset and a preparation.
    first->wowPhase = first->flutterPhase = 0.0;
    first->reset();
    first->prepare (48000.0);
    EXPECT_EQ (hissOf (*first), reference);

    // Another machine of the same unit.
    auto twin = makeMachine (48000.0, 0);
    EXPECT_EQ (hissOf (*twin), reference);

    // Another unit hisses differently.
    auto other = std::make_unique<TapeMachine>();
    other->unit.setSerial (pinnedSerial + 1);
    other->setSpeed (0);
    other->prepare (48000.0);
    other->setActive (true);
    EXPECT_NE (hissOf (*other), reference);
}

//==============================================================================
TEST (TapeTrackChain, StudioAndMasterAgreeExactlyAndEcoDiffers)
{
    const double rate = 48000.0;
    const int numSamples = 24000;

    // Loud, busy material that drives every saturator hard.
    std::vector<float> programme ((size_t) numSamples);

    for (int n = 0; n < numSamples; ++n)
        programme[(size_t) n] = (float) (0.9 * std::sin (2.0 * pi * 110.0 * n / rate)
                                         + 0.5 * std::sin (2.0 * pi * 5100.0 * n / rate));

    auto run = [&] (int quality, int switchTo)
    {
        auto machine = makeMachine (rate, 0, quality);
        auto out = programme;

        for (int start = 0; start < numSamples; start += 480)
        {
            if (start == numSamples / 2 && switchTo >= 0)
                machine->setQuality (switchTo);

            startTapeBlock (*machine, 480);
            machine->processTrack (3, out.data() + start, 480);
        }

        return out;
    };

    const auto studio = run (TapeQuality::Studio, -1);
    EXPECT_EQ (run (TapeQuality::Master, -1), studio);
    EXPECT_EQ (run (TapeQuality::Studio, TapeQuality::Master), studio);
    EXPECT_EQ (run (TapeQuality::Master, TapeQuality::Studio), studio);

    const auto eco = run (TapeQuality::Eco, -1);
    EXPECT_NE (eco, studio);

    // Same curve, only the anti-aliasing differs: the two stay close in level.
    double sumStudio = 0.0, sumEco = 0.0;

    for (int n = numSamples / 2; n < numSamples; ++n)
    {
        sumStudio += (double) studio[(size_t) n] * studio[(size_t) n];
        sumEco += (double) eco[(size_t) n] * eco[(size_t) n];
    }

    EXPECT_NEAR (linearToDb (std::sqrt (sumEco / sumStudio)), 0.0, 1.0);
}

//==============================================================================
TEST (TapeTrackChain, CrosstalkReachesOnlyActiveNeighbours)
{
    auto machine = makeMachine (48000.0, 1);
    const int numSamples = 480;

    auto fill = [&] (juce::AudioBuffer<float>& buffer)
    {
        buffer.clear();

        for (int n = 0; n < numSamples; ++n)
            buffer.setSample (5, n, (float) (0.5 * std::sin (2.0 * pi * 1000.0 * n / 48000.0)));
    };

    juce::AudioBuffer<float> buffer (16, numSamples);

    struct Case { const char* name; std::vector<int> inactive; };
    const Case cases[] {
        { "all active (bus mode)", {} },
        { "track 7 inactive", { 6 } },
        { "source inactive", { 5 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bool active[16];
        std::fill (std::begin (active), std::end (active), true);

        for (int t : c.inactive)
            active[t] = false;

        fill (buffer);
        machine->applyCrosstalk (buffer.getArrayOfWritePointers(), active, numSamples);

        const auto& unit = machine->unit;
        const double fromNext4 = active[5] && active[4] ? unit.track[4].crosstalkFromNext : 0.0;
        const double fromPrevious6 = active[5] && active[6] ? unit.track[6].crosstalkFromPrevious : 0.0;

        for (int n = 0; n < numSamples; ++n)
        {
            const double source = 0.5 * std::sin (2.0 * pi * 1000.0 * n / 48000.0);
            ASSERT_NEAR (buffer.getSample (4, n), source * fromNext4, 1e-9) << n;
            ASSERT_NEAR (buffer.getSample (6, n), source * fromPrevious6, 1e-9) << n;
            ASSERT_EQ (buffer.getSample (5, n), (float) source) << n;   // its neighbours were silent
        }

        for (int t : { 0, 1, 2, 3, 7, 8, 15 })
            EXPECT_EQ (buffer.getMagnitude (t, 0, numSamples), 0.0f) << t;
    }

    // About -65 dB, within the unit's tolerance of -69.4 .. -62.1 dB.
    for (int t = 0; t < 16; ++t)
    {
        for (double gain : { machine->unit.track[t].crosstalkFromNext, machine->unit.track[t].crosstalkFromPrevious })
        {
            EXPECT_GE (linearToDb (gain), -69.5) << t;
            EXPECT_LE (linearToDb (gain), -62.0) << t;
        }
    }
}

TEST (TapeTrackChain, CrosstalkLevelMeasuredOnProcessedTracks)
{
    // Track 5 plays a tone; its neighbours carry quiet material of their own.
    auto machine = makeMachine (48000.0, 1);
    const double rate = 48000.0;
    const int numSamples = 48000;
    juce::AudioBuffer<float> buffer (16, numSamples);
    juce::AudioBuffer<float> alone (16, numSamples);
    buffer.clear();

    for (int n = 0; n < numSamples; ++n)
    {
        buffer.setSample (5, n, (float) (0.5 * std::sin (2.0 * pi * 1000.0 * n / rate)));
        buffer.setSample (4, n, (float) (0.01 * std::sin (2.0 * pi * 300.0 * n / rate)));
        buffer.setSample (6, n, (float) (0.01 * std::sin (2.0 * pi * 300.0 * n / rate)));
    }

    alone.makeCopyOf (buffer);
    bool active[16] {};
    active[4] = active[5] = active[6] = true;
    machine->applyCrosstalk (buffer.getArrayOfWritePointers(), active, numSamples);

    for (int t : { 4, 6 })
    {
        std::vector<float> difference ((size_t) numSamples);

        for (int n = 0; n < numSamples; ++n)
            difference[(size_t) n] = buffer.getSample (t, n) - alone.getSample (t, n);

        const double gain = toneAmplitude (difference, 1000.0, rate, 0) / 0.5;
        const double expected = t == 4 ? machine->unit.track[4].crosstalkFromNext
                                       : machine->unit.track[6].crosstalkFromPrevious;
        EXPECT_NEAR (linearToDb (gain), linearToDb (expected), 0.05) << t;
        EXPECT_GT (linearToDb (gain), -69.5) << t;
        EXPECT_LT (linearToDb (gain), -62.0) << t;
    }
}

//==============================================================================
TEST (TapeTrackChain, TrackMeterShowsTheDrivenInputPeak)
{
    struct Case { float driveDb; float amplitude; };
    const Case cases[] { { 0.0f, 0.5f }, { 6.0f, 0.25f }, { -12.0f, 0.8f }, { 24.0f, 0.001f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.driveDb);
        auto machine = makeMachine (48000.0, 1);
        machine->setTrackDriveDb (12, c.driveDb);
        machine->prepare (48000.0);   // the drive ramp stands at its value

        std::vector<float> signal (480);
        float peak = 0.0f;

        for (size_t n = 0; n < signal.size(); ++n)
        {
            signal[n] = (float) (c.amplitude * std::sin (0.37 * (double) n));
            peak = std::max (peak, std::abs (signal[n]));
        }

        runTrack (*machine, 12, signal, 480);
        EXPECT_NEAR (machine->getTrackMeterDb (12), linearToDb ((double) peak * dbToGain (c.driveDb)), 1e-4);

        // A silent block reads as silence; other tracks are untouched.
        std::vector<float> silence (480, 0.0f);
        runTrack (*machine, 12, silence, 480);
        EXPECT_EQ (machine->getTrackMeterDb (12), -100.0f);
        EXPECT_EQ (machine->getTrackMeterDb (11), -100.0f);
    }
}

//==============================================================================
namespace
{
    /** Fundamental of the output electronics' clipper driven by a sine of
        `amplitude`: tanh (0.7 s) / 0.7 above zero, tanh (1.4 s) / 1.4 below. */
    double clippedFundamental (double amplitude)
    {
        const int steps = 100000;
        double sum = 0.0;

        for (int k = 0; k < steps; ++k)
        {
            const double theta = 2.0 * pi * (k + 0.5) / steps;
            const double s = amplitude * std::sin (theta);
            const double y = s >= 0.0 ? std::tanh (0.7 * s) / 0.7 : std::tanh (1.4 * s) / 1.4;
            sum += y * std::sin (theta);
        }

        return 2.0 * sum / steps;
    }

    Complex pairResponse (const TapeMachine& machine, double hz)
    {
        return svfResponse (machine.outputPairs[0].bellLeft, hz)
             * dcBlockerResponse (machine.outputPairs[0].dcLeft.R, hz, machine.sampleRate);
    }
}

TEST (TapeOutputPairs, QuietResponseIsTheBellAndTheDcBlocker)
{
    for (double rate : { 44100.0, 96000.0 })
    for (float driveDb : { 0.0f, 6.0f, -12.0f })
    for (double hz : { 30.0, 70.0, 200.0, 1000.0, 8000.0 })
    {
        SCOPED_TRACE (testing::Message() << rate << " Hz, drive " << driveDb << " dB, tone " << hz << " Hz");
        auto machine = makeMachine (rate, 1);
        machine->setOutputDriveDb (driveDb);
        machine->prepare (rate);

        const int numSamples = (int) rate;
        const double amplitude = 0.001;
        juce::AudioBuffer<float> buffer (16, numSamples);
        buffer.clear();

        for (int ch : { 2, 3 })
            for (int n = 0; n < numSamples; ++n)
                buffer.setSample (ch, n, (float) (amplitude * std::sin (2.0 * pi * hz * n / rate)));

        machine->processOutputPairs (buffer, numSamples, nullptr, nullptr);

        const std::vector<float> left (buffer.getReadPointer (2), buffer.getReadPointer (2) + numSamples);
        const double gain = toneAmplitude (left, hz, rate, (size_t) (rate * 0.5)) / amplitude;
        const double expected = std::abs (pairResponse (*machine, hz)) * dbToGain (driveDb);
        EXPECT_NEAR (linearToDb (gain), linearToDb (expected), 0.01);

        // The bell is +3.5 dB at 70 Hz; silent pairs stay silent.
        EXPECT_EQ (buffer.getMagnitude (0, 0, numSamples), 0.0f);
        EXPECT_EQ (buffer.getMagnitude (15, 0, numSamples), 0.0f);
    }

    auto machine = makeMachine (48000.0, 1);
    EXPECT_NEAR (linearToDb (std::abs (svfResponse (machine->outputPairs[3].bellRight, 70.0))), 3.5, 1e-6);
}

TEST (TapeOutputPairs, SqueezeStartsAboveAnAverageEnvelopeOf035)
{
    // A tone on the left of a pair only, so that the right side's envelope
    // is 0 and the average is half the left one. Below 0.35 the output is
    // the clipped tone through the bell and the DC blocker; above, it is
    // squeezed by 1 / ((e - 0.35) x 1.2 + 1). The quiet right side carries
    // only the cross-bleed of 0.015 x the left envelope.
    const double rate = 48000.0;
    const double hz = 1000.0;

    for (double amplitude : { 0.2, 0.5, 0.68, 0.8, 1.0, 1.3, 1.6 })
    {
        SCOPED_TRACE (amplitude);
        auto machine = makeMachine (rate, 1);
        const int numSamples = (int) rate;
        juce::AudioBuffer<float> buffer (2, numSamples);
        buffer.clear();

        for (int n = 0; n < numSamples; ++n)
            buffer.setSample (0, n, (float) (amplitude * std::sin (2.0 * pi * hz * n / rate)));

        machine->processOutputPairs (buffer, numSamples, nullptr, nullptr);

        const auto& pair = machine->outputPairs[0];
        EXPECT_EQ (pair.envelopeRight, 0.0);
        const double e = (pair.envelopeLeft + pair.envelopeRight) * 0.5;
        const double squeeze = e > 0.35 ? 1.0 / ((e - 0.35) * 1.2 + 1.0) : 1.0;

        const std::vector<float> left (buffer.getReadPointer (0), buffer.getReadPointer (0) + numSamples);
        const std::vector<float> right (buffer.getReadPointer (1), buffer.getReadPointer (1) + numSamples);
        const double measured = toneAmplitude (left, hz, rate, (size_t) (rate * 0.5));
        const double unsqueezed = clippedFundamental (amplitude) * std::abs (pairResponse (*machine, hz));

        EXPECT_NEAR (measured / unsqueezed, squeeze, 0.004);

        const double bleed = toneAmplitude (right, hz, rate, (size_t) (rate * 0.5)) / measured;
        EXPECT_NEAR (bleed, 0.015 * pair.envelopeLeft, 0.001);
    }
}

TEST (TapeOutputPairs, MetersShowThePannedMixOrThePairSides)
{
    const double rate = 48000.0;
    const int numSamples = 480;

    auto makeBuffer = [&]
    {
        juce::AudioBuffer<float> buffer (16, numSamples);
        buffer.clear();

        for (int n = 0; n < numSamples; ++n)
        {
            buffer.setSample (2, n, (float) (0.3 * std::sin (2.0 * pi * 440.0 * n / rate)));
            buffer.setSample (9, n, (float) (0.1 * std::sin (2.0 * pi * 2000.0 * n / rate)));
        }

        return buffer;
    };

    auto peakDb = [&] (const juce::AudioBuffer<float>& buffer, const float* leftGains, const float* rightGains, bool left)
    {
        double peak = 0.0;

        for (int n = 0; n < numSamples; ++n)
        {
            double sum = 0.0;

            for (int k = 0; k < 16; ++k)
                sum += (double) (left ? leftGains[k] : rightGains[k]) * buffer.getSample (k, n);

            peak = std::max (peak, std::abs (sum));
        }

        return peak > 0.0 ? linearToDb (peak) : -100.0;
    };

    // Per-track pans: track 2 hard left, track 9 hard right, the rest centred.
    float panLeft[16], panRight[16];
    std::fill (std::begin (panLeft), std::end (panLeft), std::cos (0.25f * (float) pi));
    std::fill (std::begin (panRight), std::end (panRight), std::sin (0.25f * (float) pi));
    panLeft[2] = 1.0f;  panRight[2] = 0.0f;
    panLeft[9] = 0.0f;  panRight[9] = 1.0f;

    {
        auto machine = makeMachine (rate, 1);
        auto buffer = makeBuffer();
        machine->processOutputPairs (buffer, numSamples, panLeft, panRight);

        EXPECT_NEAR (machine->getOutputMeterLeftDb(), peakDb (buffer, panLeft, panRight, true), 1e-3);
        EXPECT_NEAR (machine->getOutputMeterRightDb(), peakDb (buffer, panLeft, panRight, false), 1e-3);
        EXPECT_GT (machine->getOutputMeterLeftDb(), -20.0f);
    }

    {
        // Without pans: even tracks are the left side, odd ones the right.
        float even[16] {}, odd[16] {};

        for (int k = 0; k < 16; ++k)
            (k % 2 == 0 ? even : odd)[k] = 1.0f;

        auto machine = makeMachine (rate, 1);
        auto buffer = makeBuffer();
        machine->processOutputPairs (buffer, numSamples, nullptr, nullptr);

        EXPECT_NEAR (machine->getOutputMeterLeftDb(), peakDb (buffer, even, odd, true), 1e-3);
        EXPECT_NEAR (machine->getOutputMeterRightDb(), peakDb (buffer, even, odd, false), 1e-3);

        // An empty block reads as silence.
        machine->processOutputPairs (buffer, 0, nullptr, nullptr);
        EXPECT_EQ (machine->getOutputMeterLeftDb(), -100.0f);
        EXPECT_EQ (machine->getOutputMeterRightDb(), -100.0f);
    }
}

TEST (TapeOutputPairs, OnlyWholePairsOfTheBufferAreProcessed)
{
    auto machine = makeMachine (48000.0, 1);
    juce::AudioBuffer<float> buffer (3, 256);

    for (int ch = 0; ch < 3; ++ch)
        for (int n = 0; n < 256; ++n)
            buffer.setSample (ch, n, 0.2f * (float) std::sin (0.05 * n + ch));

    juce::AudioBuffer<float> original;
    original.makeCopyOf (buffer);
    machine->processOutputPairs (buffer, 256, nullptr, nullptr);

    for (int n = 0; n < 256; ++n)
        ASSERT_EQ (buffer.getSample (2, n), original.getSample (2, n)) << n;

    EXPECT_GT (std::abs (buffer.getSample (0, 100) - original.getSample (0, 100)), 0.0f);
}

//==============================================================================
TEST (TapeTrackChain, NonFiniteInputIsTakenAsSilence)
{
    const double rate = 48000.0;
    const int numSamples = 4800;
    auto reference = makeMachine (rate, 0);
    auto faulty = makeMachine (rate, 0);

    auto clean = sine (0.7, 440.0, rate, numSamples);
    auto withFaults = clean;

    for (size_t n : { 100, 101, 2000, 3999 })
    {
        clean[n] = 0.0f;
        withFaults[n] = n % 2 == 0 ? notANumber : (n == 101 ? infinity : -infinity);
    }

    runTrack (*reference, 4, clean, 480);
    runTrack (*faulty, 4, withFaults, 480);

    for (int n = 0; n < numSamples; ++n)
    {
        ASSERT_TRUE (std::isfinite (withFaults[(size_t) n])) << n;
        ASSERT_EQ (withFaults[(size_t) n], clean[(size_t) n]) << n;
    }

    EXPECT_TRUE (std::isfinite (faulty->getTrackMeterDb (4)));
}

TEST (TapeTrackChain, NonFiniteResultIsWrittenAsZero)
{
    auto machine = makeMachine (48000.0, 1);
    machine->tracks[1].outputDcBlocker.y1 = std::numeric_limits<double>::infinity();

    auto signal = sine (0.5, 440.0, 48000.0, 256);
    runTrack (*machine, 1, signal, 256);

    for (float sample : signal)
        ASSERT_EQ (sample, 0.0f);

    // The states keep their values.
    EXPECT_FALSE (std::isfinite (machine->tracks[1].outputDcBlocker.y1));
}

TEST (TapeTrackChain, NonFiniteSamplesDoNotSpreadThroughCrosstalkOrThePairs)
{
    auto machine = makeMachine (48000.0, 1);
    const int numSamples = 256;
    juce::AudioBuffer<float> buffer (16, numSamples);
    buffer.clear();

    for (int n = 0; n < numSamples; ++n)
        buffer.setSample (5, n, n % 3 == 0 ? notANumber : infinity);

    bool active[16];
    std::fill (std::begin (active), std::end (active), true);
    machine->applyCrosstalk (buffer.getArrayOfWritePointers(), active, numSamples);

    for (int t = 0; t < 16; ++t)
        EXPECT_EQ (buffer.getMagnitude (t, 0, numSamples), 0.0f) << t;

    // A pair fed non-finite samples treats them as silence and stays usable.
    auto twin = makeMachine (48000.0, 1);
    juce::AudioBuffer<float> faulty (2, numSamples), clean (2, numSamples);

    for (int n = 0; n < numSamples; ++n)
    {
        const float x = 0.5f * (float) std::sin (0.1 * n);
        const bool bad = n == 10 || n == 11 || n == 200;
        faulty.setSample (0, n, bad ? notANumber : x);
        faulty.setSample (1, n, bad ? -infinity : x);
        clean.setSample (0, n, bad ? 0.0f : x);
        clean.setSample (1, n, bad ? 0.0f : x);
    }

    machine->processOutputPairs (faulty, numSamples, nullptr, nullptr);
    twin->processOutputPairs (clean, numSamples, nullptr, nullptr);

    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < numSamples; ++n)
            ASSERT_EQ (faulty.getSample (ch, n), clean.getSample (ch, n)) << ch << ", " << n;

    EXPECT_TRUE (std::isfinite (machine->outputPairs[0].envelopeLeft));
    EXPECT_TRUE (std::isfinite (machine->getOutputMeterLeftDb()));
}

//==============================================================================
TEST (TapeSetterHandOver, SettersShowAtOnceButTheAudioChangesAtTheNextBlock)
{
    auto machine = makeMachine (48000.0, 1);
    const auto playing = TapeSpeedProfile::forSpeed (1);

    machine->setSpeed (0);
    machine->setQuality (TapeQuality::Eco);
    machine->setTrackDriveDb (3, 6.0f);
    machine->setOutputDriveDb (-3.0f);

    // The message thread reads back what it set.
    EXPECT_EQ (machine->speedIndex, 0);
    EXPECT_EQ (machine->quality, TapeQuality::Eco);
    EXPECT_EQ (machine->trackDriveDb[3], 6.0f);
    EXPECT_EQ (machine->bankTrackDriveDb[0][3], 6.0f);
    EXPECT_EQ (machine->outputDriveDb, -3.0f);

    // The audio side has not moved.
    EXPECT_EQ (machine->profile.saturation, playing.saturation);
    EXPECT_EQ (machine->processingQuality, TapeQuality::Studio);
    EXPECT_EQ (machine->trackDriveGain[3].getTargetValue(), 1.0f);
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), 1.0f);

    for (float position : machine->profileCrossfade)
        EXPECT_EQ (position, 1.0f);

    machine->applyPendingChanges();

    EXPECT_EQ (machine->profile.saturation, TapeSpeedProfile::forSpeed (0).saturation);
    EXPECT_EQ (machine->previousProfile.saturation, playing.saturation);
    EXPECT_EQ (machine->processingQuality, TapeQuality::Eco);
    EXPECT_EQ (machine->trackDriveGain[3].getTargetValue(), dbToGain (6.0f));
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), dbToGain (-3.0f));

    for (float position : machine->profileCrossfade)
        EXPECT_EQ (position, 0.0f);

    // Nothing new: a second call changes nothing.
    machine->profileCrossfade[0] = 0.5f;
    machine->applyPendingChanges();
    EXPECT_EQ (machine->profileCrossfade[0], 0.5f);
}

TEST (TapeSetterHandOver, ChangesApplyInTheOrderTheyWereMade)
{
    auto machine = makeMachine (48000.0, 1);

    // All between two blocks.
    machine->selectDriveBank (true);
    machine->setTrackDriveDb (3, 6.0f);      // into the bus bank
    machine->setOutputDriveDb (9.0f);
    machine->selectDriveBank (false);
    machine->setTrackDriveDb (3, -6.0f);     // into the channel bank
    machine->setBankTrackDriveDb (1, 4, 12.0f);
    machine->setBankTrackDriveDb (0, 5, -9.0f);
    machine->setBankOutputDriveDb (0, 2.0f);
    machine->setSpeed (0);
    machine->setSpeed (2);

    machine->applyPendingChanges();

    EXPECT_EQ (machine->activeDriveBank, 0);
    EXPECT_EQ (machine->bankTrackDriveDb[1][3], 6.0f);
    EXPECT_EQ (machine->bankTrackDriveDb[1][4], 12.0f);
    EXPECT_EQ (machine->bankOutputDriveDb[1], 9.0f);
    EXPECT_EQ (machine->trackDriveGain[3].getTargetValue(), dbToGain (-6.0f));
    EXPECT_EQ (machine->trackDriveGain[4].getTargetValue(), 1.0f);
    EXPECT_EQ (machine->trackDriveGain[5].getTargetValue(), dbToGain (-9.0f));
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), dbToGain (2.0f));

    // The last speed wins, crossfading from the profile that was playing.
    EXPECT_EQ (machine->speedIndex, 2);
    EXPECT_EQ (machine->profile.hfLossHz, TapeSpeedProfile::forSpeed (2).hfLossHz);
    EXPECT_EQ (machine->previousProfile.hfLossHz, TapeSpeedProfile::forSpeed (1).hfLossHz);

    // Back in bus mode, the bus bank's drives are heard.
    machine->selectDriveBank (true);
    machine->applyPendingChanges();
    EXPECT_EQ (machine->trackDriveGain[3].getTargetValue(), dbToGain (6.0f));
    EXPECT_EQ (machine->trackDriveGain[4].getTargetValue(), dbToGain (12.0f));
    EXPECT_EQ (machine->outputDriveGain.getTargetValue(), dbToGain (9.0f));
}

TEST (TapeSetterHandOver, SpeedChangeInTheMiddleOfABlockCrossfadesEveryTrackFromTheNext)
{
    // A speed change lands while the block runs its tracks: tracks 0-7 are
    // done, 8-15 not yet. The block finishes on the old profile for every
    // track, and the next block crossfades all sixteen from the start, just
    // like a machine whose change came between the blocks.
    const double rate = 48000.0;
    const int blockSize = 256;
    auto landing = makeMachine (rate, 2);
    auto between = makeMachine (rate, 2);

    std::vector<std::vector<float>> input (16);

    for (int t = 0; t < 16; ++t)
        input[(size_t) t] = sine (0.6, 200.0 + 50.0 * t, rate, 4 * blockSize);

    auto runBlock = [&] (TapeMachine& machine, int block, std::vector<std::vector<float>>& out, bool changeMidway)
    {
        startTapeBlock (machine, blockSize);

        for (int t = 0; t < 16; ++t)
        {
            if (changeMidway && t == 8)
                machine.setSpeed (0);

            std::copy_n (input[(size_t) t].begin() + block * blockSize, blockSize, out[(size_t) t].begin() + block * blockSize);
            machine.processTrack (t, out[(size_t) t].data() + block * blockSize, blockSize);
        }
    };

    auto a = input, b = input;
    runBlock (*landing, 0, a, false);
    runBlock (*between, 0, b, false);
    runBlock (*landing, 1, a, true);
    runBlock (*between, 1, b, false);
    between->setSpeed (0);

    for (int block = 2; block < 4; ++block)
    {
        runBlock (*landing, block, a, false);
        runBlock (*between, block, b, false);
    }

    EXPECT_EQ (a, b);

    for (int t = 0; t < 16; ++t)
    {
        EXPECT_EQ (landing->profileCrossfade[t], between->profileCrossfade[t]) << t;
        EXPECT_NEAR (landing->profileCrossfade[t], 2 * blockSize * landing->profileCrossfadeStep, 1e-4) << t;
    }
}

TEST (TapeSetterHandOver, SpeedChangesFromAnotherThreadAlwaysCrossfade)
{
    // The message thread keeps changing the speed while the audio thread
    // runs blocks. In every block either no change arrived, or one did and
    // every track starts its crossfade from 0; no track ever loses it.
    const double rate = 48000.0;
    const int blockSize = 64;
    auto machine = makeMachine (rate, 1);
    std::atomic<bool> audioRunning { false }, done { false };
    std::atomic<int> lastRequested { 1 };

    std::thread messageThread ([&]
    {
        while (! audioRunning.load())
            std::this_thread::yield();

        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (200);

        for (int k = 0; std::chrono::steady_clock::now() < end; ++k)
        {
            const int speed = k % 3;
            machine->setSpeed (speed);
            lastRequested.store (speed);

            if (k % 2 == 0)
                machine->setTrackDriveDb (k % 16, (float) (k % 7) - 3.0f);

            std::this_thread::sleep_for (std::chrono::microseconds (k % 5 == 0 ? 0 : 20));
        }

        done.store (true);
    });

    std::vector<float> block ((size_t) blockSize);
    int changesSeen = 0;
    int blocks = 0;

    audioRunning.store (true);

    while (! done.load() || blocks < 10)
    {
        float before[16];
        std::copy (std::begin (machine->profileCrossfade), std::end (machine->profileCrossfade), before);

        startTapeBlock (*machine, blockSize);

        const bool changed = machine->profileCrossfade[0] != before[0] || before[0] == 0.0f;

        for (int t = 0; t < 16; ++t)
        {
            const float expected = changed ? 0.0f : before[t];
            ASSERT_EQ (machine->profileCrossfade[t], expected) << "block " << blocks << ", track " << t;
        }

        changesSeen += changed ? 1 : 0;

        for (int t = 0; t < 16; ++t)
        {
            for (int n = 0; n < blockSize; ++n)
                block[(size_t) n] = 0.3f * (float) std::sin (0.05 * (n + t));

            machine->processTrack (t, block.data(), blockSize);
        }

        for (int t = 1; t < 16; ++t)
            ASSERT_EQ (machine->profileCrossfade[t], machine->profileCrossfade[0]) << "block " << blocks;

        ++blocks;
    }

    messageThread.join();
    machine->applyPendingChanges();

    EXPECT_GT (changesSeen, 0);
    EXPECT_EQ (machine->profile.hfLossHz, TapeSpeedProfile::forSpeed (lastRequested.load()).hfLossHz);
}

TEST (TapeSetterHandOver, PrepareAppliesPendingChangesFirst)
{
    auto machine = std::make_unique<TapeMachine>();
    machine->setSpeed (0);
    machine->setQuality (TapeQuality::Eco);
    machine->setTrackDriveDb (2, 12.0f);
    machine->prepare (48000.0);

    EXPECT_EQ (machine->profile.headBumpHz, 55.0);
    EXPECT_EQ (machine->previousProfile.headBumpHz, 55.0);
    EXPECT_EQ (machine->processingQuality, TapeQuality::Eco);
    EXPECT_EQ (machine->trackDriveGain[2].getCurrentValue(), dbToGain (12.0f));
    EXPECT_FALSE (machine->trackDriveGain[2].isSmoothing());
}

//==============================================================================
TEST (TapeTrackChain, ProcessingAllocatesNothing)
{
    auto machine = makeMachine (48000.0, 0);
    juce::AudioBuffer<float> buffer (16, 8192);

    for (int ch = 0; ch < 16; ++ch)
        for (int n = 0; n < 8192; ++n)
            buffer.setSample (ch, n, 0.3f * (float) std::sin (0.01 * n * (ch + 1)));

    bool active[16];
    std::fill (std::begin (active), std::end (active), true);
    float pans[16];
    std::fill (std::begin (pans), std::end (pans), 0.7f);

    ScopedAllocationCounter allocations;

    machine->setSpeed (2);
    machine->setTrackDriveDb (1, 3.0f);
    machine->selectDriveBank (true);

    for (int size : { 512, 8192 })   // also longer than the shared delay table
    {
        startTapeBlock (*machine, size);

        for (int t = 0; t < 16; ++t)
            machine->processTrack (t, buffer.getWritePointer (t), size);

        machine->applyCrosstalk (buffer.getArrayOfWritePointers(), active, size);
        machine->processOutputPairs (buffer, size, pans, pans);
    }

    EXPECT_NO_ALLOCATIONS (allocations.count());
}

TEST (TapeTrackChain, SharedWowAndFlutterDelaysDoNotDependOnWhichTrackRunsFirst)
{
    // The tracks of a block share one set of wow and flutter delays, worked
    // out by whichever track runs first; a block longer than the shared
    // table works out the rest per sample. A track sounds the same either way.
    auto first = makeMachine (48000.0, 0);
    auto second = makeMachine (48000.0, 0);
    auto signal = sine (0.4, 700.0, 48000.0, 6000);
    auto a = signal, b = signal;

    startTapeBlock (*first, 6000);
    startTapeBlock (*second, 6000);
    first->processTrack (6, a.data(), 6000);

    // The second machine fills its table from another track first.
    auto other = signal;
    second->processTrack (2, other.data(), 6000);
    second->processTrack (6, b.data(), 6000);

    EXPECT_EQ (a, b);
}
