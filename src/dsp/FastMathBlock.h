#pragma once

/*  FastMath's functions over whole arrays: y[i] = f (x[i]) for i < n, with
    results bit for bit those of FastMath's scalar functions (and so of the
    library's for every special value), but several samples at a time in
    SIMD lanes. A stage whose per-sample chain leaves the transcendental part
    outside its recursion works out the arguments for the block first, calls
    one of these, then runs its recursion over the results.

    On processors with AVX-512 the lanes are eight doubles wide, with AVX2
    four; the choice is made once, at run time, so the binary runs on every
    x86-64, where the baseline (whose two-wide lanes would be slower than
    the scalar functions) runs the scalar functions in a loop. No fused
    multiply-add is used: that is what keeps the lanes equal to the scalar
    functions.

    x and y may be the same array (in-place) but must not otherwise overlap.
    Pure functions of their input, no allocation: any thread, the audio
    thread included.
*/
namespace FastMathBlock
{
    void exp (const double* x, double* y, int n) noexcept;
    void log (const double* x, double* y, int n) noexcept;
    void log10 (const double* x, double* y, int n) noexcept;
    void log1p (const double* x, double* y, int n) noexcept;
    void tanh (const double* x, double* y, int n) noexcept;

    /** True when lanes of four doubles or more are in use (a loop with an
        AVX2 twin takes it then). */
    bool usesWideLanes() noexcept;

    /** The width of the lanes in use: 8 (AVX-512), 4 (AVX2) or 1 (the
        scalar functions in a loop). */
    int laneWidth() noexcept;

    /** Tests run both paths: false forces the baseline, true restores the
        run-time choice. */
    void allowWideLanesForTesting (bool allowed) noexcept;

    /** Tests run every width the processor has: the lanes used are the
        widest the processor has up to `widest` (1 forces the baseline, 4 at
        most AVX2, 8 restores the run-time choice). */
    void limitLaneWidthForTesting (int widest) noexcept;
}
