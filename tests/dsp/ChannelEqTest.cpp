/*
 * Tests the channel EQ stage (a 10 Hz to 120 Hz stepped high-pass, two bells, a high shelf, a tanh
 * colour saturator and per-side DC blockers) against reference maths and against a plain
 * per-sample model of itself. The Channel helper holds one ChannelEqState with its two blockers
 * and bias and prepares them as the engine does, so that the first block after preparation snaps
 * the frequency smoothers. measure() plays integer-Hz sines and reads each probe back with a
 * single-bin DFT, and the result is compared with the product of textbook filter responses times
 * the saturator's small-signal slope. Later tests pin glide timing, redesign only while a smoothed
 * value moves, coefficient stepping per sub-block, the colour's threshold and fade, step clamping,
 * finite output and absence of allocation. The last tests require the block path, the mono
 * shortcut and ChannelEqState::processGroup to match PlainChannelEq, or a lone run, bit for bit.
 */
#include "dsp/ChannelEqState.h"
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/FastMath.h"
#include "dsp/FastMathBlock.h"
#include "support/NoAllocationCheck.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
    using Complex = std::complex<double>;

    // Every phase in the reference responses, the probe sines and the plain model is built from
    // this double-precision value.
    constexpr double pi = 3.14159265358979323846;
    // Each rate is a whole number of samples per second, so a one-second window at an integer-Hz
    // probe holds whole cycles and component() measures it without leakage.
    const double sampleRates[] { 44100.0, 48000.0, 96000.0 };

    /** The colour bias of channel 0 of one pinned desk. */
    double pinnedDeskBias()
    {
        ConsoleUnitCharacter unit;
        // A fixed serial, so derive() yields the same per-channel values on every run and the
        // biased results are reproducible.
        unit.serial = 0x5A17C0DEull;
        unit.derive();
        // Only c1 of channel 0 is used. The response test asserts that its magnitude exceeds 1e-4,
        // so the biased runs differ measurably from the unbiased ones.
        return unit.getChannel (0).c1;
    }

    // All response comparisons are made in dB. For example, a gain of 2.0 gives about 6.02 dB, and
    // a gain of 0 gives minus infinity.
    double linearToDb (double gain) { return 20.0 * std::log10 (gain); }

    /** One channel's EQ as the engine holds it: the stage, its two colour DC
        blockers and the desk's colour bias. */
    struct Channel
    {
        ChannelEqState eq;
        // Index 0 is the left side and index 1 the right. They are passed by reference into every
        // process call, so their state carries across blocks.
        DcBlocker dc[2];
        // Passed as the colour bias on every call. At 0 both sides saturate symmetrically and make
        // no even harmonics.
        double bias = 0.0;
        // Overwritten by prepare(); settle() and measure() size their buffers from it.
        double sampleRate = 48000.0;

        // Construction goes through prepare(), so a new Channel can be processed at once.
        explicit Channel (double rate, double colourBias = 0.0) { prepare (rate, colourBias); }

        /** What the engine's preparation does for one channel. */
        void prepare (double rate, double colourBias = 0.0)
        {
            sampleRate = rate;
            bias = colourBias;
            // reset() comes first so the following prepare() starts from cleared state; a later
            // test shows that the gain smoothers still carry on from their old values afterwards.
            eq.reset();
            eq.prepare (rate);
            // A negative applied step makes the next process() set the four frequency smoothers
            // straight to their targets instead of gliding. Without this line the first block
            // would glide from whatever frequencies were held before.
            eq.appliedHpfStep = -1;
            // The blockers' pole depends on the rate, so both are prepared again whenever the
            // channel's rate changes.
            dc[0].prepare (rate);
            dc[1].prepare (rate);
        }

        void process (std::vector<float>& left, std::vector<float>& right, const ChannelEqSettings& settings,
                      int blockSize = 256)
        {
            // Denormals are flushed for the scope. The bit-exact tests set the same mode around
            // both paths, so both run under identical floating-point rules.
            juce::ScopedNoDenormals noDenormals;
            // Only the left size is read; right must be at least as long.
            const int total = (int) left.size();

            // Splits into blocks of blockSize with a short final block; for example, 1000 samples
            // at 256 give 256, 256, 256 and 232. The stage splits each block further into
            // sub-blocks.
            for (int start = 0; start < total; start += blockSize)
                eq.process (left.data() + start, right.data() + start, std::min (blockSize, total - start),
                            settings, dc, bias);
        }

        /** Runs `seconds` of silence so that every glide settles. */
        void settle (const ChannelEqSettings& settings, double seconds = 2.0)
        {
            // Truncates to whole samples; for example, 2.0 s at 44100 Hz gives 88200 zeros. Only
            // the smoothers and filter states move.
            std::vector<float> l ((size_t) (seconds * sampleRate)), r (l.size());
            process (l, r, settings);
        }
    };

    //==============================================================================
    // Reference responses, evaluated on the unit circle.

    Complex zInverse (double frequencyHz, double sampleRate)
    {
        // e^(-jω) with ω = 2πf/fs, the z⁻¹ that every reference transfer function is evaluated at.
        // At f = fs/4 it equals -j.
        return std::polar (1.0, -2.0 * pi * frequencyHz / sampleRate);
    }

    /** Bilinear high-pass with pre-warped corner, Q 0.7071. */
    Complex highPassResponse (double f, double cornerHz, double fs)
    {
        // The pre-warped tangent. For a 10 Hz corner at 48 kHz, g is about 6.545e-4.
        const double g = std::tan (pi * cornerHz / fs);
        const Complex zi = zInverse (f, fs);
        // The bilinear map scaled by g, so at f = corner this s is exactly j, and the corner lands
        // where it is asked for at any rate.
        const Complex s = (1.0 - zi) / (g * (1.0 + zi));
        // Second-order high-pass s² / (s² + s/Q + 1). At s = j its magnitude is Q = 0.7071, about
        // -3 dB at the corner.
        return s * s / (s * s + s / 0.7071 + 1.0);
    }

    Complex biquadResponse (const double (&b)[3], const double (&a)[3], double f, double fs)
    {
        const Complex zi = zInverse (f, fs);
        // The coefficients are not normalised by a[0]; the ratio of the two polynomials gives the
        // same response, so no division is needed first.
        return (b[0] + b[1] * zi + b[2] * zi * zi) / (a[0] + a[1] * zi + a[2] * zi * zi);
    }

    /** Textbook peaking bell: `gainDb` at its centre, bandwidth set by q. */
    Complex bellResponse (double f, double centreHz, double q, double gainDb, double fs)
    {
        // A is the square root of the linear gain; for example, +12 dB gives A ≈ 1.995, whose
        // square is the 3.98× peak.
        const double A = std::pow (10.0, gainDb / 40.0);
        const double w0 = 2.0 * pi * centreHz / fs;
        // alpha sets the bandwidth. The low band is referenced with q 0.75 and the mid band with q
        // 1.0.
        const double alpha = std::sin (w0) / (2.0 * q);
        // At ω0 the numerator and denominator reduce to alpha·A and alpha/A, so the response there
        // is A², the full gainDb. Far from ω0 it returns to unity.
        const double b[3] { 1.0 + alpha * A, -2.0 * std::cos (w0), 1.0 - alpha * A };
        const double a[3] { 1.0 + alpha / A, -2.0 * std::cos (w0), 1.0 - alpha / A };
        return biquadResponse (b, a, f, fs);
    }

    /** Textbook high shelf of slope 1: half its gain in dB at the corner. */
    Complex highShelfResponse (double f, double cornerHz, double gainDb, double fs)
    {
        // Same A as the bell. The shelf reaches A² well above the corner and A (half the dB) at
        // the corner.
        const double A = std::pow (10.0, gainDb / 40.0);
        const double w0 = 2.0 * pi * cornerHz / fs;
        const double c = std::cos (w0);
        // The 2·√A·alpha term of a slope-1 shelf, with alpha = sin(w0)/√2.
        const double twoRootAAlpha = 2.0 * std::sqrt (A) * std::sin (w0) / std::sqrt (2.0);
        // Feed-forward terms of the high shelf. Both arrays are left unnormalised, as
        // biquadResponse accepts.
        const double b[3] { A * ((A + 1.0) + (A - 1.0) * c + twoRootAAlpha), -2.0 * A * ((A - 1.0) + (A + 1.0) * c),
                            A * ((A + 1.0) + (A - 1.0) * c - twoRootAAlpha) };
        const double a[3] { (A + 1.0) - (A - 1.0) * c + twoRootAAlpha, 2.0 * ((A - 1.0) - (A + 1.0) * c),
                            (A + 1.0) - (A - 1.0) * c - twoRootAAlpha };
        return biquadResponse (b, a, f, fs);
    }

    /** The colour stage's DC blocker (corner near 20 Hz). */
    Complex dcBlockerResponse (double f, double fs)
    {
        // A real blocker is prepared so the reference uses exactly the pole R that the stage's
        // blockers use at this rate.
        DcBlocker blocker;
        blocker.prepare (fs);
        const Complex zi = zInverse (f, fs);
        // One zero at DC and one pole at R: 0 at f = 0, rising towards unity above the corner.
        return (1.0 - zi) / (1.0 - blocker.R * zi);
    }

    // Indexed by hpfStep. The reference does no clamping, so response cases keep every step within
    // these tables.
    const double hpfTableHz[] { 10.0, 30.0, 50.0, 80.0, 120.0 };
    const double lowTableHz[] { 35.0, 60.0, 100.0, 220.0, 350.0 };
    const double midTableHz[] { 700.0, 1500.0, 3000.0, 6000.0, 8000.0 };
    // Only four entries, so highFrequencyStep runs from 0 to 3 while the other steps run from 0 to
    // 4.
    const double highTableHz[] { 8000.0, 10000.0, 12000.0, 16000.0 };

    bool colourSwitchedIn (const ChannelEqSettings& s)
    {
        // The colour is in when the high-pass is stepped or any gain reaches 0.05 dB in magnitude;
        // the response cases pin 0.04 dB as out and 0.05 dB as in.
        return s.hpfStep != 0 || std::abs (s.lowGainDb) >= 0.05 || std::abs (s.midGainDb) >= 0.05
            || std::abs (s.highGainDb) >= 0.05;
    }

    /** Small-signal gain of the settled colour saturator on one side: the
        slope of norm * tanh ((x + offset) * drive * bite) at x = 0, where the
        normaliser 1 / tanh (drive) lifts quiet material. */
    double colourSmallSignalGain (const ChannelEqSettings& s, double sideBias)
    {
        // With the colour out, the saturator is not in the signal path, so it contributes unity.
        if (! colourSwitchedIn (s))
            return 1.0;

        // d weighs the three gains and adds 0.1 for a stepped high-pass. For example, mid +12
        // alone gives 0.333, low +12 gives 0.433, and a stepped high-pass alone gives 0.1; the sum
        // is clamped to [0, 1].
        const double d = std::clamp ((std::abs (s.midGainDb) + 1.3 * std::abs (s.lowGainDb)
                                      + 0.7 * std::abs (s.highGainDb)) / 36.0
                                         + (s.hpfStep != 0 ? 0.1 : 0.0),
                                     0.0, 1.0);
        // drive runs from 1.0 at d = 0 to 1.18 at d = 1.
        const double drive = 1.0 + 0.18 * d;
        // Only the high gain adds bite. For example, 9 dB gives 1 + 0.0504; the 0.1 cap is reached
        // near 17.9 dB.
        const double bite = 1.0 + std::min (0.1, 0.7 * std::abs (s.highGainDb) * 0.008);
        // The derivative of norm·tanh(k·x) at 0 is norm·k, with k = drive·bite and norm =
        // 1/tanh(drive). With only the high-pass stepped, drive is 1.018 and the slope is about
        // 1.324.
        const double slope = drive * bite / std::tanh (drive);
        // The side's offset inside tanh is d·bias, so an offset bends the curve away from its
        // steepest point. The right side is evaluated with -0.8 times the bias.
        const double t = std::tanh (d * sideBias * drive * bite);
        // The derivative of tanh is 1 - tanh², so any nonzero offset can only lower the slope
        // below its unbiased value.
        return slope * (1.0 - t * t);
    }

    /** The whole stage's expected small-signal magnitude at f on one side. */
    double expectedMagnitude (const ChannelEqSettings& s, double f, double fs, double sideBias)
    {
        // The stage is a cascade, so its linear response is the product of the high-pass, the low
        // bell (q 0.75), the mid bell (q 1), the high shelf and the DC blocker.
        const Complex h = highPassResponse (f, hpfTableHz[s.hpfStep], fs)
                        * bellResponse (f, lowTableHz[s.lowFrequencyStep], 0.75, s.lowGainDb, fs)
                        * bellResponse (f, midTableHz[s.midFrequencyStep], 1.0, s.midGainDb, fs)
                        * highShelfResponse (f, highTableHz[s.highFrequencyStep], s.highGainDb, fs)
                        * dcBlockerResponse (f, fs);
        // Multiplying by the saturator's slope is valid only for small signals; measure() defaults
        // to 1e-3 for that reason.
        return std::abs (h) * colourSmallSignalGain (s, sideBias);
    }

    /** Amplitude and phase of the component at an integer frequency over a
        window holding a whole number of its cycles. */
    Complex component (const std::vector<float>& signal, size_t from, size_t length, double f, double fs)
    {
        // A single-bin DFT at f, evaluated directly rather than with an FFT, so any integer
        // frequency can be probed.
        Complex sum;

        for (size_t i = 0; i < length; ++i)
            sum += (double) signal[from + i] * std::polar (1.0, -2.0 * pi * f * (double) (from + i) / fs);

        // For A·sin, the summed magnitude is A·length/2, so the factor 2/length returns the
        // amplitude A. A 1 kHz probe over 48000 samples covers exactly 1000 cycles.
        return sum * (2.0 / (double) length);
    }

    struct Magnitudes { std::vector<double> left, right; };

    /** Plays quiet sines at the probe frequencies (integer Hz) through the
        block function: one second to settle, one second measured. */
    Magnitudes measure (Channel& channel, const ChannelEqSettings& settings, const std::vector<double>& probesHz,
                        double amplitude = 1.0e-3, int blockSize = 256)
    {
        const double fs = channel.sampleRate;
        // One second of samples. Measurement uses the second half of a two-second run, after the
        // glides and filter transients have settled.
        const size_t second = (size_t) fs;
        std::vector<float> left (2 * second);

        for (size_t i = 0; i < left.size(); ++i)
        {
            double x = 0.0;

            for (double f : probesHz)
                x += amplitude * std::sin (2.0 * pi * f * (double) i / fs);

            left[i] = (float) x;
        }

        // Both sides get the same input, so any difference between them comes from the bias or
        // from how the stage treats twinned sides.
        auto right = left;
        channel.process (left, right, settings, blockSize);

        Magnitudes m;

        for (double f : probesHz)
        {
            // The measured amplitude divided by the input amplitude gives the linear gain at that
            // probe.
            m.left.push_back (std::abs (component (left, second, second, f, fs)) / amplitude);
            m.right.push_back (std::abs (component (right, second, second, f, fs)) / amplitude);
        }

        return m;
    }

    // Arguments in order: high-pass step, then step and gain for the low, mid and high bands.
    // Fields not named keep their defaults.
    ChannelEqSettings settingsOf (int hpf, int lowStep, double lowDb, int midStep, double midDb, int highStep, double highDb)
    {
        ChannelEqSettings s;
        s.hpfStep = hpf;
        s.lowFrequencyStep = lowStep;
        s.lowGainDb = lowDb;
        s.midFrequencyStep = midStep;
        s.midGainDb = midDb;
        s.highFrequencyStep = highStep;
        s.highGainDb = highDb;
        return s;
    }

    //==============================================================================
    struct ResponseCase
    {
        const char* name;
        ChannelEqSettings settings;
        std::vector<double> probesHz;
    };

    const std::vector<ResponseCase>& responseCases()
    {
        // Built once on first use. The rows cover each band's extremes, the colour threshold at
        // 0.04 and 0.05 dB, every high-pass step, and one row (80 Hz high-pass, 220 Hz +5, 3 kHz
        // -7, 10 kHz +9) with all bands working together.
        static const std::vector<ResponseCase> cases {
            { "neutral: 10 Hz high-pass only", {}, { 20, 40, 100, 1000, 10000 } },
            { "gain 0.04 dB: colour stays out", settingsOf (0, 0, 0.0, 0, 0.04, 0, 0.0), { 350, 700, 2000 } },
            { "gain 0.05 dB: colour switches in", settingsOf (0, 0, 0.0, 0, 0.05, 0, 0.0), { 350, 700, 2000 } },
            { "low 35 Hz +12", settingsOf (0, 0, 12.0, 0, 0.0, 0, 0.0), { 20, 35, 70, 200, 1000 } },
            { "low 100 Hz -12", settingsOf (0, 2, -12.0, 0, 0.0, 0, 0.0), { 50, 100, 200, 1000 } },
            { "low 350 Hz +6", settingsOf (0, 4, 6.0, 0, 0.0, 0, 0.0), { 100, 350, 1000, 5000 } },
            { "low 60 Hz -3.5", settingsOf (0, 1, -3.5, 0, 0.0, 0, 0.0), { 30, 60, 120 } },
            { "mid 700 Hz +12", settingsOf (0, 0, 0.0, 0, 12.0, 0, 0.0), { 200, 350, 700, 1400, 5000 } },
            { "mid 1.5 kHz -6", settingsOf (0, 0, 0.0, 1, -6.0, 0, 0.0), { 750, 1500, 3000 } },
            { "mid 3 kHz -9", settingsOf (0, 0, 0.0, 2, -9.0, 0, 0.0), { 1000, 3000, 9000 } },
            { "mid 8 kHz +12", settingsOf (0, 0, 0.0, 4, 12.0, 0, 0.0), { 1000, 4000, 8000, 16000 } },
            { "high 8 kHz +12", settingsOf (0, 0, 0.0, 0, 0.0, 0, 12.0), { 1000, 4000, 8000, 16000, 20000 } },
            { "high 12 kHz -4", settingsOf (0, 0, 0.0, 0, 0.0, 2, -4.0), { 3000, 12000, 18000 } },
            { "high 16 kHz -12", settingsOf (0, 0, 0.0, 0, 0.0, 3, -12.0), { 4000, 16000, 19000 } },
            { "high-pass 30 Hz", settingsOf (1, 0, 0.0, 0, 0.0, 0, 0.0), { 15, 30, 120, 1000 } },
            { "high-pass 50 Hz", settingsOf (2, 0, 0.0, 0, 0.0, 0, 0.0), { 25, 50, 200, 1000 } },
            { "high-pass 80 Hz", settingsOf (3, 0, 0.0, 0, 0.0, 0, 0.0), { 40, 80, 320, 1000 } },
            { "high-pass 120 Hz", settingsOf (4, 0, 0.0, 0, 0.0, 0, 0.0), { 60, 120, 480, 1000 } },
            { "every band at once", settingsOf (3, 3, 5.0, 2, -7.0, 1, 9.0), { 50, 220, 1000, 3000, 10000, 15000 } },
        };

        return cases;
    }

    // 0.01 dB is about 0.115 % in amplitude, tight enough to catch a wrong corner, q or colour
    // gain.
    constexpr double responseToleranceDb = 0.01;
}

