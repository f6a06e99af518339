/*
 * Checks that CompressedFileVerifier, switched to checking in this process, gives the same verdict
 * (the ok flag and the refusal text) as its checker process for three decodable files and three
 * that only begin with a format's signature. The CheckingInThisProcess scope switches the shared
 * verifier over on construction and puts back the earlier checker executable and setting on
 * destruction, clearing the cache at both ends so that no verdict from one mode is returned in the
 * other.
 */
#include "files/CompressedFileCheck.h"
#include "support/AudioFileFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    /** The verifier checking in this process for a scope, with no checker
        executable to start: a verdict it gives came from this process. */
    struct CheckingInThisProcess
    {
        CheckingInThisProcess()
        {
            verifier.clearCache();
            verifier.setCheckerExecutable (folder.getChildFile ("no checker here"));
            verifier.setCheckInThisProcess (true);
        }

        ~CheckingInThisProcess()
        {
            verifier.setCheckInThisProcess (false);
            verifier.setCheckerExecutable (checker);
            verifier.clearCache();
        }

        CompressedFileVerifier& verifier = CompressedFileVerifier::instance();
        // Members are initialised before the constructor body runs, so this holds the executable
        // set before the constructor replaces it, and the destructor can restore it.
        const juce::File checker = verifier.getCheckerExecutable();
        const juce::File folder = TestEnvironment::freshFolder ("in this process");
    };
}

TEST (CompressedFileChecks, InThisProcessGiveTheCheckersVerdicts)
{
    // Verdicts from the checker process first, for the same files.
    const auto folder = TestEnvironment::freshFolder ("checked both ways");
    const auto tone = [] (int channel, double frame) { return 0.25 * std::sin (frame * (0.03 + 0.01 * channel)); };
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;

    juce::Array<juce::File> files {
        AudioFileFixtures::writeAudioFile (flac, folder.getChildFile ("tone.flac"), 48000.0, 2, 24000, 16, tone),
        AudioFileFixtures::writeAudioFile (ogg, folder.getChildFile ("tone.ogg"), 44100.0, 2, 22050, 16, tone, 4),
        AudioFileFixtures::toneMp3(),
    };

    for (auto [name, text] : { std::pair { "noise.flac", "fLaC and then nothing that decodes" },
                               std::pair { "noise.ogg", "OggS and then nothing that decodes" },
                               std::pair { "noise.mp3", "ID3 and then nothing that decodes" } })
    {
        files.add (folder.getChildFile (name));
        ASSERT_TRUE (files.getLast().replaceWithText (text));
    }

    auto& verifier = CompressedFileVerifier::instance();
    // Cleared so that each of the six verdicts below comes from a fresh check by the checker
    // process, not from a cache filled by an earlier test.
    verifier.clearCache();
    std::vector<CompressedFileVerdict> fromTheChecker;

    for (const auto& file : files)
        fromTheChecker.push_back (verifier.verify (file));

    // Constructed after the checker's verdicts, so its cleared cache forces each file to be
    // checked again here.
    const CheckingInThisProcess here;
    const int runs = verifier.checkerRuns();

    for (int i = 0; i < files.size(); ++i)
    {
        const auto verdict = verifier.verify (files[i]);
        EXPECT_EQ (verdict.ok, fromTheChecker[(size_t) i].ok) << files[i].getFileName();
        EXPECT_EQ (verdict.refusal, fromTheChecker[(size_t) i].refusal) << files[i].getFileName();
        // Files 0 to 2 hold real audio and must pass; files 3 to 5 are the noise files and must be
        // refused.
        EXPECT_EQ (verdict.ok, i < 3) << files[i].getFileName() << ": " << verdict.refusal;
    }

    // Six files checked in this process raise the count by six, so these checks are counted as
    // checker runs too.
    EXPECT_EQ (verifier.checkerRuns(), runs + files.size());
}
