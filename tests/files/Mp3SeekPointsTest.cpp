#include "files/AudioFileOpening.h"
#include "files/Mp3SeekPoints.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace AudioFileFixtures;

// The resume points measured with a second reader beside the straight
// decode, or with one that cannot be made, are those one reader measures
// alone: a second reader that jumped differently from the playing one
// would place a locate on the wrong frame.
TEST (Mp3SeekPointsTest, ASecondReaderMeasuresThePointsOneReaderMeasuresAlone)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto folder = TestEnvironment::freshFolder ("mp3-seek-points");

    for (const auto& file : { writeLongMp3 (folder.getChildFile ("long.mp3"), 40), musicMp3() })
    {
        const auto open = [&formats, file] (Mp3FrameIndex index)
        {
            return openAudioFile (file, formats, CompressedCheck::required, index).reader;
        };

        auto alone = open (Mp3FrameIndex::builtFirst);
        auto withSecond = open (Mp3FrameIndex::builtByReading);
        auto withFailing = open (Mp3FrameIndex::builtByReading);
        ASSERT_TRUE (alone != nullptr && withSecond != nullptr && withFailing != nullptr) << file.getFileName();

        const auto expected = Mp3SeekPoints::measure (*alone);
        const auto measured = Mp3SeekPoints::measure (*withSecond, [&open] { return open (Mp3FrameIndex::builtFirst); });
        const auto unhelped = Mp3SeekPoints::measure (*withFailing, [] { return std::unique_ptr<juce::AudioFormatReader>(); });
        ASSERT_TRUE (expected.usable()) << file.getFileName();

        for (juce::int64 sample = 0; sample < alone->lengthInSamples; sample += Mp3SeekPoints::samplesPerFrame / 3)
        {
            const auto want = expected.entryFor (sample);

            for (const auto& got : { measured.entryFor (sample), unhelped.entryFor (sample) })
            {
                ASSERT_EQ (got.readerStart, want.readerStart) << file.getFileName() << " at sample " << sample;
                ASSERT_EQ (got.fileStart, want.fileStart) << file.getFileName() << " at sample " << sample;
            }
        }
    }
}