//==============================================================================
TEST (ChannelEqTest, ResponseMatchesTheDesignedFiltersAndColourGain)
{
    const double pinnedBias = pinnedDeskBias();
    // A negligible bias would make the biased half of the loop a repeat of the unbiased half.
    ASSERT_GT (std::abs (pinnedBias), 1.0e-4);

    for (double fs : sampleRates)
    {
        // Each case runs unbiased and with the pinned bias, so the offset's effect on the slope is
        // checked on both sides.
        for (double bias : { 0.0, pinnedBias })
        {
            for (const auto& c : responseCases())
            {
                SCOPED_TRACE (std::string (c.name) + " at " + std::to_string ((int) fs) + " Hz, bias "
                              + std::to_string (bias));

                // A fresh channel per case, so glides and filter state from one case cannot leak
                // into the next.
                Channel channel (fs, bias);
                const auto measured = measure (channel, c.settings, c.probesHz);

                for (size_t k = 0; k < c.probesHz.size(); ++k)
                {
                    const double f = c.probesHz[k];
                    SCOPED_TRACE ("probe " + std::to_string ((int) f) + " Hz");

                    // The left side is expected to saturate around +bias.
                    EXPECT_NEAR (linearToDb (measured.left[k]),
                                 linearToDb (expectedMagnitude (c.settings, f, fs, bias)), responseToleranceDb);
                    // The right side is expected to saturate around -0.8 × bias, the opposite,
                    // smaller offset.
                    EXPECT_NEAR (linearToDb (measured.right[k]),
                                 linearToDb (expectedMagnitude (c.settings, f, fs, -0.8 * bias)), responseToleranceDb);
                }
            }
        }
    }
}

TEST (ChannelEqTest, BellsHitTheirGainAtTheCentreAndTheShelfHalfOfItAtTheCorner)
{
    // The same facts in the terms of the knobs, with the colour stage's
    // small-signal gain (d = 9/36 in every row) divided out.
    const double fs = 48000.0;
    // Each row's weighted gain sums to 9 dB (low 9/1.3 × 1.3, mid 9, high 9/0.7 × 0.7), so d is
    // 0.25 and drive is 1.045 in every row, about 2.5 dB of colour gain.
    const double drive = 1.0 + 0.18 * 9.0 / 36.0;
    const double colourGainDb = linearToDb (drive / std::tanh (drive));

    struct Row { ChannelEqSettings settings; double probeHz; double expectedDb; };
    // Low step 4 is 350 Hz, mid step 2 is 3 kHz and high step 1 is 10 kHz; each probe sits at its
    // band's centre or corner.
    const Row rows[] {
        { settingsOf (0, 4, 9.0 / 1.3, 0, 0.0, 0, 0.0), 350.0, 9.0 / 1.3 },
        { settingsOf (0, 0, 0.0, 2, -9.0, 0, 0.0), 3000.0, -9.0 },
        { settingsOf (0, 0, 0.0, 0, 0.0, 1, 9.0 / 0.7), 10000.0, 0.5 * 9.0 / 0.7 },
    };

    for (const auto& row : rows)
    {
        Channel channel (fs);
        const auto measured = measure (channel, row.settings, { row.probeHz });
        // Nonzero only in the shelf row: 0.7 × 12.857 × 0.008 = 0.072, so the bite is 1.072, about
        // 0.60 dB.
        const double biteDb = linearToDb (1.0 + std::min (0.1, 0.7 * std::abs (row.settings.highGainDb) * 0.008));

        // 0.03 dB leaves room for the DC blocker's slope at 350 Hz.
        EXPECT_NEAR (linearToDb (measured.left[0]) - colourGainDb - biteDb, row.expectedDb, 0.03) << row.probeHz;
    }
}

