#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** A stereo 24-bit WAV file of `seconds` that sounds like one part of a
    song: notes of a scale with an attack and a decay, harmonics, a bass
    line or chords, drum-like noise bursts on the beat, a stereo spread.
    Every index gives a different part (tempo, key, instrument, level);
    the same index always gives the same samples. */
juce::File writeMusicFile (const juce::File& folder, int index, double sampleRate, double seconds);
