#include "OfflineRenderer.h"

#include <cstring>
#include <iterator>

int renderBitDepth (const RenderFormat& format) noexcept
{
    switch (format.formatIndex)
    {
        case 0:  return 16;
        case 2:  return 32;
        default: return 24;
    }
}

juce::String renderFileExtension (const RenderFormat& format)
{
    switch (format.formatIndex)
    {
        case 3:  return ".aiff";
        case 4:  return ".flac";
        default: return ".wav";
    }
}

juce::String renderTargetLabel (RenderTarget target, int index)
{
    switch (target)
    {
        case RenderTarget::DirectOut: return "Direct Out (Ch " + juce::String (index + 1) + ")";
        case RenderTarget::BusOut:    return "Bus Out (Bus " + juce::String (index + 1) + ")";
        case RenderTarget::MasterOut: return "Master Out";
    }

    return {};
}

juce::String renderDefaultFileName (RenderTarget target, int index)
{
    switch (target)
    {
        case RenderTarget::DirectOut: return "Ch" + juce::String (index + 1) + "_DirectOut";
        case RenderTarget::BusOut:    return "Bus" + juce::String (index + 1) + "_BusOut";
        case RenderTarget::MasterOut: return "MasterOut";
    }

    return {};
}

std::unique_ptr<juce::AudioFormatWriter> createRenderWriter (const RenderFormat& format, juce::OutputStream* stream,
                                                             double sampleRate)
{
    const int bits = renderBitDepth (format);
    std::unique_ptr<juce::AudioFormat> container;

    switch (format.formatIndex)
    {
        case 3:  container = std::make_unique<juce::AiffAudioFormat>(); break;
        case 4:  container = std::make_unique<juce::FlacAudioFormat>(); break;
        default: container = std::make_unique<juce::WavAudioFormat>(); break;
    }

    return std::unique_ptr<juce::AudioFormatWriter> (container->createWriterFor (stream, sampleRate, 2, bits, {}, 0));
}

//==============================================================================
float RenderDitherGenerator::next() noexcept
{
    state = (state * 0x5DEECE66Dull + 11u) & mask;
    const auto upper = (std::uint32_t) (state >> 16);

    // The float nearest to a value close to 2^32 is 2^32 itself: keep the
    // draw below 1.
    return juce::jmin ((float) upper * (1.0f / 4294967296.0f), 0.9999999f);
}

//==============================================================================
void RenderResampler::prepare (double newRatio, int maxInputPerCall)
{
    // Where the rate goes down the interpolators step through the band-
    // limited signal, `factor` points to an engine sample.
    bandLimit.design (newRatio, 5);
    const int factor = bandLimit.getFactor();
    const int halfSpan = bandLimit.getHalfSpan();
    const int maxInput = juce::jmax (1, maxInputPerCall);

    ratio = newRatio * factor;
    position = 1.0;

    for (auto& interpolator : interpolators)
        interpolator.reset();

    // A call leaves at most a few samples waiting for the next one; the
    // band limit's points lag the frames by its half span, and finish()
    // adds those after the last frame.
    waiting.setSize (2, factor * (maxInput + 2 * halfSpan + 24));
    waiting.clear();
    numWaiting = 0;

    // The frames a point reads: those before the first one are silence.
    // The interpolators' first point is the one at the first engine sample.
    frames.setSize (2, bandLimit.isOn() ? maxInput + 4 * halfSpan + 8 : 1);
    frames.clear();
    nextPoint = 0;
    framesStart = bandLimit.firstFrameFor (nextPoint);
    numFrames = (int) -framesStart;
    tailTaken = false;

    // An interpolator's output stands its base latency behind the input it
    // has taken: it takes that many inputs first, without an output.
    latencyLeft = (int) juce::LagrangeInterpolator::getBaseLatency();
}

void RenderResampler::takeLatency() noexcept
{
    const int count = juce::jmin (latencyLeft, numWaiting);

    if (count <= 0)
        return;

    // At a step of one input per output, starting from their reset, the
    // interpolators take exactly `count` inputs and stand ready to take the
    // next before their next output, as `position` (still at its start)
    // says.
    float unused[8];
    jassert (count <= (int) std::size (unused));

    for (int ch = 0; ch < 2; ++ch)
        interpolators[ch].process (1.0, waiting.getReadPointer (ch), unused, count, numWaiting, 0);

    for (int ch = 0; ch < 2; ++ch)
        std::memmove (waiting.getWritePointer (ch), waiting.getReadPointer (ch, count), sizeof (float) * (size_t) (numWaiting - count));

    numWaiting -= count;
    latencyLeft -= count;
}

int RenderResampler::capacityFor (int numInput) const noexcept
{
    return (int) ((numWaiting + numInput * bandLimit.getFactor()) / ratio) + 2;
}

