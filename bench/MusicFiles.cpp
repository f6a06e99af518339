/*
 * Renders one synthetic song part into a stereo buffer and writes it as a 24-bit WAV file named
 * after the index plus one. The index seeds the note choices and sets the part's role, tempo,
 * harmonic count, level, stereo width and key, so one index always yields the same samples. Notes
 * are laid one after another, each ringing half a note into the next. A delayed copy of the left
 * channel is then added to the right before the file is written.
 */
#include "MusicFiles.h"

#include <cmath>
#include <memory>

namespace
{
    constexpr int scale[] = { 0, 2, 3, 5, 7, 8, 10, 12 };   // a minor scale over an octave

    double noteHz (int semitonesFromA2) noexcept
    {
        // 110 Hz is taken as A2, so 12 semitones gives 220 Hz and 24 gives 440 Hz.
        return 110.0 * std::pow (2.0, semitonesFromA2 / 12.0);
    }
}

juce::File writeMusicFile (const juce::File& folder, int index, double sampleRate, double seconds)
{
    const auto file = folder.getChildFile ("part" + juce::String (index + 1) + ".wav");
    const int frames = (int) (sampleRate * seconds);
    juce::AudioBuffer<float> data (2, frames);
    data.clear();
    // The seed depends only on the index, which is what makes every file repeatable.
    juce::Random random (1000 + index);

    // Each part: its own role, register, tempo and width.
    const int role = index % 4;                                   // 0 bass, 1 chords, 2 lead, 3 drums
    const int octave = role == 0 ? 0 : role == 1 ? 12 : 24;
    // Tempo runs from 96 to 120 beats a minute in steps of 4; index 3 gives 108, a beat of about
    // 0.556 s, and lead notes get half of that.
    const double beatSeconds = 60.0 / (96.0 + 4.0 * (index % 7));
    const double noteSeconds = beatSeconds * (role == 2 ? 0.5 : 1.0);
    const int harmonics = 2 + index % 5;
    const float level = 0.12f + 0.02f * (float) (index % 5);
    const float width = 0.15f + 0.05f * (float) (index % 4);
    const int key = index % 12;

    // The extra note covers the leftover tail; the loop stops once a note would start at or past
    // the end.
    const int notes = (int) (seconds / noteSeconds) + 1;
    const auto twoPi = juce::MathConstants<double>::twoPi;

    for (int n = 0; n < notes; ++n)
    {
        const int start = (int) (n * noteSeconds * sampleRate);
        // A note lasts 1.5 note lengths, cut short at the buffer's end.
        const int length = juce::jmin (frames - start, (int) (noteSeconds * sampleRate * 1.5));

        if (length <= 0)
            break;

        const int degree = random.nextInt (8);
        const int voices = role == 1 ? 3 : 1;
        const double velocity = 0.6 + 0.4 * random.nextDouble();

        for (int v = 0; v < voices; ++v)
        {
            // Chord voices stack every other scale degree, and going past the eighth degree adds
            // an octave: degree 6, voice 2 gives scale[2] = 3, plus 12, so 15 semitones.
            const auto hz = noteHz (key + octave + scale[(degree + 2 * v) % 8] + (degree + 2 * v >= 8 ? 12 : 0));

            for (int i = 0; i < length; ++i)
            {
                const double t = i / sampleRate;
                // The attack reaches about 63% in 5 ms (rate 200/s); the decay rate is 3/s for
                // bass and 5/s for the other parts.
                const double envelope = velocity * (1.0 - std::exp (-t * 200.0)) * std::exp (-t * (role == 0 ? 3.0 : 5.0));
                double s = 0.0;

                if (role == 3)
                {
                    // A drum hit is decaying noise plus a sine whose phase rate starts at twice 55
                    // Hz and settles to 55 Hz.
                    s = (random.nextDouble() * 2.0 - 1.0) * std::exp (-t * 30.0)
                      + std::sin (twoPi * 55.0 * t * (1.0 + std::exp (-t * 40.0))) * std::exp (-t * 12.0);
                }
                else
                {
                    for (int h = 1; h <= harmonics; ++h)
                        s += std::sin (twoPi * hz * h * t + 0.3 * h) / (double) (h * h);
                }

                const auto x = (float) (s * envelope) * level;
                // Voices 0, 1 and 2 pan to -0.33, 0 and 0.33; single-voice parts always sit at
                // -0.33.
                const float pan = (float) v / 3.0f - 0.33f;
                data.addSample (0, start + i, x * (1.0f + width * (pan - 0.2f)));
                data.addSample (1, start + i, x * (1.0f - width * (pan - 0.2f)));
            }
        }
    }

    // A little room: a short decaying echo on the far side.
    const int echo = (int) (sampleRate * (0.011 + 0.002 * (index % 5)));

    // Only the left channel is read here, so the added echo never feeds back into itself.
    for (int i = frames - 1; i >= echo; --i)
        data.addSample (1, i, 0.25f * data.getSample (0, i - echo));

    // A JUCE FileOutputStream appends to an existing file, so an old file is removed first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                          sampleRate, 2, 24, {}, 0));
    writer->writeFromAudioSampleBuffer (data, 0, frames);
    return file;
}
