#include "files/AudioFileOpening.h"
#include "files/OutsideFile.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace AudioFileFixtures;

// On a slow disk or a network share every read the decoders ask of the
// system costs its wait, and the read-ahead thread waits it for each one
// while the files of a locate stay silent. A compressed file's decoder asks
// for a few kilobytes at a time; the file is read in larger steps.
TEST (AudioFileOpening, ACompressedFileIsReadFromTheSystemInLargeSteps)
{
    const auto folder = TestEnvironment::freshFolder ("audio-file-opening");
    constexpr double fileRate = 44100.0;
    constexpr int frames = 20 * 44100;
    const auto musicAt = [] (int ch, double x) { return music (ch, x); };

    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    const juce::File files[] {
        writeAudioFile (flac, folder.getChildFile ("music.flac"), fileRate, 2, frames, 16, musicAt),
        writeAudioFile (ogg, folder.getChildFile ("music.ogg"), fileRate, 2, frames, 16, musicAt, 5),
        writeLongMp3 (folder.getChildFile ("long.mp3"), 20),
    };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    for (const auto& file : files)
    {
        auto opening = openAudioFile (file, formats);
        ASSERT_NE (opening.reader, nullptr) << file.getFileName() << ": " << opening.refusal;
        auto& reader = *opening.reader;

        // As the read-ahead decodes: a turn of 4096 frames at a time, from
        // a place in the middle, then from the start again (a locate).
        juce::AudioBuffer<float> buffer ((int) reader.numChannels, 4096);
        const auto readsBefore = OutsideFile::systemReadsSoFar();

        for (const auto from : { reader.lengthInSamples / 2, (juce::int64) 0 })
            for (auto frame = from; frame < reader.lengthInSamples; frame += 4096)
                reader.read (&buffer, 0, (int) juce::jmin ((juce::int64) 4096, reader.lengthInSamples - frame), frame, true, true);

        const auto reads = OutsideFile::systemReadsSoFar() - readsBefore;
        const auto bytesRead = (juce::int64) (1.5 * (double) file.getSize());

        // 32 KB a read, and a few more for each jump (an Ogg Vorbis seek
        // looks for its page in several places).
        EXPECT_LE (reads, bytesRead / 32768 + 16) << file.getFileName() << " (" << file.getSize() << " bytes)";
        EXPECT_GT (reads, 0) << file.getFileName();
    }
}
