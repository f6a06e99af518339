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

    Relative to the output rate: flat within 0.001 dB up to 0.41 of it
    (18.08 kHz at 44.1 kHz, 19.68 kHz at 48 kHz), half (-6 dB) at 0.455 and
    more than 100 dB down from half of it on, so that nothing above what
    the output carries folds back into it.

    An output stands exactly at its instant: the filter delays nothing, and
    a file plays in time whatever the rates. Each output is worked out from
    its absolute position alone, with no state carried from one call to
    the next: a locate, a loop or a render started anywhere gives the
    samples a straight play-through gives there.

    Outputs are summed in sixteen partial sums folded in a fixed order and
    without fused multiply-adds, so every lane width (baseline, AVX2,
    AVX-512) gives the same bits.

    design() allocates (a preparation, off the audio thread; converters of
    the same ratio share one table); process() neither allocates nor locks:
    any thread, the audio thread included.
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
        floor (x) - getFramesBefore() + getTaps() - 1 (0 while off). */
    int getFramesBefore() const noexcept;

    /** Frames an output reads (0 while off). */
    int getTaps() const noexcept;

    /** getFramesBefore() of a filter designed for this ratio (0 for a ratio
        not above 1), without designing it: for sizing buffers. */
    static int framesBeforeFor (double ratio) noexcept;

    /** getTaps() of a filter designed for this ratio (0 for a ratio not above 1). */
    static int tapsFor (double ratio) noexcept;

    /** Writes out[0 .. numSamples - 1]: output i at the input instant
        position + ratio x i (in frames of the input, fractional), ratio
        being the one the filter was designed for. `frames` holds the input
        from frame `firstFrame` on, and must hold every frame those outputs
        read (see getFramesBefore()). */
    void process (const float* frames, int64_t firstFrame, double position, float* out, int numSamples) const noexcept;

    struct Kernel;

private:
    std::shared_ptr<const Kernel> kernel;
};
