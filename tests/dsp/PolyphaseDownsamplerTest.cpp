#include "dsp/FastMathBlock.h"
#include "dsp/PolyphaseDownsampler.h"
#include "support/DspTestSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace
{
    constexpr double twoPi = 2.0 * 3.14159265358979323846;

    struct LanesRestorer
    {
        ~LanesRestorer() { FastMathBlock::allowWideLanesForTesting (true); }
    };

    /** `numSamples` outputs of the converter from `position` on, over a
        signal given frame by frame (silence before frame 0 is not needed:
        the frames start where the first output reads). */
    template <typename Signal>
    std::vector<float> convert (const PolyphaseDownsampler& converter, double position, int numSamples, Signal&& signal)
    {
        const auto reads = converter.framesReadBy (position, numSamples);
        std::vector<float> frames ((size_t) (reads.end - reads.first));

        for (size_t f = 0; f < frames.size(); ++f)
            frames[f] = (float) signal ((double) reads.first + (double) f);

        std::vector<float> out ((size_t) numSamples);
        converter.process (frames.data(), reads.first, position, out.data(), numSamples);
        return out;
    }

    double rmsDb (const std::vector<float>& samples)
    {
        double sum = 0.0;

        for (const float s : samples)
            sum += (double) s * s;

        return 20.0 * std::log10 (std::sqrt (sum / (double) samples.size()) + 1.0e-30);
    }

    struct Rates
    {
        double input, output;
    };

    // Whole multiples of the output rate and others, the mild step from
    // 48 kHz to 44.1 kHz and the steep ones from 192 kHz; a ratio of large
    // terms besides those of small ones.
    const Rates rateCases[] = {
        { 96000.0, 48000.0 }, { 88200.0, 48000.0 }, { 96000.0, 44100.0 }, { 88200.0, 44100.0 },
        { 48000.0, 44100.0 }, { 192000.0, 48000.0 }, { 176400.0, 48000.0 }, { 50000.0, 48000.0 },
        { 192000.0, 44100.0 }, { 96017.0, 44100.0 },
    };

    /** Noise that is the same at a frame however it is reached. */
    double noiseAt (double frame)
    {
        auto x = (uint32_t) (int64_t) frame * 2654435761u;
        x ^= x >> 15;
        x *= 2246822519u;
        x ^= x >> 13;
        return (double) (x & 0xffffu) / 32768.0 - 1.0;
    }
}

// A tone the output carries, up to 18 kHz, plays at its level within 0.1 dB
// with nothing beside it down to 100 dB under it; a tone above the output's
// Nyquist frequency, anywhere up to the input's, leaves nothing 100 dB under
// its level.
TEST (PolyphaseDownsampler, KeepsWhatTheOutputCarriesAndFoldsNothingBack)
{
    constexpr int measured = 8192;
    constexpr double amplitude = 0.5;
    const double toneDb = 20.0 * std::log10 (amplitude);

    for (const auto& rates : rateCases)
    {
        const double ratio = rates.input / rates.output;
        PolyphaseDownsampler converter;
        converter.design (ratio);
        ASSERT_TRUE (converter.isOn());

        const auto toneAt = [&] (double hz)
        {
            // An instant off the frames and the phases, far into a file.
            return convert (converter, 1234567.3217, measured, [&] (double frame)
            {
                return amplitude * std::sin (twoPi * hz * frame / rates.input + 0.3);
            });
        };

        for (const double hz : { 20.0, 997.0, 5000.0, 10000.0, 15000.0, 17000.0, 18000.0 })
        {
            if (hz > 0.41 * rates.output)
                continue;

            SCOPED_TRACE (testing::Message() << hz << " Hz from " << rates.input << " Hz to " << rates.output << " Hz");
            const auto out = toneAt (hz);
            const auto fit = DspTestSignals::fitTone (out.data(), measured, rates.output, hz);
            EXPECT_NEAR (fit.levelDb, toneDb, 0.1);
            EXPECT_LT (fit.restUnderToneDb, -100.0);
        }

        // From just above the output's Nyquist frequency to just below the
        // input's, with the region next to the output's Nyquist (where the
        // filter is at its weakest) taken closely.
        const double nyquist = 0.5 * rates.output;
        const double top = 0.5 * rates.input;
        double worstDb = -400.0, worstHz = 0.0;

        for (int step = 0; step < 48; ++step)
        {
            const double near = nyquist * (1.0 + 0.0005 * step);
            const double spread = nyquist + (top - nyquist) * (0.02 * (step + 1));
            const double hz = std::min (step < 16 ? near : spread, top * 0.999);
            const double restDb = rmsDb (toneAt (hz)) + 3.0103 - toneDb;   // rms of a sine is 3 dB under its peak

            if (restDb > worstDb)
            {
                worstDb = restDb;
                worstHz = hz;
            }
        }

        EXPECT_LT (worstDb, -100.0) << "at " << worstHz << " Hz from " << rates.input << " Hz to " << rates.output << " Hz";
    }
}

