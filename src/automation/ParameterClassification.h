#pragma once

#include <juce_core/juce_core.h>

/*  What automation reads from a parameter identifier alone: the strip it
    belongs to, its broad category and whether it is recorded and played as
    a switch. Identifiers are "ch<n>_...", "bus<n>_...", "aux<1|2>_...",
    "master_..."; a hosted plug-in parameter is its slot prefix plus "p<n>".
    Every test is case-sensitive. Pure functions, any thread.
*/

/** The broad kind of a parameter, reported in diagnostics events. */
enum class ParameterCategory : int
{
    Fader = 0,
    Mute = 1,
    Solo = 2,
    Pan = 3,
    Aux = 4,
    Eq = 5,
    Comp = 6,
    PreampTrim = 7,
    Route = 8,
    Insert = 9,
    Other = 10
};

/** Strip code of a recognised prefix whose number cannot be read. */
constexpr int unreadableStripCode = 65535;

/** The number between prefixLength and the next "_" (C atoi: leading
    digits, 0 for none), or -1 when there is no "_" after at least one
    character. */
int parseStripIndex (const juce::String& id, int prefixLength);

/** The characters from `start` up to `end` read as C atoi reads them
    (optional sign, leading digits, 0 for none), without allocating. */
int readLeadingInteger (const juce::String& id, int start, int end) noexcept;

/** Channel n gives n, bus n 100 + n, aux return "auxN" 50 + N, master 200;
    65535 for a known prefix with an unreadable number, -1 for none. */
int parseStripCode (const juce::String& id);

ParameterCategory parameterCategory (const juce::String& id);

/** True for controls recorded by touch and hold (faders, knobs, the preamp
    mode); false for the switch-like ones recorded as discrete changes. */
bool isContinuousParameter (const juce::String& id);

/** True when a new lane for id holds its value until the next point
    instead of interpolating: the switch-like controls and the preamp mode. */
bool isSteppedParameter (const juce::String& id);
