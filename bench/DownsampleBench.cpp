/*
 * Compares ways of converting 32 one-second noise files down to 48 kHz, in 256-sample blocks on
 * one thread. Each Path wraps one converter set in a std::function that writes every channel's
 * block into one shared output. The converter state lives in shared_ptrs captured by the lambda,
 * and Files is captured by reference. runRate runs the paths in turn in 25-block rounds, skips the
 * first two rounds, and prints the median of the rounds' per-block means, then the ratios against
 * the first path.
 */
#include "DownsampleBench.h"

#include "dsp/BandLimiter.h"
#include "dsp/LagrangeResampler.h"
#include "dsp/PolyphaseDownsampler.h"

#if ZORV_BENCH_SOXR
 #include <soxr.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
    constexpr double deskRate = 48000.0;
    constexpr int blockLength = 256;
    constexpr int channels = 32;
    // Each timed round is 25 blocks, 6400 desk samples or about 133 ms of audio.
    constexpr int blocksPerRound = 25;

    /** One second of every channel's file, played round and round. */
    struct Files
    {
        // Each channel gets one second of noise at the file's rate; the fixed seed 5 means every
        // path and every run reads identical samples.
        explicit Files (double rate) : frames ((int) rate)
        {
            std::mt19937 random (5);
            std::uniform_real_distribution<float> noise (-0.5f, 0.5f);

            for (auto& channel : data)
            {
                channel.resize ((size_t) frames);

                for (auto& f : channel)
                    f = noise (random);
            }
        }

        int frames;
        std::vector<float> data[channels];
    };

    /** A way of converting the files, block by block. */
    struct Path
    {
        std::string name;
        std::function<void (int block, float* out)> convertBlock;   // every channel's samples of the block
        // Holds one entry per timed round: that round's elapsed time divided by its 25 blocks.
        std::vector<double> roundMeansUs;
    };

    // Returns the upper of the two middle values when the count is even: with four values it
    // returns the third smallest.
    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        return values[values.size() / 2];
    }

    /** The file position (in its frames) of a block's first output: every
        channel a little apart, each wrapping well inside its second. */
    double positionOf (const Files& files, double ratio, int block, int channel, int reach)
    {
        // For 96 kHz (ratio 2) with reach 2048 this is 96000 − 4096 − 512 − 4 = 91388. Positions
        // then stay in [2048, 93436), so a block and its filter reach never leave the file.
        const double span = (double) files.frames - 2.0 * reach - ratio * blockLength - 4.0;
        const double played = ratio * blockLength * (double) block + 0.37 + 17.0 * channel;
        // Block 0 of channel 3 starts at 2048 + 0.37 + 51 = 2099.37.
        return (double) reach + std::fmod (played, span);
    }

    /** The frames [first, end) of a channel, as a slot's read buffer gives them. */
    void copyFrames (const Files& files, int channel, int64_t first, int64_t end, std::vector<float>& into)
    {
        // `into` must already hold at least end − first floats; the mix buffers are sized for one
        // block plus the filter's reach.
        std::copy (files.data[channel].begin() + first, files.data[channel].begin() + end, into.begin());
    }

    Path polyphasePath (const Files& files, double ratio)
    {
        // One converter a channel, as each channel's file has its own.
        auto converters = std::make_shared<std::vector<PolyphaseDownsampler>> ((size_t) channels);

        for (auto& converter : *converters)
            converter.design (ratio);

        // Sized for one block's input frames plus the filter's taps and a small margin.
        auto mix = std::make_shared<std::vector<float>> ((size_t) (ratio * blockLength) + (size_t) converters->front().getTaps() + 8);

        // Files is captured by reference, so it must outlive the Path; runRate keeps it alive for
        // the whole run.
        return { "polyphase", [&files, ratio, converters, mix] (int block, float* out)
        {
            for (int c = 0; c < channels; ++c)
            {
                auto& converter = (*converters)[(size_t) c];
                const double position = positionOf (files, ratio, block, c, 2048);
                // The converter names the frame range it will read. process() is then given
                // reads.first so it knows which file frame mix[0] holds.
                const auto reads = converter.framesReadBy (position, blockLength);
                copyFrames (files, c, reads.first, reads.end, *mix);
                converter.process (mix->data(), reads.first, position, out + c * blockLength, blockLength);
            }
        }, {} };
    }

    Path formerPath (const Files& files, double ratio)
    {
        auto limit = std::make_shared<BandLimiter>();
        limit->design (ratio, 6);
        const int factor = limit->getFactor();
        auto mix = std::make_shared<std::vector<float>> ((size_t) (ratio * blockLength) + 2 * (size_t) limit->getHalfSpan() + 64);
        // The points buffer holds factor points per input frame for one block plus margin.
        auto points = std::make_shared<std::vector<float>> ((size_t) factor * (size_t) (ratio * blockLength + 64));

        return { "former", [&files, ratio, limit, factor, mix, points] (int block, float* out)
        {
            for (int c = 0; c < channels; ++c)
            {
                // The points of the band-limited signal from two before the
                // first output's instant to three after the last one's.
                const double position = positionOf (files, ratio, block, c, 2048);
                const double wholeFrames = std::floor (position);
                const double pointPosition = (position - wholeFrames) * factor;
                // If getFactor() were 4 and position 2048.37, pointPosition is 1.48, startPoint
                // 8193 and fracPoint 0.48, so firstPoint becomes 8191.
                const auto startPoint = (int64_t) wholeFrames * factor + (int64_t) std::floor (pointPosition);
                const double fracPoint = pointPosition - std::floor (pointPosition);
                const double ratioPoint = ratio * factor;
                const auto firstPoint = startPoint - 2;
                // Continuing that example with ratio 2, ratioPoint is 8, so numPoints =
                // (int)(8·255 + 0.48) + 6 = 2046.
                const auto numPoints = (int) ((int64_t) (ratioPoint * (double) (blockLength - 1) + fracPoint) + 6);
                const auto first = limit->firstFrameFor (firstPoint);
                // These are the file frames the band limiter needs in order to produce those
                // points.
                const auto end = limit->endFrameFor (firstPoint, numPoints);

                copyFrames (files, c, first, end, *mix);
                limit->points (mix->data(), first, firstPoint, numPoints, points->data());
                const float* p = points->data();
                // This steps through the points ratioPoint at a time, starting fracPoint past the
                // third, and writes 256 outputs into the channel's slot of out.
                LagrangeResampler::resample (&p, 1, 1.0f, numPoints, 2, fracPoint, ratioPoint, out + c * blockLength,
                                             blockLength);
            }
        }, {} };
    }

   #if ZORV_BENCH_SOXR
    /** libsoxr at a quality, one stream a channel on this thread, fed each
        block the frames that block covers. */
    Path soxrPath (const Files& files, double fileRate, unsigned long recipe, const char* name)
    {
        // Holds one stream per channel and the file frames each has taken so far; the destructor
        // frees every stream when the last Path copy goes.
        struct Streams
        {
            soxr_t stream[channels] {};
            int64_t fed[channels] {};
            ~Streams() { for (auto* s : stream) soxr_delete (s); }
        };

        auto streams = std::make_shared<Streams>();
        const auto io = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const auto quality = soxr_quality_spec (recipe, 0);
        // Sets libsoxr to one thread, so it runs on the caller's thread like the other paths.
        const auto runtime = soxr_runtime_spec (1);

        for (auto& s : streams->stream)
        {
            soxr_error_t error = nullptr;
            s = soxr_create (fileRate, deskRate, 1, &error, &io, &quality, &runtime);

            // A refused stream is only reported and is left as created.
            if (error != nullptr)
                std::fprintf (stderr, "downsample: libsoxr refused: %s\n", error);
        }

        const double ratio = fileRate / deskRate;

        return { name, [&files, ratio, streams] (int block, float* out)
        {
            // This is the total input frames needed by the end of this block: block 0 needs 512 at
            // ratio 2 and floor(470.4) = 470 at 88.2 kHz.
            const auto upTo = (int64_t) std::floor (ratio * blockLength * (double) (block + 1));

            for (int c = 0; c < channels; ++c)
            {
                auto& fed = streams->fed[c];
                // The read start wraps inside the file, 4096 frames short of its end.
                const auto from = fed % (files.frames - 4096);
                // Clamped at zero so a stream already ahead of upTo is offered nothing.
                const auto count = (size_t) std::max ((int64_t) 0, upTo - fed);
                size_t taken = 0, given = 0;
                soxr_process (streams->stream[c], files.data[c].data() + from, count, &taken, out + c * blockLength,
                              blockLength, &given);
                // Only the frames libsoxr took count as fed; any it left are offered again on the
                // next block.
                fed += (int64_t) taken;
            }
        }, {} };
    }
   #endif

    void runRate (double fileRate, const char* label, double audioSeconds)
    {
        const Files files (fileRate);
        const double ratio = fileRate / deskRate;
        std::vector<Path> paths;
        paths.push_back (polyphasePath (files, ratio));
        paths.push_back (formerPath (files, ratio));

       #if ZORV_BENCH_SOXR
        paths.push_back (soxrPath (files, fileRate, SOXR_HQ, "soxr_hq"));
        paths.push_back (soxrPath (files, fileRate, SOXR_VHQ, "soxr_vhq"));
       #endif

        std::vector<float> out ((size_t) channels * blockLength);
        // For example, 10 seconds gives 1875 blocks, or 75 rounds; there are never fewer than 4.
        const int rounds = std::max (4, (int) (audioSeconds * deskRate / blockLength) / blocksPerRound);
        float sink = 0.0f;

        // A round of each way in turn, the first rounds untimed.
        for (int round = -2; round < rounds; ++round)
        {
            // The paths alternate within each round, so a change in machine load falls on all of
            // them alike.
            for (auto& path : paths)
            {
                const auto start = std::chrono::steady_clock::now();

                for (int b = 0; b < blocksPerRound; ++b)
                    path.convertBlock (std::max (0, round) * blocksPerRound + b, out.data());

                const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
                // One output sample per round goes into sink, which is checked below; a non-finite
                // value prints a flag line.
                sink += out[(size_t) (round & 31) * blockLength];

                if (round >= 0)
                    path.roundMeansUs.push_back (elapsed.count() / blocksPerRound);
            }
        }

        for (const auto& path : paths)
            std::printf ("downsample.%s_%s_us_per_block: %.1f\n", label, path.name.c_str(), median (path.roundMeansUs));

        // The indices follow push order: 0 is polyphase, 1 is former, and 2 is soxr_hq when
        // libsoxr is built in.
        const double polyphase = median (paths[0].roundMeansUs);
        std::printf ("downsample.%s_polyphase_vs_former: %.3f\n", label, polyphase / median (paths[1].roundMeansUs));

       #if ZORV_BENCH_SOXR
        std::printf ("downsample.%s_polyphase_vs_soxr_hq: %.3f\n", label, polyphase / median (paths[2].roundMeansUs));
       #endif

        if (! std::isfinite (sink))
            std::printf ("downsample.%s_output_not_finite: 1\n", label);
    }
}

void runDownsampleScenario (double audioSeconds)
{
    // The two rates give ratios 2 and 1.8375.
    runRate (96000.0, "from96k", audioSeconds);
    runRate (88200.0, "from88k", audioSeconds);
}
