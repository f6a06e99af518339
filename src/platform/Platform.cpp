// The X11 declarations of the window system come with the GUI module's
// header only on request.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "Platform.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>

#if JUCE_LINUX
 #include <link.h>
 #include <sched.h>
 #include <unistd.h>
#endif

namespace Platform
{
namespace
{
    juce::CriticalSection& rootLock()
    {
        // A function-local static, so the lock exists on first use whatever the order of static
        // initialisation; it guards injectedRoot between setFolderRootForTesting and
        // getKnownFolder.
        static juce::CriticalSection lock;
        return lock;
    }

    juce::File& injectedRoot()
    {
        // An empty File means no redirection: getKnownFolder compares against juce::File() to
        // decide.
        static juce::File root;
        return root;
    }

    // An atomic function pointer, so getMillisecondClock can read it from any thread without a
    // lock; nullptr selects the steady clock.
    std::atomic<ClockFunction> clockOverride { nullptr };

    // Room for the crash handler's report writing, and for an instrumented
    // build's larger frames.
    constexpr size_t crashStackBytes = 256 * 1024;

    /** Set once the calling thread has a crash stack (its own, one of the
        callback stacks, or one it had before). Trivially destructible, so
        that it costs a thread nothing to have it: no allocation, no
        registration at its first use. */
    thread_local bool threadHasCrashStack = false;

