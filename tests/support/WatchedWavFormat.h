#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

/** The WAV format, whose readers call `beforeRead` on the reading thread
    before each of their reads, and fail the reads `readFails` names: for
    tests that count reads, act on the thread that reads, or stand in for
    a stretch a decoder cannot get through. */
class WatchedWavFormat : public juce::WavAudioFormat
{
public:
    /** Whether a read of `numSamples` frames from `startSample` fails. */
    using ReadFails = std::function<bool (juce::int64 startSample, int numSamples)>;

    explicit WatchedWavFormat (std::function<void()> beforeReadToUse, ReadFails readFailsToUse = {})
        : beforeRead (std::move (beforeReadToUse)), readFails (std::move (readFailsToUse))
    {
    }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        auto* reader = juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
        return reader != nullptr ? new Reader (reader, beforeRead, readFails) : nullptr;
    }

private:
    class Reader : public juce::AudioFormatReader
    {
    public:
        Reader (juce::AudioFormatReader* sourceToOwn, std::function<void()> before, ReadFails fails)
            : juce::AudioFormatReader (nullptr, sourceToOwn->getFormatName()), source (sourceToOwn),
              beforeRead (std::move (before)), readFails (std::move (fails))
        {
            sampleRate = source->sampleRate;
            bitsPerSample = source->bitsPerSample;
            lengthInSamples = source->lengthInSamples;
            numChannels = source->numChannels;
            usesFloatingPointData = source->usesFloatingPointData;
        }

        bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                          juce::int64 startSampleInFile, int numSamples) override
        {
            if (beforeRead)
                beforeRead();

            const bool read = source->readSamples (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
            return read && ! (readFails && readFails (startSampleInFile, numSamples));
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> source;
        std::function<void()> beforeRead;
        ReadFails readFails;
    };

    std::function<void()> beforeRead;
    ReadFails readFails;
};
