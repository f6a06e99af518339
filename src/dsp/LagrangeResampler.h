#pragma once

/*  Six-point Lagrange interpolation of a span of frames at a steady rate
    ratio: the resampler of the channel files.

    Output sample i falls at x = ratio x i + frac frames after the frame
    `startOffset` of the span; with k the frame at or before it and
    d = x - (x truncated) in single precision, its value is

        w0 f[k-2] + w1 f[k-1] + w2 f[k] + w3 f[k+1] + w4 f[k+2] + w5 f[k+3]

    (an index below 0 reads frame 0), summed in that order, with the
    weights

        w0 = -(d+1) d (d-1) (d-2) (d-3) / 120    w3 =  (d+2) (d+1) d (d-2) (d-3) / 12
        w1 =  (d+2) d (d-1) (d-2) (d-3) / 24     w4 = -(d+2) (d+1) d (d-1) (d-3) / 24
        w2 = -(d+2) (d+1) (d-1) (d-2) (d-3) / 12 w5 =  (d+2) (d+1) d (d-1) (d-2) / 120

    all in single precision, products from the left. Several channels are
    interpolated alike, their values added one channel after the other and
    the sum divided by `divisor`.

    Several outputs run side by side in SIMD lanes where the processor has
    AVX2 (eight) or AVX-512 (sixteen; FastMathBlock::laneWidth()), without
    fused multiply-adds: the bits are the same as one output at a time. No allocation: any thread,
    the audio thread included.
*/
namespace LagrangeResampler
{
    /** Writes destination[0 .. numSamples - 1] from `numChannels` spans of
        `spanFrames` frames each, until an output's k + 3 would reach the
        end of the span. Returns how many it wrote (numSamples, or fewer at
        the span's end; the rest of destination is left alone). ratio > 0,
        frac >= 0, startOffset >= 0. */
    int resample (const float* const* channels, int numChannels, float divisor, int spanFrames,
                  int startOffset, double frac, double ratio, float* destination, int numSamples) noexcept;
}
