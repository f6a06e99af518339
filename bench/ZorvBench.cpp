#include "editor/ConsoleEditor.h"
#include "console/ConsoleProcessor.h"
#include "files/OutsideFile.h"
#include "dsp/FastMathBlock.h"
#include "dsp/InputStage.h"
#include "dsp/SafetyLimiter.h"
#include "support/ConsoleScene.h"
#include "TapePanelBench.h"
#include "EditorBench.h"
#include "OverviewBench.h"
#include "FileAttachBench.h"
#include "LongSessionBench.h"
#include "HandFedEngine.h"
#include "FastMathBench.h"
#include "DownsampleBench.h"
#include "EqGroupBench.h"
#include "VcaGroupBench.h"
#include "OptoGroupBench.h"
#include "PreampGroupBench.h"
#include "BusEqGroupBench.h"
#include "ThreadClock.h"
#include "BlockStats.h"
#include "ProfilerControl.h"
#include "MusicFiles.h"
#include "support/ConsoleProbe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

/*  Runs a prepared console through processBlock as the audio device would,
    over a minute of audio per scenario, and prints how fast it went:

        <scenario>.realtime_factor: audio seconds per wall-clock second
        <scenario>.mean_block_us:   mean time of one block
        <scenario>.worst_block_us:  slowest block
        <scenario>.p999_block_us:   the block time 99.9 % of the blocks
                                    stayed below
        <scenario>.cpu_realtime_factor: audio seconds per second of the
                                    thread's own processor time (steadier
                                    than the wall clock on a busy machine)
        <scenario>.output_hash:     a hash of every output sample: two
                                    builds that print the same rendered the
                                    same audio
        <scenario>.readahead_cpu_us_per_block: the processor time of the
                                    engine's file read-ahead thread per
                                    block (decoding the files ahead of the
                                    play head, beside the audio thread)

    Scenarios: "plain" plays 32 generated files through the channel path;
    "silent" leaves the transport stopped; "channels" works every channel
    stage (Warm and Hot preamps, compressors, every EQ band and colour,
    sends and routes) and adds <scenario>.ns_per_channel_sample; "buses"
    adds eight working buses with bus-to-bus routes and prints
    <scenario>.ns_per_bus_sample; "console" is everything but the tape
    machine: channels and buses at work, both aux returns fed and every
    master stage switched in, with <scenario>.ns_per_master_sample, the
    master chain's own cost (summing amplifier to safety limiter) per
    stereo sample; "tape_channels" and "tape_buses" are the console with the
    tape machine on in each routing mode, with <scenario>.ns_per_track_sample
    (the block's cost over the 16 tracks, the rest of the console included);
    "automation" plays 200 lanes over three passes at 128-sample blocks
    while one pass records a fader, and prints <scenario>.work_per_block_us,
    the automation step's own cost per block. "inserts" (when the test
    plug-ins are built) plays the working console with 20 hosted VST3 test
    plug-ins (gain only) on channels, buses and the master beside a twin
    console without them, blocks interleaved, and prints
    <scenario>.overhead_per_block_us, the inserts' cost per 256-sample block.
    "recall" plays a song of twelve stored sections with 250 ms crossfades at
    128-sample blocks and prints <scenario>.work_per_block_us, the section
    recall's cost per block inside the crossfades. "pass_front" plays a pass
    of 200 lanes through a song of 50 sections at 256- and 128-sample
    blocks and prints the blocks' front stage (automation and section
    recall): pass_front_<n>.front_median_us, .front_worst_us and where the
    worst played, and over three plays of the song each block's least front
    stage, its own work with the machine's stalls left out:
    pass_front_<n>.front_least_of_plays_worst_us.
    "stalls" (only when named) measures the machine instead: a thread with no
    console in it, working and sleeping like an audio thread, counts the
    pieces of its work in which it lost its core unseen for over 0.5 ms
    (stalls.over_500us and its rate per second of work), to hold the
    console's worst blocks against when run beside it.

    "full" is every stage at work with the tape on in channel-to-tape mode
    (files on channels 1-16, the tape returns on 17-32 worked like any
    channel); "full_buses" is all 32 channels playing with the tape in bus
    mode; "floor" is the same desk with every stage at rest or bypassed and
    the tape off, the cost of moving the data. "stage_<kind>" switches one
    kind of stage in on the floor's desk and prints
    stage_<kind>.ns_per_unit_sample: its cost over the floor per unit
    (channel, bus, master or track) and sample.

    "files_mixed" is full_buses' working desk with 32 music-like files of
    every kind: 8 WAV at 48 kHz and 8 each of FLAC, Ogg Vorbis and MP3 at
    44.1 kHz (resampled), played side by side (a few blocks each in turn)
    with two twins: full_buses' desk playing the same music as 32 WAV files
    at 48 kHz, and full. It prints files_mixed.cost_vs_wav and
    files_mixed.cost_vs_full, its time over each twin's (the median over
    the seconds of the run, with _min and _max), and each twin's
    mean_block_us. "files_mp3" plays 32 MP3 files at 44.1 kHz on
    plain's desk, every channel stage at rest: the cost of decoding and
    resampling them. "files_hires" plays 32 WAV files at 96 kHz on plain's
    desk at 48 kHz, side by side with the same music at 88.2 kHz and at
    48 kHz: files_hires.cost_vs_wav48k is what reading them through the
    down-conversion costs over files at the desk's rate,
    files_hires.wav88k_mean_block_us the same with a rate that is no whole
    multiple of the desk's. "downsample" times that conversion alone,
    32 channels of 96 and 88.2 kHz in 256-sample blocks, beside the former
    way and libsoxr (DownsampleBench.h).

    "locate" plays 32 compressed files (FLAC, Ogg Vorbis and MP3 at
    44.1 kHz) at the device's pace and locates them many times, while
    playing and while stopped; it prints the first block that plays the
    files at their new place beside steady playback, the median and the
    slowest of each by the wall clock and by processor time
    (locate.first_block_us, locate.first_block_cpu_us,
    locate.steady_block_us, ... and their ratios, with
    locate.first_block_at_most_steady: 1 when the first block costs no
    more), the stages of both, locate.locate_worst_block_us and
    locate.wait_ms (how long the files stayed silent for the read-ahead),
    and again with every read of the files 200 us slower
    (locate_slow_disk.*, a slow disk or share). "mp3_files" attaches a 5-
    and a 60-minute stereo MP3 as the console does and plays the last
    seconds of an MP3 with random bytes after its frames beside a clean one
    (FileAttachBench.h). "deadlines" runs locate, mp3_files, long_session
    (the session files and the automation step with 0, 10,000 and 100,000
    passes) and heavy in one run: every place where a block or the message
    thread can miss its deadline, side by side.

    "ui_refresh" binds the console editor to 32 playing channels and prints
    ui_refresh.tick_ms_per_second and ui_refresh.message_ms_per_second: the
    message thread's milliseconds per second for its refresh tick, and for
    the tick with a full repaint of the window, 15 times a second.
    "ui_editor" (only when named, under a display) runs the application's
    window on an engine played in real time and prints the message thread's
    milliseconds per second and their split by timer (EditorBench.cpp),
    once with every side panel closed, once more with a pass of 200 lanes
    playing over 50 sections (ui_editor_pass, beside the first) and once
    with the TAPE panel open.
    It runs the message loop as the application does (asleep until the next
    event) and times the playing console after its start-up work.

    "heavy" is a mix as users build one: 32 different music-like files,
    buses side by side, every stage in, the tape on, 200 controls moving
    every 66 ms. "events" plays that desk with automation and times the
    blocks after a start, a stop, a pass switched off and on, a recorded
    touch and a file attached against the blocks before them.

    Every timed scenario also prints its blocks by processor time, their
    page faults and preemptions (BlockStats.h), from a second run of the
    same blocks: reading those counters costs four system calls a block,
    which the headline figures (realtime_factor, mean_block_us, ...) leave
    out. ZORV_BENCH_BLOCK_LOG=<file> appends every block of that second
    run to the file for a closer look.

    "render" renders the console of "full_buses" offline to a 24-bit WAV
    (3 minutes, or --render-seconds N) and prints its real-time factors
    (wall clock, the render thread's processor time, and the processor time
    of every thread it ran on) and render.engine_seconds / resample_seconds
    / write_seconds: where the wall-clock time went. It renders twice, on
    one thread (render.one_thread.*) and on the threads the engine picks
    for the machine (render.*, or --render-threads N), and prints
    render.identical_to_one_thread: 1 when the two files are the same bytes.
    "render_kinds" renders the same desk as each kind of render (the master
    out plain and with the gain test plug-in on the master insert, a bus
    out, a direct out) on one thread and on four, and prints their times and
    processor times side by side and render_<kind>.bytes_equal.

    Each scenario runs two seconds untimed before its timed run. Every
    desk has the same console and tape serials, so two runs render the
    same audio. A command a scenario relies on that refuses fails the run.

        zorv_bench [--seconds N] [--render-seconds N] [--render-threads N] [--lanes W] [scenario...]

    runs the named scenarios alone ("stages" for every stage_<kind>) over N
    seconds of audio each (60 by default). A profiler can be shown only the
    timed blocks of runScenario (ProfilerControl.h). --lanes 4 keeps the SIMD kernels
    to AVX2 on a processor with AVX-512 (1: the baseline); the width in use
    is printed as lanes.width.
*/

namespace
{
    using namespace ConsoleScene;

    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 256;
    double audioSeconds = 60.0;
    bool audioSecondsGiven = false;   // --seconds named: the wall-clock scenarios run that long too

    constexpr uint64_t benchConsoleSerial = 0x5EC0DE5A17E5CA1Eull;
    constexpr uint64_t benchTapeSerial = 0x7A9E5E41A1B0B0A5ull;

    int failures = 0;

    /** A command the scenario relies on refused: the figures would be wrong. */
    void refuse (const char* scenario, const char* what)
    {
        std::fprintf (stderr, "%s: %s refused\n", scenario, what);
        ++failures;
    }

