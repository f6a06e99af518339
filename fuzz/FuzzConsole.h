#pragma once

#include "console/ConsoleProcessor.h"
#include "platform/Platform.h"
#include "support/InProcessPlugin.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

/*  What every fuzz target shares: a temporary home for the process, one
    console engine built once and kept, an in-process plug-in format whose
    instances have parameters and keep their state (so that a reader's insert
    parts reach a live plug-in without loading a binary), and the blocks that
    play the console after an input was read, with the check that the master
    stays finite (a sample that is not finite ends the process, a finding).

    A target is one small file: it includes this header, makes its
    FuzzConsole in LLVMFuzzerInitialize and hands each input to its reader.
*/
namespace FuzzConsole
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 128;
    constexpr int inputChannels = 8;

    /** Everything the console writes (settings, reports, what it remembers
        of files) goes below a temporary folder, never into the user's home.
        Removed at exit. */
    inline juce::File& home()
    {
        static juce::File made = []
        {
            char pattern[] = "/tmp/zorv-fuzz-XXXXXX";
            juce::File folder;

            if (auto* created = ::mkdtemp (pattern))
                folder = juce::File (juce::String (created));

            ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
            ::setenv ("XDG_CONFIG_HOME", folder.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
            Platform::setFolderRootForTesting (folder);

            // The engine's timers need a message manager; no loop runs.
            juce::MessageManager::getInstance();
            return folder;
        }();

        static const bool removeAtExit = []
        {
            std::atexit ([] { home().deleteRecursively(); });
            return true;
        }();

        juce::ignoreUnused (removeAtExit);
        return made;
    }

    //==============================================================================
    struct Console
    {
        Console()
        {
            engine.getAudioFileFormats().registerBasicFormats();
            engine.setStandaloneHost (true);
            engine.setPlayHead (&engine.getTransport());
            engine.prepareToPlay (sampleRate, blockSize);
            engine.getTransport().sampleRate = sampleRate;

            // The in-process plug-in is known, as a scan would have found it:
            // a restored insert naming it is loaded for real.
            InProcessPlugin::addTo (engine);
        }

        /** Plays `blocks` blocks from `seconds` with a tone on the first
            channels; aborts on a master sample that is not finite. */
        void play (double seconds, int blocks, const char* what)
        {
            engine.getTransport().position = seconds;
            startTransport (engine.getTransport());

            for (int b = 0; b < blocks; ++b)
            {
                buffer.clear();

                for (int ch = 0; ch < 4; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, 0.25f * std::sin ((double) (samplesSent + i) * (0.05 + 0.01 * ch)));

                samplesSent += blockSize;
                engine.processBlock (buffer, midi);
                checkMaster (what, b);
            }

            engine.getTransport().playing = false;
        }

        void checkMaster (const char* what, int block)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < blockSize; ++i)
                {
                    if (! std::isfinite (buffer.getSample (ch, i)))
                    {
                        std::fprintf (stderr, "non-finite master sample after %s (block %d, channel %d, sample %d)\n",
                                      what, block, ch, i);
                        std::abort();
                    }
                }
            }
        }

        bool homeMade = ! home().getFullPathName().isEmpty();   // first: the engine is made inside it
        ConsoleProcessor engine;
        juce::AudioBuffer<float> buffer { inputChannels, blockSize };
        juce::MidiBuffer midi;
        juce::int64 samplesSent = 0;
    };

    /** The one instance of T a target keeps for its whole process: building
        a console takes far longer than one input. */
    template <typename T>
    T& kept()
    {
        static auto* instance = new T();
        return *instance;
    }
}
