#pragma once

#include "dsp/ConsoleEq.h"
#include "dsp/ConsoleUnitCharacter.h"
#include "dsp/DspBuildingBlocks.h"
#include "dsp/VcaCompressor.h"
#include "engine/ParameterCache.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

struct ConsoleModel;

/** The order in which the buses run: every bus before the buses it feeds;
    buses on or behind a route cycle follow in ascending order. */
void computeBusOrder (const ConsoleModel& model, int order[8]);

/** computeBusOrder from each bus's routes to the other buses (bit k: bus k). */
void computeBusOrder (const int busRouteMasks[8], int order[8]);

/** The dual pan of a stereo strip: the left input goes to the angle of
    its own pan position and the right input to its own, each interpolated
    linearly over the block from its start to its end position (-100 is
    hard left, +100 hard right). */
void applyDualPan (juce::AudioBuffer<float>& buffer, int numSamples, float panLStart, float panLEnd,
                   float panRStart, float panREnd) noexcept;

/** The eight group buses: each one's work buffer (the sum of the channels
    and buses routed to it), input stage, EQ, compressor, mute gate, fader,
    dual pan and routes on to the later buses and the master; the solo state
    the buses' solo switches spread along their routes.

    A block runs the buses in waves along their order: a wave ends before
    the first bus that one of its buses feeds, so within a wave every bus's
    input is whole and the wave's stages run side by side. The engine runs
    each wave in these steps, with the bus's inserts and its check for
    non-finite audio between them:

        buses.updateSolos (soloSwitches, routeMasks, downstream);   // once, as the block starts
        BusSection::forEachWave (routeMasks, [&] (const int* wave, int size)
        {
            live buses: those of the wave for which buses.startBus (...) is true
            buses.runStages (live, numLive, buffers, n, cache, attack, release);   // in groups, on helpers
            for each live bus b:
                ... bus b's inserts ...
                buses.runFaderAndPan (b, buffer, n, panL, panR);
                ... the meters, a render's tap, the tape ...
                buses.runRoutes (b, buffer, n, toMaster, busMask, buffers, master);
        });

    The steps work on the buffers they are given (the block's own, which a
    pipelined render takes from its slot), never on the work buffers.
    Audio thread, except the preparations and setRouteOverride. */
class BusSection
{
public:
    static constexpr int numBuses = 8;

    /** Sizes the work buffers for blocks of up to `blockSize` samples and
        brings the buses to rest: envelopes cleared, faders timed at 5 ms,
        pans hard left and right. Allocates; no block may run. */
    void prepare (double sampleRate, int blockSize);

    /** The stages a desk's tolerances shape, prepared again for the rate
        (their state cleared): the input stages' DC blockers and bias, the
        EQs and the compressors. Allocates; no block may run. */
    void prepareStages (double sampleRate, int blockSize, const ConsoleUnitCharacter& unit);

    /** Bus `b`'s mute gate (10 ms) and routes (20 ms) timed for the rate and
        at rest where its switches are: shut when `muted`, each route open
        where `routeWord` names it (bit 0 the master, bit k + 1 bus k; its
        own bit ignored). No route override. No block may run. */
    void snapSwitches (int b, double sampleRate, bool muted, int routeWord) noexcept;

    /** The stages' tolerances from a new desk. */
    void applyUnitCharacter (const ConsoleUnitCharacter& unit) noexcept;

    /** Bus `b`'s input stage, EQ and compressor at rest (after a block that
        held a non-finite sample). */
    void resetStages (int b) noexcept;

    /** Every bus's envelope, EQ and compressor cleared and its fader where
        it was going (the console's reset). */
    void settle() noexcept;

    //==============================================================================
    /** Works out which buses a solo keeps open this block, from each bus's
        solo switch and its routes to the other buses (bit k: bus k):
        `downstream` the soloed buses and every bus they feed, and (kept for
        soloInEffect) the soloed buses and every bus that feeds one. With no
        bus soloed both are all false. */
    void updateSolos (const bool soloSwitches[numBuses], const int routeMasks[numBuses],
                      bool downstream[numBuses]) noexcept;

    /** A solo is in effect on bus `b`: it is soloed, or feeds a soloed bus.
        A channel routed to it is heard under a bus solo. */
    bool soloInEffect (int b) const noexcept { return solos[b]; }

    /** Runs runWave (buses, count) for each wave along the buses' order. */
    template <typename RunWave>
    static void forEachWave (const int routeMasks[numBuses], RunWave&& runWave) noexcept
    {
        int order[numBuses];
        computeBusOrder (routeMasks, order);

        for (int first = 0; first < numBuses;)
        {
            int wave[numBuses];
            const int size = nextWave (order, first, routeMasks, wave);
            runWave (static_cast<const int*> (wave), size);
            first += size;
        }
    }