// The output stands at its instant (no delay, no offset of a fraction of a
// frame): a low tone lands where the tone itself stands at every output, a
// steady signal passes unchanged and a ramp stays a ramp.
TEST (PolyphaseDownsampler, AnOutputStandsAtItsInstant)
{
    for (const auto& rates : rateCases)
    {
        SCOPED_TRACE (testing::Message() << rates.input << " Hz to " << rates.output << " Hz");
        const double ratio = rates.input / rates.output;
        PolyphaseDownsampler converter;
        converter.design (ratio);

        // On a frame, on a fraction of one, between fractions, and a hair
        // under a frame (taken for the frame).
        for (const double position : { 0.0, 733.0625, 48000.999, 1999.9999999999 })
        {
            const auto tone = [&] (double frame) { return 0.5 * std::sin (twoPi * 441.0 * frame / rates.input); };
            const auto out = convert (converter, position, 512, tone);

            for (int i = 0; i < 512; ++i)
                ASSERT_NEAR (out[(size_t) i], tone (position + ratio * i), 2.0e-5) << position << ", sample " << i;

            const auto steady = convert (converter, position, 64, [] (double) { return 0.25; });

            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR (steady[(size_t) i], 0.25, 1.0e-6) << i;

            const auto ramp = [] (double frame) { return -0.5 + frame * 1.0e-5; };
            const auto ramped = convert (converter, position, 64, ramp);

            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR (ramped[(size_t) i], ramp (position + ratio * i), 2.0e-6) << i;
        }
    }
}

// The same bits on every lane width, for every kind of ratio; a run of
// outputs split into calls, each from its own absolute position, gives the
// same samples.
TEST (PolyphaseDownsampler, EveryLaneWidthGivesTheSameBitsAndEverySplitTheSameSamples)
{
    const LanesRestorer restorer;
    std::mt19937 random (11);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    for (const auto& rates : rateCases)
    {
        const double ratio = rates.input / rates.output;
        PolyphaseDownsampler converter;
        converter.design (ratio);

        // Noise, so that any other order of sums shows in the last bits.
        constexpr int numSamples = 300;
        const double position = 1000.37;
        const auto firstFrame = (int64_t) 1000 - converter.getFramesBefore();
        std::vector<float> frames ((size_t) (ratio * numSamples) + (size_t) converter.getTaps() + 2);

        for (auto& f : frames)
            f = noise (random);

        std::vector<float> reference;

        for (const int width : { 1, 4, 8 })
        {
            FastMathBlock::limitLaneWidthForTesting (width);
            std::vector<float> whole ((size_t) numSamples), split ((size_t) numSamples);
            converter.process (frames.data(), firstFrame, position, whole.data(), numSamples);

            // In pieces of 7, each from its own absolute position.
            for (int start = 0; start < numSamples; start += 7)
                converter.process (frames.data(), firstFrame, position + ratio * start, split.data() + start,
                                   std::min (7, numSamples - start));

            if (reference.empty())
                reference = whole;

            SCOPED_TRACE (testing::Message() << "ratio " << ratio << ", lanes " << FastMathBlock::laneWidth() << " wide");
            EXPECT_EQ (std::memcmp (whole.data(), reference.data(), sizeof (float) * (size_t) numSamples), 0);

            for (int i = 0; i < numSamples; ++i)
                ASSERT_NEAR (split[(size_t) i], reference[(size_t) i], 1.0e-6) << i;
        }
    }
}