TEST (ChannelEqTest, NeutralSettingsAreATenHertzHighPassAndDcBlockingOnly)
{
    for (double fs : sampleRates)
    {
        // The pinned bias does not matter here, because neutral settings keep the colour out and
        // the bias only acts inside the colour.
        Channel channel (fs, pinnedDeskBias());
        const ChannelEqSettings neutral;
        // Half a second lets the stage's smoothers and filter states settle before their state is
        // copied.
        channel.settle (neutral, 0.5);

        SvfFilter reference[2];
        DcBlocker referenceDc[2];

        for (int side = 0; side < 2; ++side)
        {
            reference[side].sampleRate = fs;
            // Designed through SvfFilter's own design(), so this also checks that the stage's
            // inline high-pass coefficients match the library's.
            reference[side].design (SvfType::HighPass, 10.0, 0.7071, 0.0);
            // Copying the blocker copies its running state, so the reference continues exactly
            // where the channel's blocker stands.
            referenceDc[side] = channel.dc[side];
            // The high-pass integrator states are copied too; starting from zero would produce a
            // different transient.
            reference[side].ic1 = (side == 0 ? channel.eq.hpfLeft : channel.eq.hpfRight).ic1;
            reference[side].ic2 = (side == 0 ? channel.eq.hpfLeft : channel.eq.hpfRight).ic2;
        }

        // Fixed seed, so the noise, and any failing sample, is the same on every run.
        std::mt19937 rng (7);
        std::uniform_real_distribution<float> noise (-0.9f, 0.9f);
        std::vector<float> left (4000), right (4000);

        for (size_t i = 0; i < left.size(); ++i)
        {
            left[i] = noise (rng);
            right[i] = noise (rng);
        }

        auto expectedLeft = left, expectedRight = right;

        for (size_t i = 0; i < left.size(); ++i)
        {
            // The high-pass output is rounded to float before the blocker, as the stage rounds
            // between stages; otherwise exact equality could not hold.
            const float hl = (float) reference[0].processSample (expectedLeft[i]);
            const float hr = (float) reference[1].processSample (expectedRight[i]);
            expectedLeft[i] = (float) referenceDc[0].processSample (hl);
            expectedRight[i] = (float) referenceDc[1].processSample (hr);
        }

        // Block size 100 splits each block into sub-blocks of 64 and 36, so neutral output must
        // not depend on sub-block edges.
        channel.process (left, right, neutral, 100);

        // Exact float equality: the neutral path must be nothing but high-pass and blocker.
        EXPECT_EQ (left, expectedLeft) << fs;
        EXPECT_EQ (right, expectedRight) << fs;
        // Neutral settings must not even aim the colour fade upwards.
        EXPECT_EQ (channel.eq.colourAmount.target, 0.0);
    }
}

TEST (ChannelEqTest, HighPassStepGlidesToTheNewCornerOverThirtyMilliseconds)
{
    const double fs = 48000.0;
    Channel channel (fs);
    channel.settle (settingsOf (3, 0, 0.0, 0, 0.0, 0, 0.0), 0.5);
    // Exactly 80 because the first block after preparation snapped the frequency, and the target
    // never changed afterwards.
    ASSERT_EQ (channel.eq.hpfHz.current, 80.0);

    // The per-sample one-pole coefficient for a 30 ms time constant; the same value drives every
    // glide tested below.
    const double coefficient = onePoleCoefficient (fs, 0.03);
    const auto up = settingsOf (4, 0, 0.0, 0, 0.0, 0, 0.0);
    std::vector<float> left (64, 0.25f), right (64, 0.25f);
    int elapsed = 0;

    for (int block = 0; block < 300; ++block)
    {
        // eq.process is called directly, so every 64-sample block lines up with one of the stage's
        // sub-blocks.
        channel.eq.process (left.data(), right.data(), 64, up, channel.dc, 0.0);
        elapsed += 64;

        // Each sample closes a fraction c of the remaining 40 Hz gap, so after n samples 40·(1 -
        // c)ⁿ is left.
        const double expectedHz = 120.0 - 40.0 * std::pow (1.0 - coefficient, elapsed);
        ASSERT_NEAR (channel.eq.hpfHz.current, expectedHz, 1.0e-9) << elapsed;

        // Both sides are designed for the block at the glided corner.
        SvfFilter designed;
        designed.sampleRate = fs;
        // The stage steps the corner through the whole block before designing, so the block's
        // filter is the one for its end-of-block corner.
        designed.design (SvfType::HighPass, channel.eq.hpfHz.current, 0.7071, 0.0);

        for (const auto* filter : { &channel.eq.hpfLeft, &channel.eq.hpfRight })
        {
            EXPECT_NEAR (filter->a1, designed.a1, 1.0e-14);
            EXPECT_NEAR (filter->a2, designed.a2, 1.0e-14);
            EXPECT_NEAR (filter->a3, designed.a3, 1.0e-14);
            // The mix coefficients are fixed for a high-pass, so they are compared exactly while
            // the frequency-dependent terms get a tolerance.
            EXPECT_EQ (filter->m1, designed.m1);
            EXPECT_EQ (filter->m2, designed.m2);
        }

        // 1440 samples is 30 ms at 48 kHz. The test expects 1 - e⁻¹ of the 40 Hz step, about 105.3
        // Hz, within 0.05 Hz.
        if (elapsed == 1440)   // 30 ms: one time constant of the way
        {
            EXPECT_NEAR (channel.eq.hpfHz.current, 120.0 - 40.0 * std::exp (-1.0), 0.05);
        }
    }

    // 300 blocks of 64 is 0.4 s, about 13 time constants, leaving well under a thousandth of a
    // hertz.
    EXPECT_NEAR (channel.eq.hpfHz.current, 120.0, 1.0e-3);
}

TEST (ChannelEqTest, HighPassStepChangeDoesNotClick)
{
    // A steady 100 Hz tone must not jump when the high-pass steps between its
    // extremes: no sample may move further than the tone itself can.
    const double fs = 44100.0;
    Channel channel (fs);
    // Starts at the 120 Hz extreme, so the later step to 30 Hz spans most of the table.
    auto settings = settingsOf (4, 0, 0.0, 0, 0.0, 0, 0.0);
    const double amplitude = 0.5;
    // The largest per-sample change of a 0.5 amplitude, 100 Hz sine at 44.1 kHz is about 0.00712.
    // The 1.35 factor covers the stepped-high-pass colour gain of about 1.324.
    const double maxToneSlope = amplitude * 2.0 * pi * 100.0 / fs * 1.35;   // with the colour gain

    const int total = (int) (fs * 0.6);
    std::vector<float> left ((size_t) total);

    for (int i = 0; i < total; ++i)
        left[(size_t) i] = (float) (amplitude * std::sin (2.0 * pi * 100.0 * i / fs));

    auto right = left;
    juce::ScopedNoDenormals noDenormals;

    for (int start = 0; start < total; start += 512)
    {
        // The step lands at the first 512-sample block starting at or after 13230, that is at
        // sample 13312.
        if (start >= (int) (fs * 0.3))
            settings.hpfStep = 1;

        channel.eq.process (left.data() + start, right.data() + start, std::min (512, total - start), settings,
                            channel.dc, 0.0);
    }

    double largestStep = 0.0;

    // Starts at 0.2 s, after the start-up transient of the high-pass and the colour fade-in.
    for (int i = (int) (fs * 0.2); i < total; ++i)
        largestStep = std::max (largestStep, (double) std::abs (left[(size_t) i] - left[(size_t) i - 1]));

    EXPECT_LT (largestStep, maxToneSlope);
}

TEST (ChannelEqTest, FirstBlockAfterPreparationStartsAtTheSetFrequenciesWhileGainsGlide)
{
    const double fs = 44100.0;
    Channel channel (fs);
    const auto settings = settingsOf (4, 3, 6.0, 2, -6.0, 1, 3.0);
    const double coefficient = onePoleCoefficient (fs, 0.03);
    // The fraction of a 0 to target glide covered after 32 samples; the gains must show exactly
    // this much.
    const double reached = 1.0 - std::pow (1.0 - coefficient, 32);

    std::vector<float> left (32, 0.0f), right (32, 0.0f);
    // The first block after preparation, with all four frequency steps away from their first
    // entries.
    channel.process (left, right, settings, 32);

    // Exact equality: frequencies jump to their targets while the gains below only glide.
    EXPECT_EQ (channel.eq.hpfHz.current, 120.0);
    EXPECT_EQ (channel.eq.lowHz.current, 220.0);
    EXPECT_EQ (channel.eq.midHz.current, 3000.0);
    EXPECT_EQ (channel.eq.highHz.current, 10000.0);
    EXPECT_EQ (channel.eq.appliedHpfStep, 4);

    // The gain smoothers start from 0, so they glide even on the first block.
    EXPECT_NEAR (channel.eq.lowGainDb.current, 6.0 * reached, 1.0e-12);
    EXPECT_NEAR (channel.eq.midGainDb.current, -6.0 * reached, 1.0e-12);
    EXPECT_NEAR (channel.eq.highGainDb.current, 3.0 * reached, 1.0e-12);

    // The first design after a reset lands at once.
    for (const auto& section : channel.eq.sections)
    {
        EXPECT_EQ (section.b0, section.targetCoefficients[0]);
        EXPECT_EQ (section.a2, section.targetCoefficients[4]);
    }

    // Later blocks glide to a new step...
    const auto moved = settingsOf (1, 0, 6.0, 4, -6.0, 3, 3.0);
    // The same 32-sample buffers are reused; only the smoother state matters here.
    channel.process (left, right, moved, 32);
    // After one short block each frequency has begun to move towards its new step but covered only
    // a small part of the way.
    EXPECT_GT (channel.eq.hpfHz.current, 30.5);
    EXPECT_LT (channel.eq.lowHz.current, 219.0);
    EXPECT_GT (channel.eq.midHz.current, 3000.0);
    EXPECT_LT (channel.eq.midHz.current, 3200.0);
    EXPECT_LT (channel.eq.highHz.current, 10500.0);

    // ...until the next preparation, whose first block snaps again; the
    // gains go on from where they were set.
    channel.settle (moved, 1.0);
    // prepare() marks the next block for a frequency snap again.
    channel.prepare (fs);
    const auto again = settingsOf (2, 1, 0.0, 1, 0.0, 0, 0.0);
    channel.process (left, right, again, 32);

    EXPECT_EQ (channel.eq.hpfHz.current, 50.0);
    EXPECT_EQ (channel.eq.lowHz.current, 60.0);
    EXPECT_EQ (channel.eq.midHz.current, 1500.0);
    EXPECT_EQ (channel.eq.highHz.current, 8000.0);
    // The gains were settled at +6 and -6, and now glide towards 0 from there: prepare() did not
    // clear their current values.
    EXPECT_NEAR (channel.eq.lowGainDb.current, 6.0 * (1.0 - reached), 1.0e-9);
    EXPECT_NEAR (channel.eq.midGainDb.current, -6.0 * (1.0 - reached), 1.0e-9);
}

