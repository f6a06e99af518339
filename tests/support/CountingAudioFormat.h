#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/*  A WAV format whose readers count the reads made through them on each
    thread: a test stands in for the audio thread and asks how often it
    reached a file's reader itself.
*/
namespace CountingAudioFormat
{
    /** Reads made by readers of CountingWavFormat on the calling thread. */
    inline thread_local int readsOnThisThread = 0;

    /** A WAV reader that counts the reads made through it, per thread. */
    class CountingReader : public juce::AudioFormatReader
    {
    public:
        explicit CountingReader (juce::AudioFormatReader* sourceToOwn)
            : juce::AudioFormatReader (nullptr, sourceToOwn->getFormatName()), source (sourceToOwn)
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
            ++readsOnThisThread;
            return source->readSamples (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
        }

    private:
        std::unique_ptr<juce::AudioFormatReader> source;
    };

    /** The WAV format whose readers count their reads. */
    class CountingWavFormat : public juce::WavAudioFormat
    {
    public:
        juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
        {
            auto* reader = juce::WavAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
            return reader != nullptr ? new CountingReader (reader) : nullptr;
        }
    };
}