    juce::File writeTestFile (const juce::File& folder, int index)
    {
        const auto file = folder.getChildFile ("channel" + juce::String (index + 1) + ".wav");
        const int frames = (int) (sampleRate * 10.0);
        juce::AudioBuffer<float> data (2, frames);
        juce::Random random (index + 1);

        for (int i = 0; i < frames; ++i)
        {
            const auto tone = 0.2f * std::sin (2.0f * juce::MathConstants<float>::pi * (110.0f + 30.0f * (float) index) * (float) i / (float) sampleRate);
            data.setSample (0, i, tone + 0.01f * (random.nextFloat() - 0.5f));
            data.setSample (1, i, tone);
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                              sampleRate, 2, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (data, 0, frames);
        return file;
    }

    /** Ten seconds of music-like stereo: a chord over a bass line with a
        noise hit every other beat, its pitches and tempo set by `index`. */
    juce::AudioBuffer<float> music (double rate, int index)
    {
        const int frames = (int) (rate * 10.0);
        const double twoPi = juce::MathConstants<double>::twoPi;
        const double root = 110.0 * std::pow (2.0, (index % 12) / 12.0);
        const double beatsPerSecond = 3.0 + 0.25 * (index % 5);
        juce::AudioBuffer<float> data (2, frames);
        juce::Random random (index + 101);

        for (int i = 0; i < frames; ++i)
        {
            const double t = i / rate;
            const double beat = t * beatsPerSecond - std::floor (t * beatsPerSecond);
            double chord = 0.0;

            for (const double interval : { 2.0, 2.52, 3.0 })
                chord += 0.07 * std::sin (twoPi * root * interval * t);

            const double bass = 0.25 * std::sin (twoPi * root * 0.5 * t) * std::exp (-3.0 * beat);
            const double hit = ((int) (t * beatsPerSecond)) % 2 == 1 ? 0.2 * (random.nextDouble() * 2.0 - 1.0) * std::exp (-6.0 * beat) : 0.0;
            data.setSample (0, i, (float) (chord + bass + hit));
            data.setSample (1, i, (float) (0.9 * chord + bass + 0.8 * hit));
        }

        return data;
    }

    juce::File writeMusicFile (const juce::File& folder, juce::AudioFormat& format, const char* extension,
                               double rate, int index, int bits, int quality)
    {
        const auto file = folder.getChildFile ("music" + juce::String (index + 1) + extension);
        const auto data = music (rate, index);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file),
                                                                                 rate, 2, bits, {}, quality));
        writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
        return file;
    }

    /** About twelve seconds of MPEG-1 layer III at 44.1 kHz: the audio
        frames of the checked-in music MP3 (its Info tag frame left out, so
        the reader measures the whole file) four times over, begun `index`
        x 13 frames in. */
    juce::File writeMp3File (const juce::File& folder, int index)
    {
        juce::MemoryBlock source;
        juce::File (ZORV_TEST_FIXTURES).getChildFile ("music-44k-128k.mp3").loadFileAsData (source);
        const auto* bytes = static_cast<const juce::uint8*> (source.getData());
        std::vector<std::pair<size_t, size_t>> frames;   // offset, size

        for (size_t at = 0; at + 4 <= source.getSize();)
        {
            static constexpr int kbps[] = { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0 };
            const int bitrate = kbps[bytes[at + 2] >> 4];

            if (bytes[at] != 0xff || (bytes[at + 1] & 0xe0) != 0xe0 || bitrate == 0)
                break;

            const size_t size = (size_t) (144000 * bitrate / 44100 + ((bytes[at + 2] >> 1) & 1));
            frames.push_back ({ at, juce::jmin (size, source.getSize() - at) });
            at += size;
        }

        juce::MemoryOutputStream out;

        for (size_t n = 0; frames.size() > 1 && n < 4 * (frames.size() - 1); ++n)
        {
            const auto& frame = frames[1 + (n + (size_t) index * 13) % (frames.size() - 1)];
            out.write (bytes + frame.first, frame.second);
        }

        const auto file = folder.getChildFile ("music" + juce::String (index + 1) + ".mp3");
        file.replaceWithData (out.getData(), out.getDataSize());
        return file;
    }

    /** The master chain alone on a loud stereo signal: ns per stereo sample. */
    double timeTheMasterChain()
    {
        ConsoleEq eq;
        VariMuCompressor variMu;
        DiodeLimiter limiter;
        SummingAmp summing;
        DcBlocker dc[2];
        double envelope = 0.0, safetyEnvelope = 0.0;

        eq.prepare (sampleRate, blockSize);
        variMu.prepare (sampleRate, blockSize);
        limiter.prepare (sampleRate, blockSize);
        summing.prepare (sampleRate);
        summing.activeSources = 6;
        dc[0].prepare (sampleRate);
        dc[1].prepare (sampleRate);

        ConsoleEq::Settings settings;
        settings.lowGainDb = 2.0;
        settings.highGainDb = 1.5;
        settings.bypassed = false;
        variMu.setParameters (-18.0, 4.0, 2, 5, 0.0, 100.0, 0);
        limiter.thresholdDb.setTarget (-6.0);
        limiter.updateTimeConstants();

        juce::AudioBuffer<float> buffer (2, blockSize);
        const int blocks = (int) (audioSeconds * sampleRate / blockSize);
        double totalUs = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample (ch, i, 0.7f * std::sin (0.05f * (float) (b * blockSize + i) + (float) ch));

            const auto start = std::chrono::steady_clock::now();
            summing.process (buffer);
            processInputStage (buffer, blockSize, envelope, 0.01, 0.0003, masterInputHeadroom, dc[0], dc[1], 0.0);
            eq.process (buffer, blockSize, settings);
            variMu.process (buffer);
            limiter.process (buffer);
            processSafetyLimiter (buffer, blockSize, safetyEnvelope, 0.9, 0.9996);
            totalUs += std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        }

        return totalUs * 1000.0 / ((double) blocks * blockSize);
    }

    /** Folds the bits of every sample of the block into an FNV-1a hash: two
        builds that print the same hash rendered the same audio. */
    void hashOutput (const juce::AudioBuffer<float>& buffer, uint64_t& hash)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        {
            const auto* samples = buffer.getReadPointer (ch);

            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                uint32_t bits;
                std::memcpy (&bits, samples + i, sizeof bits);
                hash = (hash ^ bits) * 0x100000001b3ull;
            }
        }
    }

    /** Rewinds the engine's play head to the start of a nine-second loop
        (the files are shorter than the run) and starts it when `playing`. */
    void rewind (ConsoleProcessor& engine, bool playing)
    {
        engine.getTransport().position = 0.0;
        engine.getTransport().looping = true;
        engine.getTransport().loopStart = 0.0;
        engine.getTransport().loopEnd = 9.0;
        engine.getTransport().playing = false;

        if (playing)
            startTransport (engine.getTransport());
    }

    // Two seconds untimed before every timed run: the files' first reads,
    // the smoothers' first glides (the bus and master EQs' gains glide in
    // over about half a second, redesigning their bands every sample until
    // then; eq_glide times that) and the caches warming belong to no
    // steady state.
    constexpr double warmSeconds = 2.0;

    int timedBlocks() noexcept { return (int) (audioSeconds * sampleRate / blockSize); }

    /** One engine's timed run: its blocks' wall-clock and processor time,
        and the hash of what it played. The headline figures come from a
        run that reads only the wall clock around each block (a clock the
        kernel serves without a system call) and the thread's processor
        time once at each end; the per-block breakdown (BlockStats: each
        block's processor time, page faults and switches, four system calls
        a block) comes from a second run of the same blocks, so that what
        the breakdown costs never reaches the headline. */
    struct TimedRun
    {
        uint64_t outputHash = 0xcbf29ce484222325ull;
        double totalUs = 0.0, worstUs = 0.0, cpuUs = 0.0;
        double readAheadCpuUs = 0.0;   // the engine's read-ahead thread over the timed blocks
        int blocks = 0;
        std::vector<double> blockUs;   // every timed block, for the percentile
        BlockStats stats;              // the breakdown run's blocks by processor time, page faults and switches

        /** The block time below which 99.9 % of the blocks stayed. */
        double percentile999() const
        {
            if (blockUs.empty())
                return 0.0;

            auto sorted = blockUs;
            const auto at = sorted.begin() + (std::ptrdiff_t) std::min (sorted.size() - 1, (size_t) std::floor (0.999 * (double) sorted.size()));
            std::nth_element (sorted.begin(), at, sorted.end());
            return *at;
        }

        /** Adds one block of the headline run. */
        void addBlock (double us)
        {
            totalUs += us;
            worstUs = std::max (worstUs, us);
            blockUs.push_back (us);
        }

        void print (const char* name) const
        {
            const double audioUs = blocks * blockSize / sampleRate * 1e6;
            std::printf ("%s.realtime_factor: %.2f\n", name, audioUs / totalUs);
            std::printf ("%s.cpu_realtime_factor: %.2f\n", name, audioUs / cpuUs);
            std::printf ("%s.mean_block_us: %.2f\n", name, totalUs / blocks);
            std::printf ("%s.worst_block_us: %.2f\n", name, worstUs);
            std::printf ("%s.p999_block_us: %.2f\n", name, percentile999());
            std::printf ("%s.output_hash: %016llx\n", name, (unsigned long long) outputHash);
            std::printf ("%s.readahead_cpu_us_per_block: %.2f\n", name, readAheadCpuUs / blocks);
            stats.print (name, false);
        }
    };

    using Clock = std::chrono::steady_clock;

    double microsecondsSince (Clock::time_point start) noexcept
    {
        return std::chrono::duration<double, std::micro> (Clock::now() - start).count();
    }

    /** Plays the engine's warm-up blocks, untimed. */
    void warmUp (ConsoleProcessor& engine, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi,
                 const std::function<void (int)>& beforeBlock)
    {
        const int warmBlocks = (int) (warmSeconds * sampleRate / blockSize);

        for (int b = 0; b < warmBlocks; ++b)
        {
            if (beforeBlock)
                beforeBlock (b);

            buffer.clear();
            engine.processBlock (buffer, midi);
        }
    }

    /** The breakdown run: the scenario's blocks again from its start, each
        timed by BlockStats. */
    void runBreakdown (TimedRun& run, ConsoleProcessor& engine, bool playing,
                       const std::function<void (int)>& beforeBlock)
    {
        rewind (engine, playing);
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        warmUp (engine, buffer, midi, beforeBlock);
        const int warmBlocks = (int) (warmSeconds * sampleRate / blockSize);
        run.stats.reserve ((size_t) run.blocks);

        for (int b = 0; b < run.blocks; ++b)
        {
            if (beforeBlock)
                beforeBlock (warmBlocks + b);

            buffer.clear();
            run.stats.start();
            engine.processBlock (buffer, midi);
            run.stats.stop();
        }
    }

    /** Runs the engine for audioSeconds and prints its figures; returns the
        mean block time in microseconds. `beforeBlock`, when given, runs
        untimed before every block with the block's number. */
    double runScenario (const char* name, ConsoleProcessor& engine, bool playing,
                        const char* unitName = nullptr, int units = 0,
                        const std::function<void (int)>& beforeBlock = {})
    {
        rewind (engine, playing);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const int blocks = timedBlocks();
        const int warmBlocks = (int) (warmSeconds * sampleRate / blockSize);
        warmUp (engine, buffer, midi, beforeBlock);

        TimedRun run;
        run.blocks = blocks;
        run.blockUs.reserve ((size_t) blocks);
        profileTimedPart (true);
        const double readAheadStart = engine.getFileReader().cpuSeconds();
        const double cpuStart = threadCpuSeconds();
        double untimedUs = 0.0;   // the work between the blocks, by the wall clock

        for (int b = 0; b < blocks; ++b)
        {
            const auto untimedStart = Clock::now();

            if (beforeBlock)
                beforeBlock (warmBlocks + b);

            buffer.clear();
            const auto blockStart = Clock::now();
            untimedUs += std::chrono::duration<double, std::micro> (blockStart - untimedStart).count();
            engine.processBlock (buffer, midi);
            const auto blockEnd = Clock::now();
            run.addBlock (std::chrono::duration<double, std::micro> (blockEnd - blockStart).count());

            hashOutput (buffer, run.outputHash);
            untimedUs += microsecondsSince (blockEnd);
        }

        run.cpuUs = (threadCpuSeconds() - cpuStart) * 1e6 - untimedUs;
        run.readAheadCpuUs = (engine.getFileReader().cpuSeconds() - readAheadStart) * 1e6;
        profileTimedPart (false);
        runBreakdown (run, engine, playing, beforeBlock);
        run.print (name);

        if (unitName != nullptr)
            std::printf ("%s.ns_per_%s_sample: %.2f\n", name, unitName, run.totalUs * 1000.0 / ((double) blocks * blockSize * units));

        std::fflush (stdout);
        return run.totalUs / blocks;
    }

    /** Plays engines side by side for audioSeconds each: a stretch of a
        few blocks of each in turn, so that what the rest of the machine
        does reaches all of them alike. The first engine is the scenario:
        its figures are printed as runScenario prints them (the same blocks
        in the same order, so the same output_hash). Each twin prints
        <name>.<twin>_mean_block_us, and <name>.cost_vs_<twin>: the
        scenario's time over the twin's, the median over the seconds of the
        run, with its min and max. */
    void runSideBySide (const char* name, ConsoleProcessor& scenario,
                        const std::vector<std::pair<const char*, ConsoleProcessor*>>& twins)
    {
        constexpr int stretchBlocks = 8;
        const int roundBlocks = (int) (sampleRate / blockSize);   // one second
        std::vector<ConsoleProcessor*> engines { &scenario };

        for (const auto& twin : twins)
            engines.push_back (twin.second);

        for (auto* engine : engines)
            rewind (*engine, true);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const int warmBlocks = (int) (warmSeconds * sampleRate / blockSize);

        for (int b = 0; b < warmBlocks; b += stretchBlocks)
            for (auto* engine : engines)
                for (int i = b; i < juce::jmin (warmBlocks, b + stretchBlocks); ++i)
                {
                    buffer.clear();
                    engine->processBlock (buffer, midi);
                }

        const int blocks = timedBlocks();
        std::vector<TimedRun> runs (engines.size());
        std::vector<std::vector<double>> roundUs (engines.size());   // per engine, per round
        std::vector<double> readAheadStart;

        for (auto& run : runs)
            run.blockUs.reserve ((size_t) blocks);

        for (auto* engine : engines)
            readAheadStart.push_back (engine->getFileReader().cpuSeconds());

        for (int b = 0; b < blocks; b += stretchBlocks)
        {
            if (b % roundBlocks < stretchBlocks)
                for (auto& rounds : roundUs)
                    rounds.push_back (0.0);

            for (size_t e = 0; e < engines.size(); ++e)
            {
                auto& run = runs[e];
                const auto cpuStart = threadCpuSeconds();
                double untimedUs = 0.0;

                for (int i = b; i < juce::jmin (blocks, b + stretchBlocks); ++i)
                {
                    buffer.clear();
                    const auto blockStart = Clock::now();
                    engines[e]->processBlock (buffer, midi);
                    const auto blockEnd = Clock::now();
                    const auto us = std::chrono::duration<double, std::micro> (blockEnd - blockStart).count();
                    run.addBlock (us);
                    roundUs[e].back() += us;
                    ++run.blocks;

                    hashOutput (buffer, run.outputHash);
                    untimedUs += microsecondsSince (blockEnd);
                }

                run.cpuUs += (threadCpuSeconds() - cpuStart) * 1e6 - untimedUs;
            }
        }

        for (size_t e = 0; e < engines.size(); ++e)
            runs[e].readAheadCpuUs = (engines[e]->getFileReader().cpuSeconds() - readAheadStart[e]) * 1e6;

        runBreakdown (runs[0], scenario, true, {});
        runs[0].print (name);

        for (size_t t = 0; t < twins.size(); ++t)
        {
            const auto& twin = runs[t + 1];
            std::vector<double> ratios;

            for (size_t r = 0; r < roundUs[0].size(); ++r)
                if (roundUs[t + 1][r] > 0.0)
                    ratios.push_back (roundUs[0][r] / roundUs[t + 1][r]);

            std::sort (ratios.begin(), ratios.end());
            const char* twinName = twins[t].first;
            std::printf ("%s.%s_mean_block_us: %.2f\n", name, twinName, twin.totalUs / twin.blocks);
            std::printf ("%s.%s_output_hash: %016llx\n", name, twinName, (unsigned long long) twin.outputHash);
            std::printf ("%s.%s_readahead_cpu_us_per_block: %.2f\n", name, twinName, twin.readAheadCpuUs / twin.blocks);

            if (! ratios.empty())
            {
                std::printf ("%s.cost_vs_%s: %.3f\n", name, twinName, ratios[ratios.size() / 2]);
                std::printf ("%s.cost_vs_%s_min: %.3f\n", name, twinName, ratios.front());
                std::printf ("%s.cost_vs_%s_max: %.3f\n", name, twinName, ratios.back());
            }
        }

        std::fflush (stdout);
    }

    /** 200 lanes over three passes (two AutoOn, the third Recording), or
        over numPasses (the last one Recording when there are several), each
        a curve with a point every 50 ms and a new move every 10 s over
        songSeconds, on channel faders, pans, sends and EQ gains. Returns
        the number of lanes. */
    int loadAutomationLanes (AutomationManager& store, double songSeconds, int numPasses = 3)
    {
        juce::XmlElement state ("STATE");
        store.writeToXml (state);
        auto* automation = state.getChildByName ("AUTOMATION");
        automation->setAttribute ("numPasses", numPasses);
        const char* keys[] = { "fader", "pan", "aux1", "aux2", "eq_low_gain", "eq_mid_gain", "eq_high_gain" };
        int lanes = 0;

        for (int p = 0; p < numPasses; ++p)
        {
            auto* pass = automation->createNewChildElement ("AUTOPASS_" + juce::String (p));
            pass->setAttribute ("mode", numPasses > 1 && p == numPasses - 1 ? 2 : 1);

            for (int i = p; i < 224 && lanes < 200; i += numPasses, ++lanes)
            {
                const auto id = "ch" + juce::String (i / 7) + "_" + keys[i % 7];
                juce::StringArray times, values, starts;

                for (int k = 0; k < (int) (songSeconds / 0.05); ++k)
                {
                    times.add (juce::String (k * 0.05, 6));
                    values.add (juce::String (-6.0 + 5.0 * std::sin (0.3 * k * 0.05 + i), 4));
                }

                for (int m = 0; m < (int) (songSeconds / 10.0); ++m)
                    starts.add (juce::String (m * 10.0, 6));

                auto* lane = pass->createNewChildElement ("LANE");
                lane->setAttribute ("paramId", id);
                lane->setAttribute ("times", times.joinIntoString (","));
                lane->setAttribute ("values", values.joinIntoString (","));
                lane->setAttribute ("moveStarts", starts.joinIntoString (","));
            }
        }

        store.loadFromXml (automation);
        return lanes;
    }

    /** One pass of 200 lanes playing over the song, which is cut into 50
        sections: every other one stores its own bus faders, the others play
        the base mix (the editor scenario's pass). */
    void addPlayingPass (ConsoleProcessor& engine)
    {
        const double songSeconds = engine.getTransport().sessionLength.load();
        loadAutomationLanes (engine.getAutomationManager(), songSeconds, 1);

        constexpr int sections = 50;
        auto& arrangement = engine.getArrangementModel();
        arrangement.resetToFullSong();

        for (int k = 1; k < sections; ++k)
            arrangement.addDivider ((double) k / sections);

        for (int k = 0; k < sections; k += 2)
        {
            for (int b = 0; b < 8; ++b)
                set (engine, ConsoleScene::busId (b, "fader"), -1.0f * (float) ((k + b) % 7));

            arrangement.storeSnapshot (k, engine);
        }
    }

    /** 200 lanes over three passes: two playing, one recording while a hand
        rides one fader. Prints the automation step's cost per 128-sample
        block: the time of a block with automation less the time of the same
        block on a twin engine without it, blocks interleaved. */
    void runAutomationScenario()
    {
        constexpr int automationBlockSize = 128;
        constexpr double songSeconds = 60.0;

        ConsoleProcessor automated, plain;

        for (auto* engine : { &automated, &plain })
        {
            prepareHandFedEngine (*engine, sampleRate, automationBlockSize);
            engine->getTransport().looping = true;
            engine->getTransport().loopStart = 0.0;
            engine->getTransport().loopEnd = songSeconds;
        }

        auto& store = automated.getAutomationManager();
        store.setChannelArmed (0, true);
        const int lanes = loadAutomationLanes (store, songSeconds);

        startTransport (automated.getTransport());
        startTransport (plain.getTransport());

        juce::AudioBuffer<float> buffer (2, automationBlockSize);
        juce::MidiBuffer midi;
        const int blocks = (int) (audioSeconds * sampleRate / automationBlockSize);
        const int editorTickBlocks = (int) (0.066 * sampleRate / automationBlockSize);
        double automatedUs = 0.0, plainUs = 0.0, worstUs = 0.0;

        auto timeBlock = [&buffer, &midi] (ConsoleProcessor& engine)
        {
            buffer.clear();
            const auto start = std::chrono::steady_clock::now();
            engine.processBlock (buffer, midi);
            return std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        };

        // The hand holds channel 1's fader for the whole run and moves it on
        // every editor tick, so the recording pass changes all along.
        store.beginTouch ("ch0_fader");

        for (int b = 0; b < blocks; ++b)
        {
            const double a = timeBlock (automated);
            const double p = timeBlock (plain);
            automatedUs += a;
            plainUs += p;
            worstUs = std::max (worstUs, a - p);

            if (b % editorTickBlocks == 0)
            {
                const AutomationApplyingScope applying (store);
                automated.getParameterQueue().drain();
                plain.getParameterQueue().drain();
            }

            if (b % editorTickBlocks == editorTickBlocks / 2)
                set (automated, "ch0_fader", -10.0f + (float) (b % 200) * 0.05f);
        }

        store.endTouch ("ch0_fader");

        std::printf ("automation.lanes: %d\n", lanes);
        std::printf ("automation.work_per_block_us: %.2f\n", (automatedUs - plainUs) / blocks);
        std::printf ("automation.worst_extra_block_us: %.2f\n", worstUs);
        std::printf ("automation.mean_block_us: %.2f\n", automatedUs / blocks);
        std::fflush (stdout);
    }

    /** A 60 s song cut into twelve sections, each stored with every parameter
        away from its neighbours', crossfading over 250 ms at 128-sample
        blocks. Prints the section recall's cost per block inside the
        crossfades (where it sets all 1170 parameters on every block): the time
        of the block less the time of the same block on a twin engine without
        sections whose parameters follow the recalled ones on every editor
        tick, blocks interleaved. */
    void runRecallScenario()
    {
        constexpr int recallBlockSize = 128;
        constexpr double songSeconds = 60.0;
        constexpr int sections = 12;

        ConsoleProcessor sectioned, plain;

        for (auto* engine : { &sectioned, &plain })
        {
            prepareHandFedEngine (*engine, sampleRate, recallBlockSize);
            engine->getTransport().sessionLength = songSeconds;
            engine->getTransport().looping = true;
            engine->getTransport().loopStart = 0.0;
            engine->getTransport().loopEnd = songSeconds;
        }

        auto& arrangement = sectioned.getArrangementModel();
        arrangement.resetToFullSong();
        arrangement.crossfadeMode = crossfade250ms;

        for (int k = 1; k < sections; ++k)
            arrangement.addDivider ((double) k / sections);

        for (int k = 0; k < sections; ++k)
        {
            for (auto* parameter : sectioned.getParameters())
                parameter->setValue (k % 2 == 0 ? 0.3f : 0.7f);

            arrangement.storeSnapshot (k, sectioned);
        }

        startTransport (sectioned.getTransport());
        startTransport (plain.getTransport());

        juce::AudioBuffer<float> buffer (2, recallBlockSize);
        juce::MidiBuffer midi;
        const int blocks = (int) (audioSeconds * sampleRate / recallBlockSize);
        const int editorTickBlocks = (int) (0.066 * sampleRate / recallBlockSize);
        double fadeUs = 0.0, fadePlainUs = 0.0, worstUs = 0.0;
        int fadeBlocks = 0;

        // The thread's own processor time: steadier than the wall clock on a busy machine.
        auto timeBlock = [&buffer, &midi] (ConsoleProcessor& engine)
        {
            buffer.clear();
            const double start = threadCpuSeconds();
            engine.processBlock (buffer, midi);
            return (threadCpuSeconds() - start) * 1.0e6;
        };

        for (int b = 0; b < blocks; ++b)
        {
            const double x = sectioned.getTransport().position.load() / songSeconds;
            const bool inFade = arrangement.isInCrossfade (x, songSeconds);
            const double a = timeBlock (sectioned);
            const double p = timeBlock (plain);

            if (inFade)
            {
                fadeUs += a;
                fadePlainUs += p;
                ++fadeBlocks;
                worstUs = std::max (worstUs, a - p);
            }

            if (b % editorTickBlocks == 0)
            {
                const AutomationApplyingScope applying (sectioned.getAutomationManager());
                sectioned.getParameterQueue().drain();
                arrangement.refreshRecallTables();

                // The twin follows the recalled values, so both desks do the same audio work.
                const auto& from = sectioned.getParameters();
                const auto& to = plain.getParameters();

                for (int i = 0; i < from.size() && i < to.size(); ++i)
                    to[i]->setValue (from[i]->getValue());
            }
        }

        std::printf ("recall.crossfade_blocks: %d\n", fadeBlocks);
        std::printf ("recall.work_per_block_us: %.2f\n", fadeBlocks > 0 ? (fadeUs - fadePlainUs) / fadeBlocks : 0.0);
        std::printf ("recall.worst_extra_block_us: %.2f\n", worstUs);
        std::fflush (stdout);
    }

    /** The machine's own stalls, to read the scenarios' worst blocks by. A
        thread works like an audio thread with no console in it: every
        5.33 ms it does a fixed piece of work, about 0.7 ms of touching a
        32 MB working set, and sleeps. It reads the clock every few touches;
        a gap between two readings is time the thread did not run. A piece
        in which the thread neither slept nor was preempted (BlockTimings
        counts both, as for a block) and still had a gap lost its core where
        the kernel could not see it: a virtual machine's core taken away.
        For --seconds (60):
            stalls.pieces, stalls.left_out: pieces timed, and those left out
                as asleep or preempted;
            stalls.piece_median_us;
            stalls.over_300us, .over_500us, .over_1ms: pieces with a gap
                that long, and stalls.worst_us, the longest gap;
            stalls.over_500us_per_busy_second: pieces with a gap over 0.5 ms
                per second of the thread's work, the rate to hold a
                console's blocks over 0.5 ms against. */
    void runStallsScenario()
    {
        constexpr size_t workingSetBytes = (size_t) 32 << 20;
        constexpr size_t stride = 4096 * 7 + 64;
        constexpr int touchesPerReading = 16;
        std::vector<unsigned char> workingSet (workingSetBytes, 0);
        size_t offset = 0;

        // Returns the longest gap between two clock readings, in µs.
        const auto work = [&workingSet, &offset] (int readings)
        {
            auto last = Clock::now();
            double longest = 0.0;

            for (int r = 0; r < readings; ++r)
            {
                for (int k = 0; k < touchesPerReading; ++k)
                {
                    workingSet[offset] = (unsigned char) (workingSet[offset] + 1);
                    offset = (offset + stride) % workingSetBytes;
                }

                const auto now = Clock::now();
                longest = juce::jmax (longest, std::chrono::duration<double, std::micro> (now - last).count());
                last = now;
            }

            return longest;
        };

        // The piece's size: about 0.7 ms, from a few trial pieces, each
        // after a sleep as the timed pieces are.
        int readings = 256;
        std::vector<double> trials;

        for (int t = 0; t < 31; ++t)
        {
            std::this_thread::sleep_for (std::chrono::microseconds (4600));
            const auto start = Clock::now();
            work (readings);
            trials.push_back (microsecondsSince (start));
        }

        std::sort (trials.begin(), trials.end());
        readings = juce::jmax (1, (int) (readings * 700.0 / juce::jmax (1.0, trials[trials.size() / 2])));

        const int pieces = (int) (audioSeconds * sampleRate / 256.0);
        BlockTimings timings;
        timings.enable (pieces + 16);
        std::vector<BlockTimings::Record> records;
        std::vector<float> gaps;
        records.reserve ((size_t) pieces + 16);
        gaps.reserve ((size_t) pieces + 16);

        for (int i = 0; i < pieces; ++i)
        {
            timings.begin (256, sampleRate);
            gaps.push_back ((float) work (readings));
            timings.end();

            if (i % 64 == 63)
                timings.drain ([&records] (const BlockTimings::Record& r) { records.push_back (r); });

            std::this_thread::sleep_for (std::chrono::microseconds (4600));
        }

        timings.drain ([&records] (const BlockTimings::Record& r) { records.push_back (r); });

        std::vector<float> wall, kept;
        int leftOut = 0;
        double busySeconds = 0.0;

        for (size_t i = 0; i < records.size() && i < gaps.size(); ++i)
        {
            if (records[i].waits > 0 || records[i].preemptions > 0)
            {
                ++leftOut;
                continue;
            }

            wall.push_back (records[i].wallUs);
            kept.push_back (gaps[i]);
            busySeconds += records[i].wallUs * 1.0e-6;
        }

        std::sort (wall.begin(), wall.end());
        const auto over = [&kept] (float us) { return (int) std::count_if (kept.begin(), kept.end(), [=] (float g) { return g > us; }); };

        std::printf ("stalls.pieces: %d\n", (int) records.size());
        std::printf ("stalls.left_out: %d\n", leftOut);
        std::printf ("stalls.piece_median_us: %.1f\n", wall.empty() ? 0.0f : wall[wall.size() / 2]);
        std::printf ("stalls.over_300us: %d\n", over (300.0f));
        std::printf ("stalls.over_500us: %d\n", over (500.0f));
        std::printf ("stalls.over_1ms: %d\n", over (1000.0f));
        std::printf ("stalls.worst_us: %.1f\n", kept.empty() ? 0.0f : *std::max_element (kept.begin(), kept.end()));
        std::printf ("stalls.over_500us_per_busy_second: %.2f\n", over (500.0f) / juce::jmax (1.0e-9, busySeconds));
        std::fflush (stdout);
    }

    /** One play of the pass through the song by a new engine: each block's
        timing record, in block order. */
    std::vector<BlockTimings::Record> playPassTimed (int frames, int blocks, double songSeconds)
    {
        ConsoleProcessor engine;
        prepareHandFedEngine (engine, sampleRate, frames);
        engine.getTransport().sessionLength = songSeconds;
        addPlayingPass (engine);
        engine.getArrangementModel().publishRecallTables();

        const int editorTickBlocks = juce::jmax (1, (int) (0.066 * sampleRate / frames));
        engine.getLiveBlockTimings().enable (blocks + 16);
        startTransport (engine.getTransport());

        juce::AudioBuffer<float> buffer (2, frames);
        juce::MidiBuffer midi;
        std::vector<BlockTimings::Record> records;
        records.reserve ((size_t) blocks + 16);

        for (int b = 0; b < blocks; ++b)
        {
            buffer.clear();
            engine.processBlock (buffer, midi);

            if (b % editorTickBlocks == 0)
            {
                const AutomationApplyingScope applying (engine.getAutomationManager());
                engine.getParameterQueue().drain();
                engine.getArrangementModel().refreshRecallTables();
                engine.getLiveBlockTimings().drain ([&records] (const BlockTimings::Record& r) { records.push_back (r); });
            }
        }

        engine.getLiveBlockTimings().drain ([&records] (const BlockTimings::Record& r) { records.push_back (r); });
        return records;
    }

    /** The first play's figures (see runPassFrontScenario). */
    void printPassFront (const juce::String& name, const std::vector<BlockTimings::Record>& records, int frames)
    {
        std::vector<float> front;
        float worst = 0.0f;
        double worstAt = 0.0;
        uint32_t worstMarks = 0;
        int over = 0, leftOut = 0, overWithRecall = 0;

        for (size_t i = 0; i < records.size(); ++i)
        {
            const auto& r = records[i];

            if (r.preemptions > 0 || r.waits > 0)
            {
                ++leftOut;
                continue;
            }

            front.push_back (r.stageUs[0]);
            over += r.stageUs[0] > 500.0f ? 1 : 0;
            overWithRecall += r.stageUs[0] > 500.0f && (r.marks & BlockTimings::sectionRecall) != 0 ? 1 : 0;

            if (r.stageUs[0] > worst)
            {
                worst = r.stageUs[0];
                worstAt = (double) i * frames / sampleRate;
                worstMarks = r.marks;
            }
        }

        std::sort (front.begin(), front.end());
        const auto at = [&front] (double q) { return front.empty() ? 0.0f : front[(size_t) (q * (double) (front.size() - 1))]; };

        std::printf ("%s.front_median_us: %.1f\n", name.toRawUTF8(), at (0.5));
        std::printf ("%s.front_p999_us: %.1f\n", name.toRawUTF8(), at (0.999));
        std::printf ("%s.front_worst_us: %.1f\n", name.toRawUTF8(), worst);
        std::printf ("%s.front_worst_at_seconds: %.2f\n", name.toRawUTF8(), worstAt);
        std::printf ("%s.front_worst_marks: %s\n", name.toRawUTF8(), BlockTimings::markNames (worstMarks).toRawUTF8());
        std::printf ("%s.blocks_front_over_500us: %d\n", name.toRawUTF8(), over);
        std::printf ("%s.blocks_front_over_500us_recalling: %d\n", name.toRawUTF8(), overWithRecall);
        std::printf ("%s.blocks_left_out: %d\n", name.toRawUTF8(), leftOut);
        std::fflush (stdout);
    }

    /** The pass of 200 lanes played through the song's 50 sections (the
        editor scenario's pass) from its start to its end, block by block, at
        256 and at 128 samples, with the editor's tick every 66 ms between
        blocks (the queue drained, the recall tables collected). Prints the
        front stage of the blocks (automation and section recall, up to the
        channels) by the engine's own block timings, from the first play:
            pass_front_<n>.front_median_us, .front_worst_us, .front_p999_us:
                over the blocks the thread ran through without losing its
                core or sleeping (the machine's doing left out);
            pass_front_<n>.front_worst_at_seconds: where in the song the
                worst of them played;
            pass_front_<n>.front_worst_marks: what the worst of them did beyond
                its steady work (BlockTimings::markNames);
            pass_front_<n>.blocks_front_over_500us: how many went over 0.5 ms;
            pass_front_<n>.blocks_front_over_500us_recalling: how many of
                those ran the section recall;
            pass_front_<n>.blocks_left_out: blocks preempted or asleep.
        The song is played three times, each by a new engine, block for block
        alike. A block's least front stage over the three plays is its own
        work: a stall of the machine's (a virtual machine's core taken away
        unseen by the thread) seldom falls on the same block three times.
            pass_front_<n>.front_least_of_plays_worst_us: the costliest block
                by that measure, .front_least_of_plays_worst_at_seconds and
                .front_least_of_plays_worst_marks where it played and what it
                did;
            pass_front_<n>.blocks_front_least_of_plays_over_500us: how many
                blocks went over 0.5 ms in every play. */
    void runPassFrontScenario()
    {
        constexpr double songSeconds = 70.0;
        constexpr int plays = 3;

        for (const int frames : { 256, 128 })
        {
            const int blocks = (int) (songSeconds * sampleRate / frames);
            const auto name = "pass_front_" + juce::String (frames);
            std::vector<float> leastFront ((size_t) blocks, std::numeric_limits<float>::infinity());
            std::vector<uint32_t> blockMarks ((size_t) blocks, 0);

            for (int play = 0; play < plays; ++play)
            {
                const auto records = playPassTimed (frames, blocks, songSeconds);

                for (size_t i = 0; i < records.size() && i < leastFront.size(); ++i)
                {
                    blockMarks[i] |= records[i].marks;

                    if (records[i].preemptions == 0 && records[i].waits == 0)
                        leastFront[i] = juce::jmin (leastFront[i], records[i].stageUs[0]);
                }

                if (play == 0)
                    printPassFront (name, records, frames);
            }

            size_t worstBlock = 0;
            int overInEveryPlay = 0;

            for (size_t i = 0; i < leastFront.size(); ++i)
            {
                if (! std::isfinite (leastFront[i]))
                    continue;

                overInEveryPlay += leastFront[i] > 500.0f ? 1 : 0;

                if (! std::isfinite (leastFront[worstBlock]) || leastFront[i] > leastFront[worstBlock])
                    worstBlock = i;
            }

            std::printf ("%s.front_least_of_plays_worst_us: %.1f\n", name.toRawUTF8(), leastFront[worstBlock]);
            std::printf ("%s.front_least_of_plays_worst_at_seconds: %.2f\n", name.toRawUTF8(), (double) worstBlock * frames / sampleRate);
            std::printf ("%s.front_least_of_plays_worst_marks: %s\n", name.toRawUTF8(), BlockTimings::markNames (blockMarks[worstBlock]).toRawUTF8());
            std::printf ("%s.blocks_front_least_of_plays_over_500us: %d\n", name.toRawUTF8(), overInEveryPlay);
            std::fflush (stdout);
        }
    }

    /** An engine at 48 kHz with the pinned serials and a generated file on
        each of the first `channelsWithFiles` channels. */
    std::unique_ptr<ConsoleProcessor> makeEngine (const juce::Array<juce::File>& files, int channelsWithFiles = 32)
    {
        auto engine = std::make_unique<ConsoleProcessor>();
        engine->getAudioFileFormats().registerBasicFormats();
        engine->setStandaloneHost (true);
        engine->getConsoleModel().enabledChannels = 32;
        engine->getUnitCharacter().serial = benchConsoleSerial;
        engine->getUnitCharacter().derive();
        engine->getConsoleModel().tapeSystem.serial = benchTapeSerial;
        engine->prepareToPlay (sampleRate, blockSize);
        engine->getTransport().sampleRate = sampleRate;

        for (int c = 0; c < channelsWithFiles; ++c)
        {
            if (! engine->loadChannelFile (c, files[c].getFullPathName(), -1))
            {
                std::fprintf (stderr, "could not load the file of channel %d\n", c + 1);
                ++failures;
                return nullptr;
            }
        }

        return engine;
    }

    /** Channel-to-tape mode on an engine with files on channels 1-16. */
    bool engageChannelsToTape (const char* scenario, ConsoleProcessor& engine)
    {
        if (! engine.setChannelToTape (true) || engine.getConsoleModel().tapeSystem.routingMode != tapeRoutingChannels)
        {
            refuse (scenario, "channel-to-tape mode");
            return false;
        }

        return true;
    }

    bool engageBusesToTape (const char* scenario, ConsoleProcessor& engine)
    {
        engine.setBusToTape (true);

        if (! engine.getConsoleModel().tapeSystem.enabled || engine.getConsoleModel().tapeSystem.routingMode != tapeRoutingBuses)
        {
            refuse (scenario, "bus-to-tape mode");
            return false;
        }

        return true;
    }

    /** The desk of "full": every stage at work, the tape in channel-to-tape
        mode, files on channels 1-16 and the tape returns on 17-32 worked
        like any channel (their pans follow their sources). */
    std::unique_ptr<ConsoleProcessor> makeFullEngine (const char* scenario, const juce::Array<juce::File>& files)
    {
        auto engine = makeEngine (files, 16);

        if (engine == nullptr || ! engageChannelsToTape (scenario, *engine))
            return nullptr;

        workTheChannels (*engine, true);
        workTheBuses (*engine);
        workTheMaster (*engine);
        return engine;
    }

    /** The desk of "full_buses": every stage at work, all 32 channels
        playing, the tape in bus mode. */
    std::unique_ptr<ConsoleProcessor> makeFullBusesEngine (const char* scenario, const juce::Array<juce::File>& files)
    {
        auto engine = makeEngine (files);

        if (engine == nullptr)
            return nullptr;

        workTheChannels (*engine);
        workTheBuses (*engine);
        workTheMaster (*engine);

        if (! engageBusesToTape (scenario, *engine))
            return nullptr;

        return engine;
    }

    struct Stage
    {
        const char* kind;
        int units;
        bool tape;
        void (*work) (ConsoleProcessor&);
    };

    const Stage stages[] = {
        { "preamp",       32, false, workThePreamps },
        { "channel_comp", 32, false, workTheChannelCompressors },
        { "channel_eq",   32, false, workTheChannelEqs },
        { "bus_eq",        8, false, workTheBusEqs },
        { "bus_comp",      8, false, workTheBusCompressors },
        { "master",        1, false, workTheMaster },
        { "tape_track",   16, true,  nullptr },
    };
}

