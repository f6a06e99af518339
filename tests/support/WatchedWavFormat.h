#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

/** The WAV format, whose readers call `beforeRead` on the reading thread
    before each of their reads: for tests that count reads, or act on the
    thread that reads. */
class WatchedWavFormat : public juce::WavAudioFormat
{
public:
    explicit WatchedWavFormat (std::function<void()> beforeReadToUse) : beforeRead (std::move (beforeReadToUse)) {}

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        auto* reader = juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
        return reader != nullptr ? new Reader (reader, beforeRead) : nullptr;
    }

private:
    class Reader : public juce::AudioFormatReader
    {
    public:
        Reader (juce::AudioFormatReader* sourceToOwn, std::function<void()> before)
            : juce::AudioFormatReader (nullptr, sourceToOwn->getFormatName()), source (sourceToOwn), beforeRead (std::move (before))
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

            return source->readSamples (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> source;
        std::function<void()> beforeRead;
    };

    std::function<void()> beforeRead;
};