    /** The thread already has an alternate signal stack big enough. */
    bool hasCrashStackAlready (stack_t& current) noexcept
    {
        // Passing nullptr as the new stack only queries, and current is filled either way, so
        // CrashStack can keep it in previous for restoring. A disabled or smaller stack counts as
        // none: a 64 KiB stack is under 256 KiB and gives false.
        return ::sigaltstack (nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0
               && current.ss_size >= crashStackBytes;
    }

    void* mapCrashStack() noexcept
    {
        // MAP_NORESERVE reserves no swap; pages are committed only when a handler first writes
        // them.
        auto* memory = ::mmap (nullptr, crashStackBytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
    }

    /*  Stacks mapped in advance for the threads we do not create (the audio
        device's), taken at their first callback without allocating or
        waiting, and given back when such a thread ends. */
    constexpr int callbackStackCount = 8;
    // A non-null slot holds a free stack; taking one swaps in nullptr.
    std::atomic<void*> callbackStacks[callbackStackCount] {};   // free ones; the message thread fills them once
    std::atomic<bool> callbackStacksReady { false };
    // Its destructor, giveBackCallbackStack, runs at thread exit with the value
    // pthread_setspecific stored, and only when that value is non-null.
    pthread_key_t callbackStackKey {};

    /** Runs as a thread that took a callback stack ends. */
    void giveBackCallbackStack (void* memory)
    {
        stack_t current {};

        // The ending thread may still have this stack installed; it is disabled before going back
        // to the pool so that two threads never use it at once.
        if (::sigaltstack (nullptr, &current) == 0 && current.ss_sp == memory)
        {
            stack_t off {};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack (&off, nullptr);
        }

        // Every stack came out of a slot, so at least one slot is empty when it comes back.
        for (auto& slot : callbackStacks)
        {
            void* empty = nullptr;

            if (slot.compare_exchange_strong (empty, memory))
                return;
        }
    }

    void reserveCallbackStacks()
    {
        static std::once_flag once;

        std::call_once (once, []
        {
            // Without the key, no stack is mapped and callbackStacksReady stays false, so
            // useCrashStackOnCallbackThread does nothing.
            if (::pthread_key_create (&callbackStackKey, giveBackCallbackStack) != 0)
                return;

            for (auto& slot : callbackStacks)
                slot.store (mapCrashStack());

            // The release pairs with the acquire in useCrashStackOnCallbackThread, so the key and
            // the filled slots are visible to callback threads.
            callbackStacksReady.store (true, std::memory_order_release);
        });
    }

    /** The calling thread's crash stack, made on first use and given back
        (with the stack the thread had before restored) when the thread ends. */
    struct CrashStack
    {
        CrashStack()
        {
            // Fills previous in every case, so the destructor can restore what the thread had.
            if (hasCrashStackAlready (previous))
            {
                threadHasCrashStack = true;
                return;   // the thread already has one big enough
            }

            auto* memory = mapCrashStack();

            if (memory == nullptr)
                return;

            stack_t ours {};
            ours.ss_sp = memory;
            ours.ss_size = crashStackBytes;

            // On failure the mapping is released and threadHasCrashStack stays false.
            if (::sigaltstack (&ours, nullptr) == 0)
            {
                ownMemory = memory;
                threadHasCrashStack = true;
            }
            else
                ::munmap (memory, crashStackBytes);
        }

        ~CrashStack()
        {
            // Runs at thread exit, as a thread_local; it frees only a stack it mapped itself.
            if (ownMemory == nullptr)
                return;

            // An enabled earlier stack, even a small one, is restored; otherwise the alternate
            // stack is disabled. Either way this happens before munmap, so the thread never points
            // at unmapped memory.
            if ((previous.ss_flags & SS_DISABLE) == 0 && previous.ss_sp != nullptr)
            {
                ::sigaltstack (&previous, nullptr);
            }
            else
            {
                stack_t off {};
                off.ss_flags = SS_DISABLE;
                ::sigaltstack (&off, nullptr);
            }

            ::munmap (ownMemory, crashStackBytes);
        }

        stack_t previous {};
        void* ownMemory = nullptr;
    };

    juce::uint32 steadyMilliseconds() noexcept
    {
        using namespace std::chrono;
        // The cast through uint64 keeps the low 32 bits, so the counter wraps: 4294967396 ms
        // becomes 100.
        return (juce::uint32) (juce::uint64) duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }
}

juce::File getKnownFolder (KnownFolder kind)
{
    {
        // The lock covers only the injected root; the real lookup below runs unlocked.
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
    // The acquire pairs with the release in setMillisecondClockForTesting.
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
    // Zero or negative returns at once.
    if (milliseconds > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (milliseconds));
}

juce::String getProcessorName()
{
    return juce::SystemStats::getCpuModel().trim();
}

int getUsableCoreCount()
{
   #if JUCE_LINUX
    cpu_set_t cores;
    CPU_ZERO (&cores);

    // A pid of 0 asks for the calling thread's affinity mask.
    if (sched_getaffinity (0, sizeof (cores), &cores) == 0 && CPU_COUNT (&cores) > 0)
        return CPU_COUNT (&cores);
   #endif

    // hardware_concurrency may report 0; jmax raises that to 1.
    return juce::jmax (1, (int) std::thread::hardware_concurrency());
}

void setCrashHandler (juce::SystemStats::CrashHandlerFunction handler)
{
    // JUCE installs its handlers first; the loop below then adds SA_ONSTACK to each of them.
    juce::SystemStats::setApplicationCrashHandler (handler);

    // The same handlers, now run on the thread's crash stack.
    for (const int signalNumber : { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS })
    {
        struct sigaction action {};

        // The action is read back and reinstalled with the flag added, so the handler and its mask
        // stay as JUCE set them.
        if (::sigaction (signalNumber, nullptr, &action) == 0)
        {
            action.sa_flags |= SA_ONSTACK;
            ::sigaction (signalNumber, &action, nullptr);
        }
    }

    reserveCallbackStacks();
    useCrashStackOnThisThread();
}

void useCrashStackOnThisThread()
{
    // Constructed at the first call on each thread and destroyed at thread exit; later calls do
    // nothing.
    static thread_local CrashStack stack;
    juce::ignoreUnused (stack);
}

void useCrashStackOnCallbackThread() noexcept
{
    // This thread_local check is all that later callbacks cost.
    if (threadHasCrashStack || ! callbackStacksReady.load (std::memory_order_acquire))
        return;

    stack_t current {};

    if (hasCrashStackAlready (current))
    {
        threadHasCrashStack = true;
        return;
    }

    for (auto& slot : callbackStacks)
    {
        // A relaxed read skips empty slots without writing; the exchange then claims a slot
        // atomically, so no two threads get the same stack.
        if (slot.load (std::memory_order_relaxed) == nullptr)
            continue;

        if (auto* memory = slot.exchange (nullptr, std::memory_order_acquire))
        {
            stack_t ours {};
            ours.ss_sp = memory;
            ours.ss_size = crashStackBytes;

            // On success the key remembers the stack for giveBackCallbackStack. On failure it goes
            // back to its slot. Either way the function returns after the first slot claimed; with
            // no stack free, the next callback tries again.
            if (::sigaltstack (&ours, nullptr) == 0)
            {
                ::pthread_setspecific (callbackStackKey, memory);
                threadHasCrashStack = true;
            }
            else
            {
                slot.store (memory, std::memory_order_release);
            }

            return;
        }
    }
}

void mapOwnCode() noexcept
{
   #if JUCE_LINUX
    static std::once_flag once;

    std::call_once (once, []
    {
        // sysconf returns -1 on failure, and jmax then falls back to 4096.
        auto pageSize = (uintptr_t) juce::jmax (4096L, ::sysconf (_SC_PAGESIZE));

        // The first object listed is the program itself.
        ::dl_iterate_phdr ([] (dl_phdr_info* info, size_t, void* data) -> int
        {
            const auto page = *static_cast<const uintptr_t*> (data);

            for (int i = 0; i < (int) info->dlpi_phnum; ++i)
            {
                const auto& segment = info->dlpi_phdr[i];

                // Only loadable, executable segments hold code.
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
                    continue;

                // dlpi_addr is the load offset added to the segment's virtual address.
                const auto start = (uintptr_t) info->dlpi_addr + (uintptr_t) segment.p_vaddr;
                const auto end = start + (uintptr_t) segment.p_memsz;

                // A volatile read: kept, though its value is not used.
                for (auto address = start & ~(page - 1); address < end; address += page)
                    (void) *reinterpret_cast<const volatile unsigned char*> (juce::jmax (address, start));
            }

            // Returning nonzero stops the iteration after the first object.
            return 1;
        }, &pageSize);
    });
   #endif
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
        // Does not create the window system; without one there is no display, and callers return.
        auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
        return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    }
}

bool setWindowOwner (juce::ComponentPeer* window, juce::ComponentPeer* owner)
{
    auto* display = windowSystemDisplay();

    if (window == nullptr || owner == nullptr || display == nullptr || window == owner)
        return false;

    // Not const: its address is the property data passed to xChangeProperty.
    auto ownerHandle = (::Window) (juce::pointer_sized_uint) owner->getNativeHandle();
    const auto windowHandle = (::Window) (juce::pointer_sized_uint) window->getNativeHandle();

    if (ownerHandle == 0 || windowHandle == 0)
        return false;

    const juce::XWindowSystemUtilities::ScopedXLock xLock;
    auto* x = juce::X11Symbols::getInstance();
    // Format 32 data is passed to Xlib as long-sized items, which ::Window is; PropModeReplace
    // overwrites any earlier owner.
    x->xChangeProperty (display, windowHandle, XA_WM_TRANSIENT_FOR, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*> (&ownerHandle), 1);
    // Sends the request now instead of at the next event-loop flush.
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

    // Format 32 items come back from Xlib as unsigned long, which the read below relies on.
    if (! property.success || property.numItems < 1 || property.actualFormat != 32 || property.data == nullptr)
        return nullptr;

    return (void*) (juce::pointer_sized_uint) *reinterpret_cast<const unsigned long*> (property.data);
}

namespace
{
    std::function<void()>& displayLostCallback()
    {
        static std::function<void()> callback;
        return callback;
    }

    // Xlib ends the process if an I/O error handler returns, so this handler never returns.
    int onDisplayLost (::Display*)
    {
        // The first thread to arrive claims the exit; any other thread pauses until that thread's
        // _Exit ends the process.
        static std::atomic<bool> ending { false };
        static thread_local bool endingOnThisThread = false;

        // The callback met the dead connection itself: nothing more to wait for.
        if (endingOnThisThread)
            std::_Exit (1);

        // Another thread met it first and ends the process once its callback is done.
        if (ending.exchange (true))
            for (;;)
                ::pause();

        endingOnThisThread = true;

        if (auto& beforeExit = displayLostCallback())
            beforeExit();

        // _Exit runs neither atexit handlers nor static destructors, which might still touch the
        // dead connection.
        std::_Exit (1);
    }
}

void whenDisplayIsLost (std::function<void()> beforeExit)
{
    // Stored before the handler is installed, so a loss just after installation already finds the
    // callback.
    displayLostCallback() = std::move (beforeExit);

    // getInstance creates the window system if needed; the handler is installed only when a
    // display is open.
    if (juce::XWindowSystem::getInstance()->getDisplay() != nullptr)
        juce::X11Symbols::getInstance()->xSetIOErrorHandler (onDisplayLost);
}
}