namespace
{
    /** The gain test plug-in as the engine's scan of the built test
        plug-ins finds it; false where they are not built. */
    bool findTestGain (ConsoleProcessor& engine, juce::PluginDescription& gain)
    {
       #ifdef ZORV_TEST_PLUGIN_DIR
        const auto folder = juce::File (ZORV_TEST_PLUGIN_DIR).getChildFile ("scan");
        engine.setPluginFolder (folder.getFullPathName());
        engine.setDefaultPluginFolder (folder);
        engine.scanPlugins();

        for (const auto& description : engine.copyKnownPlugins())
        {
            if (juce::File (description.fileOrIdentifier).getFileNameWithoutExtension() == "Zorv Test Gain")
            {
                gain = description;
                return true;
            }
        }
       #else
        juce::ignoreUnused (engine, gain);
       #endif
        return false;
    }

    /** 12 channel, 6 bus and 2 master slots hold the gain test plug-in. */
    bool loadTwentyInserts (ConsoleProcessor& engine)
    {
        juce::PluginDescription description;

        if (findTestGain (engine, description))
        {
            bool loaded = true;

            for (int c = 0; c < 12; ++c)
                loaded = engine.loadChannelInsert (c, 0, description) && loaded;

            for (int b = 0; b < 6; ++b)
                loaded = engine.loadBusInsert (b, 0, description) && loaded;

            for (int s = 0; s < 2; ++s)
                loaded = engine.loadMasterInsert (s, description) && loaded;

            return loaded;
        }

        return false;
    }