TEST (ChannelEqTest, BandsAreRedesignedOnlyWhileASmoothedValueMoves)
{
    const double fs = 48000.0;
    Channel channel (fs);
    auto settings = settingsOf (0, 2, 4.0, 1, -3.0, 2, 6.0);
    // Three seconds leave every smoother close enough to its target that the next blocks stop
    // changing the smoothed values.
    channel.settle (settings, 3.0);

    std::vector<float> left (512, 0.1f), right (512, 0.1f);
    // One more block, so the lastDesign values are checked after a block in which the smoothers
    // were at rest.
    channel.process (left, right, settings, 512);

    const double smoothed[6] { channel.eq.lowGainDb.current, channel.eq.midGainDb.current,
                               channel.eq.highGainDb.current, channel.eq.lowHz.current,
                               channel.eq.midHz.current, channel.eq.highHz.current };

    for (int k = 0; k < 6; ++k)
        EXPECT_EQ (channel.eq.lastDesign[k], smoothed[k]);

    // Settled: a mark left in the designs survives whole blocks, and nothing glides.
    for (auto& section : channel.eq.sections)
        section.targetCoefficients[0] = 123.0;

    channel.process (left, right, settings, 512);

    for (const auto& section : channel.eq.sections)
    {
        // The block redesigned nothing and left every delta at zero, so the coefficients held
        // steady.
        EXPECT_EQ (section.targetCoefficients[0], 123.0);

        for (double delta : section.deltaCoefficients)
            EXPECT_EQ (delta, 0.0);
    }

    // A gain change moves the smoothers, and the next block designs again.
    settings.midGainDb = -2.0;
    std::vector<float> one (64, 0.1f), other (64, 0.1f);
    channel.eq.process (one.data(), other.data(), 64, settings, channel.dc, 0.0);

    // Every section is redesigned, not just the mid band, because one design pass covers all three
    // bands.
    for (const auto& section : channel.eq.sections)
        EXPECT_NE (section.targetCoefficients[0], 123.0);

    bool midGlides = false;

    // Section index band × 2 + side, so index 2 is the mid band's left side.
    for (double delta : channel.eq.sections[2].deltaCoefficients)
        midGlides = midGlides || delta != 0.0;

    EXPECT_TRUE (midGlides);
}

TEST (ChannelEqTest, CoefficientsStepLinearlyAcrossASubBlockAndJumpInAOneSampleBlock)
{
    const double fs = 44100.0;
    Channel channel (fs);
    auto settings = settingsOf (0, 0, 0.0, 2, 0.0, 0, 0.0);
    channel.settle (settings, 3.0);

    // Only the target moves; the coefficients still hold the settled design.
    settings.midGainDb = 6.0;
    auto& mid = channel.eq.sections[2];
    const double before[5] { mid.b0, mid.b1, mid.b2, mid.a1, mid.a2 };

    std::vector<float> left (64, 0.0f), right (64, 0.0f);
    // 64 samples form one full sub-block, so the whole glide happens inside this block.
    channel.eq.process (left.data(), right.data(), 64, settings, channel.dc, 0.0);

    const double after[5] { mid.b0, mid.b1, mid.b2, mid.a1, mid.a2 };

    for (int k = 0; k < 5; ++k)
    {
        // The delta is the distance to the new design divided by the sub-block length, taken from
        // the coefficients at the block start.
        EXPECT_NEAR (mid.deltaCoefficients[k], (mid.targetCoefficients[k] - before[k]) / 64.0, 1.0e-15);
        // After 64 increments the coefficients land on the design, up to accumulated rounding.
        EXPECT_NEAR (after[k], mid.targetCoefficients[k], 1.0e-12);
    }

    // A one-sample block designs for that one sample and lands on it.
    settings.midGainDb = -6.0;
    // A one-sample sub-block is too short to glide, so the design is set directly.
    channel.eq.process (left.data(), right.data(), 1, settings, channel.dc, 0.0);

    // Indices 2 and 3 are the mid band's left and right sections; both must land exactly.
    for (const auto* section : { &channel.eq.sections[2], &channel.eq.sections[3] })
    {
        const double current[5] { section->b0, section->b1, section->b2, section->a1, section->a2 };

        for (int k = 0; k < 5; ++k)
        {
            EXPECT_EQ (current[k], section->targetCoefficients[k]);
            EXPECT_EQ (section->deltaCoefficients[k], 0.0);
        }
    }
}

TEST (ChannelEqTest, ColourFadesInOverThirtyMillisecondsAndBringsItsGain)
{
    const double fs = 48000.0;
    Channel channel (fs);
    auto settings = ChannelEqSettings {};
    // After half a second of neutral input the fade amount is exactly 0, so the colour is off when
    // the test starts.
    channel.settle (settings, 0.5);
    ASSERT_EQ (channel.eq.colourAmount.current, 0.0);

    // A twentieth of a decibel on the mid band is enough to bring it in.
    settings.midGainDb = 0.05;
    const double coefficient = onePoleCoefficient (fs, 0.03);
    // 0.3 s is 14400 samples: 30 blocks of 480.
    const int total = (int) (0.3 * fs);
    std::vector<float> left ((size_t) total), right ((size_t) total);

    for (int i = 0; i < total; ++i)
        left[(size_t) i] = right[(size_t) i] = (float) (1.0e-3 * std::sin (2.0 * pi * 2000.0 * i / fs));

    const auto input = left;
    juce::ScopedNoDenormals noDenormals;
    int elapsed = 0;

    for (int start = 0; start < total; start += 480)
    {
        channel.eq.process (left.data() + start, right.data() + start, 480, settings, channel.dc, 0.0);
        elapsed += 480;
        // The fade amount is stepped once per sample, so it follows the same one-pole curve as the
        // other smoothers.
        ASSERT_NEAR (channel.eq.colourAmount.current, 1.0 - std::pow (1.0 - coefficient, elapsed), 1.0e-9);
    }

    // 2 kHz is where the 0.05 dB bell and the 10 Hz high-pass are all but
    // flat: the level rises from unity to the colour's small-signal gain.
    const auto levelAround = [&] (double seconds)
    {
        const size_t from = (size_t) (seconds * fs);
        // 240 samples at 48 kHz, ten whole cycles of 2 kHz, so component() reads the tone without
        // leakage.
        const size_t length = (size_t) (0.005 * fs);   // ten cycles
        // Output over input in the same window, so the input's own amplitude cancels out.
        return std::abs (component (left, from, length, 2000.0, fs)) / std::abs (component (input, from, length, 2000.0, fs));
    };

    const auto expectedAround = [&] (double seconds, double colourGain)
    {
        // The wet share over the window, averaged.
        const int from = (int) (seconds * fs), length = (int) (0.005 * fs);
        double wet = 0.0;

        for (int i = from; i < from + length; ++i)
            wet += 1.0 - std::pow (1.0 - coefficient, i + 1);

        wet /= length;
        const double bell = std::abs (bellResponse (2000.0, 700.0, 1.0, 0.05, fs));
        // Linear dry/wet blend: (1 - w) of unity plus w of the colour gain, scaled by the bell.
        return bell * (1.0 + (colourGain - 1.0) * wet);
    };

    const double colourGain = colourSmallSignalGain (settings, 0.0);
    // d is 0.05/36 ≈ 0.0014, so drive is about 1.00025 and the slope is about 1/tanh(1) ≈ 1.313.
    EXPECT_NEAR (colourGain, 1.0 / std::tanh (1.0), 0.001);
    EXPECT_NEAR (levelAround (0.0), expectedAround (0.0, colourGain), 0.003);
    EXPECT_NEAR (levelAround (0.03), expectedAround (0.03, colourGain), 0.003);
    EXPECT_NEAR (levelAround (0.25), expectedAround (0.25, colourGain), 0.002);

    // Back to 0.04 dB: the colour fades out again and leaves the path.
    settings.midGainDb = 0.04;
    // One second is about 33 time constants, far enough to take the amount below 1e-6.
    channel.settle (settings, 1.0);
    // 0.04 dB is below the 0.05 dB threshold, so the target drops back to 0.
    EXPECT_EQ (channel.eq.colourAmount.target, 0.0);
    EXPECT_LT (channel.eq.colourAmount.current, 1.0e-6);
}

TEST (ChannelEqTest, SteppedHighPassAloneBringsTheColourIn)
{
    // Steps 1 to 4 with no gain anywhere, so the stepped high-pass alone has to switch the colour
    // in.
    for (int step = 1; step <= 4; ++step)
    {
        Channel channel (44100.0);
        const auto settings = settingsOf (step, 0, 0.0, 0, 0.0, 0, 0.0);
        const auto measured = measure (channel, settings, { 1000 });

        EXPECT_EQ (channel.eq.colourAmount.target, 1.0);
        // d = 0.1 gives drive 1.018 and an expected gain of about 1.324. At 1 kHz the high-pass
        // and blocker are nearly flat, so only the colour remains.
        EXPECT_NEAR (measured.left[0], 1.018 / std::tanh (1.018), 0.002) << step;
    }
}

TEST (ChannelEqTest, ColourSaturatesAndItsNormaliserKeepsFullScaleNearFullScale)
{
    // The normaliser lifts quiet material by 1 / tanh (drive) and maps a
    // full-scale peak back to full scale: louder input gets less gain.
    const double fs = 48000.0;
    // d is 12/36, so drive is 1.06; the high gain is 0, so the bite is 1.
    const auto driven = settingsOf (0, 0, 0.0, 4, 12.0, 0, 0.0);   // bell at 8 kHz, the tone at 1 kHz
    // The tone's level as it reaches the saturator, after the bell's skirt at 1 kHz.
    const double bell = std::abs (bellResponse (1000.0, 8000.0, 1.0, 12.0, fs));
    const double drive = 1.0 + 0.18 * 12.0 / 36.0;

    for (double amplitude : { 1.0, 0.5, 0.1 })
    {
        Channel channel (fs);
        const auto measured = measure (channel, driven, { 1000 }, amplitude);

        // Fundamental of tanh (drive * x * sin) / tanh (drive), by integration.
        const double x = amplitude * bell;
        const int points = 4096;
        double sum = 0.0;

        for (int i = 0; i < points; ++i)
        {
            // The midpoint rule over one period: the first Fourier sine coefficient (1/π)∫ f(φ)
            // sin φ dφ becomes 2/N times the sum.
            const double phase = 2.0 * pi * (i + 0.5) / points;
            sum += std::tanh (drive * x * std::sin (phase)) * std::sin (phase);
        }

        // The normaliser divides by tanh(drive), as the stage does.
        const double fundamental = 2.0 * sum / points / std::tanh (drive);
        // Multiplying by the amplitude turns the measured gain back into an output amplitude; the
        // tolerance is 0.2 % of the prediction.
        EXPECT_NEAR (measured.left[0] * amplitude, fundamental, 0.002 * fundamental) << amplitude;
    }

    Channel loud (fs), quiet (fs);
    // At full scale the tanh compresses, so the gain is lower than at 0.01.
    EXPECT_LT (measure (loud, driven, { 1000 }, 1.0).left[0], measure (quiet, driven, { 1000 }, 0.01).left[0]);
}

