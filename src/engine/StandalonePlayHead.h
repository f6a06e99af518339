#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

/** The engine's own transport.

    Every field is an atomic that the user interface writes directly with a
    plain store (stop = `playing` false, seek = `position`, tempo = `bpm`,
    loop range = `looping`, `loopStart`, `loopEnd`); the audio thread
    advances it once per block with advanceTransport(). Playback starts only
    through startTransport(). No combination of fields is read or written
    consistently, with one exception: a seek always wins over the advance
    that was under way when it landed (see commitTransportAdvance()).

    Clients see time in seconds and samples, the tempo and the play state;
    no time signature, loop points or PPQ position are reported, and the
    transport cannot be controlled through the play head.
*/
class StandalonePlayHead : public juce::AudioPlayHead
{
public:
    std::atomic<bool> playing { false };         // the transport runs
    std::atomic<double> position { 0.0 };        // seconds
    std::atomic<double> sessionLength { 0.0 };   // seconds; 0 means no end
    std::atomic<bool> looping { false };         // the loop range is in force (when valid)
    std::atomic<double> loopStart { 0.0 };       // seconds
    std::atomic<double> loopEnd { 0.0 };         // seconds
    std::atomic<double> sampleRate { 44100.0 };  // Hz, to advance and to count samples
    std::atomic<double> bpm { 120.0 };           // tempo reported to plug-ins and automation

    static_assert (std::atomic<double>::is_always_lock_free, "the transport must be lock-free");

    /** A loop range shorter than this is ignored, even while `looping` is set. */
    static constexpr double minimumLoopSeconds = 0.01;

    /** Time in seconds, time in samples (truncated toward zero), tempo and
        play state; nothing else. Any thread. */
    juce::Optional<PositionInfo> getPosition() const override;

    bool isPlaying() const noexcept { return playing.load(); }
    double getTimeSeconds() const noexcept { return position.load(); }
    double getSessionLength() const noexcept { return sessionLength.load(); }

    /** True when `loopEnd` lies more than minimumLoopSeconds after `loopStart`. */
    bool hasValidLoopRange() const noexcept;
};

/** Starts playback: rewinds to 0 when the position is within 10 ms of the
    session end, or to the loop start when a valid loop is in force and the
    position is within 10 ms of its end; then sets `playing`. A seek that lands
    while it runs is kept. Any thread; never blocks. */
void startTransport (StandalonePlayHead& playHead) noexcept;

/** What one advance of the play head will do, worked out from one reading of
    its fields. */
struct TransportAdvance
{
    bool moves = false;         // false while stopped: nothing to commit
    double from = 0.0;          // the position that was read, in seconds
    double to = 0.0;            // the new position, in seconds
    bool stopsAtEnd = false;    // the session end was reached: playback stops at `to`
};

/** First half of advanceTransport(): reads the play head and computes the
    advance by numSamples at its sample rate (44100 Hz when that is not a
    positive number): a valid loop wraps to its start when the new position
    reaches the loop end (the overshoot is dropped), then the session end, when
    there is one, stops the transport exactly there. Writes nothing. */
TransportAdvance planTransportAdvance (const StandalonePlayHead& playHead, int numSamples) noexcept;

/** Second half of advanceTransport(): writes the planned position only if
    `position` still holds the value the plan read. When a seek landed in
    between, the seek is kept, playback does not stop at the session end, and
    the result is false. */
bool commitTransportAdvance (StandalonePlayHead& playHead, const TransportAdvance& advance) noexcept;

/** Moves a playing transport on by numSamples; nothing while stopped or for a
    count below 1. Called once per block by the block's thread (and by the
    offline render after each rendered block). Never blocks or allocates. */
void advanceTransport (StandalonePlayHead& playHead, int numSamples) noexcept;
