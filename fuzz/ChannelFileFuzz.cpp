#include "FuzzConsole.h"

#include "files/CompressedFileCheck.h"

/*  Fuzzes attaching and playing an audio file on a channel.

    Every input is written to a file, attached to channel 0 of one console
    engine and played for a few blocks from the start, after a locate into
    its middle and through the stop's fade. The file's own first bytes choose
    its reader, whatever its name says, so one file an input reaches every
    reader. A crash, a sanitizer report or a hang (libFuzzer's -timeout) is a
    finding; so is a sample at the master output that is not finite, which
    ends the process here.

    The check every compressed file gets before it is attached runs in this
    process, not in the checker process the console starts: the checker's
    decoding is fuzzed with the rest, and an input costs no process start.
    Its verdicts are kept in memory only, and forgotten after each input.
*/

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 128;

    // A file fades out over 10 ms on a locate: the blocks of the fade-out,
    // then one that reads at the new place.
    constexpr int fadeBlocks = ((int) (0.01 * sampleRate) + blockSize - 1) / blockSize;
    constexpr int blocksPerPlay = fadeBlocks + 1;

    struct Console
    {
        Console()
        {
            engine.getAudioFileFormats().registerBasicFormats();
            engine.setStandaloneHost (true);
            engine.prepareToPlay (sampleRate, blockSize);
            engine.getTransport().sampleRate = sampleRate;
            CompressedFileVerifier::instance().setCheckInThisProcess (true);
            CompressedFileVerifier::instance().setVerdictStore ({});
        }

        void checkMaster()
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    if (! std::isfinite (buffer.getSample (ch, i)))
                    {
                        std::fprintf (stderr, "non-finite master sample (channel %d, sample %d)\n", ch, i);
                        std::abort();
                    }
                }
            }
        }

        void playBlocks()
        {
            for (int b = 0; b < blocksPerPlay; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
                checkMaster();
            }
        }

        void run (const uint8_t* data, size_t size)
        {
            // A new name each time: nothing remembered about an earlier
            // file of the same name, size and time can apply to this one.
            const auto file = FuzzConsole::home().getChildFile ("input" + juce::String (++filesWritten));

            if (file.replaceWithData (data, size) && engine.loadChannelFile (0, file.getFullPathName(), -1))
            {
                engine.getTransport().position = 0.0;
                startTransport (engine.getTransport());
                playBlocks();

                engine.getTransport().position = 0.5 * (double) engine.getChannelFileSlots()[0].lengthInSamples
                                           / juce::jmax (1.0, engine.getChannelFileSlots()[0].sampleRate);
                playBlocks();

                engine.getTransport().playing = false;
                playBlocks();
                engine.clearChannelFile (0);
            }

            file.deleteFile();

            // Every input's file has a name of its own: its verdict would
            // only pile up.
            CompressedFileVerifier::instance().clearCache();
        }

        bool homeMade = ! FuzzConsole::home().getFullPathName().isEmpty();   // first: the engine is made inside it
        ConsoleProcessor engine;
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
        juce::int64 filesWritten = 0;
    };
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<Console>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    FuzzConsole::kept<Console>().run (data, size);
    return 0;
}