TEST (ChannelEqTest, DeskBiasMakesTheSidesSaturateInOppositeDirections)
{
    const double fs = 48000.0;
    // d = (12 + 1.3 × 12)/36 ≈ 0.767, giving drive ≈ 1.138, strong enough for clear harmonics at
    // 0.4 amplitude.
    const auto settings = settingsOf (0, 4, 12.0, 0, 12.0, 0, 0.0);
    const double second = fs;

    const auto run = [&] (double bias, std::vector<float>& left, std::vector<float>& right)
    {
        Channel channel (fs, bias);
        left.assign ((size_t) (2 * second), 0.0f);

        for (size_t i = 0; i < left.size(); ++i)
            left[i] = (float) (0.4 * std::sin (2.0 * pi * 100.0 * (double) i / fs));

        right = left;
        channel.process (left, right, settings);
    };

    std::vector<float> left, right;
    run (0.0, left, right);

    // Without a bias the two sides see identical input and identical curves, so their outputs
    // match exactly.
    EXPECT_EQ (left, right);
    // An odd curve fed a symmetric sine makes only odd harmonics, so the 200 Hz component stays
    // below 1e-6.
    EXPECT_LT (std::abs (component (left, (size_t) second, (size_t) second, 200.0, fs)), 1.0e-6);

    const double bias = pinnedDeskBias();
    run (bias, left, right);

    const Complex secondLeft = component (left, (size_t) second, (size_t) second, 200.0, fs);
    const Complex secondRight = component (right, (size_t) second, (size_t) second, 200.0, fs);

    // An offset into tanh makes even harmonics, in proportion to the offset.
    EXPECT_GT (std::abs (secondLeft), 1.0e-5);
    // The right side's offset is -0.8 times the left's, so its second harmonic is about 0.8 times
    // as large.
    EXPECT_NEAR (std::abs (secondRight / secondLeft), 0.8, 0.02);
    // The opposite sign of the offset shows up as a half-turn phase between the two sides' second
    // harmonics.
    EXPECT_NEAR (std::abs (std::arg (secondRight / secondLeft)), pi, 0.05);

    // The DC blockers take the offset out again.
    double meanLeft = 0.0, meanRight = 0.0;

    // The mean over the settled second half; the offset inside tanh would otherwise appear as a DC
    // level at the output.
    for (size_t i = (size_t) second; i < left.size(); ++i)
    {
        meanLeft += left[i];
        meanRight += right[i];
    }

    EXPECT_LT (std::abs (meanLeft / second), 1.0e-6);
    EXPECT_LT (std::abs (meanRight / second), 1.0e-6);
}

TEST (ChannelEqTest, ParameterValuesBecomeStepsRoundedToEvenAndKeptInTheTables)
{
    struct Row { float raw; int step; };
    // Halves round to even: 1.5 and 2.5 both give 2, 0.49 gives 0 and 3.7 gives 4; NaN gives step
    // 0.
    const Row rows[] { { 0.0f, 0 }, { 0.49f, 0 }, { 1.5f, 2 }, { 2.5f, 2 }, { 3.7f, 4 },
                       { std::numeric_limits<float>::quiet_NaN(), 0 } };

    for (const auto& row : rows)
    {
        // Parameter order is high-pass step, low step, low gain, mid step, mid gain, high step,
        // high gain; the raw value feeds every step position.
        const auto s = ChannelEqSettings::fromParameterValues (row.raw, row.raw, 1.0f, row.raw, 2.0f, row.raw, 3.0f);
        EXPECT_EQ (s.hpfStep, row.step) << row.raw;
        EXPECT_EQ (s.lowFrequencyStep, row.step) << row.raw;
        EXPECT_EQ (s.midFrequencyStep, row.step) << row.raw;
        EXPECT_EQ (s.highFrequencyStep, row.step) << row.raw;
        EXPECT_EQ (s.lowGainDb, 1.0);
        EXPECT_EQ (s.midGainDb, 2.0);
        EXPECT_EQ (s.highGainDb, 3.0);
    }

    // An infinite gain value is read as 0 dB.
    EXPECT_EQ (ChannelEqSettings::fromParameterValues (0, 0, std::numeric_limits<float>::infinity(), 0, 0, 0, 0).lowGainDb, 0.0);

    // Steps beyond a table use its last entry, negative ones its first.
    Channel channel (44100.0);
    std::vector<float> left (16, 0.0f), right (16, 0.0f);
    // Out-of-range steps clamp to each table's last entry, and the applied high-pass step records
    // the clamped 4.
    channel.process (left, right, settingsOf (9, 7, 0.0, 5, 0.0, 4, 0.0));
    EXPECT_EQ (channel.eq.hpfHz.target, 120.0);
    EXPECT_EQ (channel.eq.lowHz.target, 350.0);
    EXPECT_EQ (channel.eq.midHz.target, 8000.0);
    EXPECT_EQ (channel.eq.highHz.target, 16000.0);
    EXPECT_EQ (channel.eq.appliedHpfStep, 4);

    // Negative steps clamp to each table's first entry.
    channel.process (left, right, settingsOf (-3, -1, 0.0, -1, 0.0, -1, 0.0));
    EXPECT_EQ (channel.eq.hpfHz.target, 10.0);
    EXPECT_EQ (channel.eq.lowHz.target, 35.0);
    EXPECT_EQ (channel.eq.midHz.target, 700.0);
    EXPECT_EQ (channel.eq.highHz.target, 8000.0);
    EXPECT_EQ (channel.eq.appliedHpfStep, 0);
}

TEST (ChannelEqTest, GainsFarOutsideTheKnobRangeNeverMakeTheOutputNonFinite)
{
    Channel channel (44100.0);
    // Gains far below any knob range. The stage skips a band design that comes out non-finite, so
    // outputs stay finite.
    const auto settings = settingsOf (2, 1, -240.0, 2, -150.0, 1, -300.0);
    std::vector<float> left (44100), right (44100);

    for (size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = (float) (0.5 * std::sin (2.0 * pi * 440.0 * (double) i / 44100.0));

    // 333 does not divide 44100, so the last block is partial, and sub-blocks end at odd places
    // throughout.
    channel.process (left, right, settings, 333);

    for (size_t i = 0; i < left.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (left[i])) << i;
        ASSERT_TRUE (std::isfinite (right[i])) << i;
    }
}

TEST (ChannelEqTest, ProcessingAllocatesNothing)
{
    // The highest tested rate and a nonzero bias, so the colour, the glides and both sides all do
    // work.
    Channel channel (96000.0, pinnedDeskBias());
    std::vector<float> left (2048, 0.1f), right (2048, -0.1f);
    auto settings = settingsOf (3, 2, 5.0, 1, -4.0, 2, 6.0);

    juce::ScopedNoDenormals noDenormals;
    // Created after the buffers and settings exist, so only allocations made inside the loop are
    // counted.
    ScopedAllocationCounter allocations;

    for (int block = 0; block < 8; ++block)
    {
        // The mid gain changes on every block, so each block redesigns and glides instead of
        // reusing a settled design.
        settings.midGainDb = -4.0 + block;
        channel.eq.process (left.data(), right.data(), 2048, settings, channel.dc, channel.bias);
    }

    EXPECT_NO_ALLOCATIONS (allocations.count());
}

TEST (ChannelEq, BandsAboveTheNyquistFrequencyOfALowRateStayStable)
{
    // At these rates the upper shelf steps (and at 16 kHz the upper mid
    // steps) lie above the Nyquist frequency: the bands are designed at 0.49
    // of the rate, where they are stable, and a second of full-scale noise
    // through every such setting comes out finite and bounded.
    for (const double rate : { 16000.0, 22050.0, 24000.0 })
    {
        // Every upper-shelf step, with the mid band at its 8 kHz top step as well.
        for (int highStep = 0; highStep < 4; ++highStep)
        {
            for (const double gainDb : { -12.0, 3.0, 12.0 })
            {
                ChannelEqSettings settings;
                settings.highFrequencyStep = highStep;
                settings.highGainDb = gainDb;
                settings.midFrequencyStep = 4;
                settings.midGainDb = gainDb;

                Channel channel (rate);
                // A fixed seed, so each setting sees the same full-scale noise.
                juce::Random random (7);
                std::vector<float> left ((size_t) rate), right (left.size());

                for (size_t i = 0; i < left.size(); ++i)
                    left[i] = right[i] = random.nextFloat() * 2.0f - 1.0f;

                channel.process (left, right, settings);

                const auto largest = [] (const std::vector<float>& v)
                {
                    float peak = 0.0f;

                    for (auto x : v)
                        peak = std::isfinite (x) ? std::max (peak, std::abs (x)) : std::numeric_limits<float>::infinity();

                    return peak;
                };

                // 16 is a loose bound: it catches instability, not gain accuracy.
                EXPECT_LT (largest (left), 16.0f) << rate << " Hz, step " << highStep << ", " << gainDb << " dB";
                EXPECT_LT (largest (right), 16.0f) << rate << " Hz, step " << highStep << ", " << gainDb << " dB";
            }
        }
    }
}

//==============================================================================
// A mono strip brings the same samples on both sides, and while the colour is
// out the right side is then computed once from the left. Each side must
// still be what it gives beside an unrelated other side: settled, with bands
// gliding between designs, and after the sides once differed.
TEST (ChannelEq, IdenticalSidesGiveWhatEachSideGivesBesideAnother)
{
    const double rate = 48000.0;
    // All three channels share the bias, so the only difference between them is what stands on the
    // other side.
    Channel stereo (rate, pinnedDeskBias()), leftReference (rate, pinnedDeskBias()), rightReference (rate, pinnedDeskBias());
    std::mt19937 random (5);
    std::uniform_real_distribution<float> noise (-0.5f, 0.5f);

    for (int block = 0; block < 16; ++block)
    {
        ChannelEqSettings settings;

        // Below the colour's threshold the bands filter but the colour stays out.
        if (block >= 4 && block < 10)
        {
            settings.lowGainDb = 0.04;
            settings.midFrequencyStep = 3;
        }

        std::vector<float> left (256), right (256), other (256);

        for (int i = 0; i < 256; ++i)
        {
            // Phase follows the absolute sample index, so the tone runs on without a break from
            // block to block.
            left[i] = right[i] = 0.6f * (float) std::sin (2.0 * pi * 90.0 * (block * 256 + i) / rate);
            other[i] = noise (random);
        }

        // One sample on the right differs once; the following blocks check that twinning resumes
        // correctly once the sides agree again.
        if (block == 12)
            right[3] += 0.1f;

        // Each reference sees the checked side beside unrelated noise; the noise side's output is
        // thrown away.
        auto expectedLeft = left, unusedRight = other;
        leftReference.process (expectedLeft, unusedRight, settings);
        auto unusedLeft = other, expectedRight = right;
        rightReference.process (unusedLeft, expectedRight, settings);

        stereo.process (left, right, settings);

        ASSERT_EQ (left, expectedLeft) << "block " << block;
        ASSERT_EQ (right, expectedRight) << "block " << block;
    }
}