    void runInsertsScenario (const juce::Array<juce::File>& files)
    {
        auto withInserts = makeEngine (files);
        auto without = makeEngine (files);

        if (withInserts == nullptr || without == nullptr)
            return;

        if (! loadTwentyInserts (*withInserts))
        {
            std::printf ("inserts.skipped: 1\n");
            return;
        }

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (auto* engine : { withInserts.get(), without.get() })
        {
            workTheChannels (*engine);
            workTheBuses (*engine);
            workTheMaster (*engine);
            engine->getTransport().looping = true;
            engine->getTransport().loopStart = 0.0;
            engine->getTransport().loopEnd = 9.0;
            startTransport (engine->getTransport());
        }

        auto timeBlock = [&] (ConsoleProcessor& engine)
        {
            buffer.clear();
            const auto start = std::chrono::steady_clock::now();
            engine.processBlock (buffer, midi);
            return std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        };

        const int blocks = (int) (audioSeconds * sampleRate / blockSize);
        double insertsUs = 0.0, plainUs = 0.0, worstUs = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            const double a = timeBlock (*withInserts);
            insertsUs += a;
            worstUs = std::max (worstUs, a);
            plainUs += timeBlock (*without);
        }

        std::printf ("inserts.realtime_factor: %.2f\n", blocks * blockSize / sampleRate * 1e6 / insertsUs);
        std::printf ("inserts.mean_block_us: %.2f\n", insertsUs / blocks);
        std::printf ("inserts.worst_block_us: %.2f\n", worstUs);
        std::printf ("inserts.console_block_us: %.2f\n", plainUs / blocks);
        std::printf ("inserts.overhead_per_block_us: %.2f\n", (insertsUs - plainUs) / blocks);
        std::fflush (stdout);
    }
}

