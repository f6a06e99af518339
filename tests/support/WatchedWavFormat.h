#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

/** The WAV format, whose readers call `beforeRead` on the reading thread
    before each of their reads, and fail the reads `readFails` names: for
    tests that count reads, act on the thread that reads (hold it up, as a
    slow disk would), or stand in for a stretch a decoder cannot get
    through. */
class WatchedWavFormat : public juce::WavAudioFormat
{
public:
    /** Whether a read of `numSamples` frames from `startSample` fails. */
    using ReadFails = std::function<bool (juce::int64 startSample, int numSamples)>;

    /** Called before a read of `numSamples` frames from `startSample`. */
    using BeforeRead = std::function<void (juce::int64 startSample, int numSamples)>;

    explicit WatchedWavFormat (BeforeRead beforeReadToUse, ReadFails readFailsToUse = {})
        : beforeRead (std::move (beforeReadToUse)), readFails (std::move (readFailsToUse))
    {
    }

    explicit WatchedWavFormat (std::function<void()> beforeAnyRead, ReadFails readFailsToUse = {})
        : WatchedWavFormat (BeforeRead ([before = std::move (beforeAnyRead)] (juce::int64, int) { before(); }),
                            std::move (readFailsToUse))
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
        Reader (juce::AudioFormatReader* sourceToOwn, BeforeRead before, ReadFails fails)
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
                beforeRead (startSampleInFile, numSamples);

            const bool read = source->readSamples (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
            return read && ! (readFails && readFails (startSampleInFile, numSamples));
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> source;
        BeforeRead beforeRead;
        ReadFails readFails;
    };

    BeforeRead beforeRead;
    ReadFails readFails;
};
