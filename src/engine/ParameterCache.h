#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

/** Raw-value handles of the 1170 strip parameters, bound by each
    preparation; the audio path reads parameters only through it.

    The records follow one another: 32 channels of 29 entries, 8 buses of 25,
    2 aux returns of 7, then the master's 28. An entry is null when the tree
    has no parameter of that id. */
struct ParameterCache
{
    static constexpr int channels = 32;
    static constexpr int buses = 8;
    static constexpr int auxReturns = 2;

    static constexpr int channelEntries = 29;
    static constexpr int busEntries = 25;
    static constexpr int auxEntries = 7;
    static constexpr int masterEntries = 28;

    static constexpr int channelsStart = 0;
    static constexpr int busesStart = channelsStart + channels * channelEntries;   // 928
    static constexpr int auxStart = busesStart + buses * busEntries;             // 1128
    static constexpr int masterStart = auxStart + auxReturns * auxEntries;            // 1142
    static constexpr int size = masterStart + masterEntries;                 // 1170

    /** Entries of a channel record; the insert bypasses follow from 21. */
    enum Channel
    {
        chInputTrimDb, chFader, chPan, chMute, chSolo, chAux1, chAux2, chAux1Pre, chAux2Pre,
        chAux1On, chAux2On, chPreampMode, chPreampTrim, chComp, chEqHpf, chEqLowFreq, chEqLowGain,
        chEqMidFreq, chEqMidGain, chEqHighFreq, chEqHighGain, chInsertBypass
    };

    /** Entries of a bus record; the insert bypasses follow from 21. */
    enum Bus
    {
        busFader, busMute, busSolo, busPanL, busPanR, busEqHpf, busEqLowFreq, busEqLowGain,
        busEqMidFreq, busEqMidGain, busEqHighFreq, busEqHighGain, busEqBypass, busCompBypass,
        busCompThreshold, busCompRatio, busCompAttack, busCompRelease, busCompMakeup, busCompMix,
        busCompScHpf, busInsertBypass
    };

    /** Entries of an aux-return record; the insert bypasses follow from 3. */
    enum Aux { auxFader, auxMute, auxPan, auxInsertBypass };

    /** Entries of the master record; the insert bypasses follow from 24. */
    enum Master
    {
        masterTrim, masterMute, masterPanL, masterPanR, masterEqHpf, masterEqLowFreq, masterEqLowGain,
        masterEqMidFreq, masterEqMidGain, masterEqHighFreq, masterEqHighGain, masterEqBypass,
        masterCompBypass, masterCompThreshold, masterCompDrive, masterCompAttack, masterCompRelease,
        masterCompMakeup, masterCompMix, masterCompScHpf, masterLimBypass, masterLimThreshold,
        masterLimCeiling, masterLimRelease, masterInsertBypass
    };

    std::atomic<float>* values[size] {};

    std::atomic<float>* channel (int c, int entry) const noexcept { return values[channelsStart + c * channelEntries + entry]; }
    std::atomic<float>* bus (int b, int entry) const noexcept     { return values[busesStart + b * busEntries + entry]; }
    /** `a` counts from 0 here (return 1 is a = 0). */
    std::atomic<float>* aux (int a, int entry) const noexcept     { return values[auxStart + a * auxEntries + entry]; }
    std::atomic<float>* master (int entry) const noexcept         { return values[masterStart + entry]; }

    /** The parameter id of every entry, in entry order. */
    static juce::String idOf (int index);
};

/** Fills every entry, in order, with the tree's raw-value handle for its id. */
void bindParameterCache (ParameterCache& cache, juce::AudioProcessorValueTreeState& tree);

/** *p, or 0 when p is null. */
inline float readParameterValue (const std::atomic<float>* p) noexcept
{
    return p != nullptr ? p->load (std::memory_order_relaxed) : 0.0f;
}

/** p is bound and its value is above 0.5. */
inline bool isParameterOn (const std::atomic<float>* p) noexcept
{
    return p != nullptr && p->load (std::memory_order_relaxed) > 0.5f;
}
