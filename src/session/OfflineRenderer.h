#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include "dsp/BandLimiter.h"

#include <cstdint>
#include <memory>

/*  The pieces of an offline render that do not need the engine: what is
    rendered and how it is written, the dither, the resampler that turns the
    engine's blocks into the file's rate, and the batched writer. The render
    loop itself is ConsoleProcessor::renderToFile (ConsoleProcessorRender.cpp).
*/

/** Which signal a render takes: a channel's direct out (index 0..31), a
    bus out (index 0..7) or the master out (index ignored). */
enum class RenderTarget : int
{
    DirectOut = 0,
    BusOut = 1,
    MasterOut = 2
};

/** The file a render writes: 0 "WAV 16-bit", 1 "WAV 24-bit", 2 "WAV 32-bit
    float", 3 "AIFF 24-bit", 4 "FLAC 24-bit"; any other index writes a 24-bit
    WAV. sampleRate is the rate picked by the user; 0 means the device's. */
struct RenderFormat
{
    int formatIndex = 1;
    double sampleRate = 0.0;
};

/** 16 for index 0, 32 for index 2, 24 for every other index. */
int renderBitDepth (const RenderFormat& format) noexcept;

/** ".aiff" for index 3, ".flac" for index 4, ".wav" otherwise. */
juce::String renderFileExtension (const RenderFormat& format);

/** "Direct Out (Ch n)", "Bus Out (Bus n)" or "Master Out" (1-based numbers). */
juce::String renderTargetLabel (RenderTarget target, int index);

/** "Ch<n>_DirectOut", "Bus<n>_BusOut" or "MasterOut" (1-based numbers). */
juce::String renderDefaultFileName (RenderTarget target, int index);

/** Makes the writer of a render's format on the stream: 2 channels at the
    rate, the format's bits, no metadata, quality 0. Takes the stream only
    when it returns a writer. */
std::unique_ptr<juce::AudioFormatWriter> createRenderWriter (const RenderFormat& format, juce::OutputStream* stream,
                                                             double sampleRate);

//==============================================================================
/** The generator of the render's dither: the 48-bit linear congruential
    generator of POSIX drand48 (a = 0x5DEECE66D, c = 11), each draw the upper
    32 bits of the new state scaled to [0, 1) and kept at most 0.9999999.
    A render starts it at 12345, so the same render always dithers alike. */
class RenderDitherGenerator
{
public:
    static constexpr std::uint64_t renderSeed = 12345;

    explicit RenderDitherGenerator (std::uint64_t seed = renderSeed) noexcept : state (seed & mask) {}

    float next() noexcept;

    std::uint64_t getState() const noexcept { return state; }

private:
    static constexpr std::uint64_t mask = (std::uint64_t (1) << 48) - 1;
    std::uint64_t state;
};

//==============================================================================
/** Follows the engine's rate to the file's rate with one Lagrange
    interpolator per channel. Whatever input a call cannot use yet (the
    interpolator needs the next samples to produce its next output) waits
    for the next call, so block boundaries never drop a sample or read a
    made-up one; only finish() reads silence past the end of the audio.

    Where the file's rate is lower, the interpolators take the engine's
    signal band-limited to what that rate carries (a BandLimiter, at several
    points per engine sample), so that nothing above it, and none of the
    interpolation's own images, folds back into the audio. The
    interpolators' own delay (two of their input samples) is taken off:
    they take their first two inputs before their first output, so that
    output sample j stands at engine sample j x ratio, as it does at the
    engine's own rate, whatever the file's rate. Sized by prepare; no
    allocation afterwards. */
class RenderResampler
{
public:
    /** ratio = engine rate / file rate; maxInputPerCall = the engine block. */
    void prepare (double ratio, int maxInputPerCall);

    /** Takes numInput samples of both channels and appends to `output` at
        outputStart as many samples as the input so far supports, at most
        maxOutput. Returns how many were written. */
    int process (const float* const* input, int numInput, juce::AudioBuffer<float>& output, int outputStart,
                 int maxOutput) noexcept;

    /** Produces exactly `count` more samples from what is waiting, with
        silence after it: the end of the file. */
    void finish (juce::AudioBuffer<float>& output, int outputStart, int count) noexcept;

    /** Output samples the next `numInput` input samples can give at most. */
    int capacityFor (int numInput) const noexcept;

    /** The band limit in front of the interpolators (off unless the rate goes down). */
    const BandLimiter& getBandLimit() const noexcept { return bandLimit; }

private:
    /** How many outputs `available` waiting samples support, and how many
        of them producing that many consumes. */
    int outputsSupported (int available, int maxOutput, int& consumed, double& positionAfter) const noexcept;

    /** Appends numInput engine samples to the waiting samples, through the
        band limit when it is on. */
    void take (const float* const* input, int numInput) noexcept;

    /** Appends the band-limited points the frames so far give. */
    void takeBandLimitedPoints() noexcept;

    /** Feeds the interpolators what they still need before their first
        output, from the waiting samples, producing nothing. */
    void takeLatency() noexcept;

    double ratio = 1.0;      // the interpolators' step: waiting samples per output
    double position = 1.0;   // mirrors the interpolators' read position
    juce::LagrangeInterpolator interpolators[2];
    juce::AudioBuffer<float> waiting;
    int numWaiting = 0;

    BandLimiter bandLimit;
    juce::AudioBuffer<float> frames;   // engine samples from frame `framesStart` on, for the band limit
    juce::int64 framesStart = 0;
    int numFrames = 0;
    juce::int64 nextPoint = 0;         // the band-limited point the interpolators take next
    bool tailTaken = false;            // finish() has taken the points after the last frame
    int latencyLeft = 0;               // inputs the interpolators take before their first output
};

//==============================================================================
/** The render's output batch: samples collect in outputBuffer and go to the
    writer, dithered for integer formats, in runs of at least the flush size. */
struct RenderFlushContext
{
    int pendingSamples = 0;
    bool ditherOn = false;
    int numChannels = 2;
    juce::AudioBuffer<float> outputBuffer;
    RenderDitherGenerator dither;
    float ditherAmplitude = 0.0f;
    juce::AudioFormatWriter* writer = nullptr;

    /** Dithers and writes the pending samples (channel 0's in order, then
        channel 1's, two draws each: (u1 - u2) x amplitude, triangular
        dither of at most one step each way). False when the writer failed;
        the pending samples are gone either way. */
    bool flush();
};

//==============================================================================
/** Where the time of the last render went, in seconds of the clock: the
    engine's blocks (with the per-block routing and hook), taking the capture
    and resampling it, and writing (dither, encoding, the file itself, its
    closing and check). */
struct RenderStatistics
{
    double engineSeconds = 0.0;
    double resampleSeconds = 0.0;
    double writeSeconds = 0.0;
    double totalSeconds = 0.0;
    double renderedSeconds = 0.0;   // audio rendered
    juce::int64 outputSamples = 0;   // per channel, in the file
    int threads = 1;                 // the engine's blocks ran on this many threads
    double helperCpuSeconds = 0.0;   // processor time of the threads beside the render's own
    int overlappedBlocks = 0;        // blocks whose buses and tail ran beside later blocks' channels
    juce::String failureText;        // why the render returned false, in words for the user; empty otherwise
};
