#pragma once

/** The "downsample" scenario: what converting 32 channel files to the
    desk's rate costs where the file's rate is the higher one (96 kHz, a
    whole multiple of the desk's 48 kHz, and 88.2 kHz, no whole multiple),
    in 256-sample blocks on one thread, each channel as its slot plays it:
    the frames the block reads copied out of the file's buffer, then
    converted. Side by side, block rounds in turn:

        downsample.<rate>_polyphase_us_per_block: the polyphase converter
            the channel files play through (PolyphaseDownsampler), one a
            channel as each slot has its own
        downsample.<rate>_former_us_per_block: the files' former way, the
            band limit the offline renders still use (BandLimiter) with
            the Lagrange interpolation after it, every band-limited point
            worked out
        downsample.<rate>_soxr_hq_us_per_block, _soxr_vhq_: libsoxr's
            converter at its high and very high qualities, one stream a
            channel (when the bench is built with libsoxr)
        downsample.<rate>_polyphase_vs_former, _polyphase_vs_soxr_hq: the
            ratios of the medians

    Each figure is the median over the rounds of a round's mean block. */
void runDownsampleScenario (double audioSeconds);