namespace
{
    /** "heavy": a mix as users build one. 32 different music-like files,
        every channel sent to one of eight buses that sum side by side into
        the master, every stage of channels, buses and master switched in,
        the buses on tape, and 200 controls (faders, pans, channel and bus EQ
        gains, bus compressor thresholds, sends, master EQ) moved every 66 ms
        as the editor's tick would move them for automation or a hand on the
        desk. The moves are set between blocks, untimed. "heavy_still" is
        the same desk with every control left where it starts: the
        difference is the cost of the moves. */
    /** Plays 32 compressed files at the device's pace and locates them
        many times, half of the time while playing, half of the time
        stopped (a stop, a locate while stopped, a start), every read of
        the files made readDelayUs slower first (a slow disk or share).
        Each block is timed by the engine's own block timings (wall clock,
        the thread's processor time and the stages: the block's set-up,
        the channels, the buses, the master). Prints:
            <name>.locates: how many locates were played;
            <name>.steady_block_us, .steady_block_cpu_us: the median block
                of steady playback away from the locates (blocks in which a
                file was silent, its ring behind, left out and counted in
                .steady_blocks_with_silent_files), and
                .steady_worst_block_us, .steady_worst_block_cpu_us its
                slowest;
            <name>.first_block_us, .first_block_cpu_us: the median of the
                first blocks that play the files at their new place, and
                .first_worst_block_us, .first_worst_block_cpu_us the
                slowest of them;
            <name>.first_block_vs_steady, .first_block_cpu_vs_steady,
                .first_worst_vs_steady_worst, .first_worst_cpu_vs_steady_worst:
                first blocks against steady ones;
            <name>.first_block_cpu_vs_following_steady (_low, _high): each
                first block's processor time over the median of the steady
                blocks just after it (the machine's state of the moment
                weighs on both alike): the median of these ratios and its
                95% confidence interval;
            <name>.block_<k>_after_first_cpu_vs_following_steady: the same
                median for the k-th block after the first (k = 1 to 4);
            <name>.first_block_at_most_steady: 1 when that interval reaches
                down to 1 (a first block is not measurably dearer than the
                steady blocks after it) and the slowest first block costs no
                more processor time than the slowest steady one, else 0;
            <name>.first_stage_<stage>_us, .steady_stage_<stage>_us: the
                median of each stage, first blocks and steady ones;
            <name>.first_worst_cpu_block_*, .steady_worst_cpu_block_*: the
                slowest block of each kind by processor time, its page
                faults, preemptions and stages, and the share of blocks of
                each kind with a page fault;
            <name>.locate_worst_block_us, .locate_worst_vs_steady_worst:
                the slowest block from a locate until the files play at full
                level again, against the slowest steady one;
            <name>.wait_ms: how long, on average, the files stayed silent
                after the fade-out for the read-ahead to hold the new place. */
    void runLocateScenario (const char* name, const juce::Array<juce::File>& files, int readDelayUs)
    {
        auto engine = makeEngine (files);

        if (engine == nullptr)
            return;

        OutsideFile::setReadDelayForBenchmarks (readDelayUs);
        engine->getLiveBlockTimings().enable (64);
        engine->setBlocksFromDevice (true);   // each block at its time, as a device gives them
        engine->getTransport().looping = false;
        engine->getTransport().position = 0.0;
        startTransport (engine->getTransport());

        const auto blockTime = std::chrono::duration<double> (blockSize / sampleRate);
        const auto start = Clock::now();
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        juce::int64 blockCount = 0;
        BlockTimings::Record last;

        // One block at the device's pace; its record in `last`, its
        // wall-clock time in microseconds returned.
        const auto playBlock = [&]
        {
            std::this_thread::sleep_until (start + std::chrono::duration_cast<Clock::duration> (blockTime * (double) blockCount++));
            buffer.clear();
            engine->processBlock (buffer, midi);
            engine->getLiveBlockTimings().drain ([&] (const BlockTimings::Record& r) { last = r; });
            return (double) last.wallUs;
        };

        const int blocksPerSecond = (int) (sampleRate / blockSize);
        const double targets[] = { 6.0, 1.5, 8.0, 3.0, 0.5, 4.5, 2.0, 7.0 };
        const int locates = juce::jmax (8, (int) (audioSeconds / 0.75));
        std::vector<BlockTimings::Record> steady, first;
        // The middle of a set of figures (the upper one of an even count).
        const auto middleOf = [] (std::vector<float> values)
        {
            const auto at = values.begin() + (std::ptrdiff_t) (values.size() / 2);
            std::nth_element (values.begin(), at, values.end());
            return *at;
        };

        std::vector<float> pairedCpuRatios;
        constexpr int numNextBlocks = 4;               // the blocks after the first, each against the same steady ones
        float nextCpu[numNextBlocks] {};
        std::vector<float> nextCpuRatios[numNextBlocks];   // each first block's processor time over the steady blocks after it
        double locateWorstUs = 0.0, waitBlocks = 0.0;
        int steadyBlocksWithSilentFiles = 0;

        const auto allFilesPlay = [&]
        {
            for (int c = 0; c < files.size() && c < 32; ++c)
                if (! (engine->getMeterSnapshot().channelTrimPeak[c] > MeterSnapshot::silenceDb))
                    return false;

            return true;
        };

        steady.reserve ((size_t) (locates * blocksPerSecond));
        first.reserve ((size_t) locates);

        for (int b = 0; b < 2 * blocksPerSecond; ++b)
            playBlock();

        for (int l = 0; l < locates; ++l)
        {
            const double to = targets[l % (int) std::size (targets)];

            if (l % 2 == 0)
            {
                engine->getTransport().position = to;
            }
            else
            {
                engine->getTransport().playing = false;

                for (int b = 0; b < blocksPerSecond / 10; ++b)
                    locateWorstUs = juce::jmax (locateWorstUs, playBlock());

                engine->getTransport().position = to;

                for (int b = 0; b < blocksPerSecond / 10; ++b)
                    locateWorstUs = juce::jmax (locateWorstUs, playBlock());

                startTransport (engine->getTransport());
            }

            // From the locate until the files play at full level again.
            bool fadedOut = l % 2 != 0;
            const auto firstBefore = first.size();

            for (int b = 0; b < 10 * blocksPerSecond; ++b)
            {
                const float gainBefore = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();
                const double us = playBlock();
                const float gain = ConsoleProbe::filePlaybackGain (*engine).getCurrentValue();
                locateWorstUs = juce::jmax (locateWorstUs, us);

                if (fadedOut && gainBefore == 0.0f && gain == 0.0f)
                    waitBlocks += 1.0;

                fadedOut = fadedOut || gain == 0.0f;

                if (fadedOut && gainBefore == 0.0f && gain > 0.0f)
                    first.push_back (last);

                if (fadedOut && gain == 1.0f)
                    break;
            }

            const auto steadyBefore = steady.size();

            // Half a second of steady playback, its first quarter left out,
            // and so is a block in which a file was silent (its ring behind,
            // as on a slow disk): it did less than a steady block.
            for (int b = 0; b < blocksPerSecond / 2; ++b)
            {
                playBlock();

                if (b < numNextBlocks)
                    nextCpu[b] = last.cpuUs;

                if (b < blocksPerSecond / 8)
                    continue;

                if (allFilesPlay())
                    steady.push_back (last);
                else
                    ++steadyBlocksWithSilentFiles;
            }

            // The first block against the steady blocks just after it: the
            // machine's state of the moment (clock, caches, other work)
            // weighs on both alike.
            if (first.size() > firstBefore && steady.size() > steadyBefore)
            {
                std::vector<float> after;

                for (auto i = steadyBefore; i < steady.size(); ++i)
                    after.push_back (steady[i].cpuUs);

                const float steadyAfter = juce::jmax (1.0e-3f, middleOf (std::move (after)));
                pairedCpuRatios.push_back (first.back().cpuUs / steadyAfter);

                for (int k = 0; k < numNextBlocks; ++k)
                    nextCpuRatios[k].push_back (nextCpu[k] / steadyAfter);
            }
        }

        OutsideFile::setReadDelayForBenchmarks (0);

        using Field = std::function<float (const BlockTimings::Record&)>;

        const auto median = [&middleOf] (const std::vector<BlockTimings::Record>& records, const Field& field)
        {
            if (records.empty())
                return 0.0;

            std::vector<float> values;

            for (const auto& r : records)
                values.push_back (field (r));

            return (double) middleOf (std::move (values));
        };

        const auto worst = [] (const std::vector<BlockTimings::Record>& records, const Field& field)
        {
            double most = 0.0;

            for (const auto& r : records)
                most = juce::jmax (most, (double) field (r));

            return most;
        };

        const Field wall = [] (const BlockTimings::Record& r) { return r.wallUs; };
        const Field cpu = [] (const BlockTimings::Record& r) { return r.cpuUs; };
        const auto ratio = [] (double a, double b) { return a / juce::jmax (1.0e-3, b); };

        const double steadyUs = median (steady, wall), steadyCpuUs = median (steady, cpu);
        const double steadyWorstUs = worst (steady, wall), steadyWorstCpuUs = worst (steady, cpu);
        const double firstUs = median (first, wall), firstCpuUs = median (first, cpu);
        const double firstWorstUs = worst (first, wall), firstWorstCpuUs = worst (first, cpu);

        std::printf ("%s.locates: %d\n", name, (int) first.size());
        std::printf ("%s.steady_blocks_with_silent_files: %d\n", name, steadyBlocksWithSilentFiles);
        std::printf ("%s.steady_block_us: %.1f\n", name, steadyUs);
        std::printf ("%s.steady_block_cpu_us: %.1f\n", name, steadyCpuUs);
        std::printf ("%s.steady_worst_block_us: %.1f\n", name, steadyWorstUs);
        std::printf ("%s.steady_worst_block_cpu_us: %.1f\n", name, steadyWorstCpuUs);
        std::printf ("%s.first_block_us: %.1f\n", name, firstUs);
        std::printf ("%s.first_block_cpu_us: %.1f\n", name, firstCpuUs);
        std::printf ("%s.first_worst_block_us: %.1f\n", name, firstWorstUs);
        std::printf ("%s.first_worst_block_cpu_us: %.1f\n", name, firstWorstCpuUs);
        std::printf ("%s.first_block_vs_steady: %.2f\n", name, ratio (firstUs, steadyUs));
        std::printf ("%s.first_block_cpu_vs_steady: %.2f\n", name, ratio (firstCpuUs, steadyCpuUs));
        std::printf ("%s.first_worst_vs_steady_worst: %.2f\n", name, ratio (firstWorstUs, steadyWorstUs));
        std::printf ("%s.first_worst_cpu_vs_steady_worst: %.2f\n", name, ratio (firstWorstCpuUs, steadyWorstCpuUs));

        // The paired ratios' median with its 95% confidence interval (the
        // order statistics about the middle, sign-test style).
        double pairedMedian = 0.0, pairedLow = 0.0, pairedHigh = 0.0;

        if (! pairedCpuRatios.empty())
        {
            std::sort (pairedCpuRatios.begin(), pairedCpuRatios.end());
            const auto n = (int) pairedCpuRatios.size();
            const int half = (int) std::ceil (0.98 * std::sqrt ((double) n));
            pairedMedian = pairedCpuRatios[(size_t) n / 2];
            pairedLow = pairedCpuRatios[(size_t) juce::jmax (0, n / 2 - half)];
            pairedHigh = pairedCpuRatios[(size_t) juce::jmin (n - 1, n / 2 + half)];
        }

        std::printf ("%s.first_block_cpu_vs_following_steady: %.2f\n", name, pairedMedian);
        std::printf ("%s.first_block_cpu_vs_following_steady_low: %.2f\n", name, pairedLow);
        std::printf ("%s.first_block_cpu_vs_following_steady_high: %.2f\n", name, pairedHigh);
        std::printf ("%s.first_block_at_most_steady: %d\n", name, pairedLow <= 1.0 && firstWorstCpuUs <= steadyWorstCpuUs ? 1 : 0);

        for (int k = 0; k < numNextBlocks; ++k)
            if (! nextCpuRatios[k].empty())
                std::printf ("%s.block_%d_after_first_cpu_vs_following_steady: %.2f\n", name, k + 1, middleOf (nextCpuRatios[k]));

        const char* stageNames[BlockTimings::numStages] = { "front", "channels", "buses", "master" };

        for (int s = 0; s < BlockTimings::numStages; ++s)
        {
            const Field stage = [s] (const BlockTimings::Record& r) { return r.stageUs[s]; };
            std::printf ("%s.first_stage_%s_us: %.1f\n", name, stageNames[s], median (first, stage));
            std::printf ("%s.steady_stage_%s_us: %.1f\n", name, stageNames[s], median (steady, stage));
        }

        // What the slowest blocks spent their time on, and how many blocks
        // of each kind faulted or decoded.
        const auto describe = [&] (const char* which, const std::vector<BlockTimings::Record>& records)
        {
            const auto at = std::max_element (records.begin(), records.end(),
                                              [] (const auto& x, const auto& y) { return x.cpuUs < y.cpuUs; });

            if (at == records.end())
                return;

            std::printf ("%s.%s_worst_cpu_block_faults: %u\n", name, which, at->pageFaults);
            std::printf ("%s.%s_worst_cpu_block_preemptions: %u\n", name, which, at->preemptions);
            std::printf ("%s.%s_worst_cpu_block_decoded_on_the_audio_thread: %d\n", name, which, (at->marks & BlockTimings::ownDecode) != 0 ? 1 : 0);

            for (int s = 0; s < BlockTimings::numStages; ++s)
                std::printf ("%s.%s_worst_cpu_block_stage_%s_us: %.1f\n", name, which, stageNames[s], at->stageUs[s]);

            const auto withFaults = std::count_if (records.begin(), records.end(), [] (const auto& r) { return r.pageFaults > 0; });
            const auto ownDecodes = std::count_if (records.begin(), records.end(),
                                                   [] (const auto& r) { return (r.marks & BlockTimings::ownDecode) != 0; });

            std::printf ("%s.%s_blocks_with_page_faults_percent: %.1f\n", name, which, 100.0 * (double) withFaults / (double) records.size());
            std::printf ("%s.%s_blocks_decoding_on_the_audio_thread: %d\n", name, which, (int) ownDecodes);
        };

        describe ("first", first);
        describe ("steady", steady);

        std::printf ("%s.locate_worst_block_us: %.1f\n", name, locateWorstUs);
        std::printf ("%s.locate_worst_vs_steady_worst: %.2f\n", name, ratio (locateWorstUs, steadyWorstUs));
        std::printf ("%s.wait_ms: %.1f\n", name, waitBlocks / juce::jmax (1, locates) * blockSize / sampleRate * 1000.0);
        std::fflush (stdout);
    }

