#pragma once

#include "files/Mpg123Reader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

/** Audio files written by the tests: every format through JUCE's writers,
    MP3 from a small checked-in fixture, and byte-level patches of chunks. */
namespace AudioFileFixtures
{
    using Generator = std::function<double (int channel, double frame)>;

    inline juce::File writeAudioFile (juce::AudioFormat& format, const juce::File& file, double rate, int channels,
                                      int frames, int bits, const Generator& generator, int quality = 0)
    {
        juce::AudioBuffer<float> buffer (channels, frames);

        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (ch, i, (float) generator (ch, (double) i));

        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), rate, (unsigned int) channels, bits, {}, quality));

        if (writer == nullptr)
        {
            ADD_FAILURE() << "no writer for " << file.getFullPathName();
            return file;
        }

        stream.release();   // owned by the writer from here on
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
        return file;
    }

    /** One second of stereo MPEG-1 layer III at 44.1 kHz, 96 kbit/s (no
        tags): 440 Hz at 0.5 on the left, 660 Hz at 0.4 on the right. */
    inline juce::File toneMp3()
    {
        return juce::File (ZORV_TEST_FIXTURES).getChildFile ("tone-440-660.mp3");
    }

    /** Three seconds of music-like stereo (chords, a bass line and noise
        hits) as LAME writes MPEG-1 layer III at 44.1 kHz, 128 kbit/s: an
        Info tag frame first, most frames drawing on the bit reservoir. */
    inline juce::File musicMp3()
    {
        return juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-44k-128k.mp3");
    }

    /** A twentieth of a second of 440 Hz as opusenc writes it (Ogg Opus),
        and a fiftieth as flac --ogg writes it (Ogg FLAC, named ".ogg" as
        such files often are): whole files of codecs the console does not
        decode. */
    inline juce::File opusFile()    { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("tone-440.opus"); }
    inline juce::File oggFlacFile() { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("tone-440-flac.ogg"); }

    /** The same music as MP3 files of other kinds, each two and a half
        seconds as LAME writes them: VBR (an Info tag frame first), joint
        stereo at 112 kbit/s, mono at 64 kbit/s, and MPEG-2 layer III at
        22.05 kHz, 40 kbit/s (576 samples a frame). */
    inline juce::File vbrMp3()    { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-44k-vbr.mp3"); }
    inline juce::File jointMp3()  { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-44k-joint-112k.mp3"); }
    inline juce::File monoMp3()   { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-44k-mono-64k.mp3"); }
    inline juce::File mpeg2Mp3()  { return juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-22k-mpeg2.mp3"); }

    /** A fresh reader of an MP3 file by the console's decoder, for decoding
        it straight through from its start. */
    inline std::unique_ptr<juce::AudioFormatReader> freshMp3Reader (const juce::File& file)
    {
        return Mpg123Reader::open (new juce::FileInputStream (file));
    }

    /** Music-like stereo for the other formats: chords over a bass line,
        with a short noise hit on every other beat. */
    inline double music (int channel, double frame, double rate = 44100.0)
    {
        const double t = frame / rate;
        const double beat = t * 4.0 - std::floor (t * 4.0);
        double value = 0.0;

        for (const double hz : { 220.0, 277.18, 329.63 })
            value += 0.08 * std::sin (2.0 * juce::MathConstants<double>::pi * hz * (channel == 0 ? 1.0 : 1.003) * t);

        value += 0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * 55.0 * t) * std::exp (-3.0 * beat);

        if (((int) (t * 4.0)) % 2 == 1)
        {
            auto n = (juce::uint32) frame * 2654435761u + (juce::uint32) channel * 40503u;
            n ^= n >> 13;
            value += 0.2 * ((double) (n & 0xffff) / 32768.0 - 1.0) * std::exp (-25.0 * beat / 4.0);
        }

        return value;
    }

    /** `frames` frames of stereo music at 44.1 kHz in every format the
        console reads, in `folder`: WAV (24-bit), AIFF, FLAC and Ogg Vorbis
        written here, and the MPEG-1 MP3 fixtures (constant rate, variable
        rate, joint stereo, mono) of the same music. */
    inline std::vector<juce::File> musicInEveryFormat (const juce::File& folder, int frames)
    {
        constexpr double fileRate = 44100.0;
        const auto musicAt = [] (int ch, double x) { return music (ch, x); };

        juce::WavAudioFormat wav;
        juce::AiffAudioFormat aiff;
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;

        return {
            writeAudioFile (wav, folder.getChildFile ("music.wav"), fileRate, 2, frames, 24, musicAt),
            writeAudioFile (aiff, folder.getChildFile ("music.aiff"), fileRate, 2, frames, 16, musicAt),
            writeAudioFile (flac, folder.getChildFile ("music.flac"), fileRate, 2, frames, 16, musicAt),
            writeAudioFile (ogg, folder.getChildFile ("music.ogg"), fileRate, 2, frames, 16, musicAt, 5),
            musicMp3(),
            vbrMp3(),
            jointMp3(),
            monoMp3(),
        };
    }

    /** The tone MP3 repeated: a longer MP3 of whole frames. */
    inline juce::File writeLongMp3 (const juce::File& file, int seconds)
    {
        juce::MemoryBlock one;
        EXPECT_TRUE (toneMp3().loadFileAsData (one));
        juce::MemoryOutputStream out;

        for (int i = 0; i < seconds; ++i)
            out.write (one.getData(), one.getSize());

        file.replaceWithData (out.getData(), out.getDataSize());
        return file;
    }

    inline juce::MemoryBlock load (const juce::File& file)
    {
        juce::MemoryBlock data;
        EXPECT_TRUE (file.loadFileAsData (data));
        return data;
    }

    inline void save (const juce::File& file, const juce::MemoryBlock& data)
    {
        EXPECT_TRUE (file.replaceWithData (data.getData(), data.getSize()));
    }

    /** Byte offset of the first occurrence of a four-character id, or -1. */
    inline int find (const juce::MemoryBlock& data, const char* id, int from = 0)
    {
        const auto* bytes = static_cast<const char*> (data.getData());
        const auto* end = bytes + data.getSize();
        const auto* at = std::search (bytes + from, end, id, id + 4);
        return at == end ? -1 : (int) (at - bytes);
    }

    inline void putLE (juce::MemoryBlock& data, int offset, juce::uint32 value, int bytes)
    {
        for (int b = 0; b < bytes; ++b)
            data[(size_t) (offset + b)] = (char) (juce::uint8) (value >> (8 * b));
    }

    inline void putBE (juce::MemoryBlock& data, int offset, juce::uint32 value, int bytes)
    {
        for (int b = 0; b < bytes; ++b)
            data[(size_t) (offset + b)] = (char) (juce::uint8) (value >> (8 * (bytes - 1 - b)));
    }

    /** Inserts a chunk (id, size field, body) at a byte offset. */
    inline void insertChunk (juce::MemoryBlock& data, int offset, const char* id, juce::uint32 sizeField,
                             const juce::MemoryBlock& body, bool bigEndian)
    {
        juce::MemoryBlock chunk (8);
        chunk.copyFrom (id, 0, 4);
        (bigEndian ? putBE : putLE) (chunk, 4, sizeField, 4);
        chunk.append (body.getData(), body.getSize());
        data.insert (chunk.getData(), chunk.getSize(), (size_t) offset);
    }
}
