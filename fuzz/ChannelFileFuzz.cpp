#include "FuzzConsole.h"

#include "engine/CompressedFileCheck.h"

/*  Fuzzes attaching and playing an audio file on a channel.

    Every input is written to a file once for each format the console reads
    (under that format's first extension, so the reader chosen by the
    extension sees it first), attached to channel 0 of one console engine and
    played for a few blocks from the start, after a locate into its middle
    and through the stop's fade. A crash, a sanitizer report or a hang
    (libFuzzer's -timeout) is a finding; so is a sample at the master output
    that is not finite, which ends the process here.

    The check every compressed file gets before it is attached runs in this
    process, not in the checker process the console starts: the checker's
    decoding is fuzzed with the rest, and an input costs no process start.
*/

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    constexpr int blocksPerPlay = 2;   // the locate's fade-out, then the read at the new place

    struct Console
    {
        Console()
        {
            engine.formatManager.registerBasicFormats();
            engine.standaloneHost = true;
            engine.prepareToPlay (sampleRate, blockSize);
            engine.playHead.sampleRate = sampleRate;
            CompressedFileVerifier::instance().setCheckInThisProcess (true);

            for (auto* format : engine.formatManager)
                if (const auto extensions = format->getFileExtensions(); ! extensions.isEmpty())
                    extensionsToTry.add (extensions[0]);
        }

        void checkMaster (const juce::String& extension)
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            {
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                {
                    if (! std::isfinite (buffer.getSample (ch, i)))
                    {
                        std::fprintf (stderr, "non-finite master sample (%s file, channel %d, sample %d)\n",
                                      extension.toRawUTF8(), ch, i);
                        std::abort();
                    }
                }
            }
        }

        void playBlocks (const juce::String& extension)
        {
            for (int b = 0; b < blocksPerPlay; ++b)
            {
                buffer.clear();
                engine.processBlock (buffer, midi);
                checkMaster (extension);
            }
        }

        void run (const uint8_t* data, size_t size)
        {
            for (const auto& extension : extensionsToTry)
            {
                // A new name each time: nothing remembered about an earlier
                // file of the same name, size and time can apply to this one.
                const auto file = FuzzConsole::home().getChildFile ("input" + juce::String (++filesWritten) + extension);

                if (! file.replaceWithData (data, size))
                    continue;

                if (engine.loadChannelFile (0, file.getFullPathName(), -1))
                {
                    engine.playHead.position = 0.0;
                    startTransport (engine.playHead);
                    playBlocks (extension);

                    engine.playHead.position = 0.5 * (double) engine.fileSlots[0].lengthInSamples
                                               / juce::jmax (1.0, engine.fileSlots[0].sampleRate);
                    playBlocks (extension);

                    engine.playHead.playing = false;
                    playBlocks (extension);
                    engine.clearChannelFile (0);
                }

                file.deleteFile();
            }

            // Every input's files have names of their own: their verdicts
            // would only pile up.
            CompressedFileVerifier::instance().clearCache();
        }

        bool homeMade = ! FuzzConsole::home().getFullPathName().isEmpty();   // first: the engine is made inside it
        ConsoleProcessor engine;
        juce::StringArray extensionsToTry;
        juce::AudioBuffer<float> buffer { 2, blockSize };
        juce::MidiBuffer midi;
        juce::int64 filesWritten = 0;
    };

    Console& console()
    {
        // Made once and kept for the process: building the engine takes far
        // longer than one input.
        static auto* instance = new Console();
        return *instance;
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    console();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    console().run (data, size);
    return 0;
}