    /** The desk of "heavy": 32 different music-like files of fileSeconds,
        every stage in, the buses side by side on tape. */
    std::unique_ptr<ConsoleProcessor> makeHeavyEngine (const char* name, const juce::File& folder, double fileSeconds = 10.0)
    {
        juce::Array<juce::File> parts;

        for (int c = 0; c < 32; ++c)
            parts.add (::writeMusicFile (folder, c, sampleRate, fileSeconds));

        auto engine = makeEngine (parts);

        if (engine == nullptr)
            return nullptr;

        workTheChannels (*engine);
        workTheBuses (*engine);
        workTheMaster (*engine);

        for (int b = 0; b < 8; ++b)   // side by side, not in a chain
        {
            engine->getConsoleModel().buses[b].route.set (true, 0);
        }

        return engageBusesToTape (name, *engine) ? std::move (engine) : nullptr;
    }

    void runHeavyScenario (const juce::File& folder, bool moving)
    {
        const char* name = moving ? "heavy" : "heavy_still";
        auto engine = makeHeavyEngine (name, folder);

        if (engine == nullptr)
            return;

        struct Move
        {
            juce::RangedAudioParameter* parameter;
            float centre, depth;
        };

        std::vector<Move> moves;
        const auto add = [&] (const juce::String& id, float centre, float depth)
        {
            if (auto* parameter = engine->getParameterState().getParameter (id))
                moves.push_back ({ parameter, centre, depth });
            else
                refuse (name, id.toRawUTF8());
        };

        for (int c = 0; c < 32; ++c)
        {
            add (ConsoleScene::channelId (c, "fader"), -6.0f, 4.0f);
            add (ConsoleScene::channelId (c, "pan"), (float) (c * 6 - 93), 6.0f);
            add (ConsoleScene::channelId (c, "eq_low_gain"), 3.0f, 3.0f);
            add (ConsoleScene::channelId (c, "eq_mid_gain"), -2.0f, 3.0f);
            add (ConsoleScene::channelId (c, "eq_high_gain"), 4.0f, 3.0f);
        }

        for (int b = 0; b < 8; ++b)
        {
            add (ConsoleScene::busId (b, "eq_low_gain"), 3.0f, 3.0f);
            add (ConsoleScene::busId (b, "eq_high_gain"), 4.0f, 3.0f);
            add (ConsoleScene::busId (b, "comp_threshold"), -20.0f, 4.0f);
        }

        for (int c = 0; c < 14; ++c)
            add (ConsoleScene::channelId (c, "aux1"), -12.0f, 4.0f);

        add ("master_eq_low_gain", 2.0f, 1.0f);
        add ("master_eq_high_gain", 1.5f, 1.0f);

        const int blocksPerTick = juce::roundToInt (0.066 * sampleRate / blockSize);

        runScenario (name, *engine, true, nullptr, 0, [&moves, blocksPerTick, moving] (int block)
        {
            if (block % blocksPerTick != 0 || (! moving && block > 0))
                return;

            const auto seconds = block * blockSize / sampleRate;

            for (size_t i = 0; i < moves.size(); ++i)
            {
                const auto& move = moves[i];
                const auto value = move.centre + move.depth * (float) std::sin (0.7 * seconds + 0.37 * (double) i);
                const auto& range = move.parameter->getNormalisableRange();
                move.parameter->setValueNotifyingHost (range.convertTo0to1 (range.snapToLegalValue (value)));
            }
        });

        std::printf ("%s.moving_controls: %d\n", name, moving ? (int) moves.size() : 0);
        std::fflush (stdout);
    }

    /** "heavy_session": the desk of "heavy" saved as a session, its files
        as long as --seconds and a little more, in the --keep-sessions
        folder (heavy.zorv beside the files), and again with the editor
        scenario's pass over 50 sections (heavy_pass.zorv): the same desks
        played by the application on a real device. */
    void writeHeavySession()
    {
        const juce::File folder (keptSessionsFolder);
        folder.createDirectory();
        auto engine = makeHeavyEngine ("heavy_session", folder, audioSeconds + 10.0);
        const auto session = folder.getChildFile ("heavy.zorv");

        if (engine == nullptr)
            return;

        if (! engine->saveSession (session))
            refuse ("heavy_session", "the session's save");
        else
            std::printf ("heavy_session.file: %s\n", session.getFullPathName().toRawUTF8());

        // The same desk with the editor scenario's pass and sections.
        addPlayingPass (*engine);
        const auto withPass = folder.getChildFile ("heavy_pass.zorv");

        if (! engine->saveSession (withPass))
            refuse ("heavy_session", "the session's save with a pass");
        else
            std::printf ("heavy_session.pass_file: %s\n", withPass.getFullPathName().toRawUTF8());

        std::fflush (stdout);
    }

    /** "events": the heavy desk with 200 automation lanes playing, and the
        things that happen now and then while it plays, each many times at
        different places: the blocks just after each against the blocks just
        before it, by the block thread's processor time. A block that costs
        many times a steady one at an event shows as a ratio well above 1 in
        the median over the repeats, where the machine's own hiccups (which
        strike anywhere) do not. Prints per event:
            events.<event>_worst_vs_steady: the median over the repeats of
                the slowest of the 24 blocks after the event over the
                slowest of the 24 blocks before it (steady playback);
            events.<event>_worst_vs_steady_max: the largest of those;
            events.<event>_worst_block_cpu_us: the median of the slowest
                block after the event;
            events.<event>_page_faults: the page faults of the block's
                thread in the blocks after the event, over every repeat
                (memory the block touched for the first time).
        Between blocks the parameter values the blocks decided are applied
        every 66 ms, as the editor's timer applies them. */
    void runEventsScenario (const juce::File& folder)
    {
        auto engine = makeHeavyEngine ("events", folder);

        if (engine == nullptr)
            return;

        auto& console = *engine;
        loadAutomationLanes (console.getAutomationManager(), 60.0);
        console.setPlayHead (&console.getTransport());
        console.getTransport().looping = true;
        console.getTransport().loopStart = 0.0;
        console.getTransport().loopEnd = 9.0;
        startTransport (console.getTransport());

        const auto other = ::writeMusicFile (folder, 40, sampleRate, 10.0);
        const auto own = folder.getChildFile ("music6.wav");
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const int tickBlocks = juce::roundToInt (0.066 * sampleRate / blockSize);
        int blockCount = 0;

        // Plays `count` blocks; the slowest one's processor time in us.
        // `faultsSeen` (when given) grows by the blocks' page faults.
        const auto play = [&] (int count, long* faultsSeen = nullptr)
        {
            double worst = 0.0;

            for (int b = 0; b < count; ++b)
            {
                buffer.clear();
                const auto faultsBefore = BlockStats::pageFaultsOfThisThread();
                const auto before = threadCpuSeconds();
                console.processBlock (buffer, midi);
                worst = std::max (worst, (threadCpuSeconds() - before) * 1.0e6);

                if (faultsSeen != nullptr)
                    *faultsSeen += BlockStats::pageFaultsOfThisThread() - faultsBefore;

                if (++blockCount % tickBlocks == 0)
                {
                    const AutomationApplyingScope applying (console.getAutomationManager());
                    console.getParameterQueue().drain();
                }
            }

            return worst;
        };

        const std::pair<const char*, std::function<void (int)>> events[] = {
            { "start", [&] (int) { console.getTransport().playing = false; play (12); startTransport (console.getTransport()); } },
            { "stop", [&] (int) { console.getTransport().playing = false; } },
            { "pass_off", [&] (int) { console.getAutomationManager().setPassMode (0, 0); } },
            { "pass_on", [&] (int) { console.getAutomationManager().setPassMode (0, 1); } },
            { "record_touch", [&] (int r)
                {
                    console.getAutomationManager().beginTouch ("ch20_fader");
                    set (console, "ch20_fader", -10.0f + (float) (r % 8));
                    console.getAutomationManager().endTouch ("ch20_fader");
                } },
            { "attach", [&] (int r) { console.loadChannelFile (5, (r % 2 == 0 ? other : own).getFullPathName(), -1); } },
        };

        constexpr int repeats = 24, window = 24;
        play (2 * (int) (sampleRate / blockSize));   // the first glides and reads

        for (const auto& [eventName, trigger] : events)
        {
            std::vector<double> ratios, worsts;
            long pageFaults = 0;

            for (int r = 0; r < repeats; ++r)
            {
                if (! console.getTransport().playing.load())
                    startTransport (console.getTransport());

                play (window);   // settles what the last event left
                const double steady = play (window);
                trigger (r);
                const double after = play (window, &pageFaults);
                ratios.push_back (after / std::max (1.0, steady));
                worsts.push_back (after);
            }

            std::sort (ratios.begin(), ratios.end());
            std::sort (worsts.begin(), worsts.end());
            std::printf ("events.%s_worst_vs_steady: %.2f\n", eventName, ratios[ratios.size() / 2]);
            std::printf ("events.%s_worst_vs_steady_max: %.2f\n", eventName, ratios.back());
            std::printf ("events.%s_worst_block_cpu_us: %.1f\n", eventName, worsts[worsts.size() / 2]);
            std::printf ("events.%s_page_faults: %ld\n", eventName, pageFaults);
            std::fflush (stdout);
        }
    }

