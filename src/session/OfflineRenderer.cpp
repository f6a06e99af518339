#include "OfflineRenderer.h"

#include <cstring>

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
    ratio = newRatio;
    position = 1.0;

    for (auto& interpolator : interpolators)
        interpolator.reset();

    // A call leaves at most a few samples waiting for the next one.
    waiting.setSize (2, juce::jmax (1, maxInputPerCall) + 16);
    waiting.clear();
    numWaiting = 0;
}

int RenderResampler::capacityFor (int numInput) const noexcept
{
    return (int) ((numWaiting + numInput) / ratio) + 2;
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
    const int room = waiting.getNumSamples() - numWaiting;
    jassert (numInput <= room);
    numInput = juce::jlimit (0, room, numInput);

    for (int ch = 0; ch < 2; ++ch)
        std::memcpy (waiting.getWritePointer (ch, numWaiting), input[ch], sizeof (float) * (size_t) numInput);

    numWaiting += numInput;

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

    // Whatever the interpolators read past the waiting samples is silence.
    const int rest = waiting.getNumSamples() - numWaiting;

    if (rest > 0)
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::clear (waiting.getWritePointer (ch, numWaiting), rest);

    const int available = juce::jmax (1, numWaiting);

    for (int ch = 0; ch < 2; ++ch)
        interpolators[ch].process (ratio, waiting.getReadPointer (ch), output.getWritePointer (ch, outputStart),
                                   count, available, 0);

    // Every waiting sample has been taken (or skipped); more calls read silence.
    numWaiting = 0;

    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::clear (waiting.getWritePointer (ch), waiting.getNumSamples());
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
