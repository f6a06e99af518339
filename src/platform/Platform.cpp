// The X11 declarations of the window system come with the GUI module's
// header only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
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

namespace
{
    ::Display* windowSystemDisplay()
    {
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }
}

bool setWindowOwner (juce::ComponentPeer* window, juce::ComponentPeer* owner)
{
    auto* display = windowSystemDisplay();

    if (window == nullptr || owner == nullptr || display == nullptr || window == owner)
        return false;

    auto ownerHandle = (::Window) (juce::pointer_sized_uint) owner->getNativeHandle();
    const auto windowHandle = (::Window) (juce::pointer_sized_uint) window->getNativeHandle();

    if (ownerHandle == 0 || windowHandle == 0)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x = juce::X11Symbols::getInstance();
    x->xChangeProperty (display, windowHandle, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*> (&ownerHandle), 1);
    x->xFlush (display);
    return true;
}

void* getWindowOwner (juce::ComponentPeer* window)
{
    auto* display = windowSystemDisplay();

    if (window == nullptr || display == nullptr)
        return nullptr;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    const juce::XWindowSystemUtilities::GetXProperty property (display, (::Window) (juce::pointer_sized_uint) window->getNativeHandle(),
                                                               XA_WM_TRANSIENT_FOR, 0, 1, false, XA_WINDOW);

    if (! property.success || property.numItems < 1 || property.actualFormat != 32 || property.data == nullptr)
        return nullptr;

    return (void*) (juce::pointer_sized_uint) *reinterpret_cast<const unsigned long*> (property.data);
}
}
