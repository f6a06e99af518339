#pragma once

#include "console/ConsoleProcessor.h"
#include "session/RenderThreads.h"

#include <cstdio>

/*  A render of the master out on a thread of its own, registered as the
    program's renders are, so that a quit cancels it. It writes "r" to the
    process's standard output once the render is under way, and each block
    takes at least `blockMs`, so that the render lasts long enough to be
    interrupted. For the helper processes that are quit in the middle of one.
*/
class RenderJob : public juce::Thread
{
public:
    RenderJob (ConsoleProcessor& e, juce::File t, int msPerBlock = 1)
        : juce::Thread ("Render Thread"), engine (e), target (std::move (t)), blockMs (msPerBlock)
    {
        RenderThreads::add (*this);
    }

    ~RenderJob() override
    {
        stopThread (-1);
        RenderThreads::remove (*this);
    }

    void run() override
    {
        bool announced = false;

        engine.renderMasterOut (RenderFormat { 1, 0.0 }, target, 48000.0, [&] (double, double)
        {
            if (! announced)
            {
                announced = true;
                std::fputc ('r', stdout);
                std::fflush (stdout);
            }

            juce::Thread::sleep (blockMs);
            return ! threadShouldExit();
        });
    }

private:
    ConsoleProcessor& engine;
    juce::File target;
    int blockMs;
};