//==============================================================================
namespace
{
    /** The stage worked out the plain way, sample by sample: every smoother
        stepped one sample at a time, both sides and every section always
        run, the colour's tanh called per sample. What process() gives must
        be this, bit for bit, whichever shortcuts it takes. */
    namespace PlainChannelEq
    {
        // Copies of the step tables the stage uses; the model indexes them after the same
        // clamping.
        constexpr double hpfStepsHz[] { 10.0, 30.0, 50.0, 80.0, 120.0 };
        constexpr double lowStepsHz[] { 35.0, 60.0, 100.0, 220.0, 350.0 };
        constexpr double midStepsHz[] { 700.0, 1500.0, 3000.0, 6000.0, 8000.0 };
        constexpr double highStepsHz[] { 8000.0, 10000.0, 12000.0, 16000.0 };

        // Computed through float decibelsToGain and then square-rooted, matching the stage's
        // rounding. JUCE maps gains at or below its default -100 dB floor to 0, so A can be 0.
        double amplitude (double gainDb) { return std::sqrt ((double) juce::Decibels::decibelsToGain ((float) gainDb)); }

        // Frequencies are clamped to [2 Hz, 0.49 fs]; for example, 8 kHz at a 16 kHz rate is
        // designed at 7840 Hz.
        double omega (double hz, double fs) { return 2.0 * pi * std::max (2.0, std::min (hz, 0.49 * fs)) / fs; }

        // alphaScale replaces 1/(2q): 1/1.5 gives the low band's q of 0.75, and 0.5 gives the mid
        // band's q of 1.
        std::array<double, 5> bell (double gainDb, double hz, double fs, double alphaScale)
        {
            const double A = amplitude (gainDb), w = omega (hz, fs);
            // The sine is negative only past Nyquist, which the clamp in omega() rules out; the
            // max keeps alpha non-negative regardless.
            const double alpha = std::max (0.0, std::sin (w) * alphaScale);
            const double q = std::max (0.0, alpha / A);
            const double a0 = 1.0 + q;
            const double b1 = -2.0 * std::cos (w) / a0;
            // Returned as b0, b1, b2, a1, a2, normalised by a0. b1 and a1 are equal in a peaking
            // bell.
            return { (1.0 + alpha * A) / a0, b1, (1.0 - alpha * A) / a0, b1, (1.0 - q) / a0 };
        }

        std::array<double, 5> highShelf (double gainDb, double hz, double fs)
        {
            const double A = amplitude (gainDb), w = omega (hz, fs);
            // s is the shelf's 2·√A·alpha term for the 0.7071 slope.
            const double s = std::sqrt (A) * std::sin (w) / 0.7071, c = std::cos (w);
            const double a0 = (A + 1.0) - (A - 1.0) * c + s;
            return { A * ((A + 1.0) + (A - 1.0) * c + s) / a0, -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0,
                     A * ((A + 1.0) + (A - 1.0) * c - s) / a0, 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0,
                     ((A + 1.0) - (A - 1.0) * c - s) / a0 };
        }

        // Maps index 0 to 4 onto b0, b1, b2, a1, a2, the same order as targetCoefficients and
        // deltaCoefficients.
        double* coefficient (BiquadSection& s, int k)
        {
            double* c[] { &s.b0, &s.b1, &s.b2, &s.a1, &s.a2 };
            return c[k];
        }

        double runSection (BiquadSection& s, double x, bool gliding)
        {
            // Coefficients step before each sample, so after m samples of an m-sample sub-block
            // they have reached the design.
            if (gliding)
                for (int k = 0; k < 5; ++k)
                    *coefficient (s, k) += s.deltaCoefficients[k];

            // A transposed direct-form II biquad with states z1 and z2.
            const double y = s.b0 * x + s.z1;
            s.z1 = s.b1 * x - s.a1 * y + s.z2;
            s.z2 = s.b2 * x - s.a2 * y;
            return y;
        }

        // Saturator parameters for one set of gains. process() builds one from the block's
        // starting gains and one from its ending gains, then blends between them sample by sample.
        struct Shape
        {
            double drive, bias, bite, norm;

            Shape (double lowDb, double midDb, double highDb, bool hpfStepped, double colourBias)
            {
                const double d = std::clamp ((std::abs (midDb) + 1.3 * std::abs (lowDb) + 0.7 * std::abs (highDb)) / 36.0
                                                 + (hpfStepped ? 0.1 : 0.0), 0.0, 1.0);
                drive = 1.0 + 0.18 * d;
                // The offset scales with d, so a colour with no weighted gain has no asymmetry.
                bias = d * colourBias;
                bite = 1.0 + std::clamp (0.7 * std::abs (highDb) * 0.008, 0.0, 0.1);
                // Drive never exceeds 1.18 here, so the min(3) does not change the result; the
                // guard avoids dividing by a near-zero tanh.
                const double t = std::tanh (std::min (3.0, drive));
                norm = t > 1.0e-12 ? 1.0 / t : 1.0;
            }
        };

        void process (ChannelEqState& eq, float* left, float* right, int n, const ChannelEqSettings& settings,
                      DcBlocker (&dc)[2], double colourBias)
        {
            // The rate is taken from the high-pass filter, whose sampleRate prepare() sets.
            const double fs = eq.hpfLeft.sampleRate;
            // Clamped before indexing, so steps like 9 or -3 pick a table's last or first entry.
            const int hpfStep = std::clamp (settings.hpfStep, 0, 4);
            // Gain targets are not clamped; a value like -300 dB reaches the design functions
            // unchanged.
            eq.lowGainDb.setTarget (settings.lowGainDb);
            eq.midGainDb.setTarget (settings.midGainDb);
            eq.highGainDb.setTarget (settings.highGainDb);
            eq.hpfHz.setTarget (hpfStepsHz[hpfStep]);
            eq.lowHz.setTarget (lowStepsHz[std::clamp (settings.lowFrequencyStep, 0, 4)]);
            eq.midHz.setTarget (midStepsHz[std::clamp (settings.midFrequencyStep, 0, 4)]);
            eq.highHz.setTarget (highStepsHz[std::clamp (settings.highFrequencyStep, 0, 3)]);

            // Only the frequency smoothers snap on the first block after preparation; the gains
            // glide from where they stand.
            if (eq.appliedHpfStep < 0)
                for (auto* s : { &eq.hpfHz, &eq.lowHz, &eq.midHz, &eq.highHz })
                    s->current = s->target;

            eq.appliedHpfStep = hpfStep;

            // The switch decision uses gain targets, so the colour starts fading in on the block
            // where a knob crosses the threshold.
            const bool colourIn = hpfStep != 0 || std::abs (eq.lowGainDb.target) >= 0.05
                               || std::abs (eq.midGainDb.target) >= 0.05 || std::abs (eq.highGainDb.target) >= 0.05;
            eq.colourAmount.setTarget (colourIn ? 1.0 : 0.0);
            // The colour is skipped only when its amount sits at 0: within 1e-8 of a 0 target and
            // below 1e-6.
            const bool colourRuns = std::abs (eq.colourAmount.current - eq.colourAmount.target) > 1.0e-8
                                 || eq.colourAmount.current >= 1.0e-6;
            // Captured before the smoothers step, so the block's Shape can start from these gains.
            const double start[3] { eq.lowGainDb.current, eq.midGainDb.current, eq.highGainDb.current };

            // The corner glides through the whole block first and is designed once, at its
            // end-of-block value.
            for (int i = 0; i < n; ++i)
                eq.hpfHz.getNextValue();

            // Clamped to [10 Hz, 0.49 fs], so the tangent below stays finite at low rates.
            const double f = std::max (std::min (eq.hpfHz.current, 0.49 * fs), 10.0);
            const double g = std::tan (pi * f / fs);

            for (auto* filter : { &eq.hpfLeft, &eq.hpfRight })
            {
                filter->type = (int32_t) SvfType::HighPass;
                // 1.4142271248762552 is 1/0.7071, the damping for q 0.7071. These values are the
                // ones the glide test checks against SvfFilter::design for a high-pass.
                filter->a1 = 1.0 / (1.0 + g * (g + 1.4142271248762552));
                filter->a2 = g * filter->a1;
                filter->a3 = g * filter->a2;
                filter->m0 = 1.0;
                filter->m1 = -1.4142271248762552;
                filter->m2 = -1.0;
            }

            // 64-sample sub-blocks; for example, n = 100 gives 64 then 36, and n = 7 gives a
            // single sub-block of 7.
            for (int from = 0; from < n; from += 64)
            {
                const int m = std::min (64, n - from);

                // All six smoothers step through the sub-block first, so the design targets its
                // end value and the coefficients glide there.
                for (auto* s : { &eq.lowGainDb, &eq.midGainDb, &eq.highGainDb, &eq.lowHz, &eq.midHz, &eq.highHz })
                    for (int i = 0; i < m; ++i)
                        s->getNextValue();

                const double values[6] { eq.lowGainDb.current, eq.midGainDb.current, eq.highGainDb.current,
                                         eq.lowHz.current, eq.midHz.current, eq.highHz.current };
                bool gliding = false;

                // An exact match with the last design means nothing moved, so the deltas are
                // cleared and the coefficients hold.
                if (eq.lastDesignValid && std::equal (values, values + 6, eq.lastDesign))
                {
                    for (auto& section : eq.sections)
                        std::fill (section.deltaCoefficients, section.deltaCoefficients + 5, 0.0);
                }
                else
                {
                    // The first design after a reset, or a sub-block of a single sample, sets
                    // coefficients directly instead of gliding.
                    const bool jump = ! eq.coefficientsInitialised || m < 2;
                    // The low bell has q 0.75, the mid bell q 1, and the shelf slope 1, matching
                    // the references above.
                    const std::array<double, 5> designs[3] { bell (values[0], values[3], fs, 1.0 / 1.5),
                                                             bell (values[1], values[4], fs, 0.5),
                                                             highShelf (values[2], values[5], fs) };

                    for (int band = 0; band < 3; ++band)
                    {
                        // For example, A = 0 from a -240 dB gain makes the bell's alpha/A infinite
                        // and its coefficients NaN.
                        const bool finite = std::all_of (designs[band].begin(), designs[band].end(),
                                                         [] (double v) { return std::isfinite (v); });

                        for (int side = 0; side < 2; ++side)
                        {
                            // Sections interleave sides: 0 and 1 are the low band, 2 and 3 the mid
                            // band, 4 and 5 the high band.
                            auto& section = eq.sections[band * 2 + side];

                            for (int k = 0; k < 5; ++k)
                            {
                                if (! finite)
                                {
                                    // A non-finite design leaves the target and coefficients as
                                    // they were and stops any glide, so the band keeps its last
                                    // finite design.
                                    section.deltaCoefficients[k] = 0.0;
                                    continue;
                                }

                                section.targetCoefficients[k] = designs[band][(size_t) k];
                                auto& current = *coefficient (section, k);

                                if (jump)
                                {
                                    current = designs[band][(size_t) k];
                                    section.deltaCoefficients[k] = 0.0;
                                }
                                else
                                {
                                    // Each side glides from its own current coefficients, even
                                    // when the two sides' coefficients differ.
                                    section.deltaCoefficients[k] = (designs[band][(size_t) k] - current) / m;
                                }
                            }
                        }
                    }

                    std::copy (values, values + 6, eq.lastDesign);
                    eq.coefficientsInitialised = eq.lastDesignValid = true;
                    // lastDesign is updated even on a jump, but only a real glide makes the
                    // sections step their coefficients per sample.
                    gliding = ! jump;
                }

                for (int i = from; i < from + m; ++i)
                {
                    float* sides[2] { left, right };
                    SvfFilter* hpf[2] { &eq.hpfLeft, &eq.hpfRight };

                    for (int side = 0; side < 2; ++side)
                    {
                        // Every stage's output is rounded to float, as the stage rounds between
                        // stages; keeping doubles would break the bit-for-bit match.
                        double x = (float) hpf[side]->processSample (sides[side][i]);

                        for (int band = 0; band < 3; ++band)
                            x = (float) runSection (eq.sections[band * 2 + side], x, gliding);

                        sides[side][i] = (float) x;
                    }
                }
            }

            // With the colour out, only the DC blockers follow the filters.
            if (! colourRuns)
            {
                for (int i = 0; i < n; ++i)
                {
                    left[i] = (float) dc[0].processSample (left[i]);
                    right[i] = (float) dc[1].processSample (right[i]);
                }

                return;
            }

            // A non-finite bias counts as no bias; one group unit is run with a NaN bias.
            const double bias = std::isfinite (colourBias) ? colourBias : 0.0;
            const Shape a (start[0], start[1], start[2], hpfStep != 0, bias);
            const Shape b (eq.lowGainDb.current, eq.midGainDb.current, eq.highGainDb.current, hpfStep != 0, bias);

            for (int i = 0; i < n; ++i)
            {
                // t runs from 0 to (n - 1)/n, so the last sample does not quite reach the end
                // Shape. max(1, n) guards against n = 0.
                const double t = i / (double) std::max (1, n);
                const double drive = a.drive + (b.drive - a.drive) * t;
                const double shift = a.bias + (b.bias - a.bias) * t;
                const double bite = a.bite + (b.bite - a.bite) * t;
                const double norm = a.norm + (b.norm - a.norm) * t;
                // Stepped before use, so sample i sees the amount after i + 1 steps.
                const double w = eq.colourAmount.getNextValue();
                const double l = left[i], r = right[i];
                const double wetL = FastMath::tanh ((l + shift) * drive * bite) * norm;
                // The right side is offset by -0.8 times the shift, which gives its even harmonics
                // the opposite sign and 0.8 of the size.
                const double wetR = FastMath::tanh ((r - 0.8 * shift) * drive * bite) * norm;
                // The dry and wet signals are crossfaded by w, then the blocker removes the DC
                // that the offset introduces.
                left[i] = (float) dc[0].processSample (wetL * w + l * (1.0 - w));
                right[i] = (float) dc[1].processSample (wetR * w + r * (1.0 - w));
            }
        }
    }

