#pragma once

#include "ThreadClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

/** Every timed block of one run, by the wall clock and by the thread's own
    processor time, with the page faults and the involuntary switches of
    the block's thread while it ran: a block many times the mean is either
    work (its processor time), memory touched for the first time (its page
    faults) or a core taken away (its switches, its wall clock alone).

    Prints, after the wall-clock figures every scenario has:
        <name>.mean_block_cpu_us, .worst_block_cpu_us, .p999_block_cpu_us:
            the same by the thread's processor time (what a busy machine
            does to the wall clock left out);
        <name>.worst_block_cpu_at: the number of the block that took most
            processor time;
        <name>.blocks_over_4x_mean_cpu: blocks that took more than four
            times the mean processor time;
        <name>.page_faults: page faults of the block's thread inside the
            timed blocks, and <name>.blocks_with_page_faults;
        <name>.preempted_blocks: blocks during which the thread lost its
            core to another.
*/
struct BlockStats
{
    struct Block
    {
        float wallUs = 0.0f, cpuUs = 0.0f;
        long faults = 0, switches = 0;
        double startSeconds = 0.0;   // the steady (monotonic) clock at the block's start, for the log
    };

    std::vector<Block> blocks;

    /** Times one block: call start() before and stop() after it. Both
        allocate nothing once reserve() has room for the run. */
    void reserve (size_t count) { blocks.reserve (count); }

    void start() noexcept
    {
        usage (startFaults, startSwitches);
        startCpu = threadCpuSeconds();
        startWall = std::chrono::steady_clock::now();
    }

    /** Ends the block begun by start(); returns its wall-clock time in us. */
    double stop() noexcept
    {
        const auto wall = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - startWall).count();
        const auto cpu = (threadCpuSeconds() - startCpu) * 1.0e6;
        long faults = 0, switches = 0;
        usage (faults, switches);

        if (blocks.size() < blocks.capacity())
            blocks.push_back ({ (float) wall, (float) cpu, faults - startFaults, switches - startSwitches,
                                std::chrono::duration<double> (startWall.time_since_epoch()).count() });

        return wall;
    }

    /** The blocks from `from` up to `to`, as stats of their own. */
    BlockStats part (size_t from, size_t to) const
    {
        BlockStats result;
        result.blocks.assign (blocks.begin() + (std::ptrdiff_t) from, blocks.begin() + (std::ptrdiff_t) to);
        return result;
    }

    /** Blocks that took longer than `us` by the wall clock. */
    int blocksOver (double us) const
    {
        return (int) std::count_if (blocks.begin(), blocks.end(), [us] (const Block& b) { return b.wallUs > us; });
    }

    static double percentile999 (std::vector<float> values)
    {
        if (values.empty())
            return 0.0;

        const auto at = values.begin() + (std::ptrdiff_t) std::min (values.size() - 1, (size_t) std::floor (0.999 * (double) values.size()));
        std::nth_element (values.begin(), at, values.end());
        return *at;
    }

    void print (const char* name, bool withWallClock) const
    {
        if (blocks.empty())
            return;

        std::vector<float> wall, cpu;
        double wallSum = 0.0, cpuSum = 0.0;
        long faults = 0, faultBlocks = 0, preempted = 0;
        size_t worstCpu = 0, worstWall = 0;

        for (size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            wall.push_back (block.wallUs);
            cpu.push_back (block.cpuUs);
            wallSum += block.wallUs;
            cpuSum += block.cpuUs;
            faults += block.faults;
            faultBlocks += block.faults > 0 ? 1 : 0;
            preempted += block.switches > 0 ? 1 : 0;
            worstCpu = block.cpuUs > blocks[worstCpu].cpuUs ? b : worstCpu;
            worstWall = block.wallUs > blocks[worstWall].wallUs ? b : worstWall;
        }

        const double count = (double) blocks.size();
        const double meanCpu = cpuSum / count;
        long overFour = 0;

        for (const auto& block : blocks)
            overFour += block.cpuUs > 4.0 * meanCpu ? 1 : 0;

        if (withWallClock)
        {
            std::printf ("%s.mean_block_us: %.2f\n", name, wallSum / count);
            std::printf ("%s.worst_block_us: %.2f\n", name, (double) blocks[worstWall].wallUs);
            std::printf ("%s.p999_block_us: %.2f\n", name, percentile999 (wall));
        }

        std::printf ("%s.mean_block_cpu_us: %.2f\n", name, meanCpu);
        std::printf ("%s.worst_block_cpu_us: %.2f\n", name, (double) blocks[worstCpu].cpuUs);
        std::printf ("%s.p999_block_cpu_us: %.2f\n", name, percentile999 (cpu));
        std::printf ("%s.worst_block_cpu_at: %d\n", name, (int) worstCpu);
        std::printf ("%s.worst_block_cpu_page_faults: %ld\n", name, blocks[worstCpu].faults);
        std::printf ("%s.blocks_over_4x_mean_cpu: %ld\n", name, overFour);
        std::printf ("%s.page_faults: %ld\n", name, faults);
        std::printf ("%s.blocks_with_page_faults: %ld\n", name, faultBlocks);
        std::printf ("%s.preempted_blocks: %ld\n", name, preempted);
        log (name);
    }

    /** Appends every block as a line "<name> <number> <wall us> <cpu us>
        <page faults> <switches> <start>" (the start in seconds of the
        monotonic clock, as a profiler's time stamps give it) to the file named by the environment's
        ZORV_BENCH_BLOCK_LOG, when it names one: for a closer look at the
        slow blocks. */
    void log (const char* name) const
    {
        const char* path = std::getenv ("ZORV_BENCH_BLOCK_LOG");

        if (path == nullptr || *path == 0)
            return;

        if (auto* file = std::fopen (path, "a"))
        {
            for (size_t b = 0; b < blocks.size(); ++b)
                std::fprintf (file, "%s %d %.1f %.1f %ld %ld %.6f\n", name, (int) b, (double) blocks[b].wallUs,
                              (double) blocks[b].cpuUs, blocks[b].faults, blocks[b].switches, blocks[b].startSeconds);

            std::fclose (file);
        }
    }

    /** The calling thread's page faults so far. */
    static long pageFaultsOfThisThread() noexcept
    {
        long faults = 0, switches = 0;
        usage (faults, switches);
        return faults;
    }

private:
    static void usage (long& faults, long& switches) noexcept
    {
        rusage u {};
        getrusage (RUSAGE_THREAD, &u);
        faults = u.ru_minflt + u.ru_majflt;
        switches = u.ru_nivcsw;
    }

    long startFaults = 0, startSwitches = 0;
    double startCpu = 0.0;
    std::chrono::steady_clock::time_point startWall;
};
