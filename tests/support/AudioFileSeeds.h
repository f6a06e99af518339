#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <vector>

/*  Short, valid audio files of every format the console reads: the seed
    corpus of the audio-file fuzz target, and fixtures for tests. Each is a
    few kilobytes, so that a fuzzer mutates them quickly.
*/
namespace AudioFileSeeds
{
    struct Seed
    {
        juce::String fileName;
        juce::MemoryBlock data;
        bool audible = true;   // false for the MP3, whose frames decode to silence
    };

    /** A file of `format` holding 0.1 s of a 440 Hz / 660 Hz stereo tone at
        half scale; empty when the format has no writer for these settings. */
    inline juce::MemoryBlock writeTone (juce::AudioFormat& format, double rate, int bits, int quality = 0)
    {
        constexpr int channels = 2;
        const int frames = (int) (rate / 10.0);
        juce::AudioBuffer<float> tone (channels, frames);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                tone.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi
                                                                * (ch == 0 ? 440.0 : 660.0) * i / rate));

        juce::MemoryBlock data;
        auto* stream = new juce::MemoryOutputStream (data, false);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, channels, bits, {}, quality));

        if (writer == nullptr)
        {
            delete stream;   // a writer takes the stream only when it is made
            return {};
        }

        writer->writeFromAudioSampleBuffer (tone, 0, frames);
        writer.reset();   // flushes and closes the stream
        return data;
    }

    /** Four MPEG-1 layer III frames (44.1 kHz, 128 kbit/s, stereo) whose side
        information is all zero: valid frames that decode to silence. */
    inline juce::MemoryBlock silentMp3 (int frames = 4)
    {
        juce::MemoryOutputStream out;

        for (int frame = 0; frame < frames; ++frame)
        {
            const unsigned char header[] = { 0xFF, 0xFB, 0x90, 0x00 };
            out.write (header, sizeof (header));
            out.writeRepeatedByte (0, 417 - sizeof (header));
        }

        return out.getMemoryBlock();
    }

    /** One seed of each readable format. */
    inline std::vector<Seed> all()
    {
        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;

        return {
            { "tone.wav",  writeTone (wav, 8000.0, 16) },
            { "tone.aiff", writeTone (aiff, 11025.0, 24) },
            { "tone.flac", writeTone (flac, 8000.0, 16) },
            { "tone.ogg",  writeTone (ogg, 22050.0, 16, 0) },
            { "tone.mp3",  silentMp3(), false },
        };
    }
}