    // A byte comparison: two NaNs with the same bits match, while +0 and -0 do not, which is
    // stricter than ==.
    bool sameBits (const void* a, const void* b, size_t size) { return std::memcmp (a, b, size) == 0; }
}

// The block's shortcuts (the colour's curve over whole chunks in SIMD lanes,
// the two sides side by side in lanes, smoothers at rest skipped, a mono
// strip's right side copied, silent sections left out) must give exactly
// what plain per-sample arithmetic gives: over settings that switch the
// colour in and out, knobs moved between blocks, mono and stereo input,
// block sizes across the chunk and sub-block edges, and a long settled
// stretch.
TEST (ChannelEq, BlockShortcutsGiveThePlainPerSampleResultBitForBit)
{
    // From block atBlock, counted in 256-sample units, the given settings apply.
    struct Move { int atBlock; ChannelEqSettings settings; };

    const ChannelEqSettings neutral;

    const std::vector<Move> moves {
        { 0, neutral },                                       // untouched bands are left out
        { 3, settingsOf (0, 0, 4.0, 1, 0.0, 0, 0.0) },        // the low band alone, the colour fades in
        { 6, settingsOf (2, 0, 4.0, 1, -3.0, 0, 5.0) },       // every band at work
        { 9, settingsOf (2, 2, 4.0, 3, 6.0, 0, 5.0) },        // gains and frequencies glide
        { 20, settingsOf (0, 2, 0.02, 3, 0.0, 0, 0.0) },      // colour fades out, a band below its threshold
        { 40, neutral },                                      // everything back to rest
        { 140, settingsOf (4, 4, -12.0, 4, 12.0, 3, -8.0) }   // hard settings after a long rest
    };

    for (const int blockSize : { 1, 7, 64, 100, 256, 1024 })
    {
        for (const bool mono : { true, false })
        {
            Channel fast (48000.0, pinnedDeskBias()), plain (48000.0, pinnedDeskBias());
            // Enough blocks to cover 160 × 256 = 40960 samples; for example, block size 7 gives
            // 5852 blocks.
            const int blocks = (160 * 256 + blockSize - 1) / blockSize;
            size_t move = 0;
            ChannelEqSettings settings;
            uint32_t seed = 1;
            juce::ScopedNoDenormals noDenormals;

            for (int block = 0; block < blocks; ++block)
            {
                // A move takes effect at the first block whose start reaches its sample, so with
                // odd block sizes moves land partway through a 256-sample block.
                while (move < moves.size() && moves[move].atBlock * 256 <= block * blockSize)
                    settings = moves[move++].settings;

                std::vector<float> left ((size_t) blockSize), right ((size_t) blockSize);

                for (int i = 0; i < blockSize; ++i)
                {
                    // One step of a linear congruential generator. (seed >> 8)/2²⁴ then gives a
                    // 24-bit value in [0, 1).
                    seed = seed * 1664525u + 1013904223u;
                    const double n = (double) (block * blockSize + i);
                    left[(size_t) i] = (float) (0.8 * std::sin (2.0 * pi * 70.0 * n / 48000.0) + 0.3 * ((seed >> 8) / 16777216.0 - 0.5));
                    // In mono the right side is an exact copy, which lets the stage use its
                    // twinned-side shortcut.
                    right[(size_t) i] = mono ? left[(size_t) i] : (float) (0.9 * std::sin (2.0 * pi * 1100.0 * n / 48000.0));
                }

                auto plainLeft = left, plainRight = right;
                fast.eq.process (left.data(), right.data(), blockSize, settings, fast.dc, fast.bias);
                PlainChannelEq::process (plain.eq, plainLeft.data(), plainRight.data(), blockSize, settings, plain.dc, plain.bias);

                const auto where = "block size " + std::to_string (blockSize) + (mono ? ", mono" : ", stereo")
                                 + ", block " + std::to_string (block);
                ASSERT_TRUE (sameBits (left.data(), plainLeft.data(), left.size() * sizeof (float))) << where;
                ASSERT_TRUE (sameBits (right.data(), plainRight.data(), right.size() * sizeof (float))) << where;
                // The blockers' state and the fade amount must match too, since a difference in
                // them would only show up in later blocks.
                ASSERT_TRUE (sameBits (&fast.dc, &plain.dc, sizeof (fast.dc))) << where;
                ASSERT_TRUE (sameBits (&fast.eq.colourAmount.current, &plain.eq.colourAmount.current, sizeof (double))) << where;
            }
        }
    }
}

// The two sides of a band usually stand on the same coefficients, and a
// redesign then steps both alike; a side moved off them (one band, or every
// band) must still glide from where it stands, as the plain per-side steps do.
TEST (ChannelEq, ASideOnOtherCoefficientsGlidesFromItsOwn)
{
    // Scales b0 and a2 of the right section in each band selected by the mask: 1 low, 2 mid, 4
    // high, 7 all.
    const auto nudgedRight = [] (ChannelEqState& eq, int bands)
    {
        for (int band = 0; band < 3; ++band)
            if ((bands & (1 << band)) != 0)
            {
                auto& right = eq.sections[band * 2 + 1];
                right.b0 *= 1.0001;
                right.a2 *= 0.9999;
            }
    };

    for (const int bands : { 1, 2, 4, 7 })
    {
        Channel fast (48000.0, pinnedDeskBias()), plain (48000.0, pinnedDeskBias());
        juce::ScopedNoDenormals noDenormals;

        for (int block = 0; block < 24; ++block)
        {
            // The settings change at block 8, the same block in which the nudge happens, so that
            // redesign glides from the nudged coefficients.
            const auto settings = block < 8 ? settingsOf (1, 1, 5.0, 2, -4.0, 1, 3.0) : settingsOf (1, 3, -6.0, 4, 7.0, 2, -5.0);

            if (block == 8)
            {
                // Both channels are nudged alike, so any difference afterwards comes from how each
                // path glides.
                nudgedRight (fast.eq, bands);
                nudgedRight (plain.eq, bands);
            }

            std::vector<float> left (256), right (256);

            for (int i = 0; i < 256; ++i)
            {
                const double n = (double) (block * 256 + i);
                left[(size_t) i] = (float) (0.7 * std::sin (2.0 * pi * 110.0 * n / 48000.0));
                right[(size_t) i] = (float) (0.6 * std::sin (2.0 * pi * 2300.0 * n / 48000.0));
            }

            auto plainLeft = left, plainRight = right;
            fast.eq.process (left.data(), right.data(), 256, settings, fast.dc, fast.bias);
            PlainChannelEq::process (plain.eq, plainLeft.data(), plainRight.data(), 256, settings, plain.dc, plain.bias);

            const auto where = "bands " + std::to_string (bands) + ", block " + std::to_string (block);
            ASSERT_TRUE (sameBits (left.data(), plainLeft.data(), left.size() * sizeof (float))) << where;
            ASSERT_TRUE (sameBits (right.data(), plainRight.data(), right.size() * sizeof (float))) << where;

            for (int section = 0; section < 6; ++section)
            {
                const auto& a = fast.eq.sections[section];
                const auto& b = plain.eq.sections[section];
                const double fa[] { a.b0, a.b1, a.b2, a.a1, a.a2 };
                const double fb[] { b.b0, b.b1, b.b2, b.a1, b.a2 };
                ASSERT_TRUE (sameBits (fa, fb, sizeof (fa))) << where << ", section " << section;
                // Equal deltas show that each side's glide was computed from its own starting
                // coefficients.
                ASSERT_TRUE (sameBits (a.deltaCoefficients, b.deltaCoefficients, sizeof (a.deltaCoefficients)))
                    << where << ", section " << section;
            }
        }
    }
}

//==============================================================================
namespace
{
    bool sameSmoother (const OnePoleSmoother& a, const OnePoleSmoother& b)
    {
        // current, target and coefficient must all match, since any of them affects later blocks.
        return sameBits (&a.current, &b.current, sizeof (double)) && sameBits (&a.target, &b.target, sizeof (double))
            && sameBits (&a.coefficient, &b.coefficient, sizeof (double));
    }

    bool sameFilter (const SvfFilter& a, const SvfFilter& b)
    {
        // All double fields are packed into arrays, so the byte comparison skips the struct's
        // padding.
        const double fa[] { a.sampleRate, a.a1, a.a2, a.a3, a.m0, a.m1, a.m2, a.ic1, a.ic2 };
        const double fb[] { b.sampleRate, b.a1, b.a2, b.a3, b.m0, b.m1, b.m2, b.ic1, b.ic2 };
        return a.type == b.type && sameBits (fa, fb, sizeof (fa));
    }

    bool sameSection (const BiquadSection& a, const BiquadSection& b)
    {
        const double fa[] { a.b0, a.b1, a.b2, a.a1, a.a2, a.z1, a.z2 };
        const double fb[] { b.b0, b.b1, b.b2, b.a1, b.a2, b.z1, b.z2 };
        // The z states are included, so the filters' memory must match as well as their
        // coefficients.
        return sameBits (fa, fb, sizeof (fa)) && sameBits (a.targetCoefficients, b.targetCoefficients, sizeof (a.targetCoefficients))
            && sameBits (a.deltaCoefficients, b.deltaCoefficients, sizeof (a.deltaCoefficients));
    }