    /** The wave that starts at `order[first]`, into `wave`; its size. */
    static int nextWave (const int order[numBuses], int first, const int routeMasks[numBuses],
                         int wave[numBuses]) noexcept;

    /** Bus `b`'s mute gate and fader for the block: `open` when neither its
        mute nor a solo elsewhere shuts it. True when its stages run: always
        when `runAnyway` (a plug-in on it, or the quiet block that brings the
        desk to rest), else while its gate is open and `bus` holds a signal.
        A bus that does not run moves its fader on and its compressor's
        meter to rest. */
    bool startBus (int b, const juce::AudioBuffer<float>& bus, int numSamples, bool open, float faderDb,
                   bool runAnyway) noexcept;

    /** The input stages, EQs and compressors of `count` buses side by side
        (a wave's, or a share of one), each bit for bit as it would run
        alone, over the first `numSamples` samples of their buffers
        (`buffers[b]` bus b's). */
    void runStages (const int* buses, int count, juce::AudioBuffer<float>* buffers, int numSamples,
                    const ParameterCache& cache, double attackCoeff, double releaseCoeff) noexcept;

    /** Bus `b`'s mute gate, fader and dual pan (each side's pan position). */
    void runFaderAndPan (int b, juce::AudioBuffer<float>& bus, int numSamples, float panL, float panR) noexcept;

    /** Adds bus `b` into the buses of `busMask` (bit k: bus k; its own bit
        ignored) and into `master` when `toMaster`, each route gliding open
        or shut over 20 ms. */
    void runRoutes (int b, const juce::AudioBuffer<float>& bus, int numSamples, bool toMaster, int busMask,
                    juce::AudioBuffer<float>* buffers, juce::AudioBuffer<float>& master) noexcept;

    //==============================================================================
    /** Routing automation's word for bus `b` (bit 0 the master, bit k + 1
        bus k), or -1 while it drives no route: written by the thread that
        applies automation, read by the blocks. */
    void setRouteOverride (int b, int word) noexcept { routeOverride[b].store (word); }
    int routeOverrideOf (int b) const noexcept { return routeOverride[b].load (std::memory_order_relaxed); }

    /** Bus `b`'s work buffer (two channels, sized by the preparation). */
    juce::AudioBuffer<float>& buffer (int b) noexcept { return busBuffers[b]; }
    const juce::AudioBuffer<float>& buffer (int b) const noexcept { return busBuffers[b]; }

    /** All eight work buffers, as the block's context hands them to its stages. */
    juce::AudioBuffer<float>* buffers() noexcept { return busBuffers; }

    /** Bus `b`'s compressor's deepest gain change in the last block it ran. */
    float compressorGainReductionDb (int b) const noexcept { return compressors[b].gainReductionDb; }

    /** What a bus's stages stand at after the last block. */
    struct Readings
    {
        float muteGain = 1.0f;              // where its mute gate stands
        float muteTarget = 1.0f;            // where it goes: 0 muted, or shut by a solo elsewhere
        float routeGain[numBuses + 1] {};   // each route's gain: buses 1-8, then the master
        int routeOverride = -1;
        bool soloInEffect = false;
        double inputEnvelope = 0.0;
        double inputBias = 0.0;
        float compressorGainReductionDb = 0.0f;
        double compressorThresholdOffsetDb = 0.0;
        double faderGain = 0.0;             // where its fader ramp stands
        int faderRampSteps = 0;             // samples a fader move takes
        float panL = -100.0f, panR = 100.0f;
    };

    Readings readings (int b) const noexcept;

private:
    friend struct ConsoleProbe;   // the tests' way to put a fault into a stage

    juce::AudioBuffer<float> busBuffers[numBuses];

    double inputEnvelope[numBuses] {};
    DcBlocker dcBlockers[numBuses][2];
    double inputBias[numBuses] {};
    ConsoleEq eqs[numBuses];
    VcaCompressor compressors[numBuses];

    juce::SmoothedValue<float> muteGain[numBuses];
    float openGains[numBuses][2] {};   // each bus's mute gain over the block, from its start to its end
    LinearRamp faderRamp[numBuses];
    juce::SmoothedValue<float> panL[numBuses], panR[numBuses];
    juce::SmoothedValue<float> routeGain[numBuses][numBuses + 1];
    std::atomic<int> routeOverride[numBuses] { -1, -1, -1, -1, -1, -1, -1, -1 };

    bool solos[numBuses] {};           // soloed, or feeding a soloed bus: this block's
};