    /** "ui_refresh": the console editor bound to all 32 channels playing,
        its refresh tick and a full repaint of the 1280 x 960 window 15 times
        per second of audio (the audio itself untimed). Prints the
        message-thread milliseconds per second, for the tick alone and with
        the paint. */
    void runUiRefreshScenario (const juce::Array<juce::File>& files)
    {
        auto engine = makeEngine (files);

        if (engine == nullptr)
            return;

        workTheChannels (*engine);
        engine->setPlayHead (&engine->getTransport());
        engine->getTransport().playing.store (true);

        ConsoleEditor editor (*engine);
        editor.buildAndWireUi();
        editor.stopTimer();   // ticks are run and timed here

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        juce::Image canvas (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true);
        constexpr int ticksPerSecond = 15;
        const int blocksPerTick = juce::roundToInt (sampleRate / ticksPerSecond / blockSize);
        const int seconds = juce::jmax (1, (int) (audioSeconds / 6.0));
        double tickMs = 0.0, paintMs = 0.0;

        for (int tick = 0; tick < (seconds + 1) * ticksPerSecond; ++tick)
        {
            for (int b = 0; b < blocksPerTick; ++b)
            {
                buffer.clear();
                engine->processBlock (buffer, midi);
            }

            const auto start = std::chrono::steady_clock::now();
            editor.timerCallback();
            const auto ticked = std::chrono::steady_clock::now();
            {
                juce::Graphics g (canvas);
                editor.paintEntireComponent (g, true);
            }
            const auto painted = std::chrono::steady_clock::now();

            if (tick >= ticksPerSecond)   // the first second is untimed
            {
                tickMs += std::chrono::duration<double, std::milli> (ticked - start).count();
                paintMs += std::chrono::duration<double, std::milli> (painted - ticked).count();
            }
        }

        std::printf ("ui_refresh.tick_ms_per_second: %.2f\n", tickMs / seconds);
        std::printf ("ui_refresh.message_ms_per_second: %.2f\n", (tickMs + paintMs) / seconds);
        std::fflush (stdout);
    }
}

namespace
{
    double renderSeconds = 180.0;
    int renderBenchThreads = 0;   // the engine's own choice for the machine

    /** A mono 16-bit file of renderSeconds: one second of tone and noise
        written over and over (the tone's whole cycles fit the second). */
    juce::File writeRenderSource (const juce::File& folder, int index)
    {
        const auto file = folder.getChildFile ("render" + juce::String (index + 1) + ".wav");
        const int second = (int) sampleRate;
        juce::AudioBuffer<float> data (1, second);
        juce::Random random (index + 1);

        for (int i = 0; i < second; ++i)
            data.setSample (0, i, 0.2f * std::sin (2.0f * juce::MathConstants<float>::pi * (110.0f + 30.0f * (float) index) * (float) i / (float) sampleRate)
                                      + 0.01f * (random.nextFloat() - 0.5f));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file),
                                                                              sampleRate, 1, 16, {}, 0));

        for (int s = 0; s < (int) std::ceil (renderSeconds); ++s)
            writer->writeFromAudioSampleBuffer (data, 0, second);

        return file;
    }

    /** "render": the whole console (every stage, the tape on the buses, 32
        channels playing) rendered offline to a 24-bit WAV of renderSeconds
        (3 minutes unless told). Prints the real-time factor and how the time
        splits between the engine's blocks, the capture and resampling, and
        writing. */
    void runRenderScenario (const juce::File& folder)
    {
        juce::Array<juce::File> files;

        for (int c = 0; c < 32; ++c)
            files.add (writeRenderSource (folder, c));

        // The same desk rendered on one thread and on the machine's count,
        // one after the other: the figures side by side, and the two files
        // compared byte for byte.
        const auto renderOn = [&] (int threads, const juce::String& name, const char* prefix)
        {
            auto engine = makeFullBusesEngine ("render", files);

            if (engine == nullptr)
                return juce::File();

            engine->setPlayHead (&engine->getTransport());
            engine->setRenderThreads (threads);
            const auto output = folder.getChildFile (name);

            const double cpuStart = threadCpuSeconds();

            if (! engine->renderMasterOut (RenderFormat { 1, 0.0 }, output, sampleRate, {}))
            {
                refuse ("render", "the render");
                return juce::File();
            }

            const double cpuSeconds = threadCpuSeconds() - cpuStart;

            const auto& statistics = engine->getLastRenderStatistics();
            const double total = juce::jmax (1.0e-9, statistics.totalSeconds);
            const double allCpu = juce::jmax (1.0e-9, cpuSeconds + statistics.helperCpuSeconds);
            std::printf ("%s.threads: %d\n", prefix, statistics.threads);
            std::printf ("%s.realtime_factor: %.2f\n", prefix, statistics.renderedSeconds / total);
            std::printf ("%s.cpu_realtime_factor: %.2f\n", prefix, statistics.renderedSeconds / juce::jmax (1.0e-9, cpuSeconds));
            std::printf ("%s.all_threads_cpu_realtime_factor: %.2f\n", prefix, statistics.renderedSeconds / allCpu);
            std::printf ("%s.render_thread_cpu_seconds: %.3f\n", prefix, cpuSeconds);
            std::printf ("%s.helper_cpu_seconds: %.3f\n", prefix, statistics.helperCpuSeconds);
            std::printf ("%s.overlapped_blocks: %d\n", prefix, statistics.overlappedBlocks);
            std::printf ("%s.audio_seconds: %.1f\n", prefix, statistics.renderedSeconds);
            std::printf ("%s.total_seconds: %.3f\n", prefix, statistics.totalSeconds);
            std::printf ("%s.engine_seconds: %.3f\n", prefix, statistics.engineSeconds);
            std::printf ("%s.resample_seconds: %.3f\n", prefix, statistics.resampleSeconds);
            std::printf ("%s.write_seconds: %.3f\n", prefix, statistics.writeSeconds);
            std::printf ("%s.engine_share: %.3f\n", prefix, statistics.engineSeconds / total);
            std::printf ("%s.write_share: %.3f\n", prefix, statistics.writeSeconds / total);
            std::printf ("%s.file_mb: %.1f\n", prefix, (double) output.getSize() / 1.0e6);
            std::fflush (stdout);
            return output;
        };

        const auto oneThread = renderOn (1, "MasterOut1.wav", "render.one_thread");
        const auto machine = renderOn (renderBenchThreads, "MasterOut.wav", "render");

        if (oneThread != juce::File() && machine != juce::File())
        {
            juce::MemoryBlock a, b;
            const bool identical = oneThread.loadFileAsData (a) && machine.loadFileAsData (b) && a == b;
            std::printf ("render.identical_to_one_thread: %d\n", identical ? 1 : 0);
            std::fflush (stdout);
        }

        oneThread.deleteFile();
        machine.deleteFile();

        for (const auto& file : files)
            file.deleteFile();
    }
}

namespace
{
    /** "render_kinds": every kind of render of the "render" desk on one
        thread and on four, one after the other: the master out (plain, and
        with the gain test plug-in on the master's first insert, where the
        test plug-ins are built), bus 2's out and channel 6's direct out,
        renderSeconds each (--render-seconds N). Prints for each kind the
        wall-clock seconds and the processor time of the whole process on
        one and on four threads side by side, their ratios, whether the two
        files are the same bytes (render_<kind>.bytes_equal: 1) and the
        files' hash (builds that print the same hash rendered the same
        bytes). */
    void runRenderKindsScenario (const juce::File& folder)
    {
        juce::Array<juce::File> files;

        for (int c = 0; c < 32; ++c)
            files.add (writeRenderSource (folder, c));

        struct Kind { const char* name; RenderTarget target; int index; bool masterInsert; };

        const Kind kinds[] = {
            { "master",        RenderTarget::MasterOut, 0, false },
            { "master_insert", RenderTarget::MasterOut, 0, true },
            { "bus",           RenderTarget::BusOut,    1, false },
            { "direct",        RenderTarget::DirectOut, 5, false },
        };

        struct Run { double seconds = 0.0, cpuSeconds = 0.0; int overlapped = 0; juce::MemoryBlock bytes; bool done = false; };

        const auto renderOn = [&] (const Kind& kind, int threads)
        {
            Run run;
            auto engine = makeFullBusesEngine (kind.name, files);

            if (engine == nullptr)
                return run;

            engine->setPlayHead (&engine->getTransport());

            if (kind.masterInsert)
            {
                juce::PluginDescription gain;

                if (! findTestGain (*engine, gain))
                    return run;

                if (! engine->loadMasterInsert (0, gain))
                {
                    refuse (kind.name, "the master insert");
                    return run;
                }
            }

            engine->setRenderThreads (threads);
            const auto output = folder.getChildFile (juce::String (kind.name) + "_" + juce::String (threads) + ".wav");

            // A hosted plug-in is prepared through the message thread: this
            // one keeps it running while another renders.
            std::atomic<bool> finished { false };
            bool rendered = false;
            const double cpuStart = processCpuSeconds();

            std::thread renderThread ([&]
            {
                rendered = engine->renderToFile (kind.target, kind.index, RenderFormat { 1, 0.0 }, output, sampleRate, {});
                finished.store (true);
            });

            while (! finished.load())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

            renderThread.join();
            run.cpuSeconds = processCpuSeconds() - cpuStart;
            run.seconds = engine->getLastRenderStatistics().totalSeconds;
            run.overlapped = engine->getLastRenderStatistics().overlappedBlocks;

            if (! rendered)
                refuse (kind.name, "the render");

            run.done = rendered && output.loadFileAsData (run.bytes);
            output.deleteFile();
            return run;
        };

        for (const auto& kind : kinds)
        {
            const auto one = renderOn (kind, 1);
            const auto four = renderOn (kind, 4);

            if (! one.done || ! four.done)
            {
                std::printf ("render_%s.skipped: 1\n", kind.name);
                continue;
            }

            uint64_t hash = 0xcbf29ce484222325ull;

            for (size_t i = 0; i < four.bytes.getSize(); ++i)
                hash = (hash ^ (uint8_t) four.bytes[i]) * 0x100000001b3ull;

            std::printf ("render_%s.one_thread_s: %.3f\n", kind.name, one.seconds);
            std::printf ("render_%s.four_threads_s: %.3f\n", kind.name, four.seconds);
            std::printf ("render_%s.speedup: %.2f\n", kind.name, one.seconds / juce::jmax (1.0e-9, four.seconds));
            std::printf ("render_%s.one_thread_cpu_s: %.3f\n", kind.name, one.cpuSeconds);
            std::printf ("render_%s.four_threads_cpu_s: %.3f\n", kind.name, four.cpuSeconds);
            std::printf ("render_%s.cpu_ratio: %.2f\n", kind.name, four.cpuSeconds / juce::jmax (1.0e-9, one.cpuSeconds));
            std::printf ("render_%s.four_threads_overlapped_blocks: %d\n", kind.name, four.overlapped);
            std::printf ("render_%s.bytes_equal: %d\n", kind.name, one.bytes == four.bytes ? 1 : 0);
            std::printf ("render_%s.hash: %016llx\n", kind.name, (unsigned long long) hash);
            std::fflush (stdout);
        }

        for (const auto& file : files)
            file.deleteFile();
    }
}

namespace
{
    /** "eq_glide": one bus EQ alone, stereo, in three runs of audioSeconds:
        its settings held, its gains moved every half second (between a set
        EQ and 0 dB, so half the glides come home to 0 dB), and its gains and
        frequencies moved together every half second. Prints
        eq_glide.<run>_ns_per_sample (processor time per stereo sample): a
        glide's cost beside a settled block's. */
    void runEqGlideScenario()
    {
        const ConsoleEq::Settings set { 30.0, 100.0, 3.0, 1000.0, -2.0, 8000.0, 4.0, false };
        const ConsoleEq::Settings flat { 30.0, 100.0, 0.0, 1000.0, 0.0, 8000.0, 0.0, false };
        const ConsoleEq::Settings moved { 30.0, 220.0, 0.0, 2500.0, 0.0, 10000.0, 0.0, false };

        struct Run { const char* name; const ConsoleEq::Settings* other; };

        for (const auto& run : { Run { "settled", &set }, Run { "gain_moves", &flat }, Run { "sweeps", &moved } })
        {
            ConsoleEq eq;
            eq.prepare (sampleRate, blockSize);
            eq.applyUnitCharacter (BusCharacter { 1.031, 0.968, 1.022, 1.043, 0.7, 0.00083, -0.00041, 1.1, 0.0006 });

            juce::AudioBuffer<float> buffer (2, blockSize);
            const int blocksPerMove = (int) (0.5 * sampleRate / blockSize);
            const int untimed = (int) (2.0 * sampleRate / blockSize);
            const int blocks = (int) (audioSeconds * sampleRate / blockSize);
            double seconds = 0.0;

            for (int b = 0; b < untimed + blocks; ++b)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (ch, i, 0.5f * std::sin (0.05f * (float) (b * blockSize + i) + (float) ch));

                const auto& settings = (b / blocksPerMove) % 2 == 0 ? set : *run.other;
                const double start = threadCpuSeconds();
                eq.process (buffer, blockSize, settings);

                if (b >= untimed)
                    seconds += threadCpuSeconds() - start;
            }

            std::printf ("eq_glide.%s_ns_per_sample: %.2f\n", run.name, seconds * 1.0e9 / ((double) blocks * blockSize));
        }

