#pragma once

#include <cstdint>

/** Component tolerances of one group bus, or of the master section. The
    constructed values are those of a neutral desk. */
struct BusCharacter
{
    double t0 = 1.0;      // EQ low-frequency scale; bus: compressor time scale
    double t1 = 1.0;      // EQ mid-frequency scale
    double t2 = 1.0;      // EQ high-frequency scale
    double t3 = 1.0;      // EQ gain scale; master: vari-mu and limiter time scales
    double t4 = 0.0;      // compressor / limiter threshold offset, summing drive
    double t5 = 0.0;      // colour bias
    double t6 = 0.0;      // input-stage bias
    double t7 = 1.0;      // master: summing-amplifier noise scale
    double t8 = 0.0004;   // drawn, not used by any stage
};

/** Component tolerances of one channel strip. */
struct ChannelCharacter
{
    double c0 = 0.0;      // opto compressor threshold offset
    double c1 = 0.0;      // opto compressor and channel EQ colour bias
};

/** A desk's 64-bit serial and the tolerances derived from it.

    The tolerances are a pure function of the serial: the same serial always
    gives the same desk. A constructed unit (serial 0, never derived) is the
    neutral desk; the callers that restore or apply a serial leave the unit
    alone for serial 0 ("none given"). Rolled and
    derived on the message thread only; the audio thread works on the copies
    the stages take when they are prepared or a unit is applied. */
struct ConsoleUnitCharacter
{
    uint64_t serial = 0;
    BusCharacter bus[8];
    BusCharacter master { 1.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0003 };
    ChannelCharacter channel[32];

    /** Draws a new random serial (never 0) and derives its tolerances. */
    void roll();

    /** Recomputes every tolerance from `serial`, drawing from the seeds for
        every serial, 0 included. */
    void derive() noexcept;

    /** Bus entry i, with i clamped to 0..7. */
    BusCharacter& getBus (int i) noexcept;
    const BusCharacter& getBus (int i) const noexcept;

    /** Channel entry i, with i clamped to 0..31. */
    ChannelCharacter& getChannel (int i) noexcept;
    const ChannelCharacter& getChannel (int i) const noexcept;
};