// Calls that jump between instants at every kind of offset from the
// fractions of a frame a ratio's outputs fall at, more offsets than the
// converters of a ratio keep tables for, give bit for bit what a converter
// of a ratio nothing has played gives there: nothing of the instants
// played before stays in what plays next.
TEST (PolyphaseDownsampler, ACallGivesWhatAFirstCallGivesThereWhateverCameBefore)
{
    const double positions[] = { 1000.37, 2000.0, 1999.9999999999, 5000.0 + 1.0 / 80.0 - 1.0e-12, 733.0625,
                                 1000.37, 48000.999, 2000.0, 0.5, 2000.0000000001, 1000.37 };
    constexpr int numSamples = 300;

    for (const auto& rates : rateCases)
    {
        SCOPED_TRACE (testing::Message() << rates.input << " Hz to " << rates.output << " Hz");
        const double ratio = rates.input / rates.output;
        std::vector<std::vector<float>> firstCalls;

        for (const double position : positions)
        {
            PolyphaseDownsampler fresh;   // the only converter of the ratio: its tables are new
            fresh.design (ratio);
            firstCalls.push_back (convert (fresh, position, numSamples, noiseAt));
        }

        PolyphaseDownsampler playing;
        playing.design (ratio);

        for (size_t p = 0; p < std::size (positions); ++p)
        {
            const auto played = convert (playing, positions[p], numSamples, noiseAt);
            EXPECT_EQ (std::memcmp (played.data(), firstCalls[p].data(), sizeof (float) * numSamples), 0)
                << "at " << positions[p];
        }
    }
}

// Converters of one ratio on many threads at once, at more offsets than
// the ratio keeps tables for, each give the bits a converter alone gives,
// whether a call reads a table or finds none free and works its taps out.
TEST (PolyphaseDownsampler, ConvertersOnManyThreadsGiveTheBitsOfOneAlone)
{
    const double ratio = 88200.0 / 48000.0;
    const double positions[] = { 1000.37, 2000.0, 733.0625, 48000.999, 0.5, 1234.001, 4321.77, 999.003 };
    constexpr int numSamples = 256;
    std::vector<std::vector<float>> alone;

    for (const double position : positions)
    {
        PolyphaseDownsampler converter;
        converter.design (ratio);
        alone.push_back (convert (converter, position, numSamples, noiseAt));
    }

    std::atomic<int> mismatches { 0 }, ready { 0 };
    std::vector<std::thread> threads;
    constexpr int numThreads = 8;

    for (int t = 0; t < numThreads; ++t)
    {
        threads.emplace_back ([&, t]
        {
            PolyphaseDownsampler converter;
            converter.design (ratio);
            ++ready;

            while (ready.load() < numThreads)
                std::this_thread::yield();

            for (int i = 0; i < 400; ++i)
            {
                const size_t p = (size_t) (t + i) % std::size (positions);
                const auto out = convert (converter, positions[p], numSamples, noiseAt);

                if (std::memcmp (out.data(), alone[p].data(), sizeof (float) * numSamples) != 0)
                    ++mismatches;
            }
        });
    }

    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ (mismatches.load(), 0);
}

TEST (PolyphaseDownsampler, IsOffWhereTheRateDoesNotGoDown)
{
    for (const double ratio : { 1.0, 0.5, 44100.0 / 48000.0, 0.0, -2.0, std::nan (""), HUGE_VAL })
    {
        PolyphaseDownsampler converter;
        converter.design (ratio);
        EXPECT_FALSE (converter.isOn()) << ratio;
        EXPECT_EQ (PolyphaseDownsampler::framesBeforeFor (ratio), 0) << ratio;
        EXPECT_EQ (PolyphaseDownsampler::tapsFor (ratio), 0) << ratio;
    }
}