        std::fflush (stdout);
    }
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;   // message manager for the engine's timer

    juce::StringArray wanted;

    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);

        if (arg == "--seconds" && i + 1 < argc)
        {
            audioSeconds = juce::jmax (1.0, juce::String (argv[++i]).getDoubleValue());
            audioSecondsGiven = true;
        }
        else if (arg == "--render-seconds" && i + 1 < argc)
            renderSeconds = juce::jmax (1.0, juce::String (argv[++i]).getDoubleValue());
        else if (arg == "--lanes" && i + 1 < argc)
            FastMathBlock::limitLaneWidthForTesting (juce::jlimit (1, 8, juce::String (argv[++i]).getIntValue()));
        else if (arg == "--keep-sessions" && i + 1 < argc)
            keptSessionsFolder = juce::String (argv[++i]);
        else if (arg == "--render-threads" && i + 1 < argc)
            renderBenchThreads = juce::jmax (0, juce::String (argv[++i]).getIntValue());
        else
            wanted.add (arg);
    }

    // "deadlines" names every scenario that times where a block or the
    // message thread can miss its deadline, to be read side by side.
    const juce::StringArray deadlineScenarios { "locate", "mp3_files", "long_session", "heavy" };

    auto runs = [&wanted, &deadlineScenarios] (const juce::String& name)
    {
        return wanted.isEmpty() || wanted.contains (name)
            || (name.startsWith ("stage_") && wanted.contains ("stages"))
            || (deadlineScenarios.contains (name) && wanted.contains ("deadlines"));
    };

    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    std::printf ("lanes.width: %d\n", FastMathBlock::laneWidth());
    folder.createDirectory();

    juce::Array<juce::File> files;

    for (int c = 0; c < 32; ++c)
        files.add (writeTestFile (folder, c));

    if (runs ("plain") || runs ("silent"))
    {
        if (auto engine = makeEngine (files))
        {
            if (runs ("plain"))  runScenario ("plain", *engine, true);
            if (runs ("silent")) runScenario ("silent", *engine, false);
        }
    }

    if (runs ("channels"))
    {
        if (auto engine = makeEngine (files))
        {
            workTheChannels (*engine);
            runScenario ("channels", *engine, true, "channel", 32);
        }
    }

    if (runs ("buses"))
    {
        if (auto engine = makeEngine (files))
        {
            workTheChannels (*engine);
            workTheBuses (*engine);
            runScenario ("buses", *engine, true, "bus", 8);
        }
    }

    if (runs ("console"))
    {
        if (auto engine = makeEngine (files))
        {
            workTheChannels (*engine);
            workTheBuses (*engine);
            workTheMaster (*engine);
            runScenario ("console", *engine, true);
            std::printf ("console.ns_per_master_sample: %.2f\n", timeTheMasterChain());
        }
    }

    // The tape in each routing mode; in channel-to-tape mode channels 17-32
    // are the tape returns and must hold no file.
    if (runs ("tape_channels"))
    {
        if (auto engine = makeEngine (files, 16))
        {
            workTheChannels (*engine);
            workTheBuses (*engine);
            workTheMaster (*engine);

            if (engageChannelsToTape ("tape_channels", *engine))
                runScenario ("tape_channels", *engine, true, "track", 16);
        }
    }

    if (runs ("tape_buses"))
    {
        if (auto engine = makeEngine (files))
        {
            workTheChannels (*engine);
            workTheBuses (*engine);
            workTheMaster (*engine);

            if (engageBusesToTape ("tape_buses", *engine))
                runScenario ("tape_buses", *engine, true, "track", 16);
        }
    }

    if (runs ("full"))
        if (auto engine = makeFullEngine ("full", files))
            runScenario ("full", *engine, true);

    if (runs ("full_buses"))
        if (auto engine = makeFullBusesEngine ("full_buses", files))
            runScenario ("full_buses", *engine, true);

    // Files of every format the console reads, the compressed ones at
    // 44.1 kHz, so resampled, against the all-WAV desk of full and full_buses.
    if (runs ("files_mixed") || runs ("files_mp3"))
    {
        juce::WavAudioFormat wav;
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;
        juce::Array<juce::File> mixed, mp3;

        for (int c = 0; c < 32; ++c)
        {
            switch (c % 4)
            {
                case 0:  mixed.add (writeMusicFile (folder, wav, ".wav", sampleRate, c, 24, 0)); break;
                case 1:  mixed.add (writeMusicFile (folder, flac, ".flac", 44100.0, c, 16, 5)); break;
                case 2:  mixed.add (writeMusicFile (folder, ogg, ".ogg", 44100.0, c, 16, 5)); break;
                default: mixed.add (writeMp3File (folder, c / 4)); break;
            }

            mp3.add (c % 4 == 3 ? mixed.getLast() : writeMp3File (folder, c));
        }

        // Side by side with two twins: the same desk playing the same
        // music as 32 WAV files at the engine's rate (what the compressed
        // files cost over WAV), and full itself.
        if (runs ("files_mixed"))
        {
            juce::Array<juce::File> wavs;

            for (int c = 0; c < 32; ++c)
                wavs.add (c % 4 == 0 ? mixed[c] : writeMusicFile (folder, wav, ".wav", sampleRate, c, 24, 0));

            auto engine = makeFullBusesEngine ("files_mixed", mixed);
            auto wavTwin = makeFullBusesEngine ("files_mixed", wavs);
            auto fullTwin = makeFullEngine ("files_mixed", files);

            if (engine != nullptr && wavTwin != nullptr && fullTwin != nullptr)
                runSideBySide ("files_mixed", *engine, { { "wav", wavTwin.get() }, { "full", fullTwin.get() } });
        }

        if (runs ("files_mp3"))
            if (auto engine = makeEngine (mp3))
                runScenario ("files_mp3", *engine, true);
    }

    // Files above the desk's rate, band-limited before their interpolation:
    // 32 WAV files at 96 kHz (a whole multiple of the desk's rate) beside
    // the same music at 88.2 kHz (not a whole multiple: the limit gives the
    // interpolation three points a frame) and at the desk's own rate.
    if (runs ("files_hires"))
    {
        juce::WavAudioFormat wav;
        juce::Array<juce::File> at96, at88, atDesk;

        for (int c = 0; c < 32; ++c)
        {
            at96.add (writeMusicFile (folder, wav, "_96k.wav", 96000.0, c, 24, 0));
            at88.add (writeMusicFile (folder, wav, "_88k.wav", 88200.0, c, 24, 0));
            atDesk.add (writeMusicFile (folder, wav, ".wav", sampleRate, c, 24, 0));
        }

        auto engine = makeEngine (at96);
        auto twin88 = makeEngine (at88);
        auto twinDesk = makeEngine (atDesk);

        if (engine != nullptr && twin88 != nullptr && twinDesk != nullptr)
            runSideBySide ("files_hires", *engine, { { "wav88k", twin88.get() }, { "wav48k", twinDesk.get() } });
    }

    // Locates of 32 compressed files (FLAC, Ogg Vorbis and MP3 at 44.1 kHz)
    // at the device's pace, the files on a quick disk and on a slow one.
    if (runs ("locate"))
    {
        juce::FlacAudioFormat flac;
        juce::OggVorbisAudioFormat ogg;
        juce::Array<juce::File> compressed;

        for (int c = 0; c < 32; ++c)
        {
            switch (c % 3)
            {
                case 0:  compressed.add (writeMusicFile (folder, flac, ".flac", 44100.0, c, 16, 5)); break;
                case 1:  compressed.add (writeMusicFile (folder, ogg, ".ogg", 44100.0, c, 16, 5)); break;
                default: compressed.add (writeMp3File (folder, c)); break;
            }
        }

        runLocateScenario ("locate", compressed, 0);
        runLocateScenario ("locate_slow_disk", compressed, 200);
    }

    bool anyStage = false;

    for (const auto& stage : stages)
        anyStage = anyStage || runs (juce::String ("stage_") + stage.kind);

    if (runs ("floor") || anyStage)
    {
        double floorUs = 0.0;

        if (auto engine = makeEngine (files))
        {
            workTheRoutes (*engine);
            floorUs = runScenario ("floor", *engine, true);
        }

        for (const auto& stage : stages)
        {
            const auto name = juce::String ("stage_") + stage.kind;

            if (! runs (name) || floorUs <= 0.0)
                continue;

            // The tape's floor has files on 1-16 only; the difference is the
            // tape's own cost over that desk's.
            double baseUs = floorUs;
            auto engine = makeEngine (files, stage.tape ? 16 : 32);

            if (engine == nullptr)
                continue;

            workTheRoutes (*engine, stage.tape);

            if (stage.tape)
            {
                baseUs = runScenario ((name + "_base").toRawUTF8(), *engine, true);

                if (! engageChannelsToTape (name.toRawUTF8(), *engine))
                    continue;
            }
            else
            {
                stage.work (*engine);
            }

            const double us = runScenario (name.toRawUTF8(), *engine, true);
            std::printf ("%s.ns_per_unit_sample: %.2f\n", name.toRawUTF8(),
                         (us - baseUs) * 1000.0 / ((double) blockSize * stage.units));
            std::fflush (stdout);
        }
    }

    if (runs ("automation"))
        runAutomationScenario();

    if (runs ("eq_glide"))
        runEqGlideScenario();

    // "ui_tape_panel": the tape panel beside a playing console, at most ten
    // seconds shown; milliseconds of paint per second (TapePanelBench.cpp).
    if (runs ("ui_tape_panel"))
        runTapePanelScenario (juce::jmin (audioSeconds, 10.0));

    if (runs ("recall"))
        runRecallScenario();

    if (runs ("pass_front"))
        runPassFrontScenario();

    // Only when named: it measures the machine, not the console.
    if (wanted.contains ("stalls"))
        runStallsScenario();

    if (runs ("inserts"))
        runInsertsScenario (files);

    if (runs ("ui_refresh"))
        runUiRefreshScenario (files);

    // "ui_editor": the application's window on an engine played in real
    // time, its timers running, ten seconds unless --seconds says how long
    // (EditorBench.cpp). Only when named: it needs a display and runs on
    // the wall clock.
    if (wanted.contains ("ui_editor"))
    {
        failures += runEditorScenario ([&files]
        {
            auto engine = makeEngine (files);

            if (engine != nullptr)
                workTheChannels (*engine);

            return engine;
        }, addPlayingPass, audioSecondsGiven ? audioSeconds : 10.0);
    }

    if (runs ("render"))
        runRenderScenario (folder);

    if (runs ("render_kinds"))
        runRenderKindsScenario (folder);

    if (runs ("heavy"))
        runHeavyScenario (folder, true);

    if (runs ("heavy_still"))
        runHeavyScenario (folder, false);

    if (runs ("events"))
        runEventsScenario (folder);

    // Only when named, with the folder to keep it in.
    if (wanted.contains ("heavy_session") && keptSessionsFolder.isNotEmpty())
        writeHeavySession();

    // "overview": the arrangement overview of 32 three-minute files built in
    // the background; build time and the message thread's longest stretch
    // (OverviewBench.cpp).
    if (runs ("overview") && ! runOverviewScenario())
        ++failures;

    // "mp3_files": long MP3s attached, a garbage tail played (FileAttachBench.cpp).
    if (runs ("mp3_files"))
        runMp3FilesScenario (folder);

    // "long_session": the store's answers, save and load with 10,000 and
    // 100,000 passes (LongSessionBench.cpp).
    if (runs ("long_session"))
        runLongSessionScenario();
    else if (runs ("session_files"))
        runSessionFilesScenario();

    // "fastmath": each transcendental function per value, scalar and over
    // arrays (FastMathBench.cpp).
    if (runs ("fastmath"))
        runFastMathScenario();

    // "downsample": 32 files above the desk's rate converted down, beside
    // the former way and libsoxr (DownsampleBench.cpp).
    if (runs ("downsample"))
        runDownsampleScenario (audioSeconds);

    // "group_eq": channel EQs one by one and eight at a time (EqGroupBench.cpp).
    if (runs ("group_eq"))
        runEqGroupScenario (audioSeconds);

    // "group_vca": the bus compressors one by one and as a group
    // (VcaGroupBench.cpp).
    if (runs ("group_vca"))
        runVcaGroupScenario();

    // "group_opto": the channel compressor one by one and in groups of eight
    // (OptoGroupBench.cpp).
    if (runs ("group_opto"))
        runOptoGroupScenario();

    // "group_preamp": 32 preamps one by one against groups of eight
    // (PreampGroupBench.cpp).
    if (runs ("group_preamp") && ! runPreampGroupScenario (audioSeconds))
        ++failures;

    // "group_bus_eq": eight bus EQs one by one and side by side
    // (BusEqGroupBench.cpp).
    if (runs ("group_bus_eq"))
        runBusEqGroupScenario (audioSeconds);

    folder.deleteRecursively();
    return failures == 0 ? 0 : 1;
}
