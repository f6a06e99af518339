#include "FuzzConsole.h"

/*  Fuzzes opening a session: each input is written as a ".zorv" file in a
    folder that also holds the short audio file the seed sessions name
    ("tone.wav", found there as a moved file), opened into the one console,
    which, when it took the session, then plays a few blocks at two places of the song, so that the
    files, inserts, automation and sections the session brought are run.
*/

namespace
{
    struct SessionConsole : FuzzConsole::Console
    {
        SessionConsole()
        {
            folder.createDirectory();
            juce::WavAudioFormat wav;
            auto file = folder.getChildFile ("tone.wav");
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                                  FuzzConsole::sampleRate, 2, 16, {}, 0));
            juce::AudioBuffer<float> tone (2, 2400);

            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < tone.getNumSamples(); ++i)
                    tone.setSample (ch, i, 0.25f * (float) std::sin (0.03 * (ch + 1) * i));

            if (writer != nullptr)
                writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
        }

        juce::File folder = FuzzConsole::home().getChildFile ("Sessions");
        juce::File session = folder.getChildFile ("fuzz.zorv");
    };
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    FuzzConsole::kept<SessionConsole>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto& c = FuzzConsole::kept<SessionConsole>();

    if (! c.session.replaceWithData (data, size))
        std::abort();

    // A refused session leaves the desk as it was, which has been played.
    if (! c.engine.loadSession (c.session))
        return 0;

    c.play (0.0, 2, "opening a session");
    c.play (0.6, 2, "opening a session");
    return 0;
}
