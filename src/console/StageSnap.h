#pragma once

#include "dsp/DspBuildingBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>

/*  Puts a smoother or a ramp at rest on a value for a new preparation: its
    time set for the rate, no glide left. Never on the audio thread's block
    path (a preparation holds the audio).
*/
namespace StageSnap
{
    inline void snap (juce::SmoothedValue<float>& smoother, double rate, double seconds, float value) noexcept
    {
        smoother.reset (rate, seconds);
        smoother.setCurrentAndTargetValue (value);
    }

    inline void snap (LinearRamp& ramp, double rate, double milliseconds, double value) noexcept
    {
        ramp.setRampTime (rate, milliseconds);
        ramp.setTarget (value);
        ramp.current = ramp.target;
        ramp.countdown = 0;
        ramp.step = 0.0;
    }

    /** Ends a ramp's glide where it was going. */
    inline void settle (LinearRamp& ramp) noexcept
    {
        ramp.current = ramp.target;
        ramp.countdown = 0;
    }
}
