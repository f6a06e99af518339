#include "Platform.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Platform
{
namespace
{
    juce::CriticalSection& rootLock()
    {
        static juce::CriticalSection lock;
        return lock;
    }

    juce::File& injectedRoot()
    {
        static juce::File root;
        return root;
    }

    std::atomic<ClockFunction> clockOverride { nullptr };

    juce::uint32 steadyMilliseconds() noexcept
    {
        using namespace std::chrono;
        return (juce::uint32) (juce::uint64) duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }
}

juce::File getKnownFolder (KnownFolder kind)
{
    {
        const juce::ScopedLock sl (rootLock());

        if (injectedRoot() != juce::File())
        {
            switch (kind)
            {
                case KnownFolder::documents:           return injectedRoot().getChildFile ("Documents");
                case KnownFolder::userApplicationData: return injectedRoot().getChildFile ("AppData");
                case KnownFolder::desktop:             return injectedRoot().getChildFile ("Desktop");
                case KnownFolder::music:               return injectedRoot().getChildFile ("Music");
            }
        }
    }

    switch (kind)
    {
        case KnownFolder::documents:           return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
        case KnownFolder::userApplicationData: return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
        case KnownFolder::desktop:             return juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
        case KnownFolder::music:               return juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    }

    return {};
}

void setFolderRootForTesting (const juce::File& root)
{
    const juce::ScopedLock sl (rootLock());
    injectedRoot() = root;
}

juce::uint32 getMillisecondClock() noexcept
{
    if (auto clock = clockOverride.load (std::memory_order_acquire))
        return clock();

    return steadyMilliseconds();
}

void setMillisecondClockForTesting (ClockFunction clock) noexcept
{
    clockOverride.store (clock, std::memory_order_release);
}

void sleepMilliseconds (int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
}

juce::String getProcessorName()
{
    return juce::SystemStats::getCpuModel().trim();
}

juce::Time getExecutableFileTime()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getLastModificationTime();
}

bool setWindowCloaked (juce::ComponentPeer*, bool)
{
    return false;
}

bool disableWindowTransitions (juce::ComponentPeer*)
{
    return false;
}

bool setWindowBackground (juce::ComponentPeer*, juce::Colour)
{
    return false;
}

bool setWindowIcon (juce::ComponentPeer* peer, const juce::Image& icon)
{
    if (peer == nullptr || ! icon.isValid())
        return false;

    peer->setIcon (icon);
    return true;
}
}