void RenderResampler::take (const float* const* input, int numInput) noexcept
{
    if (! bandLimit.isOn())
    {
        const int room = waiting.getNumSamples() - numWaiting;
        jassert (numInput <= room);
        numInput = juce::jlimit (0, room, numInput);

        for (int ch = 0; ch < 2; ++ch)
            std::memcpy (waiting.getWritePointer (ch, numWaiting), input[ch], sizeof (float) * (size_t) numInput);

        numWaiting += numInput;
        return;
    }

    const int room = frames.getNumSamples() - numFrames;
    jassert (numInput <= room);
    numInput = juce::jlimit (0, room, numInput);

    for (int ch = 0; ch < 2; ++ch)
    {
        if (input != nullptr)
            std::memcpy (frames.getWritePointer (ch, numFrames), input[ch], sizeof (float) * (size_t) numInput);
        else
            juce::FloatVectorOperations::clear (frames.getWritePointer (ch, numFrames), numInput);
    }

    numFrames += numInput;
    takeBandLimitedPoints();
}

void RenderResampler::takeBandLimitedPoints() noexcept
{
    // Every point whose frames have all arrived.
    const int factor = bandLimit.getFactor();
    const auto framesEnd = framesStart + numFrames;
    const auto pointsEnd = (framesEnd - bandLimit.getHalfSpan()) * factor;
    const int count = (int) juce::jmin (pointsEnd - nextPoint, (juce::int64) (waiting.getNumSamples() - numWaiting));

    if (count <= 0)
        return;

    for (int ch = 0; ch < 2; ++ch)
        bandLimit.points (frames.getReadPointer (ch), framesStart, nextPoint, count, waiting.getWritePointer (ch, numWaiting));

    numWaiting += count;
    nextPoint += count;

    // The frames the next point reads start here.
    const int used = (int) (bandLimit.firstFrameFor (nextPoint) - framesStart);

    if (used > 0)
    {
        for (int ch = 0; ch < 2; ++ch)
            std::memmove (frames.getWritePointer (ch), frames.getReadPointer (ch, used), sizeof (float) * (size_t) (numFrames - used));

        framesStart += used;
        numFrames -= used;
    }
}

int RenderResampler::outputsSupported (int available, int maxOutput, int& consumed, double& positionAfter) const noexcept
{
    // The interpolators' own stepping: before each output they take input
    // while their read position is at or past 1, then step by the ratio.
    double pos = position;
    int used = 0, produced = 0;

    while (produced < maxOutput)
    {
        double p = pos;
        int u = used;

        while (p >= 1.0)
        {
            if (u == available)
            {
                consumed = used;
                positionAfter = pos;
                return produced;
            }

            ++u;
            p -= 1.0;
        }

        ++produced;
        used = u;
        pos = p + ratio;
    }

    consumed = used;
    positionAfter = pos;
    return produced;
}

int RenderResampler::process (const float* const* input, int numInput, juce::AudioBuffer<float>& output,
                              int outputStart, int maxOutput) noexcept
{
    take (input, numInput);
    takeLatency();

    int consumed = 0;
    double positionAfter = position;
    const int count = outputsSupported (numWaiting, juce::jmax (0, maxOutput), consumed, positionAfter);

    if (count > 0)
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            [[maybe_unused]] const int used = interpolators[ch].process (ratio, waiting.getReadPointer (ch),
                                                                         output.getWritePointer (ch, outputStart),
                                                                         count, numWaiting, 0);
            jassert (used == consumed);
        }

        position = positionAfter;
    }

    const int left = numWaiting - consumed;

    for (int ch = 0; ch < 2; ++ch)
        std::memmove (waiting.getWritePointer (ch), waiting.getReadPointer (ch, consumed), sizeof (float) * (size_t) left);

    numWaiting = left;
    return count;
}

void RenderResampler::finish (juce::AudioBuffer<float>& output, int outputStart, int count) noexcept
{
    if (count <= 0)
        return;

    // The band limit's points up to where its ringing after the last frame
    // has died away: the frames after the audio are silence.
    if (bandLimit.isOn() && ! tailTaken)
    {
        tailTaken = true;
        take (nullptr, 2 * bandLimit.getHalfSpan() + 2);
    }

    takeLatency();

    // Whatever the interpolators read past the waiting samples is silence.
    const int rest = waiting.getNumSamples() - numWaiting;

    if (rest > 0)
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::clear (waiting.getWritePointer (ch, numWaiting), rest);

    const int available = juce::jmax (1, numWaiting);
    int used = 0;

    for (int ch = 0; ch < 2; ++ch)
        used = interpolators[ch].process (ratio, waiting.getReadPointer (ch), output.getWritePointer (ch, outputStart),
                                          count, available, 0);

    // What a later call still has to take waits at the front; past it,
    // silence.
    const int left = juce::jmax (0, numWaiting - used);

    for (int ch = 0; ch < 2; ++ch)
    {
        std::memmove (waiting.getWritePointer (ch), waiting.getReadPointer (ch, numWaiting - left), sizeof (float) * (size_t) left);
        juce::FloatVectorOperations::clear (waiting.getWritePointer (ch, left), waiting.getNumSamples() - left);
    }

    numWaiting = left;
}

//==============================================================================
bool RenderFlushContext::flush()
{
    if (pendingSamples <= 0)
        return true;

    if (ditherOn)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto* samples = outputBuffer.getWritePointer (ch);

            for (int i = 0; i < pendingSamples; ++i)
            {
                const float u1 = dither.next();
                const float u2 = dither.next();
                samples[i] += (u1 - u2) * ditherAmplitude;
            }
        }
    }

    const bool written = writer != nullptr && writer->writeFromAudioSampleBuffer (outputBuffer, 0, pendingSamples);
    pendingSamples = 0;
    return written;
}
