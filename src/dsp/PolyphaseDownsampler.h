#pragma once

#include <cstdint>
#include <memory>

/*  The conversion of a rate that goes down: a linear-phase low-pass (a
    Kaiser-windowed sinc) evaluated only at the output instants, so that
    each output costs one pass over the frames around it, however far the
    instant falls between two frames.

    The filter is kept as a table of its taps at 256 evenly spaced
    fractions of a frame; an instant between two of them takes the taps of
    both, weighted by how near it lies to each. What the linear blend of the
    taps leaves behind lies more than 100 dB under the audio.

    Where the ratio is a fraction L / M of small terms (147 / 80 from
    88.2 kHz to 48 kHz, 320 / 147 from 96 kHz to 44.1 kHz), the outputs of a
    call fall at only M fractions of a frame, offset from the frame by the
    same amount however far they run. The taps of those M fractions are
    blended once, into a table, and every output then takes a single pass
    over its frames. The converters of a ratio share a few such tables, one
    for each offset in use (the channels playing one place all use one); a
    table is built when a call's outputs fall at an offset none holds (after
    a locate, say). For this the instants are taken to the nearest of steps
    no longer than 2^-17 of a frame (at most 0.05 ns off at 88.2 kHz): no
    timing the output can show.

    Relative to the output rate: flat within 0.001 dB up to 0.41 of it
    (18.08 kHz at 44.1 kHz, 19.68 kHz at 48 kHz), half (-6 dB) at 0.455 and
    more than 100 dB down from half of it on, so that nothing above what
    the output carries folds back into it.

    An output stands at its instant: the filter delays nothing, and a file
    plays in time whatever the rates. Each output is worked out from its
    absolute position alone (the table of a ratio's fractions only saves
    work): a locate, a loop or a render started anywhere gives the samples
    a straight play-through gives there.

    Outputs are summed in sixteen partial sums folded in a fixed order and
    without fused multiply-adds, so every lane width (baseline, AVX2,
    AVX-512) gives the same bits.

    design() allocates (a preparation, off the audio thread; converters of
    the same ratio share their tables); process() neither allocates nor
    locks, and takes a table of fractions without waiting for any other
    call (a call that finds none free blends the same taps output by
    output): any thread, the audio thread included.
*/
class PolyphaseDownsampler
{
public:
    /** Designs the filter for a rate that goes down by `ratio` (input rate
        over output rate). Off (isOn() false) for a ratio that is not above
        1. Allocates, or takes the table another converter designed for the
        same ratio. */
    void design (double ratio);

    /** Switches the filter off. */
    void clear() noexcept;

    bool isOn() const noexcept { return kernel != nullptr; }

    /** The ratio the filter was designed for (0 while off). */
    double getRatio() const noexcept;

    /** Frames an output reads before the frame at or before its instant:
        an output at x reads frames floor (x) - getFramesBefore() to
        floor (x) - getFramesBefore() + getTaps() - 1 (0 while off). Where
        an instant lies within 2^-17 of a frame below a frame, that frame
        may be taken for floor (x): framesReadBy() gives a call's span. */
    int getFramesBefore() const noexcept;

    /** Frames an output reads (0 while off). */
    int getTaps() const noexcept;

    /** getFramesBefore() of a filter designed for this ratio (0 for a ratio
        not above 1), without designing it: for sizing buffers. */
    static int framesBeforeFor (double ratio) noexcept;

    /** getTaps() of a filter designed for this ratio (0 for a ratio not above 1). */
    static int tapsFor (double ratio) noexcept;

    /** The frames [first, end) that process() reads for these outputs. */
    struct Span
    {
        int64_t first = 0, end = 0;
    };

    Span framesReadBy (double position, int numSamples) const noexcept;

    /** Writes out[0 .. numSamples - 1]: output i at the input instant
        position + ratio x i (in frames of the input, fractional), ratio
        being the one the filter was designed for. `frames` holds the input
        from frame `firstFrame` on, and must hold every frame those outputs
        read (framesReadBy (position, numSamples)). */
    void process (const float* frames, int64_t firstFrame, double position, float* out, int numSamples) const noexcept;

    struct Kernel;

private:
    std::shared_ptr<const Kernel> kernel;
};
