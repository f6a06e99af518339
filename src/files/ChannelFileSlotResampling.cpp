/*
 * Plays a slot's file at an output rate other than its own. scratchFramesFor sizes the read buffer
 * for a block at the rate ratio plus margins, and setUpDownsampler designs a polyphase downsampler
 * off the audio thread when the file's rate is the higher one, swapping it in under the slot's
 * lock. readResampled cuts a block into spans whose frames fit that buffer. resampleSpan fetches
 * each span's frames and passes them to the downsampler when its ratio matches, or to the Lagrange
 * interpolator otherwise, writing silence after the file's end.
 */
#include "ChannelFileSlotParts.h"

#include "AudioFileOpening.h"
#include "Mp3FrameScan.h"
#include "OutsideFile.h"
#include "dsp/LagrangeResampler.h"
#include "platform/WakeSignal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

/*  A read at another rate than the file's: the span of frames it needs,
    the interpolation, and the band limit before a rate below the file's. */

using namespace FileSlotParts;

// Same rates need just the block; otherwise the block's frames at the ratio plus both margins,
// clamped to 64..65536. For example, a 512-frame block at 48000 into 44100 takes ceil(557.3) = 558
// frames, then 12, the doubled downsampler lead and one more.
int ChannelFileSlot::scratchFramesFor (int blockSize, double fileRate, double outputRate) noexcept
{
    const double block = (double) juce::jmax (1, blockSize);
    const double downsampleFrames = 2.0 * (PolyphaseDownsampler::framesBeforeFor (fileRate / outputRate) + 1);
    const double frames = sameRate (fileRate, outputRate)
                              ? block
                              : std::ceil (block * fileRate / outputRate) + resampleMarginFrames + downsampleFrames + 1;

    return (int) juce::jlimit ((double) minScratchFrames, (double) maxScratchFrames, frames);
}

// The interpolator's two frames before the first output instant, plus the converter's lead and one
// more when it is on.
int ChannelFileSlot::framesReadBefore (const PolyphaseDownsampler& converter) noexcept
{
    return 2 + (converter.isOn() ? converter.getFramesBefore() + 1 : 0);
}

// The downsampler's lead is counted twice, once before the span and once after it.
int ChannelFileSlot::resampleMargin() const noexcept
{
    return resampleMarginFrames + (downsampler.isOn() ? 2 * (downsampler.getFramesBefore() + 1) : 0);
}

void ChannelFileSlot::setUpDownsampler()
{
    // The slot's state is copied under the lock, the design runs without it, and the lock is taken
    // again only for the swap. The old converter is destroyed after that lock is released.
    double fileRate = 0.0, outputRate = 0.0;
    int capacity = 0;
    bool attached = false;

    {
        const juce::ScopedLock sl (lock);
        attached = reader != nullptr;
        fileRate = sampleRate;
        outputRate = preparedOutputRate;
        capacity = scratch.getNumSamples();
    }

    // Designed here, off the audio thread, and swapped in.
    const double ratio = fileRate / outputRate;
    PolyphaseDownsampler converter;
    std::vector<float> frames;

    if (attached && ! sameRate (fileRate, outputRate) && ratio > 1.0)
    {
        // A span's outputs read at most the span's frames and the taps.
        converter.design (ratio);
        // Sized to hold a span's frames, the filter's taps and a little headroom.
        frames.assign ((size_t) (capacity + converter.getTaps() + 32), 0.0f);
    }

    {
        const juce::ScopedLock sl (lock);
        std::swap (downsampler, converter);
        std::swap (downsampleFrames, frames);
        // A value of -1 marks a slot that reads at its own rate.
        converterFramesBefore.store (attached && sameRate (fileRate, outputRate) ? -1 : framesReadBefore (downsampler),
                                     std::memory_order_relaxed);
    }
}

// Starts from the plain quotient, then corrects for floor rounding in both directions. For
// example, capacity 1000, margin 12 and ratio 1.5 give 658 at first; then 659 fits (988 + 12 =
// 1000), while 660 does not (1002).
int ChannelFileSlot::maxResampledSpan (int capacity, int numSamples, double ratio, int margin) noexcept
{
    // The longest span of output whose frames fit into the read buffer.
    int maxSpan = (int) std::floor ((double) (capacity - margin) / ratio);

    while (maxSpan > 0 && std::floor ((double) maxSpan * ratio) + margin > (double) capacity)
        --maxSpan;

    while (maxSpan < numSamples && std::floor ((double) (maxSpan + 1) * ratio) + margin <= (double) capacity)
        ++maxSpan;

    return maxSpan;
}

bool ChannelFileSlot::resampledSpan (double filePosition, int numSamples, double ratio, juce::int64& start,
                                     double& frac, juce::int64& first, int& count) const noexcept
{
    // Written this way, the test also turns away a NaN position.
    if (! (filePosition < (double) playLength))
        return false;

    const bool fromStart = filePosition < 0.0;
    start = fromStart ? 0 : (juce::int64) filePosition;
    frac = fromStart ? 0.0 : filePosition - (double) start;
    first = juce::jmax ((juce::int64) 0, start - framesReadBefore (downsampler));
    // For example, position 100.25 at ratio 2 for 64 outputs, with no downsampler, gives start
    // 100, frac 0.25 and first 98. Count is then 140 frames, or fewer where the file ends sooner.
    count = (int) juce::jmin (playLength - first, (juce::int64) std::floor ((double) numSamples * ratio) + resampleMargin());
    return true;
}

