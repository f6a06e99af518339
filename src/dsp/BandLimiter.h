#pragma once

#include <cstdint>
#include <vector>

/*  The band limit of a rate that goes down, put before the Lagrange
    interpolation that converts the rate (which stays as it is): a
    linear-phase low-pass, a Kaiser-windowed sinc, that removes what the
    lower rate cannot carry and also gives the signal `factor` points per
    input frame, so that the interpolator works far below its own Nyquist,
    where its images of the audio lie more than 85 dB down.

    Relative to the output rate: flat within 0.001 dB up to 0.41 of it
    (18.08 kHz at 44.1 kHz, 19.68 kHz at 48 kHz), half (-6 dB) at 0.455 and
    at least 100 dB down from half of it on. Where the input rate is a whole
    multiple of the output rate the interpolator's images fall back onto
    the audio itself, and the limit keeps one point per frame: a plain
    low-pass.

    Point q of the band-limited signal stands at input frame q / factor:
    the limit delays nothing. Frames the caller does not have (before a
    file's start, after its end) are silence.

    design() allocates (a preparation, the message thread); points()
    neither allocates nor locks: any thread, the audio thread included.
*/
class BandLimiter
{
public:
    /** Designs the limit for a rate that goes down by `ratio` (input rate
        over output rate) in front of an interpolator of `lagrangePoints`
        points (6 or 5: the fewer, the higher the factor). Off (isOn()
        false) for a ratio that is not above 1. */
    void design (double ratio, int lagrangePoints);

    /** Switches the limit off. */
    void clear() noexcept;

    bool isOn() const noexcept { return factor > 0; }

    /** Points per input frame (1 while off). */
    int getFactor() const noexcept { return factor > 0 ? factor : 1; }

    /** Input frames either side that a point reads: point q reads frames
        floor (q / factor) - halfSpan to floor (q / factor) + halfSpan. */
    int getHalfSpan() const noexcept { return halfSpan; }

    /** The half span a limit designed for this ratio has (0 for a ratio
        not above 1), without designing it: for sizing buffers. */
    static int halfSpanFor (double ratio) noexcept;

    /** The factor a limit designed for this ratio and interpolator has. */
    static int factorFor (double ratio, int lagrangePoints) noexcept;

    /** Writes points firstPoint .. firstPoint + count - 1 to `out`.
        `frames` holds the input frames from frame `firstFrame` on, and must
        hold every frame these points read. */
    void points (const float* frames, int64_t firstFrame, int64_t firstPoint, int count, float* out) const noexcept;

    /** The first and one past the last input frame the points firstPoint ..
        firstPoint + count - 1 read. */
    int64_t firstFrameFor (int64_t firstPoint) const noexcept;
    int64_t endFrameFor (int64_t firstPoint, int count) const noexcept;

private:
    int factor = 0;
    int halfSpan = 0;
    int taps = 0;                       // 2 halfSpan + 1 per phase
    std::vector<float> coefficients;    // factor phases of `taps`, the first for frame k - halfSpan
};