    /** Every field of the two EQs, bit for bit (the struct has padding). */
    bool sameState (const ChannelEqState& a, const ChannelEqState& b)
    {
        // Compared field by field because the struct's padding bytes could differ even when every
        // value matches.
        bool same = sameFilter (a.hpfLeft, b.hpfLeft) && sameFilter (a.hpfRight, b.hpfRight)
                 && a.appliedHpfStep == b.appliedHpfStep && a.coefficientsInitialised == b.coefficientsInitialised
                 && a.lastDesignValid == b.lastDesignValid && sameBits (a.lastDesign, b.lastDesign, sizeof (a.lastDesign));

        for (int i = 0; i < 6; ++i)
            same = same && sameSection (a.sections[i], b.sections[i]);

        // Pointers to members list all eight smoothers, so each is compared without naming it
        // twice.
        for (auto smoother : { &ChannelEqState::hpfHz, &ChannelEqState::lowGainDb, &ChannelEqState::midGainDb,
                               &ChannelEqState::highGainDb, &ChannelEqState::lowHz, &ChannelEqState::midHz,
                               &ChannelEqState::highHz, &ChannelEqState::colourAmount })
            same = same && sameSmoother (a.*smoother, b.*smoother);

        return same;
    }

    /** One unit of a group: how its settings move and what it is fed. */
    struct GroupUnit
    {
        // stereo and mono use ordinary material, silence is all zeros, nonFinite injects a NaN and
        // an infinity, and loud overdrives both sides.
        enum class Signal { stereo, mono, silence, nonFinite, loud };

        Signal signal;
        double rate;
        double bias;
        // Pairs of (first sample, settings), in ascending order of sample.
        std::vector<std::pair<int, ChannelEqSettings>> moves;   // from sample, settings

        // The last move whose start has been reached wins; before the first move, default settings
        // apply.
        ChannelEqSettings settingsAt (int sample) const
        {
            ChannelEqSettings s;

            for (const auto& move : moves)
                if (move.first <= sample)
                    s = move.second;

            return s;
        }

        void fill (float* left, float* right, int from, int n, uint32_t& seed) const
        {
            for (int i = 0; i < n; ++i)
            {
                seed = seed * 1664525u + 1013904223u;
                // Time comes from the absolute sample index, so the signal is the same however the
                // run is split into blocks.
                const double t = (double) (from + i) / rate;
                const double noise = (seed >> 8) / 16777216.0 - 0.5;
                double l = 0.7 * std::sin (2.0 * pi * 80.0 * t) + 0.3 * noise;
                double r = 0.8 * std::sin (2.0 * pi * 1300.0 * t + 0.5);

                switch (signal)
                {
                    case Signal::mono:      r = l; break;
                    case Signal::silence:   l = r = 0.0; break;
                    // The left side is scaled by 6; the right side is inverted, scaled by 4 and
                    // shifted by 2, peaking near 5.2.
                    case Signal::loud:      l *= 6.0; r = -4.0 * r + 2.0; break;
                    case Signal::nonFinite:
                        // A NaN on the left at sample 3000 and an infinity on the right at sample
                        // 5000, each appearing once.
                        if (from + i == 3000) l = std::numeric_limits<double>::quiet_NaN();
                        if (from + i == 5000) r = std::numeric_limits<double>::infinity();
                        break;
                    case Signal::stereo:    break;
                }

                left[i] = (float) l;
                right[i] = (float) r;
            }
        }
    };

    /** Differently set and fed EQs: colour fading in and out, bands gliding
        and settled, a mono strip (its sides twinned while the colour is
        out), bands below the colour's threshold, a gain far outside the
        knob range, silence, overloads, non-finite samples (through bands
        that are set, and through untouched ones that are left out), other
        rates, a non-finite bias; each moves at its own times. */
    std::vector<GroupUnit> groupUnits()
    {
        using S = GroupUnit::Signal;
        // Used as one unit's bias, which the stage treats as 0.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // Converts 256-sample blocks to samples; for example, at(9.5) is 2432, which falls inside
        // a block for most block sizes.
        const auto at = [] (double blocks) { return (int) (blocks * 256.0); };

        return {
            { S::stereo, 48000.0, pinnedDeskBias(),
              { { 0, settingsOf (2, 0, 4.0, 0, -3.0, 0, 0.0) }, { at (20), settingsOf (2, 2, 4.0, 3, 6.0, 0, 5.0) } } },
            { S::mono, 48000.0, 0.002,
              { { 0, {} }, { at (3), settingsOf (0, 2, 0.04, 3, 0.0, 0, 0.0) }, { at (9.5), settingsOf (0, 4, -0.03, 1, 0.02, 2, 0.04) },
                { at (22), settingsOf (1, 4, 3.0, 1, 0.0, 2, 0.0) } } },
            { S::stereo, 48000.0, -0.004,
              { { 0, {} }, { at (2), settingsOf (0, 0, 4.0, 1, 0.0, 0, 0.0) }, { at (7.3), settingsOf (0, 2, 0.02, 3, 0.0, 0, 0.0) },
                { at (25), settingsOf (4, 4, -12.0, 4, 12.0, 3, -8.0) } } },
            { S::nonFinite, 44100.0, 0.001,
              { { 0, settingsOf (3, 3, 5.0, 2, -7.0, 1, 9.0) } } },
            { S::silence, 48000.0, nan,
              { { 0, settingsOf (1, 1, 2.0, 2, 0.0, 0, 0.0) }, { at (11), {} } } },
            { S::loud, 48000.0, 0.003,
              { { 0, settingsOf (0, 0, 0.0, 0, 0.0, 0, 12.0) }, { at (5.1), settingsOf (1, 1, -300.0, 2, 0.0, 0, 0.0) },
                { at (17), settingsOf (0, 3, 9.0, 0, 0.0, 3, 0.0) } } },
            { S::mono, 96000.0, 0.0,
              { { 0, settingsOf (0, 0, 0.0, 0, 0.0, 0, 0.0) }, { at (13), settingsOf (2, 1, 1.0, 1, 1.0, 1, 1.0) } } },
            { S::stereo, 48000.0, 0.005,
              { { 0, settingsOf (9, -3, 15.0, 7, -15.0, 11, 15.0) }, { at (1), settingsOf (0, 0, 0.0, 0, -6.0, 0, 0.0) } } },
            { S::nonFinite, 48000.0, 0.0,
              { { 0, {} }, { at (24), settingsOf (0, 1, 3.0, 0, 0.0, 0, 0.0) } } },
        };
    }
}

// A group of EQs run side by side must leave every EQ, its blockers and its
// samples exactly as running it alone does: groups of one to eight, each EQ
// set, fed and moved differently, over block sizes across the sub-block and
// lane edges (and past the sixteen sub-blocks whose smoother values a block
// works out ahead), on every lane width (the baseline, four and eight).
TEST (ChannelEq, AGroupGivesEachEqWhatItGivesAloneBitForBit)
{
    // Runs on every exit, including an ASSERT failure that returns early, so later tests get wide
    // lanes back.
    struct LanesRestorer { ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); } } restorer;
    const auto units = groupUnits();
    // 7680 samples, long enough for every unit's last move.
    constexpr int length = 30 * 256;
    juce::ScopedNoDenormals noDenormals;

    for (const int width : { 1, 4, 8 })
    {
        // Forces the given lane width, so the baseline, four-lane and eight-lane paths are each
        // compared with a lone run.
        FastMathBlock::limitLaneWidthForTesting (width);

        // 1000 and 1100 fall on either side of 1024 samples, which is sixteen 64-sample
        // sub-blocks.
        for (const int blockSize : { 1, 7, 64, 129, 256, 1000, 1100 })
        {
            for (int count = 1; count <= ChannelEqState::maxGroup; ++count)
            {
                // Groups start at different units, so each size meets other mixes.
                std::vector<Channel> grouped, alone;
                std::vector<const GroupUnit*> unit;

                for (int k = 0; k < count; ++k)
                {
                    // Each group size starts at a different unit; for example, a group of 3 uses
                    // units 3, 4 and 5 of the nine.
                    unit.push_back (&units[(size_t) ((k + count) % (int) units.size())]);
                    grouped.emplace_back (unit.back()->rate, unit.back()->bias);
                    alone.emplace_back (unit.back()->rate, unit.back()->bias);
                }

                std::vector<std::vector<float>> left ((size_t) count, std::vector<float> ((size_t) blockSize));
                auto right = left, aloneLeft = left, aloneRight = left;
                // Each unit has its own seed, so its noise does not depend on which group it is
                // in.
                std::vector<uint32_t> seeds ((size_t) count, 7u);

                for (int from = 0; from < length; from += blockSize)
                {
                    const int n = std::min (blockSize, length - from);
                    ChannelEqState* states[ChannelEqState::maxGroup];
                    float* lefts[ChannelEqState::maxGroup];
                    float* rights[ChannelEqState::maxGroup];
                    ChannelEqSettings settings[ChannelEqState::maxGroup];
                    // Each entry points at one channel's pair of blockers.
                    DcBlocker (*blockers[ChannelEqState::maxGroup])[2];
                    double biases[ChannelEqState::maxGroup];

                    for (int k = 0; k < count; ++k)
                    {
                        const auto s = (size_t) k;
                        unit[s]->fill (left[s].data(), right[s].data(), from, n, seeds[s]);
                        // The inputs are copied before the lone run processes its buffers in
                        // place, so both paths start from the same samples.
                        aloneLeft[s] = left[s];
                        aloneRight[s] = right[s];
                        settings[k] = unit[s]->settingsAt (from);
                        states[k] = &grouped[s].eq;
                        lefts[k] = left[s].data();
                        rights[k] = right[s].data();
                        blockers[k] = &grouped[s].dc;
                        biases[k] = grouped[s].bias;

                        // Each lone EQ gets the same settings and blockers that the group
                        // receives.
                        alone[s].eq.process (aloneLeft[s].data(), aloneRight[s].data(), n, settings[k], alone[s].dc, alone[s].bias);
                    }

                    // Only the first count entries of each array are filled and used.
                    ChannelEqState::processGroup (states, lefts, rights, settings, blockers, biases, count, n);

                    for (int k = 0; k < count; ++k)
                    {
                        const auto s = (size_t) k;
                        const auto where = "lanes " + std::to_string (width) + " wide, block size "
                                         + std::to_string (blockSize) + ", group of " + std::to_string (count)
                                         + ", unit " + std::to_string (k) + ", sample " + std::to_string (from);
                        ASSERT_TRUE (sameBits (left[s].data(), aloneLeft[s].data(), sizeof (float) * (size_t) n)) << where;
                        ASSERT_TRUE (sameBits (right[s].data(), aloneRight[s].data(), sizeof (float) * (size_t) n)) << where;
                        ASSERT_TRUE (sameBits (&grouped[s].dc, &alone[s].dc, sizeof (grouped[s].dc))) << where;
                        // The whole state is compared, so a difference in smoothers or filter
                        // memory that has not yet reached the output still fails the test.
                        ASSERT_TRUE (sameState (grouped[s].eq, alone[s].eq)) << where;
                    }
                }
            }
        }
    }
}