void ChannelFileSlot::readResampled (float* destination, int numSamples, double filePosition, double ratio) noexcept
{
    const int maxSpan = maxResampledSpan (usableCapacity(), numSamples, ratio, resampleMargin());

    // The buffer cannot hold even one output with its margin.
    if (maxSpan < 1)
    {
        writeSilence (destination, numSamples);
        return;
    }

    int done = 0;

    while (done < numSamples)
    {
        const int span = juce::jmin (numSamples - done, maxSpan);

        // Each span starts from the absolute position, so the interpolation
        // phase is the one a single read would have had.
        const bool reachedEnd = resampleSpan (destination + done, span, filePosition + ratio * (double) done, ratio);
        done += span;

        if (reachedEnd)
            break;
    }

    writeSilence (destination + done, numSamples - done);
}

bool ChannelFileSlot::resampleSpan (float* destination, int numSamples, double filePosition, double ratio) noexcept
{
    juce::int64 start = 0, first = 0;
    double frac = 0.0;
    int count = 0;

    // Returning true stops readResampled, which silences the rest of the block.
    if (! resampledSpan (filePosition, numSamples, ratio, start, frac, first, count))
    {
        writeSilence (destination, numSamples);
        return true;
    }

    if (! fetch (first, count))
    {
        writeSilence (destination, numSamples);
        return true;
    }

    // The outputs whose instants lie before the file's end play; after its
    // last frame the file is silence, which the interpolation reads there.
    int playing = juce::jlimit (0, numSamples, (int) std::ceil (((double) (playLength - start) - frac) / ratio));

    while (playing > 0 && (double) start + (ratio * (double) (playing - 1) + frac) >= (double) playLength)
        --playing;

    while (playing < numSamples && (double) start + (ratio * (double) playing + frac) < (double) playLength)
        ++playing;

    int written = 0;

    // The downsampler is used only at the exact ratio it was designed for; any other ratio is
    // interpolated.
    if (downsampler.isOn() && ratio == downsampler.getRatio())
    {
        downsample (destination, playing, (double) start + frac, first, count);
        written = playing;
    }
    else
    {
        int spanFrames = count;

        if (first + count >= playLength)
        {
            // Up to three zeroed frames follow the file's last frame, as far as the buffer has
            // room for them.
            const int silence = juce::jmin (3, usableCapacity() - count);

            for (int ch = 0; ch < numChannels && silence > 0; ++ch)
                juce::FloatVectorOperations::clear (scratch.getWritePointer (ch, count), silence);

            spanFrames += juce::jmax (0, silence);
        }

        const int source = sourceChannel.load (std::memory_order_relaxed);
        // A valid channel index plays that channel alone. Otherwise every channel is passed, with
        // the channel count as divisor.
        const bool singleChannel = juce::isPositiveAndBelow (source, numChannels);
        const float divisor = singleChannel ? 1.0f : (float) numChannels;

        written = LagrangeResampler::resample (scratch.getArrayOfReadPointers() + (singleChannel ? source : 0),
                                               singleChannel ? 1 : numChannels, divisor, spanFrames,
                                               (int) (start - first), frac, ratio, destination, playing);
    }

    if (written < numSamples)
    {
        writeSilence (destination + written, numSamples - written);
        return true;
    }

    return false;
}

void ChannelFileSlot::downsample (float* destination, int numSamples, double filePosition, juce::int64 first,
                                  int count) noexcept
{
    if (numSamples <= 0)
        return;

    // The frames the outputs read: the channel played (or the mean of all),
    // silence outside the file.
    const auto reads = downsampler.framesReadBy (filePosition, numSamples);
    const auto firstFrame = (juce::int64) reads.first;
    const auto endFrame = (juce::int64) reads.end;

    // The outputs would read more frames than the downsampler's buffer holds.
    if (endFrame - firstFrame > (juce::int64) downsampleFrames.size())
    {
        jassertfalse;
        writeSilence (destination, numSamples);
        return;
    }

    float* frames = downsampleFrames.data();
    // The fetched range is clamped into the frames the outputs read; positions on either side of
    // it are zero-filled.
    const juce::int64 held = juce::jlimit (firstFrame, endFrame, first);
    const juce::int64 heldEnd = juce::jlimit (held, endFrame, first + (juce::int64) count);

    std::fill (frames, frames + (held - firstFrame), 0.0f);

    if (heldEnd > held)
        copySource (frames + (held - firstFrame), (int) (held - first), (int) (heldEnd - held));

    std::fill (frames + (heldEnd - firstFrame), frames + (endFrame - firstFrame), 0.0f);

    downsampler.process (frames, firstFrame, filePosition, destination, numSamples);
}
